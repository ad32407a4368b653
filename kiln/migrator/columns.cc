// Column reconciliation: reading a table's columns, adding and altering a column, and deciding
// from the catalogue's view of a column whether its declaration changed.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/conn_pool.h"
#include "kiln/kiln.h"
#include "kiln/migrator/column_type.h"
#include "kiln/migrator/detail.h"
#include "kiln/migrator/migrator.h"
#include "kiln/schema/field.h"
#include "kiln/schema/naming.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "kiln/utils/text.h"
#include "platform/fmt.h"

namespace kiln::migrator {

namespace {

// Every maximal run of decimal digits in `text`, in order: the numbers a declared type carries
// ("varchar(64)" has one, "decimal(10,2)" two).
std::vector<std::string_view> digitRuns(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!utils::IsDigit(text[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && utils::IsDigit(text[i])) ++i;
    // The views point into `text` and hold only as long as its storage does. typeChanged keeps the
    // lower-cased type in a local for as long as it reads them.
    runs.push_back(text.substr(start, i - start));
  }
  return runs;
}

// True when `number` stands in `text` with a non-digit character directly before and after it.
bool containsEnclosedNumber(std::string_view text, std::string_view number) {
  // The search begins at 1 so that text[at - 1] always exists; a number at the very start or very
  // end of the text lacks a neighbour and does not count. For "10", "decimal(10,2)" matches
  // between "(" and ",", while "decimal(110,2)" is passed over because a digit stands before it,
  // and the search resumes one character further on.
  for (std::size_t at = text.find(number, 1); at != std::string_view::npos; at = text.find(number, at + 1)) {
    std::size_t end = at + number.size();
    if (end < text.size() && !utils::IsDigit(text[at - 1]) && !utils::IsDigit(text[end])) return true;
  }
  return false;
}

// True when `full_type` is `type_name`, or `type_name` followed by its size or by further words
// ("varchar" begins "varchar(64) not null"). A longer name is another type: "text" does not
// begin "text[]", nor "timestamp" "timestamptz". An unknown (empty) name begins every type: it
// gives no reason to change the type.
bool beginsWithTypeName(std::string_view full_type, std::string_view type_name) {
  if (type_name.empty()) return true;
  if (!full_type.starts_with(type_name)) return false;
  if (full_type.size() == type_name.size()) return true;
  const char next = full_type[type_name.size()];
  return next == '(' || utils::IsSpace(next);
}

// `text` without one trailing "()".
std::string_view withoutCallParentheses(std::string_view text) {
  if (text.ends_with("()")) text.remove_suffix(2);
  return text;
}

// The truth value a stored or declared boolean default spells; any other text reads as false.
bool truthValue(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

// Whether the stored default `stored` and the declared one differ, compared by the field's kind.
bool defaultsDiffer(const schema::Field& field, std::string_view stored) {
  if (field.KILNDataType == schema::kTime) {
    // A stored "CURRENT_TIMESTAMP()" equals a declared "current_timestamp": each side loses one
    // trailing "()" and case is ignored.
    return !utils::EqualFold(withoutCallParentheses(stored), withoutCallParentheses(field.DefaultValue));
  }
  // Both texts are reduced to a truth value first, so a stored "1" agrees with a declared "true",
  // and "0" agrees with "false".
  if (field.KILNDataType == schema::kBool) return truthValue(stored) != truthValue(field.DefaultValue);
  return stored != field.DefaultValue;
}

// Whether the column's default and the field's declared default disagree; a declared "NULL"
// without a parsed value counts as no default.
bool defaultChanged(const schema::Field& field, const kiln::ColumnType& column) {
  const bool declared = field.HasDefaultValue &&
                        (!field.DefaultValueInterface.IsNull() || !utils::EqualFold(field.DefaultValue, "NULL"));
  auto [stored, has_stored] = column.DefaultValue();
  // A default on one side only is a change by itself. The texts are compared only when both sides
  // have one, and with neither the result is false.
  if (declared != has_stored) return true;
  return declared && defaultsDiffer(field, stored);
}

}  // namespace

// Runs a one-row query on the model's table and takes the column descriptions from the result set.
// No row is fetched here, so an empty table serves as well.
std::pair<std::vector<std::shared_ptr<kiln::ColumnType>>, Error> Migrator::ColumnTypes(const Value& model) {
  std::vector<std::shared_ptr<kiln::ColumnType>> columns;
  Error err = RunWithValue(model, [&](kiln::Statement& stmt) {
    auto [rows, query_err] = config_.DB->Session(kiln::Session{})->Table(stmt.Table)->Limit(1)->Rows();
    if (!rows) return query_err;
    if (!query_err) {
      for (platform::sql::ColumnType& description : rows->ColumnTypes()) {
        auto column = std::make_shared<migrator::ColumnType>();
        column->SQLColumnType = std::move(description);
        columns.push_back(std::move(column));
      }
    }
    // The rows are closed even when the query reported an error, and that error wins over one from
    // closing.
    Error close_err = rows->Close();
    return query_err ? query_err : close_err;
  });
  // A failed close can come after the list was filled, so it is emptied here: an error never
  // travels with columns.
  if (err) columns.clear();
  return {std::move(columns), err};
}

Error Migrator::AddColumn(const Value& model, std::string_view name) {
  return RunWithValue(model, [&](kiln::Statement& stmt) -> Error {
    if (!stmt.Schema) return detail::ErrFailedToGetSchema;
    std::shared_ptr<schema::Field> field = stmt.Schema->LookUpField(name);
    if (!field) return platform::Errorf("failed to look up field with name: %s", name);
    // An ignored field is a success without a statement, while an unknown name is an error.
    if (field->IgnoreMigration) return Error();
    // The type comes from the handle that DB->Migrator() returns, so a dialect's own
    // FullDataTypeOf applies here.
    Value type(config_.DB->Migrator()->FullDataTypeOf(*field));
    return config_.DB->WithChange(ChangeOn("add column", stmt))
        ->Exec("ALTER TABLE ? ADD ? ?", {CurrentTable(stmt), clause::ColumnNamed(field->DBName), type})
        ->Error;
  });
}

Error Migrator::AlterColumn(const Value& model, std::string_view name) {
  return RunWithValue(model, [&](kiln::Statement& stmt) -> Error {
    std::shared_ptr<schema::Field> field = stmt.Schema ? stmt.Schema->LookUpField(name) : nullptr;
    if (!field) return platform::Errorf("failed to look up field with name: %s", name);
    // The qualified call binds to this class's FullDataTypeOf even when a derived migrator
    // overrides it, unlike the call in AddColumn.
    Value type(Migrator::FullDataTypeOf(*field));
    return config_.DB->WithChange(ChangeOn("alter type", stmt))
        ->Exec("ALTER TABLE ? ALTER COLUMN ? TYPE ?", {CurrentTable(stmt), clause::ColumnNamed(field->DBName), type})
        ->Error;
  });
}

// Judged by the pool of the catalogue session: one that can commit is an open transaction. A
// session without a statement or a pool counts as outside.
bool Migrator::inTransaction() const {
  std::shared_ptr<kiln::DB> db = CatalogueSession();
  return db->Statement && dynamic_cast<kiln::TxCommitter*>(db->Statement->ConnPool.get()) != nullptr;
}

// Runs `read` so that its failure does not spoil what follows. Inside a transaction the read is
// bracketed by a savepoint, because on a server such as PostgreSQL one failed statement makes the
// transaction refuse all others until it is rolled back, at least to a savepoint.
Error Migrator::catalogueRead(const std::function<Error(kiln::DB& db)>& read) {
  std::shared_ptr<kiln::DB> db = CatalogueSession();
  if (!inTransaction()) {
    Error err = read(*db);
    // A read the server refused ends the read transaction it ran in, which no later read could use.
    auto* reads = db->Statement ? dynamic_cast<kiln::ReadScopePool*>(db->Statement->ConnPool.get()) : nullptr;
    if (err && reads != nullptr) (void)reads->End();
    return err;
  }
  static constexpr std::string_view kSavepoint = "kiln_catalogue_read";
  // Without a savepoint to return to, `read` is not run at all and the savepoint's error is
  // returned.
  if (Error err = db->Session(kiln::Session{})->SavePoint(kSavepoint)->Error) return err;
  Error err = read(*db->Session(kiln::Session{}));
  if (err) {
    (void)db->Session(kiln::Session{})->RollbackTo(kSavepoint);
    return err;
  }
  // A successful read gives its savepoint back, so repeated reads in one transaction do not pile
  // them up. A failed release is returned as an error even though `read` itself succeeded.
  return db->Session(kiln::Session{})->Exec("RELEASE SAVEPOINT " + std::string(kSavepoint))->Error;
}

// Both flags are needed: a dry run alone is not a plan. The methods that note risks return at once
// when this is false, so a real run does not pay for their counting queries.
bool Migrator::planning() const { return config_.DB->Config->DryRun && config_.DB->Config->Plan; }

std::pair<std::string, std::string> Migrator::NamedSchema(const kiln::Statement& stmt, std::string_view table) const {
  // A qualified name wins: "app.users" gives {"app", "users"}. A name with more than one dot does
  // not split in two and falls through to the table expression.
  if (table.find('.') != std::string_view::npos) {
    if (auto parts = utils::Split(table, '.'); parts.size() == 2) return {std::string(parts[0]), std::string(parts[1])};
  }
  if (stmt.TableExpr) {
    // `"app"."users"` splits on `"."` into `"app` and `users"`, and dropping the leading quote
    // leaves the schema app. The second part serves only to show that the name was qualified; the
    // table returned is the argument.
    if (auto parts = utils::Split(stmt.TableExpr->SQL, "\".\""); parts.size() == 2) {
      std::string_view schema = parts[0];
      if (!schema.empty() && schema.front() == '"') schema.remove_prefix(1);
      return {std::string(schema), std::string(table)};
    }
  }
  return {std::string(), std::string(table)};
}

kiln::Change Migrator::ChangeOn(std::string kind, const kiln::Statement& stmt) const {
  auto [schema, table] = NamedSchema(stmt, stmt.Table);
  return kiln::Change::On(std::move(kind), std::move(schema), table);
}

void Migrator::noteRows(kiln::Change& change, const kiln::Statement& stmt, std::string_view sql, const Values& vars,
                        const std::function<std::string(std::int64_t)>& describe,
                        const std::vector<std::string>& tables) {
  if (!planning()) return;
  std::int64_t count = 0;
  // A failed count adds no note and goes no further. Running it through catalogueRead keeps the
  // session usable for the statements that come after.
  Error err = catalogueRead([&](kiln::DB& db) { return db.Raw(sql, vars)->Scan(&count)->Error; });
  if (!err && count > 0) change.Note(kiln::NoteKind::kRisk, describe(count));
  // These notes do not depend on the count: they are asked for even when it was zero or failed.
  for (const std::string& table : tables) {
    if (std::string hidden = hiddenRowsNote(stmt, table); !hidden.empty()) change.Note(kiln::NoteKind::kRisk, hidden);
  }
}

std::string Migrator::counted(std::int64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// The caller finishes the sentence. For 3 and "users" this gives "will fail: 3 rows of users
// have", and for 1 "will fail: 1 row of users has".
std::string Migrator::failingRows(std::int64_t count, std::string_view table) {
  return "will fail: " + counted(count, "row") + " of " + std::string(table) + (count == 1 ? " has" : " have");
}

// Compares the declared type with the column's in three steps: type name, length, precision. Both
// names are lower-cased first, so case never makes a change.
bool Migrator::typeChanged(const schema::Field& field, const kiln::ColumnType& column) {
  std::shared_ptr<kiln::Migrator> handle = config_.DB->Migrator();
  const std::string full_type = utils::ToLower(utils::TrimSpace(handle->FullDataTypeOf(field).SQL));
  const std::string real_type = utils::ToLower(column.DatabaseTypeName());
  bool same_type = full_type == real_type;
  bool changed = false;
  // Primary keys skip this check, so only length or precision can mark them as changed. A real
  // type "varchar" begins a declared "varchar(64)" and passes; one that does not begin the
  // declaration gets a second chance through its aliases.
  if (!field.PrimaryKey && !beginsWithTypeName(full_type, real_type)) {
    for (const std::string& alias : handle->GetTypeAliases(real_type)) {
      if (beginsWithTypeName(full_type, alias)) {
        same_type = true;
        break;
      }
    }
    changed = !same_type;
  }
  // Set by an exact match or an alias match, and both end the comparison before any size is read.
  // A match by beginning alone leaves it false, which is how "varchar(64)" reaches the length
  // check.
  if (same_type) return changed;

  auto [length, has_length] = column.Length();
  if (length != field.Size) {
    // With both lengths known, any difference counts: 64 stored against 128 declared is a change,
    // for primary keys too.
    if (length > 0 && field.Size > 0) {
      changed = true;
    } else if (has_length && !field.PrimaryKey) {
      // Only a type text with a single number says which length it declares.
      const std::vector<std::string_view> numbers = digitRuns(full_type);
      // Reached when one of the two lengths is not positive. With 64 stored and no Size on the
      // field, "varchar(100)" carries the single number 100 and is a change, while "decimal(10,2)"
      // carries two and is left to the precision check.
      if (numbers.size() == 1 && numbers.front() != std::to_string(length)) changed = true;
    }
  }
  auto [precision, scale, has_precision] = column.DecimalSize();
  // A different precision counts only when the declared type spells it out. With 10 stored and 12
  // declared, "decimal(12,2)" is a change, but a type text without the number 12 is not.
  if (has_precision && precision != field.Precision &&
      containsEnclosedNumber(Migrator::DataTypeOf(field), std::to_string(field.Precision))) {
    changed = true;
  }
  return changed;
}

bool Migrator::columnChanged(const schema::Field& field, const kiln::ColumnType& column) {
  bool changed = typeChanged(field, column);
  auto [nullable, has_nullable] = column.Nullable();
  // Only tightening counts: a nullable column whose field is declared NOT NULL. A NOT NULL column
  // whose field allows nulls is not marked.
  if (has_nullable && nullable && field.NotNull && !field.PrimaryKey) changed = true;
  if (!field.PrimaryKey && defaultChanged(field, column)) changed = true;
  auto [comment, has_comment] = column.Comment();
  if (has_comment && comment != field.Comment && !field.PrimaryKey) changed = true;
  return changed;
}

// Alters the column first and then reconciles its uniqueness, which columnChanged does not look
// at. A failed alteration ends the work before the unique constraint is touched.
Error Migrator::MigrateColumn(const Value& model, const schema::Field& field, const kiln::ColumnType& column) {
  if (field.IgnoreMigration) return Error();
  std::shared_ptr<kiln::Migrator> handle = config_.DB->Migrator();
  if (columnChanged(field, column)) {
    if (Error err = handle->AlterColumn(model, field.DBName)) return err;
  }
  return handle->MigrateColumnUnique(model, field, column);
}

Error Migrator::MigrateColumnUnique(const Value& model, const schema::Field& field, const kiln::ColumnType& column) {
  auto [unique, known] = column.Unique();
  // When the column cannot tell whether it is unique, nothing is done: acting on a guess could
  // drop or duplicate a constraint.
  if (!known || field.PrimaryKey || unique == field.Unique) return Error();
  std::string name;
  if (Error err = RunWithValue(model, [&](kiln::Statement& stmt) {
        name = config_.DB->Config->NamingStrategy->UniqueName(stmt.Table, field.DBName);
        return Error();
      })) {
    return err;
  }
  std::shared_ptr<kiln::Migrator> handle = config_.DB->Migrator();
  // Past the guard above the two sides disagree, so a unique column means a field that is not, and
  // its constraint goes. DropConstraint uses the name as given when the schema no longer declares
  // such a constraint.
  return unique ? handle->DropConstraint(model, name) : handle->CreateConstraint(model, name);
}

}  // namespace kiln::migrator
