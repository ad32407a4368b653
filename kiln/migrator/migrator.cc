/*
 * Brings the database's tables into line with the declared models. AutoMigrate orders the models
 * and lets checkTables stop the run, then takes them one by one: a missing table is created whole,
 * an existing one goes through RunWithValue to reconcile. Questions go to the query migrator and
 * changes to the exec migrator, so a dry run reads the real catalogue while it only plans its
 * changes. RunReads wraps the session's pool for the length of the run, and the first error ends
 * it.
 */
#include "kiln/migrator/migrator.h"

#include <algorithm>

#include "kiln/conn_pool.h"
#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "kiln/migrator/detail.h"
#include "kiln/schema/field.h"
#include "kiln/schema/index.h"
#include "kiln/schema/naming.h"
#include "kiln/schema/relationship.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"

namespace kiln::migrator {

// Works on a local statement, so what parsing fills in stays off the session's own. A model given
// as text only sets the table name and is not parsed, so the action then finds no schema.
Error Migrator::RunWithValue(const Value& model, const Action& action) {
  kiln::Statement stmt;
  stmt.DB = config_.DB.get();
  stmt.Context = platform::Context::Background();
  if (const auto& current = config_.DB->Statement) {
    stmt.Table = current->Table;
    stmt.TableExpr = current->TableExpr;
    stmt.ConnPool = current->ConnPool;
    stmt.Context = current->Context;
  }
  if (const std::string* table = model.GetIf<std::string>()) {
    stmt.Table = *table;
  } else {
    std::string special_table = stmt.Table;
    if (Error err = stmt.ParseWithSpecialTableName(model, special_table)) return err;
  }
  return action(stmt);
}

std::shared_ptr<kiln::DB> Migrator::CatalogueSession() const {
  if (!config_.DB->Config->DryRun) return config_.DB;
  std::shared_ptr<kiln::DB> session = config_.DB->Session(kiln::Session{});
  // The session has its own copy of the configuration: its reads reach the database.
  session->Config->DryRun = false;
  return session;
}

// Outside a dry run both are the same session, so a read sees the changes made before it. In a dry
// run planned changes never reach the catalogue, which still shows the table as it was.
std::pair<std::shared_ptr<kiln::DB>, std::shared_ptr<kiln::DB>> Migrator::GetQueryAndExecTx() {
  return {CatalogueSession(), config_.DB};
}

Value Migrator::CurrentTable(const kiln::Statement& stmt) const {
  if (stmt.TableExpr) return Value(*stmt.TableExpr);
  return Value(clause::TableNamed(stmt.Table));
}

std::vector<std::string> Migrator::GetTypeAliases(std::string_view) { return {}; }

namespace {

// The reads of one run on `db` as read transactions (ReadScopePool) between its changes; nothing
// changes for a session already in a transaction or on a pool of another kind.
class RunReads {
 public:
  explicit RunReads(kiln::DB& db) {
    if (!db.Statement) return;
    auto pool = std::dynamic_pointer_cast<SQLDBPool>(db.Statement->ConnPool);
    if (!pool) return;
    statement_ = db.Statement;
    scope_ = std::make_shared<ReadScopePool>(pool);
    // RunWithValue copies the pool from this shared statement, so each model's statement reads
    // through the scope as well.
    statement_->ConnPool = scope_;
    pool_ = std::move(pool);
  }
  // Does nothing after an explicit End, which empties scope_. Otherwise it still restores the
  // pool, but an error of the commit is lost.
  ~RunReads() { (void)End(Error()); }
  RunReads(const RunReads&) = delete;
  RunReads& operator=(const RunReads&) = delete;

  // Commits the open read transaction ahead of a change, so the change's trace entry times the
  // change alone; the next read begins another.
  Error Commit() { return scope_ ? scope_->End() : Error(); }
  // Puts the pool back and commits the last read transaction; `err` first, else the commit's.
  Error End(Error err) {
    if (!scope_) return err;
    statement_->ConnPool = pool_;
    Error end = scope_->End();
    scope_.reset();
    return err ? err : end;
  }

