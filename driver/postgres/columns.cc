// Altering an existing column the PostgreSQL way: its type (with a cast, or through its
// sequence), its nullability and its default, one statement each and only where they differ.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "driver/postgres/migrator.h"
#include "driver/postgres/row_checks.h"
#include "kiln/kiln.h"
#include "kiln/schema/field.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "kiln/utils/text.h"
#include "platform/fmt.h"

namespace driver::postgres {

namespace {

using kiln::clause::ColumnNamed;
using kiln::clause::Expr;

// The integer type behind a serial type; empty for any other type.
std::string underlyingType(std::string_view target) {
  if (target == "serial") return "integer";
  if (target == "bigserial") return "bigint";
  if (target == "smallserial") return "smallint";
  return std::string();
}

// Types with no direct cast to boolean: the change goes through int.
bool castsToBooleanThroughInt(std::string_view type) { return type == "int2" || type == "int8" || type == "numeric"; }

// A type text split into its name, in one spelling for each type, and the numbers in parentheses:
// "timestamp(3) with time zone" is timestamptz with 3, "character varying(8)[]" varchar[] with 8.
struct TypeText {
  std::string name;
  std::vector<std::int64_t> sizes;
};

TypeText parseType(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> spellings = {
      {"int2", "smallint"},
      {"int4", "integer"},
      {"int", "integer"},
      {"int8", "bigint"},
      {"character varying", "varchar"},
      {"character", "char"},
      {"bpchar", "char"},
      {"decimal", "numeric"},
      {"float4", "real"},
      {"float8", "double precision"},
      {"bool", "boolean"},
      {"timestamp with time zone", "timestamptz"},
      {"timestamp without time zone", "timestamp"},
      {"time with time zone", "timetz"},
      {"time without time zone", "time"},
  };
  TypeText parsed;
  const std::size_t open = type.find('(');
  const std::size_t close = open == std::string_view::npos ? open : type.find(')', open);
  std::string name(kiln::utils::TrimSpace(type.substr(0, open)));
  // The words after the parentheses belong to the name; an array's brackets stay apart from it.
  std::string suffix =
      close == std::string_view::npos ? std::string() : std::string(kiln::utils::TrimSpace(type.substr(close + 1)));
  std::string brackets;
  for (std::string* text : {&name, &suffix}) {
    while (text->ends_with("[]")) {
      text->resize(text->size() - 2);
      *text = std::string(kiln::utils::TrimSpace(*text));
      brackets += "[]";
    }
  }
  if (!suffix.empty()) name += " " + suffix;
  parsed.name = kiln::utils::ToLower(name);
  if (auto it = spellings.find(parsed.name); it != spellings.end()) parsed.name = it->second;
  parsed.name += brackets;
  if (open == std::string_view::npos) return parsed;
  for (std::string_view part : kiln::utils::Split(type.substr(open + 1, close - open - 1), ',')) {
    parsed.sizes.push_back(std::atoll(std::string(kiln::utils::TrimSpace(part)).c_str()));
  }
  return parsed;
}

// True for the character types (text, varchar, char and their long names), with or without a
// length; not for arrays of them.
bool isCharacterType(std::string_view type) {
  const std::string name = parseType(type).name;
  return name == "text" || name == "varchar" || name == "char";
}

int integerRank(std::string_view name) {
  if (name == "smallint") return 1;
  if (name == "integer") return 2;
  if (name == "bigint") return 3;
  return 0;
}

// True when every value of type `from` converts to `to` and back unchanged, whatever the stored
// rows: integer widening, integers into double precision (up to integer) or an unbounded numeric,
// real into double precision, a longer or unbounded varchar or text, a numeric with the same
// scale and at least the precision, and the same type.
bool losslessConversion(std::string_view from_text, std::string_view to_text) {
  const TypeText from = parseType(from_text);
  const TypeText to = parseType(to_text);
  if (from.name == to.name && from.sizes == to.sizes) return true;
  if (const int rank = integerRank(from.name); rank > 0) {
    if (integerRank(to.name) >= rank) return true;
    if (to.name == "numeric" && to.sizes.empty()) return true;
    return to.name == "double precision" && rank <= 2;
  }
  if (from.name == "real") return to.name == "double precision";
  if (from.name == "varchar" || from.name == "text") {
    if (to.name == "text" || (to.name == "varchar" && to.sizes.empty())) return true;
    return from.name == "varchar" && to.name == "varchar" && !from.sizes.empty() && to.sizes.front() >= from.sizes.front();
  }
  if (from.name == "numeric" && to.name == "numeric") {
    if (to.sizes.empty()) return true;
    if (from.sizes.empty()) return false;
    const std::int64_t from_scale = from.sizes.size() > 1 ? from.sizes[1] : 0;
    const std::int64_t to_scale = to.sizes.size() > 1 ? to.sizes[1] : 0;
    return from_scale == to_scale && to.sizes[0] >= from.sizes[0];
  }
  return false;
}

// Types without an equality operator: their values are compared as text.
bool comparedAsText(std::string_view type) {
  std::string name = parseType(type).name;
  while (name.ends_with("[]")) name.resize(name.size() - 2);
  return name == "json" || name == "xml" || name == "point" || name == "line" || name == "lseg" || name == "box" ||
         name == "path" || name == "polygon" || name == "circle";
}

// What a conversion between types other than character types loses of a value it changes.
std::string lossOf(std::string_view from_text, std::string_view to_text) {
  const std::string from = parseType(from_text).name;
  const std::string to = parseType(to_text).name;
  if (from == "text" || from == "varchar" || from == "char" || from == "json" || from == "jsonb" || from == "xml") {
    return "its text would be written another way";
  }
  if (to == "boolean") return "it would become true or false";
  if (integerRank(to) > 0 || to == "numeric" || to == "timestamp" || to == "timestamptz" || to == "time" ||
      to == "timetz" || to == "interval") {
    return "a fractional part would be rounded";
  }
  if (to == "real" || to == "double precision") return "digits of its precision would be lost";
  if (to == "date") return "its time of day would be lost";
  return "it would be stored as another value";
}

// SQL's words that a plain name may not be written as: the reserved ones, and those that may
// name a function or a type but not a table or a column.
bool reservedWord(std::string_view name) {
  static const std::set<std::string, std::less<>> words = {
      "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric", "authorization", "binary",
      "both", "case", "cast", "check", "collate", "collation", "column", "concurrently", "constraint", "create",
      "cross", "current_catalog", "current_date", "current_role", "current_schema", "current_time",
      "current_timestamp", "current_user", "default", "deferrable", "desc", "distinct", "do", "else", "end", "except",
      "false", "fetch", "for", "foreign", "freeze", "from", "full", "grant", "group", "having", "ilike", "in",
      "initially", "inner", "intersect", "into", "is", "isnull", "join", "lateral", "leading", "left", "like",
      "limit", "localtime", "localtimestamp", "natural", "not", "notnull", "null", "offset", "on", "only", "or",
      "order", "outer", "overlaps", "placing", "primary", "references", "returning", "right", "select",
      "session_user", "similar", "some", "symmetric", "table", "tablesample", "then", "to", "trailing", "true",
      "union", "unique", "user", "using", "variadic", "verbose", "when", "where", "window", "with"};
  return words.contains(name);
}

// `name` as an SQL identifier: as it is when it is a plain lower-case name, else double-quoted
// with each double quote doubled, so that no name changes what the statement does.
std::string identifier(std::string_view name) {
  bool plain = !name.empty() && !kiln::utils::IsDigit(name.front()) && !reservedWord(name);
  for (char c : name) plain = plain && kiln::utils::IsWordChar(c) && !kiln::utils::IsUpper(c);
  if (plain) return std::string(name);
  std::string quoted = "\"";
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// `text` as the body of a single-quoted literal: each single quote doubled.
std::string literalBody(std::string_view text) {
  std::string body;
  for (char c : text) body += c == '\'' ? std::string("''") : std::string(1, c);
  return body;
}

}  // namespace

kiln::Error Migrator::AlterColumn(const kiln::Value& model, std::string_view name) {
  return RunWithValue(model, [&](kiln::Statement& stmt) -> kiln::Error {
    std::shared_ptr<kiln::schema::Field> field = stmt.Schema ? stmt.Schema->LookUpField(name) : nullptr;
    if (!field) return platform::Errorf("failed to look up field with name: %s", std::string(name));
    auto [columns, columns_err] = config_.DB->Migrator()->ColumnTypes(model);
    (void)columns_err;  // whatever was read still serves
    auto last = std::find_if(columns.rbegin(), columns.rend(),
                             [&](const std::shared_ptr<kiln::ColumnType>& c) { return c && c->Name() == field->DBName; });
    const auto* existing =
        last == columns.rend() ? nullptr : dynamic_cast<const kiln::migrator::ColumnType*>(last->get());
    if (existing == nullptr) {
      return platform::Errorf("failed to alter column %s of table %s: the column is missing from the catalogue",
                              field->DBName, stmt.Table);
    }
    // A plan goes on past a type change a run refuses; the column's other changes are refused with it.
    std::string refused;
    if (kiln::Error err = alterType(stmt, *field, *existing, refused)) return err;
    if (kiln::Error err = alterNullability(stmt, *field, *existing, refused)) return err;
    if (kiln::Error err = alterDefault(stmt, *field, *existing, refused)) return err;
    ResetPreparedStatements();
    return kiln::Error();
  });
}

kiln::Error Migrator::alterType(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                const kiln::migrator::ColumnType& existing, std::string& refused) {
  if (!typeChanged(field, existing)) return kiln::Error();
  const std::string target = DataTypeOf(field);
  const std::string underlying = underlyingType(target);
  const bool sequenced = existing.AutoIncrementValue.value_or(false);
  if (field.AutoIncrement && sequenced) {
    if (existing.ColumnTypeValue.value_or("") == underlying) return kiln::Error();
    return updateSequence(stmt, field, underlying, existing, refused);
  }
  if (field.AutoIncrement) return createSequence(stmt, field, underlying);
  if (sequenced) return deleteSequence(stmt, field, target, existing, refused);
  return modifyColumn(stmt, field, target, existing, refused);
}

std::string Migrator::typeTarget(const kiln::schema::Field& field, const kiln::migrator::ColumnType& existing) {
  if (!typeChanged(field, existing)) return std::string();
  const std::string target = DataTypeOf(field);
  if (!field.AutoIncrement) return target;
  // A sequence made for the column leaves its type as it is.
  if (!existing.AutoIncrementValue.value_or(false)) return std::string();
  const std::string underlying = underlyingType(target);
  return existing.ColumnTypeValue.value_or("") == underlying ? std::string() : underlying;
}

bool Migrator::typeChangeInPlace(std::string_view from_text, std::string_view to_text) {
  const TypeText from = parseType(from_text);
  const TypeText to = parseType(to_text);
  if (from.name == to.name && from.sizes == to.sizes) return true;
  if (from.name != "varchar" && from.name != "text") return false;
  if (to.name == "text" || (to.name == "varchar" && to.sizes.empty())) return true;
  return from.name == "varchar" && to.name == "varchar" && !from.sizes.empty() && to.sizes.front() >= from.sizes.front();
}

std::vector<Migrator::RowCheck> Migrator::typeChecks(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                                     const std::string& target,
                                                     const kiln::migrator::ColumnType& existing) {
  const std::string from = existing.ColumnTypeValue.value_or(existing.DatabaseTypeName());
  if (losslessConversion(from, target)) return {};
  std::vector<RowCheck> checks;
  if (const TypeText to = parseType(target); isCharacterType(from) && isCharacterType(target) && !to.sizes.empty()) {
    checks.push_back(lengthCheck(stmt, field, from, target, to.sizes.front()));
  }
  // Through int into boolean, as the change itself goes, and back the same way.
  const bool through_int = target == "boolean" && castsToBooleanThroughInt(existing.DatabaseTypeName());
  checks.push_back(conversionCheck(stmt, field, from, through_int ? "int::" + target : target));
  return checks;
}

Migrator::RowCheck Migrator::conversionCheck(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                             const std::string& from, const std::string& cast) {
  const std::string column = identifier(field.DBName);
  const std::string target = cast.starts_with("int::") ? cast.substr(5) : cast;
  const std::string converted = "(" + column + "::" + cast + ")";
  const std::string back = converted + (cast.starts_with("int::") ? "::int::" : "::") + from;
  const std::string differs = comparedAsText(from) ? "(" + back + ")::text IS DISTINCT FROM " + column + "::text"
                                                   : "(" + back + ") IS DISTINCT FROM " + column;
  // Between character types what changes is the blanks an explicit cast cuts off.
  const bool characters = isCharacterType(from) && isCharacterType(target);
  const bool show = config_.DB->Config->ShowStoredValues;
  std::vector<std::string> fields;
  if (characters) fields.push_back("(length(" + column + "::text) - length(" + converted + "::text))::text");
  if (show) {
    fields.push_back("left(" + column + "::text, " + std::to_string(kShownCharacters + 1) + ")");
    fields.push_back("left(" + converted + "::text, " + std::to_string(kShownCharacters + 1) + ")");
  }
  RowCheck check = rowCheck(stmt, differs, fields);
  const std::string name = check.table + "." + field.DBName;
  const std::string loss = lossOf(from, target);
  const bool quoted = isCharacterType(from);
  check.describe = [=, key = check.key](std::int64_t n, const std::vector<std::string>& example) {
    std::string detail = "row " + key + " " + ShownValue(example[0]) + ": ";
    detail += characters ? counted(std::atoll(example[1].c_str()), "trailing blank") + " would be cut" : loss;
    if (show) {
      const std::size_t at = characters ? 2 : 1;
      const std::string before = ShownValue(example[at]);
      const std::string after = ShownValue(example[at + 1]);
      detail += "; " + (quoted ? "'" + before + "'" : before) + " becomes " +
                (quoted && isCharacterType(target) ? "'" + after + "'" : after);
    }
    return platform::Sprintf("column %s: %s would change from %s to %s (%s)", name, counted(n, "stored value"), from,
                             target, detail);
  };
  check.failed = [=](const kiln::Error& err) {
    return platform::Sprintf("column %s: a stored value does not convert from %s to %s (%s)", name, from, target,
                             ErrorKind(err, show));
  };
  return check;
}

Migrator::RowCheck Migrator::lengthCheck(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                         const std::string& from, const std::string& target, std::int64_t length) {
  const std::string column = identifier(field.DBName);
  const bool show = config_.DB->Config->ShowStoredValues;
  std::vector<std::string> fields;
  if (show) fields.push_back("left(" + column + "::text, " + std::to_string(kShownCharacters + 1) + ")");
  // The change casts as an assignment does: a value longer than the type, trailing blanks apart, fails it.
  RowCheck check = rowCheck(stmt, "length(rtrim(" + column + "::text)) > " + std::to_string(length), fields);
  const std::string server_type = parseType(target).name == "varchar" ? "character varying" : "character";
  check.describe = [=, key = check.key, table = check.table](std::int64_t n, const std::vector<std::string>& example) {
    std::string detail = platform::Sprintf("row %s %s: value too long for type %s(%d)", key, ShownValue(example[0]),
                                           server_type, length);
    if (show) detail += "; '" + ShownValue(example[1]) + "'";
    return platform::Sprintf("column %s.%s: %s not convert from %s to %s (%s)", table, field.DBName,
                             counted(n, "stored value") + (n == 1 ? " does" : " do"), from, target, detail);
  };
  return check;
}

kiln::Change Migrator::columnChange(std::string kind, const kiln::Statement& stmt, std::string_view refused) {
  kiln::Change change = ChangeOn(std::move(kind), stmt);
  if (!refused.empty()) change.Refuse(refused);
  noteChildTables(change, stmt);
  if (std::optional<CostKind> cost = PlainCost(change.kind)) noteCost(change, stmt, stmt.Table, *cost);
  return change;
}

kiln::Error Migrator::modifyColumn(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                   const std::string& target, const kiln::migrator::ColumnType& existing,
                                   std::string& refused) {
  // Nothing is sent for the column unless its checks find nothing in the way; a plan marks each of
  // the column's changes refused.
  const std::vector<RowCheck> checks = typeChecks(stmt, field, target, existing);
  refused = plannedProblem(checks);
  if (kiln::Error err = refuseOnline(stmt, field, existing, target, refused)) return err;
  const std::string current = existing.DatabaseTypeName();
  // Between character types the server's assignment cast applies: a value that does not fit fails
  // the change, where an explicit cast would cut it short.
  if (isCharacterType(current) && isCharacterType(target)) {
    kiln::Change change = columnChange("alter type", stmt, refused);
    if (typeChangeInPlace(existing.ColumnTypeValue.value_or(current), target)) {
      noteCost(change, stmt, stmt.Table, CostKind::kAlterTypeInPlace);
    }
    return execChecked(std::move(change), checks, "ALTER TABLE ? ALTER COLUMN ? TYPE ?",
                       {CurrentTable(stmt), ColumnNamed(field.DBName), Expr(target)});
  }
  std::string sql = "ALTER TABLE ? ALTER COLUMN ? TYPE ? USING ?::?";
  if (target == "boolean") {
    if (castsToBooleanThroughInt(current)) sql = "ALTER TABLE ? ALTER COLUMN ? TYPE ? USING ?::int::?";
    // An integer default cannot be cast to boolean with the column.
    if (auto [text, known] = existing.DefaultValue(); known && !text.empty()) {
      kiln::Error err = execChecked(columnChange("drop default", stmt, refused), checks,
                                    "ALTER TABLE ? ALTER COLUMN ? DROP DEFAULT",
                                    {CurrentTable(stmt), ColumnNamed(field.DBName)});
      if (err) return err;
    }
  }
  return execChecked(columnChange("alter type", stmt, refused), checks, sql,
                     {CurrentTable(stmt), ColumnNamed(field.DBName), Expr(target), ColumnNamed(field.DBName),
                      Expr(target)});
}

kiln::Error Migrator::alterNullability(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                       const kiln::migrator::ColumnType& existing, const std::string& refused) {
  // Nullable while it must not be, or not nullable while it may be.
  if (existing.Nullable().first != field.NotNull) return kiln::Error();
  const kiln::Values column = {CurrentTable(stmt), ColumnNamed(field.DBName)};
  if (!field.NotNull) {
    return exec(columnChange("drop not null", stmt, refused), "ALTER TABLE ? ALTER COLUMN ? DROP NOT NULL", column);
  }
  kiln::Change change = columnChange("set not null", stmt, refused);
  const std::string table = CurrentSchema(stmt, stmt.Table).second;
  noteRows(change, stmt, "SELECT count(*) FROM ? WHERE ? IS NULL", {probedTable(stmt, stmt.Table), column[1]},
           [&](std::int64_t n) { return failingRows(n, table) + " NULL in " + field.DBName; }, {table});
  // Online, or where an earlier run began it, the column is proved not null by a check first.
  if (online(stmt, stmt.Table) || facts(stmt, stmt.Table).constraints.contains(notNullCheckName(stmt, field.DBName))) {
    return setNotNullChecked(stmt, field, std::move(change));
  }
  return exec(std::move(change), "ALTER TABLE ? ALTER COLUMN ? SET NOT NULL", column);
}

kiln::Error Migrator::alterDefault(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                   const kiln::migrator::ColumnType& existing, const std::string& refused) {
  auto [current, known] = existing.DefaultValue();
  const bool has_object = !field.DefaultValueInterface.IsNull();
  if (!((!has_object && known) || current != field.DefaultValue)) return kiln::Error();
  const kiln::Values column = {CurrentTable(stmt), ColumnNamed(field.DBName)};
  if (!field.HasDefaultValue || (!has_object && field.DefaultValue == "(-)")) {
    return exec(columnChange("drop default", stmt, refused), "ALTER TABLE ? ALTER COLUMN ? DROP DEFAULT", column);
  }
  if (!has_object && field.DefaultValue.empty()) return kiln::Error();
  const std::string literal = has_object ? DefaultValueLiteral(field) : field.DefaultValue;
  return exec(columnChange("set default", stmt, refused), "ALTER TABLE ? ALTER COLUMN ? SET DEFAULT ?",
              {column[0], column[1], Expr(literal)});
}

kiln::Error Migrator::createSequence(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                     const std::string& type) {
  auto [schema, table] = CurrentSchema(stmt, stmt.Table);
  // In the table's schema: qualified when the table is, else where the unqualified table is found.
  const std::string* named_schema = schema.GetIf<std::string>();
  const std::string prefix = named_schema ? identifier(*named_schema) + "." : std::string();
  const std::string sequence = prefix + identifier(table + "_" + field.DBName + "_seq");
  const std::string table_ref = prefix + identifier(table);
  const std::string column = identifier(field.DBName);
  kiln::Error err =
      exec(columnChange("create sequence", stmt), "CREATE SEQUENCE IF NOT EXISTS ? AS ?", {Expr(sequence), Expr(type)});
  if (err) return err;
  err = exec(columnChange("set default", stmt), "ALTER TABLE ? ALTER COLUMN ? SET DEFAULT nextval('?')",
             {Expr(table_ref), Expr(column), Expr(literalBody(sequence))});
  if (err) return err;
  return exec(columnChange("alter sequence", stmt), "ALTER SEQUENCE ? OWNED BY ?.?",
              {Expr(sequence), Expr(table_ref), Expr(column)});
}

kiln::Error Migrator::updateSequence(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                     const std::string& type, const kiln::migrator::ColumnType& existing,
                                     std::string& refused) {
  auto [sequence, err] = sequenceName(stmt, field);
  if (err) return err;
  // A run checks the rows before its sequence changes; a plan marks the sequence's change refused too.
  const std::vector<RowCheck> checks = typeChecks(stmt, field, type, existing);
  refused = plannedProblem(checks);
  if (kiln::Error e = refuseOnline(stmt, field, existing, type, refused)) return e;
  if (kiln::Error e = execChecked(columnChange("alter sequence", stmt, refused), checks,
                                  "ALTER SEQUENCE IF EXISTS ? AS ?", {Expr(sequence), Expr(type)})) {
    return e;
  }
  return execChecked(columnChange("alter type", stmt, refused), checks, "ALTER TABLE ? ALTER COLUMN ? TYPE ?",
                     {CurrentTable(stmt), Expr(identifier(field.DBName)), Expr(type)});
}

kiln::Error Migrator::deleteSequence(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                     const std::string& target, const kiln::migrator::ColumnType& existing,
                                     std::string& refused) {
  auto [sequence, err] = sequenceName(stmt, field);
  if (err) return err;
  const std::vector<RowCheck> checks = typeChecks(stmt, field, target, existing);
  refused = plannedProblem(checks);
  if (kiln::Error e = refuseOnline(stmt, field, existing, target, refused)) return e;
  if (kiln::Error e = execChecked(columnChange("alter type", stmt, refused), checks,
                                  "ALTER TABLE ? ALTER COLUMN ? TYPE ?",
                                  {CurrentTable(stmt), ColumnNamed(field.DBName), Expr(target)})) {
    return e;
  }
  if (kiln::Error e = exec(columnChange("drop default", stmt, refused), "ALTER TABLE ? ALTER COLUMN ? DROP DEFAULT",
                           {CurrentTable(stmt), Expr(identifier(field.DBName))})) {
    return e;
  }
  return exec(columnChange("drop sequence", stmt, refused), "DROP SEQUENCE IF EXISTS ?", {Expr(sequence)});
}

std::pair<std::string, kiln::Error> Migrator::sequenceName(const kiln::Statement& stmt,
                                                           const kiln::schema::Field& field) {
  auto [schema, table] = CurrentSchema(stmt, stmt.Table);
  platform::sql::NullString column_default, is_identity;
  bool found = false;
  kiln::Error err = eachRow(
      "SELECT column_default, is_identity FROM information_schema.columns WHERE table_schema = ? AND "
      "table_name = ? AND column_name = ?",
      {schema, table, field.DBName}, [&](platform::sql::Rows& rows) {
        found = true;
        return rows.Scan({&column_default, &is_identity});
      });
  if (err) return {std::string(), err};
  const std::string column = table + "." + field.DBName;
  if (!found) return {std::string(), platform::Errorf("column %s is missing from the catalogue", column)};
  if (is_identity.String == "YES") {
    return {std::string(),
            platform::Errorf("column %s is an identity column, without a sequence default: change it by hand", column)};
  }
  std::string_view text = column_default.String;
  if (!column_default.Valid || !text.starts_with("nextval('") || !text.ends_with("'::regclass)")) {
    return {std::string(), platform::Errorf("column %s has no sequence default to take a sequence name from", column)};
  }
  text.remove_prefix(9);
  text.remove_suffix(12);
  // The name as the server prints it, quoted where it must be; inside the literal each quote was doubled.
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    name += text[i];
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
  }
  return {name, kiln::Error()};
}

}  // namespace driver::postgres
