/*
 * Creates, drops and looks up constraints and indexes, and notes in a plan which existing rows
 * would make a new constraint fail. A constraint name is first resolved against the model's schema
 * to a constraint and the table that holds it, and creating, dropping and checking all start from
 * that pair. Creation attaches its risk notes to a change before the statement runs under it.
 * Indexes are resolved through the schema's own lookup instead. The existence checks count rows in
 * the information schema of the current database and drop any error, so a failed lookup reads as
 * absent.
 */
#include <memory>
#include <string>
#include <utility>

#include "kiln/kiln.h"
#include "kiln/migrator/detail.h"
#include "kiln/migrator/migrator.h"
#include "kiln/schema/field.h"
#include "kiln/schema/index.h"
#include "kiln/schema/relationship.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "platform/fmt.h"

namespace kiln::migrator {

namespace {

// The table a relationship's foreign key lives on: the other side holds it for has-one and
// has-many, the join table for many-to-many.
std::string constraintTable(const schema::Relationship& rel, const kiln::Statement& stmt) {
  // The pointer tests matter: when the other schema or the join table is not set, the result falls
  // back to the statement's own table, as it does for the remaining relationship kinds.
  if ((rel.Type == schema::HasOne || rel.Type == schema::HasMany) && rel.FieldSchema) return rel.FieldSchema->Table;
  if (rel.Type == schema::Many2Many && rel.JoinTable) return rel.JoinTable->Table;
  return stmt.Table;
}

// The column name is tried before the field name, so if one field's column is spelled like another
// field's name, the column wins. Null when neither matches.
std::shared_ptr<schema::Field> fieldNamed(const schema::Schema& s, std::string_view name) {
  if (auto it = s.FieldsByDBName.find(std::string(name)); it != s.FieldsByDBName.end()) return it->second;
  if (auto it = s.FieldsByName.find(std::string(name)); it != s.FieldsByName.end()) return it->second;
  return nullptr;
}

// The first check, unique or foreign-key constraint that belongs to `field`.
GuessedConstraint guessByField(const kiln::Statement& stmt, const schema::Field* field,
                               const std::map<std::string, schema::CheckConstraint>& checks,
                               const std::map<std::string, schema::UniqueConstraint>& uniques) {
  for (const auto& [name, check] : checks) {
    // The result owns a copy, because `checks` and `uniques` are locals of the calling method and
    // are gone once it returns.
    if (check.Field.get() == field) return {std::make_shared<schema::CheckConstraint>(check), stmt.Table};
  }
  for (const auto& [name, unique] : uniques) {
    if (unique.Field.get() == field) return {std::make_shared<schema::UniqueConstraint>(unique), stmt.Table};
  }
  for (const auto& [name, rel] : stmt.Schema->Relationships.Relations) {
    if (rel->Field.get() != field) continue;
    if (auto constraint = rel->ParseConstraint()) return {constraint, constraintTable(*rel, stmt)};
  }
  // The table is returned even without a constraint, so that DropConstraint and HasConstraint can
  // go on with the name they were given.
  return {nullptr, stmt.Schema->Table};
}

// The column names of `fields`, joined with ", ".
std::string columnNames(const std::vector<std::shared_ptr<schema::Field>>& fields) {
  std::string names;
  for (const auto& field : fields) names += (names.empty() ? "" : ", ") + field->DBName;
  return names;
}

}  // namespace

void Migrator::noteConstraintRisk(kiln::Change& change, const kiln::Statement& stmt,
                                  const schema::ConstraintInterface& constraint, const std::string& table_name) {
  if (!planning()) return;
  const Value table = probedTable(stmt, table_name);
  if (const auto* unique = dynamic_cast<const schema::UniqueConstraint*>(&constraint); unique && unique->Field) {
    // One repeated value is enough: over an index on the column the groups come in order and the
    // read stops at the first repeated one; without one the grouping hashes (spilling to disk
    // beyond the server's memory for it), no dearer than the index the constraint builds.
    const Value column = clause::ColumnNamed(unique->Field->DBName);
    // NULLs are left out because a unique constraint by default accepts any number of them. The
    // inner LIMIT makes the count 0 or 1, which is why the message ignores its argument and names
    // no number of rows.
    noteRows(change, stmt,
             "SELECT count(*) FROM (SELECT 1 FROM ? WHERE ? IS NOT NULL GROUP BY ? HAVING count(*) > 1 LIMIT 1) AS "
             "repeated",
             {table, column, column},
             [&](std::int64_t) {
               return "will fail: a value of " + unique->Field->DBName + " is held by more than one row of " +
                      table_name;
             },
             {table_name});
    return;
  }
  const auto* foreign = dynamic_cast<const schema::Constraint*>(&constraint);
  // The loops below walk ForeignKeys and References with one index, so lists of different length
  // must not get past this point. A check constraint ends here too, without a note.
  if (foreign == nullptr || !foreign->ReferenceSchema || foreign->ForeignKeys.empty() ||
      foreign->ForeignKeys.size() != foreign->References.size()) {
    return;
  }
  const std::string& parent = foreign->ReferenceSchema->Table;
  std::string sql = "SELECT count(*) FROM ? AS child WHERE ";
  // Values are bound by position, so each piece of SQL appended below must push its values in the
  // same order. For a key over columns a and b, the text now being built reads "child.? IS NOT
  // NULL AND child.? IS NOT NULL" and the values are the table, a, b.
  Values vars{table};
  for (std::size_t i = 0; i < foreign->ForeignKeys.size(); ++i) {
    // Under SQL's default matching rule a row with a NULL in any key column is not checked against
    // the parent, so such rows cannot fail and are not counted.
    sql += i == 0 ? "child.? IS NOT NULL" : " AND child.? IS NOT NULL";
    vars.emplace_back(clause::ColumnNamed(foreign->ForeignKeys[i]->DBName));
  }
  // A parent this run creates is empty when the constraint is added: every row with its key set fails.
  if (!config_.DB->Migrator()->HasTable(Value(parent))) {
    // The query stops at the key test here; joining the parent in would make it fail, since that
    // table does not exist yet.
    noteRows(change, stmt, sql, vars, [&](std::int64_t n) {
      return "will fail: " + counted(n, "row") + " of " + table_name + (n == 1 ? " points" : " point") + " at " +
             parent + ", which this run creates empty";
    }, {table_name});
    return;
  }
  // Rows whose key is set in full and matches no row of the referenced table.
  sql += " AND NOT EXISTS (SELECT 1 FROM ? AS parent WHERE ";
  vars.emplace_back(probedTable(stmt, parent));
  // Each pair pushes the referenced column first and the key column second, to fit "parent.? =
  // child.?". All pairs must match in the same parent row, hence the AND within one subquery.
  for (std::size_t i = 0; i < foreign->ForeignKeys.size(); ++i) {
    sql += i == 0 ? "parent.? = child.?" : " AND parent.? = child.?";
    vars.emplace_back(clause::ColumnNamed(foreign->References[i]->DBName));
    vars.emplace_back(clause::ColumnNamed(foreign->ForeignKeys[i]->DBName));
  }
  // The added ")" closes the NOT EXISTS subquery. A finished note reads "will fail: 2 rows of
  // orders have user_id with no row in users". Both tables are passed on, because hidden rows in
  // either one can make the count wrong.
  noteRows(change, stmt, sql + ")", vars, [&](std::int64_t n) {
    return failingRows(n, table_name) + " " + columnNames(foreign->ForeignKeys) + " with no row in " + parent;
  }, {table_name, parent});
}

// Resolves `name` in a fixed order: check, unique and relationship constraints by their own names,
// then a column or field name. A constraint's exact name therefore wins over a field spelled the
// same.
GuessedConstraint Migrator::GuessConstraintInterfaceAndTable(kiln::Statement& stmt, std::string_view name) {
  if (!stmt.Schema) return {nullptr, stmt.Table};
  const schema::Schema& s = *stmt.Schema;
  const auto checks = s.ParseCheckConstraints();
  for (const auto& [key, check] : checks) {
    if (check.Name == name) return {std::make_shared<schema::CheckConstraint>(check), stmt.Table};
  }
  const auto uniques = s.ParseUniqueConstraints();
  for (const auto& [key, unique] : uniques) {
    if (unique.Name == name) return {std::make_shared<schema::UniqueConstraint>(unique), stmt.Table};
  }
  for (const auto& [key, rel] : s.Relationships.Relations) {
    if (auto constraint = rel->ParseConstraint(); constraint && constraint->Name == name) {
      return {constraint, constraintTable(*rel, stmt)};
    }
  }
  // Reached only when no constraint bears the name. It is then read as a column or field, and the
  // first constraint on that field is taken.
  if (std::shared_ptr<schema::Field> field = fieldNamed(s, name)) {
    return guessByField(stmt, field.get(), checks, uniques);
  }
  return {nullptr, s.Table};
}

Error Migrator::CreateConstraint(const Value& model, std::string_view name) {
  return RunWithValue(model, [&](kiln::Statement& stmt) {
    auto [constraint, table] = GuessConstraintInterfaceAndTable(stmt, name);
    // An unresolved name is a success without a statement, whereas CreateIndex reports an unknown
    // index as an error.
    if (!constraint) return Error();
    Values vars{stmt.TableExpr ? Value(*stmt.TableExpr) : Value(clause::TableNamed(table))};
    kiln::Change change = kiln::Change::On("add constraint", "", table);
    // A check constraint is added to the child tables as well; a key or a foreign key is not.
    if (dynamic_cast<const schema::CheckConstraint*>(constraint.get()) != nullptr) noteChildTables(change, stmt);
    noteConstraintRisk(change, stmt, *constraint, table);
    auto [sql, constraint_vars] = constraint->Build();
    // The table fills the first placeholder of "ALTER TABLE ? ADD ", so the constraint's own
    // values must come after it, in the order Build gave them.
    vars.insert(vars.end(), constraint_vars.begin(), constraint_vars.end());
    return config_.DB->WithChange(std::move(change))->Exec("ALTER TABLE ? ADD " + sql, vars)->Error;
  });
}

Error Migrator::DropConstraint(const Value& model, std::string_view name) {
  return RunWithValue(model, [&](kiln::Statement& stmt) {
    auto [constraint, table] = GuessConstraintInterfaceAndTable(stmt, name);
    // A name the schema does not know is dropped as given, which lets a constraint go after the
    // model has stopped declaring it. A field name is turned into the name of the constraint found
    // on it.
    const std::string dropped = constraint ? constraint->GetName() : std::string(name);
    return config_.DB->WithChange(kiln::Change::On("drop constraint", "", table))
        ->Exec("ALTER TABLE ? DROP CONSTRAINT ?", {clause::TableNamed(table), clause::ColumnNamed(dropped)})
        ->Error;
  });
}

bool Migrator::HasConstraint(const Value& model, std::string_view name) {
  std::int64_t count = 0;
  (void)RunWithValue(model, [&](kiln::Statement& stmt) {
    const std::string database = config_.DB->Migrator()->CurrentDatabase();
    auto [constraint, table] = GuessConstraintInterfaceAndTable(stmt, name);
    // The catalogue holds constraint names, so a field name must be resolved before the query; an
    // unknown name is looked up as it stands.
    const std::string wanted = constraint ? constraint->GetName() : std::string(name);
    return config_.DB
        ->Raw("SELECT count(*) FROM INFORMATION_SCHEMA.table_constraints WHERE constraint_schema = ? AND "
              "table_name = ? AND constraint_name = ?",
              {database, table, wanted})
        ->Scan(&count)
        ->Error;
  });
  return count > 0;
}

Values Migrator::BuildIndexOptions(const std::vector<schema::IndexOption>& options, kiln::Statement& stmt) {
  Values expressions;
  for (const schema::IndexOption& option : options) {
    std::string text = option.Expression;
    // An expression is used as written, unquoted and without Length. Otherwise the quoted column
    // comes first, then the prefix length, collation and sort: a column `name` with Length 10 and
    // Sort "desc" gives the quoted name followed by "(10) desc".
    if (text.empty()) {
      text = stmt.Quote(Value(option.Field->DBName));
      if (option.Length > 0) text += platform::Sprintf("(%d)", option.Length);
    }
    if (!option.Collate.empty()) text += " COLLATE " + option.Collate;
    if (!option.Sort.empty()) text += " " + option.Sort;
    expressions.emplace_back(clause::Expr(std::move(text)));
  }
  return expressions;
}

Error Migrator::CreateIndex(const Value& model, std::string_view name) {
  return RunWithValue(model, [&](kiln::Statement& stmt) -> Error {
    if (!stmt.Schema) return detail::ErrFailedToGetSchema;
    std::shared_ptr<schema::Index> index = stmt.Schema->LookIndex(name);
    if (!index) return platform::Errorf("failed to create index with name %s", name);
    // Asked of the handle rather than of this object, so that a dialect can write index options
    // its own way.
    Values expressions = config_.DB->Migrator()->BuildIndexOptions(index->Fields, stmt);
    std::string sql = "CREATE ";
    if (!index->Class.empty()) sql += index->Class + " ";
    // The two adjacent placeholders take the table and the expression list. No parentheses are
    // written here, so they have to come from the way the list value is rendered.
    sql += "INDEX ? ON ??";
    if (!index->Type.empty()) sql += " USING " + index->Type;
    if (!index->Comment.empty()) sql += " COMMENT '" + index->Comment + "'";
    if (!index->Option.empty()) sql += " " + index->Option;
    return config_.DB->WithChange(ChangeOn("create index", stmt))
        ->Exec(sql, {clause::ColumnNamed(index->Name), CurrentTable(stmt), Value(std::move(expressions))})
        ->Error;
  });
}

bool Migrator::HasIndex(const Value& model, std::string_view name) {
  std::int64_t count = 0;
  (void)RunWithValue(model, [&](kiln::Statement& stmt) {
    const std::string database = config_.DB->Migrator()->CurrentDatabase();
    std::string wanted(name);
    if (stmt.Schema) {
      // A caller may pass something other than the stored name; the schema's entry supplies the
      // real one, and an index it does not know is looked up as given.
      if (std::shared_ptr<schema::Index> index = stmt.Schema->LookIndex(name)) wanted = index->Name;
    }
    return config_.DB
        ->Raw("SELECT count(*) FROM information_schema.statistics WHERE table_schema = ? AND table_name = ? AND "
              "index_name = ?",
              {database, stmt.Table, wanted})
        ->Scan(&count)
        ->Error;
  });
  return count > 0;
}

// An empty name stands for a failed query, so callers cannot tell why it is missing.
std::string Migrator::CurrentDatabase() {
  std::string name;
  if (config_.DB->Raw("SELECT DATABASE()")->Scan(&name)->Error) return std::string();
  return name;
}

}  // namespace kiln::migrator