 private:
  std::shared_ptr<kiln::Statement> statement_;
  std::shared_ptr<SQLDBPool> pool_;
  std::shared_ptr<ReadScopePool> scope_;
};

}  // namespace

Error Migrator::AutoMigrate(const Values& models) {
  RunReads reads(*config_.DB);
  auto [query_tx, exec_tx] = GetQueryAndExecTx();
  std::shared_ptr<kiln::Migrator> query = query_tx->Migrator();
  std::shared_ptr<kiln::Migrator> exec = exec_tx->Migrator();
  const Values ordered = ReorderModels(models, true);
  if (Error err = checkTables(ordered)) return reads.End(err);
  for (const Value& model : ordered) {
    if (!query->HasTable(model)) {
      if (Error err = reads.Commit()) return reads.End(err);
      if (Error err = exec->CreateTable({model})) return reads.End(err);
      continue;
    }
    Error err = RunWithValue(model, [&](kiln::Statement& stmt) { return reconcile(stmt, model, *query, *exec); });
    if (err) return reads.End(err);
  }
  return reads.End(Error());
}

// Columns come first because the constraints and indexes added after them may name a column that
// is new in this run. Presence is asked by name, and what is found is left as it is.
Error Migrator::reconcile(kiln::Statement& stmt, const Value& model, kiln::Migrator& query, kiln::Migrator& exec) {
  if (!stmt.Schema) return detail::ErrFailedToGetSchema;
  if (Error err = reconcileColumns(stmt, model, query, exec)) return err;

  schema::Schema& s = *stmt.Schema;
  if (detail::foreignKeysMigrated(*config_.DB->Config)) {
    for (const auto& [name, rel] : s.Relationships.Relations) {
      if (rel->Field && rel->Field->IgnoreMigration) continue;
      std::shared_ptr<schema::Constraint> constraint = rel->ParseConstraint();
      // A relationship's key may lie on the other table: where a user has many orders it belongs
      // to orders, so it is skipped while users is handled.
      if (!constraint || constraint->Schema != &s || query.HasConstraint(model, constraint->Name)) continue;
      if (Error err = exec.CreateConstraint(model, constraint->Name)) return err;
    }
  }
  for (const auto& [name, check] : s.ParseCheckConstraints()) {
    if (query.HasConstraint(model, check.Name)) continue;
    if (Error err = exec.CreateConstraint(model, check.Name)) return err;
  }
  for (const auto& [name, index] : s.ParseIndexes()) {
    if (query.HasIndex(model, index.Name)) continue;
    if (Error err = exec.CreateIndex(model, index.Name)) return err;
  }
  return Error();
}

// Walks the declared columns, not the table's. With id and email declared and id and legacy in the
// table, id goes to MigrateColumn, email is added and legacy stays untouched. Names must match
// exactly, case included.
Error Migrator::reconcileColumns(kiln::Statement& stmt, const Value& model, kiln::Migrator& query,
                                 kiln::Migrator& exec) {
  auto [columns, err] = query.ColumnTypes(model);
  if (err) return err;
  const schema::Schema& s = *stmt.Schema;
  for (const std::string& db_name : s.DBNames) {
    auto field = s.FieldsByDBName.find(db_name);
    if (field == s.FieldsByDBName.end()) continue;
    auto found = std::find_if(columns.begin(), columns.end(),
                              [&](const std::shared_ptr<kiln::ColumnType>& c) { return c && c->Name() == db_name; });
    Error step = found == columns.end() ? addColumn(stmt, model, *field->second, exec)
                                        : exec.MigrateColumn(model, *field->second, **found);
    if (step) return step;
  }
  return Error();
}

Error Migrator::addColumn(const kiln::Statement& stmt, const Value& model, const schema::Field& field,
                          kiln::Migrator& exec) {
  if (Error err = exec.AddColumn(model, field.DBName)) return err;
  // A new column has no constraint yet; an existing one gets its uniqueness from MigrateColumn.
  if (!field.Unique || field.IgnoreMigration) return Error();
  // The name comes from the naming strategy, as in MigrateColumnUnique, so both mean the same
  // constraint.
  return exec.CreateConstraint(model, config_.DB->Config->NamingStrategy->UniqueName(stmt.Table, field.DBName));
}

}  // namespace kiln::migrator
