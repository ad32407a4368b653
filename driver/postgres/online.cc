// What a change depends on in the table it changes: whether the table holds rows, its size for
// the plan's cost notes, and what an earlier run left half made (an index left invalid by a
// concurrent build, a constraint not yet validated, the check that proves a column not null).
// With MigrateOnline, a table that holds rows gets the forms of each change that leave it
// readable and writable while the change reads its rows.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "driver/postgres/migrator.h"
#include "kiln/kiln.h"
#include "kiln/plan.h"
#include "kiln/schema/field.h"
#include "kiln/schema/index.h"
#include "kiln/schema/naming.h"
#include "kiln/schema/relationship.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "platform/fmt.h"

namespace driver::postgres {

namespace {

using kiln::clause::ColumnNamed;

// One row for the table (its estimated rows and size), one for each invalid index and each
// valid unique index that backs no constraint, one for each check constraint and each
// constraint not yet validated. No row when the table does not exist.
constexpr std::string_view kFactsQuery =
    "WITH t AS (SELECT c.oid, c.reltuples FROM pg_catalog.pg_class AS c JOIN pg_catalog.pg_namespace AS n ON n.oid = "
    "c.relnamespace WHERE n.nspname = ? AND c.relname = ? AND c.relkind IN ('r', 'p')) "
    "SELECT 't', '', true, t.reltuples::float8, pg_catalog.pg_table_size(t.oid) FROM t "
    "UNION ALL SELECT 'i', i.relname, x.indisvalid, 0, 0 FROM t JOIN pg_catalog.pg_index AS x ON x.indrelid = t.oid "
    "JOIN pg_catalog.pg_class AS i ON i.oid = x.indexrelid WHERE NOT x.indisvalid OR (x.indisunique AND NOT EXISTS "
    "(SELECT 1 FROM pg_catalog.pg_constraint AS k WHERE k.conrelid = t.oid AND k.conindid = x.indexrelid)) "
    "UNION ALL SELECT 'c', k.conname, k.convalidated, 0, 0 FROM t JOIN pg_catalog.pg_constraint AS k ON k.conrelid "
    "= t.oid WHERE k.contype = 'c' OR NOT k.convalidated";

}  // namespace

// Facts are read once per table name and kept in facts_. The caller gets a reference into that
// cache, so what one step records there (an index built, a constraint validated) is what the next
// step for the same table sees.
Migrator::TableFacts& Migrator::facts(const kiln::Statement& stmt, const std::string& table) {
  if (auto found = facts_.find(table); found != facts_.end()) return found->second;
  TableFacts& facts = facts_[table];
  // A table this run created has no rows and nothing left over from an earlier run, so the
  // catalogue isn't asked about it.
  if (createdInRun(table)) {
    facts.has_rows = false;
    return facts;
  }
  // The schema is either a name or the CURRENT_SCHEMA() expression; both fit the query's first
  // placeholder, and the bare table name fills the second.
  auto [schema, bare] = CurrentSchema(stmt, table);
  (void)eachRow(kFactsQuery, {schema, bare}, [&](platform::sql::Rows& rows) {
    std::string kind, name;
    bool flag = false;
    double estimate = 0;
    std::int64_t bytes = 0;
    if (kiln::Error err = rows.Scan({&kind, &name, &flag, &estimate, &bytes})) return err;
    // The first column tells the row kinds apart. The "t" row marks the table as existing and
    // carries its size. For an "i" or "c" row the flag is its validity, so an index left invalid
    // as idx_a is stored as indexes["idx_a"] = false.
    if (kind == "t") {
      facts.existing = true;
      facts.size = TableSize{estimate, bytes};
    } else {
      (kind == "i" ? facts.indexes : facts.constraints)[name] = flag;
    }
    return kiln::Error();
  });
  return facts;
}

// Decides whether changes to the table take their online forms. The cheap tests come first: the
// setting, then whether the table exists, and only then a look for a row. The answer is kept in
// has_rows, so the table is sampled at most once however many changes ask.
bool Migrator::online(const kiln::Statement& stmt, const std::string& table) {
  if (!config_.DB->Config->MigrateOnline) return false;
  TableFacts& f = facts(stmt, table);
  if (!f.existing) return false;
  if (!f.has_rows) {
    // The statement's own table goes through CurrentTable, which may carry the session's table
    // expression; another table is addressed by its name.
    const kiln::Value target = table == stmt.Table ? CurrentTable(stmt) : kiln::Value(kiln::clause::TableNamed(table));
    // A table of zero bytes can't hold a row, so the sampling query is skipped for it.
    f.has_rows = f.size.bytes > 0 && tableHasRows(target);
  }
  return *f.has_rows;
}

// Cost notes exist only for a dry run that collects a plan; otherwise this returns before reading
// any facts. A table that isn't there yet gets no note either.
void Migrator::noteCost(kiln::Change& change, const kiln::Statement& stmt, const std::string& table, CostKind kind) {
  if (!config_.DB->Config->DryRun || !config_.DB->Config->Plan) return;
  const TableFacts& f = facts(stmt, table);
  if (!f.existing) return;
  // A change holds one cost note. One that was costed earlier, then turned into a cheaper form as
  // in setNotNullChecked, has its old note replaced here.
  std::erase_if(change.notes, [](const kiln::PlanNote& note) { return note.kind == kiln::NoteKind::kCost; });
  change.Note(kiln::NoteKind::kCost, CostNote(kind, CurrentSchema(stmt, table).second, f.size));
  // The cost comes first, so that a risk stays right above the statement.
  std::rotate(change.notes.begin(), change.notes.end() - 1, change.notes.end());
}

kiln::Change Migrator::costedChange(std::string kind, const kiln::Statement& stmt, const std::string& table,
                                    CostKind cost) {
  kiln::Change change = table == stmt.Table ? ChangeOn(std::move(kind), stmt) : kiln::Change::On(std::move(kind), "", table);
  noteCost(change, stmt, table, cost);
  return change;
}

// The inner LIMIT 1 makes the count 0 or 1 and stops the scan at the first row, so the size of the
// table doesn't matter. A failed read counts as holding rows, which leads online to choose the
// forms that don't block.
bool Migrator::tableHasRows(const kiln::Value& table) {
  std::int64_t rows = 0;
  kiln::Error err = catalogueRead([&](kiln::DB& db) {
    return db.Raw("SELECT count(*) FROM (SELECT 1 FROM ? LIMIT 1) AS sample", {table})->Scan(&rows)->Error;
  });
  return err || rows > 0;
}

// DROP INDEX doesn't name the table, so an index outside the current schema must be qualified.
// With schema "sales" and name "idx_a" the result is the name "sales.idx_a"; when the schema is
// the CURRENT_SCHEMA() expression, the bare name is enough.
kiln::Value Migrator::indexNamed(const kiln::Statement& stmt, const std::string& table, const std::string& name) {
  const kiln::Value schema = CurrentSchema(stmt, table).first;
  if (const std::string* named = schema.GetIf<std::string>()) return kiln::clause::TableNamed(*named + "." + name);
  return ColumnNamed(name);
}

// Removes an index that a concurrent build left invalid. It still occupies its name, so a new
// build under that name would fail, or be skipped with IF NOT EXISTS. An index that is valid or
// not listed in the facts is left alone and counts as success.
kiln::Error Migrator::dropInvalidIndex(const kiln::Statement& stmt, const std::string& table,
                                       const std::string& name) {
  TableFacts& f = facts(stmt, table);
  auto found = f.indexes.find(name);
  if (found == f.indexes.end() || found->second) return kiln::Error();
  const bool concurrently = online(stmt, table);
  kiln::Change change =
      costedChange("drop index", stmt, table, concurrently ? CostKind::kDropIndexConcurrently : CostKind::kDropIndex);
  kiln::Error err = exec(std::move(change), concurrently ? "DROP INDEX CONCURRENTLY IF EXISTS ?" : "DROP INDEX IF EXISTS ?",
                         {indexNamed(stmt, table, name)});
  // Forgotten only once the drop succeeded, so that afterwards a name still found in indexes
  // stands for a valid index; createUnique relies on this.
  if (!err) f.indexes.erase(name);
  return err;
}

// Adds a constraint by one of four routes: validate one already added, hand a unique constraint to
// createUnique, add it in one statement, or, when online, add it NOT VALID and validate it in a
// second statement. A name that matches no constraint of the model is not an error.
kiln::Error Migrator::CreateConstraint(const kiln::Value& model, std::string_view name) {
  return RunWithValue(model, [&](kiln::Statement& stmt) -> kiln::Error {
    auto [constraint, table] = GuessConstraintInterfaceAndTable(stmt, name);
    if (!constraint) return kiln::Error();
    const kiln::Value target = stmt.TableExpr ? kiln::Value(*stmt.TableExpr) : kiln::Value(kiln::clause::TableNamed(table));
    const std::string constraint_name = constraint->GetName();
    TableFacts& f = facts(stmt, table);
    if (auto found = f.constraints.find(constraint_name); found != f.constraints.end() && !found->second) {
      // Added NOT VALID by an earlier run: what is left is the validation.
      return validateConstraint(stmt, table, target, constraint_name, kiln::Change{});
    }
    // Unique constraints leave here because PostgreSQL has no NOT VALID form for them; their
    // online route goes through an index instead.
    if (const auto* unique = dynamic_cast<const kiln::schema::UniqueConstraint*>(constraint.get())) {
      return createUnique(stmt, table, target, *unique);
    }
    const bool apart = online(stmt, table);
    const bool foreign = dynamic_cast<const kiln::schema::Constraint*>(constraint.get()) != nullptr;
    const CostKind cost = foreign ? (apart ? CostKind::kAddForeignKeyNotValid : CostKind::kAddForeignKey)
                                  : (apart ? CostKind::kAddCheckNotValid : CostKind::kAddCheck);
    kiln::Change change = costedChange("add constraint", stmt, table, cost);
    // A check constraint is added to the child tables as well; a key or a foreign key is not.
    if (!foreign) noteChildTables(change, stmt);
    kiln::Change validation;  // the rows' risks go with the step that reads them
    noteConstraintRisk(apart ? validation : change, stmt, *constraint, table);
    auto [sql, constraint_vars] = constraint->Build();
    // The target comes first because the leading placeholder in "ALTER TABLE ? ADD" is the table;
    // the constraint's own values follow in the order Build gave them.
    kiln::Values vars{target};
    vars.insert(vars.end(), constraint_vars.begin(), constraint_vars.end());
    if (!apart) return exec(std::move(change), "ALTER TABLE ? ADD " + sql, vars);
    // NOT VALID makes PostgreSQL check new and changed rows from now on without scanning the
    // present ones, so the strong lock is held only briefly.
    if (kiln::Error err = exec(std::move(change), "ALTER TABLE ? ADD " + sql + " NOT VALID", vars)) return err;
    // Recorded as not validated before the validation starts. If that fails, another call in this
    // run finds the entry and goes straight to validating instead of adding the constraint twice.
    f.constraints[constraint_name] = false;
    return validateConstraint(stmt, table, target, constraint_name, validation);
  });
}

// Online, the unique index is built concurrently under the constraint's name and then adopted by
// the constraint. A valid index of that name from an earlier run skips the build, even if the
// table isn't online. With no such index and no need for online forms, a single ADD does both.
kiln::Error Migrator::createUnique(const kiln::Statement& stmt, const std::string& table, const kiln::Value& target,
                                   const kiln::schema::UniqueConstraint& unique) {
  // Must run before the lookup of built below, which would otherwise take an invalid index for a
  // finished one.
  if (kiln::Error err = dropInvalidIndex(stmt, table, unique.Name)) return err;
  TableFacts& f = facts(stmt, table);
  const kiln::Value name = ColumnNamed(unique.Name);
  const bool built = f.indexes.contains(unique.Name);  // valid: dropInvalidIndex left only such
  if (!built && !online(stmt, table)) {
    kiln::Change change = costedChange("add constraint", stmt, table, CostKind::kAddUnique);
    noteConstraintRisk(change, stmt, unique, table);
    auto [sql, vars] = unique.Build();
    vars.insert(vars.begin(), target);
    return exec(std::move(change), "ALTER TABLE ? ADD " + sql, vars);
  }
  if (!built) {
    kiln::Change build = costedChange("create index", stmt, table, CostKind::kCreateIndexConcurrently);
    noteConstraintRisk(build, stmt, unique, table);
    if (kiln::Error err = exec(std::move(build), "CREATE UNIQUE INDEX CONCURRENTLY ? ON ? (?)",
                               {name, target, ColumnNamed(unique.Field->DBName)})) {
      return err;
    }
    // Recorded at once, so that if attaching the constraint fails, a repeated call reuses the
    // index rather than building it again.
    f.indexes[unique.Name] = true;
  }
  kiln::Error err = exec(costedChange("add constraint", stmt, table, CostKind::kAddUniqueUsingIndex),
                         "ALTER TABLE ? ADD CONSTRAINT ? UNIQUE USING INDEX ?", {target, name, name});
  // The index now backs a constraint, and the facts query lists valid unique indexes only while
  // they back none. Erasing it keeps the cache equal to what a fresh read would return.
  if (!err) f.indexes.erase(unique.Name);
  return err;
}

// Validation reads all present rows but lets reads and writes go on meanwhile. Only the risk notes
// are taken from risks, since the change has a cost of its own.
kiln::Error Migrator::validateConstraint(const kiln::Statement& stmt, const std::string& table,
                                         const kiln::Value& target, const std::string& name,
                                         const kiln::Change& risks) {
  kiln::Change change = costedChange("validate constraint", stmt, table, CostKind::kValidateConstraint);
  for (const kiln::PlanNote& note : risks.notes) {
    if (note.kind == kiln::NoteKind::kRisk) change.Note(note.kind, note.text);
  }
  kiln::Error err = exec(std::move(change), "ALTER TABLE ? VALIDATE CONSTRAINT ?", {target, ColumnNamed(name)});
  if (!err) facts(stmt, table).constraints[name] = true;
  return err;
}

kiln::Error Migrator::DropConstraint(const kiln::Value& model, std::string_view name) {
  return RunWithValue(model, [&](kiln::Statement& stmt) -> kiln::Error {
    auto [constraint, table] = GuessConstraintInterfaceAndTable(stmt, name);
    // A name the model doesn't declare is used as given, so constraints known only to the database
    // can be dropped too.
    const std::string dropped = constraint ? constraint->GetName() : std::string(name);
    return exec(costedChange("drop constraint", stmt, table, CostKind::kDropConstraint),
                "ALTER TABLE ? DROP CONSTRAINT ?", {kiln::clause::TableNamed(table), ColumnNamed(dropped)});
  });
}

// The name depends only on the table and column, which lets a later run recognise a check that an
// interrupted one left behind. For column email the naming strategy receives "email_not_null".
std::string Migrator::notNullCheckName(const kiln::Statement& stmt, std::string_view column) {
  return config_.DB->Config->NamingStrategy->CheckerName(CurrentSchema(stmt, stmt.Table).second,
                                                         std::string(column) + "_not_null");
}

// Makes a column not null in four steps: add a check NOT VALID, validate it, SET NOT NULL, drop
// the check. The facts are updated after each step on the check, so a repeated call, or a later
// run reading the catalogue, resumes at the first step not done.
kiln::Error Migrator::setNotNullChecked(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                        kiln::Change set_not_null) {
  const std::string check = notNullCheckName(stmt, field.DBName);
  const kiln::Value table = CurrentTable(stmt);
  const kiln::Value column = ColumnNamed(field.DBName);
  TableFacts& f = facts(stmt, stmt.Table);
  if (!f.constraints.contains(check)) {
    kiln::Error err = exec(costedChange("add constraint", stmt, stmt.Table, CostKind::kAddCheckNotValid),
                           "ALTER TABLE ? ADD CONSTRAINT ? CHECK (? IS NOT NULL) NOT VALID",
                           {table, ColumnNamed(check), column});
    if (err) return err;
    f.constraints[check] = false;
  }
  if (!f.constraints[check]) {
    // The risks are handed over before they are erased from set_not_null below: validation is the
    // step that reads the rows and can fail on a null. If the check was already validated, no step
    // has that risk.
    if (kiln::Error err = validateConstraint(stmt, stmt.Table, table, check, set_not_null)) return err;
  }
  // The validated check proves the column not null: SET NOT NULL reads no row.
  std::erase_if(set_not_null.notes, [](const kiln::PlanNote& note) { return note.kind == kiln::NoteKind::kRisk; });
  noteCost(set_not_null, stmt, stmt.Table, CostKind::kSetNotNullProved);
  if (kiln::Error err = exec(std::move(set_not_null), "ALTER TABLE ? ALTER COLUMN ? SET NOT NULL", {table, column})) {
    return err;
  }
  // The column's own NOT NULL now enforces the rule, so the helper check would only cost time on
  // every write.
  return dropLeftNotNullCheck(stmt, field);
}

// Does nothing when the facts hold no such check, so it can be called whether or not an earlier
// run left one.
kiln::Error Migrator::dropLeftNotNullCheck(const kiln::Statement& stmt, const kiln::schema::Field& field) {
  const std::string check = notNullCheckName(stmt, field.DBName);
  TableFacts& f = facts(stmt, stmt.Table);
  if (!f.constraints.contains(check)) return kiln::Error();
  kiln::Error err = exec(costedChange("drop constraint", stmt, stmt.Table, CostKind::kDropConstraint),
                         "ALTER TABLE ? DROP CONSTRAINT ?", {CurrentTable(stmt), ColumnNamed(check)});
  if (!err) f.constraints.erase(check);
  return err;
}

// Returns the refusal text, or an empty string when the change may go ahead: either the type can
// change in place, or the table needs no online forms. The type test comes first because it can
// spare the look for rows.
std::string Migrator::onlineTypeProblem(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                        const std::string& from, const std::string& target) {
  if (typeChangeInPlace(from, target) || !online(stmt, stmt.Table)) return std::string();
  const std::string table = CurrentSchema(stmt, stmt.Table).second;
  return platform::Sprintf(
      "column %s.%s: changing %s to %s rewrites %s (%s) under ACCESS EXCLUSIVE, which blocks its reads and writes, "
      "and -online makes no such change: run it without -online in a quiet period",
      table, field.DBName, from, target, table, DescribeSize(facts(stmt, stmt.Table).size));
}

// In a real run a refusal is returned as an error. In a dry run the call succeeds and the text is
// left in refused for the caller, so planning can continue; once it is set, further columns are
// not examined and the first problem is kept.
kiln::Error Migrator::refuseOnline(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                   const kiln::migrator::ColumnType& existing, const std::string& target,
                                   std::string& refused) {
  if (!refused.empty()) return kiln::Error();
  refused = onlineTypeProblem(stmt, field, existing.ColumnTypeValue.value_or(existing.DatabaseTypeName()), target);
  if (refused.empty() || config_.DB->Config->DryRun) return kiln::Error();
  return platform::Error::New(refused);
}

// Looks through the models for a type change that online mode refuses and returns the first one as
// an error. It issues no change itself.
kiln::Error Migrator::checkOnlineTypes(const kiln::Values& ordered) {
  for (const kiln::Value& model : ordered) {
    // A table that doesn't exist has no column whose type could change.
    if (!HasTable(model)) continue;
    auto [columns, err] = ColumnTypes(model);
    if (err) return err;
    err = RunWithValue(model, [&](kiln::Statement& stmt) -> kiln::Error {
      if (!stmt.Schema) return kiln::Error();
      for (const auto& column : columns) {
        const auto* existing = dynamic_cast<const kiln::migrator::ColumnType*>(column.get());
        auto field = stmt.Schema->FieldsByDBName.find(column->Name());
        // Columns found in the database but not in the model are skipped, as are those whose type
        // object isn't the migrator's own.
        if (existing == nullptr || field == stmt.Schema->FieldsByDBName.end()) continue;
        if (field->second->PrimaryKey || field->second->IgnoreMigration) continue;
        const std::string target = typeTarget(*field->second, *existing);
        // An empty target means the column needs no type change.
        if (target.empty()) continue;
        const std::string from = existing->ColumnTypeValue.value_or(existing->DatabaseTypeName());
        if (std::string problem = onlineTypeProblem(stmt, *field->second, from, target); !problem.empty()) {
          return platform::Error::New(problem);
        }
      }
      return kiln::Error();
    });
    if (err) return err;
  }
  return kiln::Error();
}

}  // namespace driver::postgres
