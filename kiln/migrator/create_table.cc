#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiln/kiln.h"
#include "kiln/migrator/detail.h"
#include "kiln/migrator/migrator.h"
#include "kiln/schema/field.h"
#include "kiln/schema/index.h"
#include "kiln/schema/relationship.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "kiln/utils/text.h"

namespace kiln::migrator {

namespace {

constexpr std::string_view kTableOptions = "kiln:table_options";

// Collects text written by a dialect outside any statement.
struct TextWriter final : clause::Writer {
  std::string text;
  void WriteByte(char c) override { text.push_back(c); }
  void WriteString(std::string_view s) override { text.append(s); }
};

// A CREATE TABLE template and its values, built piece by piece.
struct TableText {
  std::string sql;
  Values vars;

  template <class... V>
  void Add(std::string_view text, V&&... values) {
    sql.append(text);
    (vars.emplace_back(std::forward<V>(values)), ...);
  }
  void AddAll(std::string_view text, Values values) {
    sql.append(text);
    vars.insert(vars.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  }
};

Values columnList(const std::vector<std::shared_ptr<schema::Field>>& fields) {
  Values columns;
  for (const auto& field : fields) columns.emplace_back(clause::ColumnNamed(field->DBName));
  return columns;
}

// The inline form of an index, used when indexes are not created after the table.
void addInlineIndex(TableText& text, const schema::Index& index, Values expressions) {
  std::string sql;
  if (!index.Class.empty()) sql += index.Class + " ";
  sql += "INDEX ? ?";
  if (!index.Comment.empty()) sql += " COMMENT '" + index.Comment + "'";
  if (!index.Option.empty()) sql += " " + index.Option;
  sql += ",";
  text.Add(sql, clause::ColumnNamed(index.Name), std::move(expressions));
}

void addForeignKeys(TableText& text, const schema::Schema& s) {
  for (const auto& [name, rel] : s.Relationships.Relations) {
    if (rel->Field && rel->Field->IgnoreMigration) continue;
    std::shared_ptr<schema::Constraint> constraint = rel->ParseConstraint();
    if (!constraint || constraint->Schema != &s) continue;
    auto [sql, vars] = constraint->Build();
    sql += ",";
    text.AddAll(sql, std::move(vars));
  }
}

void addUniqueAndChecks(TableText& text, kiln::Statement& stmt) {
  for (const auto& [name, unique] : stmt.Schema->ParseUniqueConstraints()) {
    text.Add("CONSTRAINT ? UNIQUE (?),", clause::ColumnNamed(unique.Name),
             clause::Expr(stmt.Quote(Value(unique.Field->DBName))));
  }
  for (const auto& [name, check] : stmt.Schema->ParseCheckConstraints()) {
    text.Add("CONSTRAINT ? CHECK (?),", clause::ColumnNamed(check.Name), clause::Expr(check.Constraint));
  }
}

// True when a column type text declares the primary key itself ("... primary key").
bool declaresPrimaryKey(std::string_view data_type) {
  constexpr std::string_view kPrimaryKey = "PRIMARY KEY";
  for (std::size_t i = 0; i + kPrimaryKey.size() <= data_type.size(); ++i) {
    if (utils::EqualFold(data_type.substr(i, kPrimaryKey.size()), kPrimaryKey)) return true;
  }
  return false;
}

}  // namespace

std::string Migrator::DataTypeOf(const schema::Field& field) {
  const schema::Descriptor* type = field.IndirectFieldType;
  if (type != nullptr && type->KilnDBDataType && type->New) {
    std::shared_ptr<void> probe = type->New();
    std::string data_type = type->KilnDBDataType(probe.get(), *config_.DB, field);
    if (!data_type.empty()) return data_type;
  }
  return config_.Dialector->DataTypeOf(field);
}

std::string Migrator::DefaultValueLiteral(const schema::Field& field) {
  kiln::Statement stmt;
  stmt.DB = config_.DB.get();
  stmt.Vars = {field.DefaultValueInterface};
  TextWriter placeholder;
  config_.Dialector->BindVarTo(placeholder, stmt, field.DefaultValueInterface);
  return config_.Dialector->Explain(placeholder.text, stmt.Vars);
}

clause::Expr Migrator::FullDataTypeOf(const schema::Field& field) {
  std::string sql = Migrator::DataTypeOf(field);
  if (field.NotNull) sql += " NOT NULL";
  if (field.HasDefaultValue) {
    if (!field.DefaultValueInterface.IsNull()) {
      sql += " DEFAULT " + DefaultValueLiteral(field);
    } else if (!field.DefaultValue.empty() && field.DefaultValue != "(-)") {
      sql += " DEFAULT " + field.DefaultValue;
    }
  }
  return clause::Expr(std::move(sql));
}

bool Migrator::HasTable(const Value& model) {
  std::int64_t count = 0;
  (void)RunWithValue(model, [&](kiln::Statement& stmt) {
    const std::string database = config_.DB->Migrator()->CurrentDatabase();
    return config_.DB
        ->Raw("SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ? AND "
              "table_type = ?",
              {database, stmt.Table, "BASE TABLE"})
        ->Scan(&count)
        ->Error;
  });
  return count > 0;
}

Error Migrator::CreateTable(const Values& models) { return createOrderedTables(ReorderModels(models, false)); }

Error Migrator::createOrderedTables(const Values& ordered) {
  // Statements run on instances derived from the session, which itself stays as it is: one
  // session serves every table, and so does the dialect's migrator over it.
  std::shared_ptr<kiln::DB> tx = config_.DB->Session(kiln::Session{});
  std::shared_ptr<kiln::Migrator> handle = tx->Migrator();
  for (const Value& model : ordered) {
    if (Error err = RunWithValue(model, [&](kiln::Statement& stmt) { return buildTable(stmt, model, *tx, *handle); })) {
      return err;
    }
  }
  return Error();
}

Error Migrator::buildTable(kiln::Statement& stmt, const Value& model, kiln::DB& tx, kiln::Migrator& handle) {
  if (!stmt.Schema) return detail::ErrFailedToGetSchema;
  schema::Schema& s = *stmt.Schema;
  TableText text;
  text.sql.reserve(512);
  text.vars.reserve(2 * s.DBNames.size() + 8);
  text.Add("CREATE TABLE ? (", CurrentTable(stmt));

  bool primary_key_in_data_type = false;
  for (const std::string& db_name : s.DBNames) {
    auto found = s.FieldsByDBName.find(db_name);
    if (found == s.FieldsByDBName.end() || found->second->IgnoreMigration) continue;
    const schema::Field& field = *found->second;
    text.Add("? ?,", clause::ColumnNamed(db_name), handle.FullDataTypeOf(field));
    if (!primary_key_in_data_type) primary_key_in_data_type = declaresPrimaryKey(Migrator::DataTypeOf(field));
  }
  if (!primary_key_in_data_type && !s.PrimaryFields.empty()) {
    text.Add("PRIMARY KEY ?,", columnList(s.PrimaryFields));
  }

  std::vector<std::string> indexes_after;
  std::shared_ptr<const std::map<std::string, schema::Index>> indexes = s.Indexes();
  for (const auto& [name, index] : *indexes) {
    if (config_.CreateIndexAfterCreateTable) {
      indexes_after.push_back(index.Name);
    } else {
      addInlineIndex(text, index, handle.BuildIndexOptions(index.Fields, stmt));
    }
  }
  if (detail::foreignKeysMigrated(*config_.DB->Config)) addForeignKeys(text, s);
  addUniqueAndChecks(text, stmt);

  if (!text.sql.empty() && text.sql.back() == ',') text.sql.pop_back();
  text.sql += ")";
  if (auto [options, ok] = config_.DB->Get(std::string(kTableOptions)); ok) text.sql += options.String();

  Error err = tx.Exec(text.sql, text.vars)->Error;
  for (auto it = indexes_after.rbegin(); it != indexes_after.rend() && !err; ++it) {
    err = handle.CreateIndex(model, *it);
  }
  return err;
}

}  // namespace kiln::migrator
