/*
 * Brings a database's tables in line with a set of models, creating missing tables and altering
 * existing ones. AutoMigrate orders the models, lets checkTables stop the run, then takes one
 * model at a time: a missing table goes to CreateTable, an existing one through RunWithValue into
 * reconcile. Reads go to the query session's migrator and changes to the exec session's, so a dry
 * run can inspect the real catalogue while its changes are only printed. Parsed models are kept in
 * parsed_ under parsed_mu_, which spares repeated calls on one model the parse.
 */
#include "kiln/migrator/migrator.h"

#include <algorithm>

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

// For a text model only the table name is set and stmt.Schema stays null, so an action that needs
// fields has to check for it, as reconcile does. Table, expression, connection and context start
// from the session's current statement when it has one.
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
  } else if (!reuseParse(model, stmt)) {
    // A table expression of the session's own stays outside what is remembered.
    const bool remembered = !stmt.TableExpr;
    // Copied before the parse, because stmt.Table holds the resulting table afterwards, while a
    // later lookup compares with the name the session asked for.
    std::string special_table = stmt.Table;
    if (Error err = stmt.ParseWithSpecialTableName(model, special_table)) return err;
    if (remembered) rememberParse(model, std::move(special_table), stmt);
  }
  return action(stmt);
}

// A match needs the same object and the same requested table name, so one model used under two
// names gets two entries. The newest entry is tried first.
bool Migrator::reuseParse(const Value& model, kiln::Statement& stmt) const {
  const Object* object = model.AsObject();
  if (object == nullptr || stmt.TableExpr) return false;
  std::lock_guard<std::mutex> lock(parsed_mu_);
  for (auto it = parsed_.rbegin(); it != parsed_.rend(); ++it) {
    if (it->model.AsObject() != object || it->special_table != stmt.Table) continue;
    stmt.Schema = it->schema;
    stmt.Table = it->table;
    stmt.TableExpr = it->table_expr;
    return true;
  }
  return false;
}

// At kParsedModels entries the oldest one, at the front, makes room for the new one, so the list
// stays within that size.
void Migrator::rememberParse(const Value& model, std::string special_table, const kiln::Statement& stmt) {
  if (model.AsObject() == nullptr || !stmt.Schema) return;
  std::lock_guard<std::mutex> lock(parsed_mu_);
  if (parsed_.size() == kParsedModels) parsed_.erase(parsed_.begin());
  parsed_.push_back(ParsedModel{model, std::move(special_table), stmt.Schema, stmt.Table, stmt.TableExpr});
}

std::shared_ptr<kiln::DB> Migrator::CatalogueSession() const {
  if (!config_.DB->Config->DryRun) return config_.DB;
  kiln::Session options;
  options.Logger = logger::WithoutSQLPrinter(config_.DB->Config->Logger);
  std::shared_ptr<kiln::DB> session = config_.DB->Session(options);
  // The session has its own copy of the configuration: its reads reach the database.
  session->Config->DryRun = false;
  return session;
}

// Outside a dry run both halves are the same session. In a dry run the exec half keeps DryRun on,
// since CatalogueSession switches it off only in its own copy of the configuration.
std::pair<std::shared_ptr<kiln::DB>, std::shared_ptr<kiln::DB>> Migrator::GetQueryAndExecTx() {
  std::shared_ptr<kiln::DB> query_tx = CatalogueSession();
  if (!config_.DB->Config->DryRun) return {query_tx, query_tx};
  kiln::Session exec_options;
  exec_options.Logger = logger::NewPrintSQLLogger(config_.DB->Config->Logger);
  return {query_tx, config_.DB->Session(exec_options)};
}

Value Migrator::CurrentTable(const kiln::Statement& stmt) const {
  if (stmt.TableExpr) return Value(*stmt.TableExpr);
  return Value(clause::TableNamed(stmt.Table));
}

std::vector<std::string> Migrator::GetTypeAliases(std::string_view) { return {}; }

Error Migrator::AutoMigrate(const Values& models) {
  // The order matters for foreign keys: a referenced table has to exist before a key that points
  // to it is created.
  const Values ordered = ReorderModels(models, true);
  if (Error err = checkTables(ordered)) return err;
  for (const Value& model : ordered) {
    auto [query_tx, exec_tx] = GetQueryAndExecTx();
    if (!query_tx->Migrator()->HasTable(model)) {
      if (Error err = exec_tx->Migrator()->CreateTable({model})) return err;
      continue;
    }
    Error err = RunWithValue(model, [&](kiln::Statement& stmt) { return reconcile(stmt, model, *query_tx, *exec_tx); });
    if (err) return err;
  }
  return Error();
}

// Columns come first because the constraints and indexes created afterwards refer to them. The
// first failing step ends the migration, and steps already executed are not undone here.
Error Migrator::reconcile(kiln::Statement& stmt, const Value& model, kiln::DB& query_tx, kiln::DB& exec_tx) {
  if (!stmt.Schema) return detail::ErrFailedToGetSchema;
  std::shared_ptr<kiln::Migrator> query = query_tx.Migrator();
  std::shared_ptr<kiln::Migrator> exec = exec_tx.Migrator();
  if (Error err = reconcileColumns(stmt, model, *query, *exec)) return err;

  schema::Schema& s = *stmt.Schema;
  if (detail::foreignKeysMigrated(*config_.DB->Config)) {
    for (const auto& [name, rel] : s.Relationships.Relations) {
      if (rel->Field && rel->Field->IgnoreMigration) continue;
      std::shared_ptr<schema::Constraint> constraint = rel->ParseConstraint();
      // A has-many key belongs to the child's table: fk_teams_members is skipped while teams is
      // reconciled and created with members.
      if (!constraint || constraint->Schema != &s || query->HasConstraint(model, constraint->Name)) continue;
      if (Error err = exec->CreateConstraint(model, constraint->Name)) return err;
    }
  }
  for (const auto& [name, check] : s.ParseCheckConstraints()) {
    if (query->HasConstraint(model, check.Name)) continue;
    if (Error err = exec->CreateConstraint(model, check.Name)) return err;
  }
  for (const auto& [name, index] : s.ParseIndexes()) {
    if (query->HasIndex(model, index.Name)) continue;
    if (Error err = exec->CreateIndex(model, index.Name)) return err;
  }
  return Error();
}

// Walks the declared columns in their order, so a database column without a field is left as it
// is.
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
  return exec.CreateConstraint(model, config_.DB->Config->NamingStrategy->UniqueName(stmt.Table, field.DBName));
}

}  // namespace kiln::migrator
