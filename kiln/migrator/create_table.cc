/*
 * Writes CREATE TABLE from a model's schema and turns its fields into column type text. Models are
 * put in order first; then each table is written into one statement through a shared entry writer
 * that places the commas: columns and primary key, indexes, foreign keys, unique and check
 * constraints. Depending on the configuration, indexes are only collected during that writing and
 * are created once the table exists. Type text comes from the field's own type or else the
 * dialect, and gains NOT NULL and a default. The first error ends the whole run.
 */
#include <functional>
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

// Writes the entries of a CREATE TABLE column list into the working statement, "," between them.
// Names go through the dialect's quoting; values are written as a template writes them.
class EntryWriter {
 public:
  explicit EntryWriter(kiln::Statement& out) : out_(out) {}

  // The statement, ready for the next entry.
  kiln::Statement& Next() {
    // The comma is written before the entry, not after it, so the list never ends in one. Call
    // this once per entry and only when the entry will surely be written: a call with nothing
    // after it leaves a stray comma.
    if (!first_) out_.WriteByte(',');
    first_ = false;
    return out_;
  }
  void Name(std::string_view name) { out_.DB->QuoteTo(out_, name); }
  void Var(const kiln::Value& value) { out_.AddOneVar(out_, value); }

 private:
  kiln::Statement& out_;
  bool first_ = true;
};

Values columnList(const std::vector<std::shared_ptr<schema::Field>>& fields) {
  Values columns;
  columns.reserve(fields.size());
  for (const auto& field : fields) columns.emplace_back(clause::ColumnNamed(field->DBName));
  return columns;
}

// The inline form of an index, used when indexes are not created after the table.
void writeInlineIndex(EntryWriter& out, const schema::Index& index, Values expressions) {
  kiln::Statement& st = out.Next();
  if (!index.Class.empty()) {
    st.WriteString(index.Class);
    st.WriteByte(' ');
  }
  st.WriteString("INDEX ");
  out.Name(index.Name);
  st.WriteByte(' ');
  out.Var(Value(std::move(expressions)));
  if (!index.Comment.empty()) {
    st.WriteString(" COMMENT '");
    st.WriteString(index.Comment);
    st.WriteByte('\'');
  }
  if (!index.Option.empty()) {
    st.WriteByte(' ');
    st.WriteString(index.Option);
  }
}

void writeForeignKeys(EntryWriter& out, const schema::Schema& s) {
  for (const auto& [name, rel] : s.Relationships.Relations) {
    if (rel->Field && rel->Field->IgnoreMigration) continue;
    std::shared_ptr<schema::Constraint> constraint = rel->ParseConstraint();
    // A constraint can belong to the other side's schema, as with has-many, and is then left out
    // of this table. The test is by address, so `s` must be the very schema object the constraint
    // points to; a copy would lose every foreign key.
    if (!constraint || constraint->Schema != &s) continue;
    auto [sql, vars] = constraint->Build();
    clause::Expr::BuildText(out.Next(), sql, vars);
  }
}

void writeUniqueAndChecks(EntryWriter& out, const schema::Schema& s) {
  for (const auto& [name, unique] : s.ParseUniqueConstraints()) {
    kiln::Statement& st = out.Next();
    st.WriteString("CONSTRAINT ");
    out.Name(unique.Name);
    st.WriteString(" UNIQUE (");
    out.Name(unique.Field->DBName);
    st.WriteByte(')');
  }
  for (const auto& [name, check] : s.ParseCheckConstraints()) {
    kiln::Statement& st = out.Next();
    st.WriteString("CONSTRAINT ");
    out.Name(check.Name);
    st.WriteString(" CHECK (");
    // The condition goes in as SQL text, without quoting or binding.
    st.WriteString(check.Constraint);
    st.WriteByte(')');
  }
}

// True when a column type text declares the primary key itself ("... primary key").
bool declaresPrimaryKey(std::string_view data_type) {
  constexpr std::string_view kPrimaryKey = "PRIMARY KEY";
  // The bound is an addition because sizes are unsigned: for "int", 3 - 11 would wrap to a huge
  // number and the loop would run past the text.
  for (std::size_t i = 0; i + kPrimaryKey.size() <= data_type.size(); ++i) {
    if (utils::EqualFold(data_type.substr(i, kPrimaryKey.size()), kPrimaryKey)) return true;
  }
  return false;
}

void writeColumns(EntryWriter& out, const schema::Schema& s, Migrator& self, kiln::Migrator& handle) {
  bool primary_key_in_data_type = false;
  // DBNames sets the order of the columns in the table; the map serves only for lookup.
  for (const std::string& db_name : s.DBNames) {
    auto found = s.FieldsByDBName.find(db_name);
    // Skipped columns must be passed over before Next() is called, or their comma would remain.
    if (found == s.FieldsByDBName.end() || found->second->IgnoreMigration) continue;
    const schema::Field& field = *found->second;
    kiln::Statement& st = out.Next();
    out.Name(db_name);
    st.WriteByte(' ');
    handle.FullDataTypeOf(field).Build(st);
    // Once one column's type declares the key, the flag stays set and the table-level clause below
    // is left out, since a table may declare its primary key only once.
    if (!primary_key_in_data_type) primary_key_in_data_type = declaresPrimaryKey(self.DataTypeOf(field));
  }
  if (!primary_key_in_data_type && !s.PrimaryFields.empty()) {
    out.Next().WriteString("PRIMARY KEY ");
    out.Var(Value(columnList(s.PrimaryFields)));
  }
}

