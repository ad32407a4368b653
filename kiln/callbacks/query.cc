/*
 * Builds the SELECT text of a statement and holds the handlers that send SQL to the connection
 * pool. Query and RowQuery first call BuildQuerySQL, then stop on a dry run, an error or a missing
 * pool; RawExec sends text that is already there. Query scans the rows into the destination at
 * once, while RowQuery puts the open result into the statement's Dest for the caller to read.
 * RecordChange passes a schema change on to the plan. The handlers share the statement and the
 * error on the handle, and an earlier error makes them do nothing.
 */
#include "kiln/callbacks/callbacks.h"
#include "kiln/kiln.h"
#include "kiln/model_records.h"
#include "kiln/model_schema.h"

namespace kiln::callbacks {

namespace {

// The first case that applies decides the columns: names selected explicitly, then the schema's
// columns less the omitted ones, then those matching the destination. If none applies, the list
// stays empty.
clause::Select selectClause(Statement& stmt) {
  clause::Select select;
  select.Distinct = stmt.Distinct;
  if (!stmt.Selects.empty()) {
    for (const std::string& name : stmt.Selects) {
      auto [column, found] = stmt.Schema ? detail::lookUpColumn(*stmt.Schema, name)
                                         : std::pair<std::string, bool>{"", false};
      // A name the schema knows becomes its column; another one, such as "count(*)", is kept as
      // raw text.
      clause::Column c;
      c.Name = found ? column : name;
      c.Raw = !found;
      select.Columns.push_back(c);
    }
  } else if (stmt.Schema && !stmt.Omits.empty()) {
    auto [selected, restricted] = stmt.SelectAndOmitColumns(false, false);
    for (const std::string& name : detail::columnNames(*stmt.Schema)) {
      // Only an explicit false drops a column; one missing from the map stays. Walking the
      // schema's names rather than the map keeps the schema's column order.
      auto it = selected.find(name);
      if (it == selected.end() || it->second) select.Columns.push_back(clause::Column{stmt.Table, name, "", false});
    }
  } else if (stmt.Schema && !stmt.ReflectValue.IsNull()) {
    for (const std::string& name : detail::queryFieldColumns(stmt)) {
      select.Columns.push_back(clause::Column{stmt.Table, name, "", false});
    }
  }
  return select;
}

// Joins can sit on the statement or inside a FROM clause already added. The cast yields null for
// an expression of another type, which counts as no joins.
bool hasJoins(const Statement& stmt) {
  if (!stmt.Joins.empty()) return true;
  auto it = stmt.Clauses.find("FROM");
  if (it == stmt.Clauses.end()) return false;
  const auto* from = dynamic_cast<const clause::From*>(it->second.Expression.get());
  return from != nullptr && !from->Joins.empty();
}

}  // namespace

void BuildQuerySQL(DB& db) {
  Statement& stmt = *db.Statement;
  if (stmt.Schema) {
    for (const auto& c : detail::queryClauses(*stmt.Schema)) stmt.AddClause(*c);
  }
  // Text already present is sent as it is. The schema's query clauses above are added even then,
  // but nothing below runs.
  if (!stmt.SQL.empty()) return;
  stmt.SQL.reserve(100);
  if (stmt.Schema) {
    if (auto conds = detail::primaryKeyConditions(stmt); !conds.empty()) stmt.AddClause(clause::Where(conds));
  }
  clause::Select select = selectClause(stmt);
  if (hasJoins(stmt)) {
    db.AddError(platform::Error::New("joins are not supported by this build"));
    return;
  }
  // A FROM or SELECT the caller already added wins over these defaults.
  stmt.AddClauseIfNotExists(clause::From());
  stmt.AddClauseIfNotExists(select);
  stmt.Build(stmt.BuildClauses);
}

namespace {

// False (with ErrInvalidDB recorded) when the statement has no pool to send to.
bool hasPool(DB& db) {
  if (db.Statement->ConnPool) return true;
  (void)db.AddError(ErrInvalidDB);
  return false;
}

}  // namespace

// The dry run is tested before the pool, so planning works without a connection and records no
// ErrInvalidDB.
void RawExec(DB& db) {
  if (db.Error || db.Config->DryRun || !hasPool(db)) return;
  Statement& stmt = *db.Statement;
  auto [result, err] = stmt.ConnPool->ExecContext(stmt.Context, stmt.SQL, stmt.Vars);
  if (err) {
    db.AddError(err);
    return;
  }
  db.RowsAffected = result.RowsAffected().first;
}

void RecordChange(DB& db) {
  const Statement& stmt = *db.Statement;
  const std::shared_ptr<kiln::Plan>& plan = db.Config->Plan;
  // Outside a dry run, a statement without a description is not taken for a schema change and is
  // skipped; in a dry run it is recorded as "other".
  if (db.Error || !plan || stmt.SQL.empty() || (!stmt.Change && !db.Config->DryRun)) return;
  std::string text = db.Config->Dialector->Explain(stmt.SQL, stmt.Vars);
  plan->Record(stmt.Change ? *stmt.Change : kiln::Change::On("other", "", stmt.Table), std::move(text));
}

void RowQuery(DB& db) {
  if (db.Error) return;
  BuildQuerySQL(db);
  if (db.Config->DryRun || db.Error || !hasPool(db)) return;
  Statement& stmt = *db.Statement;
  auto [rows_setting, found] = db.Get("rows");
  if (found && rows_setting.Holds<bool>() && *rows_setting.GetIf<bool>()) {
    // The setting is used up here, so a later run of the same statement does not inherit it.
    stmt.Settings.Delete("rows");
    auto [rows, err] = stmt.ConnPool->QueryContext(stmt.Context, stmt.SQL, stmt.Vars);
    RowsResult result;
    result.Rows = std::move(rows);
    stmt.Dest = Value(std::move(result));
    db.Error = err;
  } else {
    RowResult result;
    result.Row = stmt.ConnPool->QueryRowContext(stmt.Context, stmt.SQL, stmt.Vars);
    stmt.Dest = Value(std::move(result));
  }
  // The rows have not been read yet, so their number is unknown.
  db.RowsAffected = -1;
}

void Query(DB& db) {
  if (db.Error) return;
  BuildQuerySQL(db);
  if (db.Config->DryRun || db.Error || !hasPool(db)) return;
  Statement& stmt = *db.Statement;
  auto [rows, err] = stmt.ConnPool->QueryContext(stmt.Context, stmt.SQL, stmt.Vars);
  if (err) {
    db.AddError(err);
    return;
  }
  // Scanning happens before Close, as the rows cannot be read afterwards; an error from closing is
  // recorded on the handle too.
  kiln::Scan(*rows, db, 0);
  db.AddError(rows->Close());
}

}  // namespace kiln::callbacks