// Writes the inline indexes; with `after` set, collects the names of the indexes to create
// after the table instead.
void writeIndexes(EntryWriter& out, kiln::Statement& stmt, kiln::Migrator& handle, std::vector<std::string>* after) {
  std::shared_ptr<const std::map<std::string, schema::Index>> indexes = stmt.Schema->Indexes();
  for (const auto& [name, index] : *indexes) {
    if (after != nullptr) {
      // Nothing is written in this case, not even a comma; buildTable creates the collected
      // indexes later.
      after->push_back(index.Name);
    } else {
      writeInlineIndex(out, index, handle.BuildIndexOptions(index.Fields, stmt));
    }
  }
}

// CREATE TABLE for the model `stmt` holds, written into the working statement `st`.
void writeCreateTable(kiln::Statement& st, kiln::Statement& stmt, Migrator& self, kiln::Migrator& handle,
                      std::vector<std::string>* indexes_after) {
  const schema::Schema& s = *stmt.Schema;
  st.SQL.reserve(512);
  st.WriteString("CREATE TABLE ");
  st.AddOneVar(st, self.CurrentTable(stmt));
  st.WriteString(" (");
  EntryWriter entries(st);
  writeColumns(entries, s, self, handle);
  writeIndexes(entries, stmt, handle, indexes_after);
  if (detail::foreignKeysMigrated(*self.config().DB->Config)) writeForeignKeys(entries, s);
  writeUniqueAndChecks(entries, s);
  st.WriteByte(')');
  // Options follow the closing parenthesis directly, with no space added.
  if (auto [options, ok] = self.config().DB->Get(std::string(kTableOptions)); ok) st.WriteString(options.String());
}

}  // namespace

std::string Migrator::DataTypeOf(const schema::Field& field) {
  // A field type that chooses its own database type is asked first, through an instance it makes
  // itself, as no model value is at hand. `probe` keeps that instance alive during the call. An
  // empty answer leaves the choice to the dialect.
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
  // The value is put in Vars before the placeholder is written, so a dialect that numbers
  // placeholders by that list counts it as the first. Explain then replaces the placeholder, such
  // as "$1", with the literal.
  stmt.Vars = {field.DefaultValueInterface};
  TextWriter placeholder;
  config_.Dialector->BindVarTo(placeholder, stmt, field.DefaultValueInterface);
  return config_.Dialector->Explain(placeholder.text, stmt.Vars);
}

clause::Expr Migrator::FullDataTypeOf(const schema::Field& field) {
  std::string sql = Migrator::DataTypeOf(field);
  if (field.NotNull) sql += " NOT NULL";
  if (field.HasDefaultValue) {
    // A parsed value is rendered as a literal by the dialect. Without one the declared text is
    // used as SQL unchanged, so "now()" gives "DEFAULT now()" with no quotes. An empty text or
    // "(-)" adds no DEFAULT, even though HasDefaultValue is set.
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
    // The table type is part of the condition, so a view of the same name does not count as the
    // table.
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
    // The first failure stops the loop; tables created before it are not removed here.
    if (Error err = RunWithValue(model, [&](kiln::Statement& stmt) { return buildTable(stmt, model, *tx, *handle); })) {
      return err;
    }
  }
  return Error();
}

Error Migrator::buildTable(kiln::Statement& stmt, const Value& model, kiln::DB& tx, kiln::Migrator& handle) {
  if (!stmt.Schema) return detail::ErrFailedToGetSchema;
  std::vector<std::string> indexes_after;
  std::vector<std::string>* after = config_.CreateIndexAfterCreateTable ? &indexes_after : nullptr;
  // Writing the statement also fills `indexes_after`, so that list is complete only after
  // ExecWritten has run. The lambda holds references to locals and must not outlive this call.
  auto write = [&](kiln::Statement& st) { writeCreateTable(st, stmt, *this, handle, after); };
  Error err = tx.WithChange(ChangeOn("create table", stmt))->ExecWritten(std::ref(write))->Error;
  // Reported only after the statement succeeded, and only to a handle that derives from this
  // class.
  if (auto* made_by = dynamic_cast<Migrator*>(&handle); made_by != nullptr && !err) made_by->TableCreated(stmt.Table);
  // Goes from the last collected index to the first, and only after the table exists. The first
  // failing index ends the loop and its error is returned, with the table left in place.
  for (auto it = indexes_after.rbegin(); it != indexes_after.rend() && !err; ++it) {
    err = handle.CreateIndex(model, *it);
  }
  return err;
}

}  // namespace kiln::migrator
