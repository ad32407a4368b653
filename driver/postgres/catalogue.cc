// The column descriptions of the PostgreSQL migrator: what the catalogue says of each column of a
// table, completed with the client's description of a sample row.

#include <map>

#include "driver/postgres/migrator.h"
#include "driver/postgres/postgres.h"
#include "kiln/kiln.h"
#include "kiln/statement.h"
#include "kiln/utils/text.h"
#include "platform/fmt.h"

namespace driver::postgres {

namespace {

using Entries = std::vector<std::shared_ptr<kiln::migrator::ColumnType>>;
using platform::sql::NullBool;
using platform::sql::NullInt64;
using platform::sql::NullString;

// The twelve selected values are in the order scanColumn reads them, so the two must change
// together. 8 * typlen is a width in bits: 64 for bigint, but -8 for text, whose typlen is -1,
// which is why scanColumn takes only positive widths. The LEFT JOIN keeps columns that have no
// comment.
constexpr std::string_view kColumnsQuery =
    "SELECT c.column_name, c.is_nullable = 'YES', c.udt_name, c.character_maximum_length, c.numeric_precision, "
    "c.numeric_precision_radix, c.numeric_scale, c.datetime_precision, 8 * typlen, c.column_default, "
    "pd.description, c.identity_increment FROM information_schema.columns AS c JOIN pg_type AS pgt ON c.udt_name = "
    "pgt.typname AND pgt.typnamespace = (SELECT oid FROM pg_catalog.pg_namespace WHERE nspname = c.udt_schema) LEFT JOIN pg_catalog.pg_description as pd ON pd.objsubid = c.ordinal_position AND pd.objoid = "
    "(SELECT oid FROM pg_catalog.pg_class WHERE relname = c.table_name AND relnamespace = (SELECT oid FROM "
    "pg_catalog.pg_namespace WHERE nspname = c.table_schema)) where table_catalog = ? AND table_schema = ? AND "
    "table_name = ?";

// The shared tail of two queries, put after a select list, hence the leading space. It ends inside
// the WHERE clause so that uniqueSizes can add one more condition. It gives one row for each
// column a constraint covers.
constexpr std::string_view kKeyColumnsFrom =
    " FROM information_schema.table_constraints tc JOIN information_schema.constraint_column_usage AS ccu USING "
    "(constraint_schema, constraint_catalog, table_name, constraint_name) JOIN information_schema.columns AS c ON "
    "c.table_schema = tc.constraint_schema AND tc.table_name = c.table_name AND ccu.column_name = c.column_name "
    "WHERE constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND c.table_catalog = ? AND c.table_schema = ? AND "
    "c.table_name = ?";

// The line feeds matter: each "--" comment ends at one.
constexpr std::string_view kFormattedTypesQuery =
    "SELECT a.attname as column_name, format_type(a.atttypid, a.atttypmod) AS data_type\n"
    "\t\tFROM pg_attribute a JOIN pg_class b ON a.attrelid = b.oid AND relnamespace = (SELECT oid FROM "
    "pg_catalog.pg_namespace WHERE nspname = ?)\n"
    "\t\tWHERE a.attnum > 0 -- hide internal columns\n"
    "\t\tAND NOT a.attisdropped -- hide deleted columns\n"
    "\t\tAND b.relname = ?";

// Turns a scanned holder into an optional, so that a NULL in the catalogue stays distinct from
// zero, false or an empty text.
template <typename T, typename Holder>
std::optional<T> known(const Holder& holder, T Holder::*member) {
  if (!holder.Valid) return std::nullopt;
  return holder.*member;
}

// The default as the catalogue prints it, without its cast and its quotes: 'user'::text -> user.
std::string cleanedDefault(std::string_view text) {
  // The cast goes first, because only then is the closing quote at the end, where TrimChar can
  // remove it.
  if (std::size_t cast = text.find("::"); cast != std::string_view::npos) text = text.substr(0, cast);
  return std::string(kiln::utils::TrimChar(text, '\''));
}

// A sequence name the server must quote (capitals, quotes) ends in a double quote.
bool isSequenceDefault(const std::optional<std::string>& text) {
  return text && text->starts_with("nextval('") &&
         (text->ends_with("seq'::regclass)") || text->ends_with("seq\"'::regclass)"));
}

// The first entry named `name`, or null.
kiln::migrator::ColumnType* entryNamed(Entries& columns, std::string_view name) {
  // The pointer is borrowed from the list and stays valid only while an entry is held there.
  for (const auto& column : columns) {
    if (column->Name() == name) return column.get();
  }
  return nullptr;
}

// One row of the column query as an entry.
std::pair<std::shared_ptr<kiln::migrator::ColumnType>, kiln::Error> scanColumn(platform::sql::Rows& rows) {
  NullString name, data_type, default_value, comment, identity_increment;
  NullBool nullable;
  NullInt64 length, precision, radix, scale, datetime_precision, width;
  kiln::Error err = rows.Scan({&name, &nullable, &data_type, &length, &precision, &radix, &scale, &datetime_precision,
                               &width, &default_value, &comment, &identity_increment});
  if (err) return {nullptr, err};
  auto column = std::make_shared<kiln::migrator::ColumnType>();
  // Both start as a definite no; markKeys later only turns them to true.
  column->PrimaryKeyValue = false;
  column->UniqueValue = false;
  column->NameValue = known(name, &NullString::String);
  column->NullableValue = known(nullable, &NullBool::Bool);
  column->DataTypeValue = known(data_type, &NullString::String);
  column->LengthValue = known(length, &NullInt64::Int64);
  column->DecimalSizeValue = known(precision, &NullInt64::Int64);
  column->ScaleValue = known(scale, &NullInt64::Int64);
  column->DefaultValueValue = known(default_value, &NullString::String);
  column->CommentValue = known(comment, &NullString::String);
  // Fixed-size types report their width in bits; variable-size ones keep their declared length.
  if (width.Valid && width.Int64 > 0) column->LengthValue = width.Int64;
  // This test must see the default before it is cleaned: cleaning cuts
  // nextval('users_id_seq'::regclass) at the cast and removes the ending the test looks for. An
  // identity column is recognised by its increment instead. Either way the generated value is no
  // declared default, so it is dropped.
  if (isSequenceDefault(column->DefaultValueValue) || (identity_increment.Valid && !identity_increment.String.empty())) {
    column->AutoIncrementValue = true;
    column->DefaultValueValue.reset();
  }
  if (column->DefaultValueValue) column->DefaultValueValue = cleanedDefault(*column->DefaultValueValue);
  // Date and time types have no numeric precision, so their fractional digits take its place:
  // timestamp(3) gives 3.
  if (datetime_precision.Valid) column->DecimalSizeValue = datetime_precision.Int64;
  return {column, kiln::Error()};
}

}  // namespace

// Builds the entries in the first step; the later steps only complete them, matching by column
// name, so readColumns must stay first. The first error ends the sequence.
std::pair<Migrator::ColumnTypeList, kiln::Error> Migrator::ColumnTypes(const kiln::Value& model) {
  Entries columns;
  kiln::Error err = RunWithValue(model, [&](kiln::Statement& stmt) -> kiln::Error {
    const std::string database = config_.DB->Migrator()->CurrentDatabase();
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    // The order matches the catalogue, schema and table placeholders of both the column query and
    // the key queries.
    const kiln::Values where = {database, schema, table};
    if (kiln::Error e = readColumns(where, columns)) return e;
    if (kiln::Error e = describeFromSample(schema, table, columns)) return e;
    if (kiln::Error e = markKeys(where, columns)) return e;
    return readFormattedTypes(schema, table, columns);
  });
  // The entries read before a failure are returned with the error, and AlterColumn relies on this.
  return {ColumnTypeList(columns.begin(), columns.end()), err};
}

kiln::Error Migrator::readColumns(const kiln::Values& where, Entries& columns) {
  return eachRow(kColumnsQuery, where, [&](platform::sql::Rows& rows) {
    auto [column, err] = scanColumn(rows);
    if (!err) columns.push_back(std::move(column));
    return err;
  });
}

// Uses only the description of the result's columns, never the sampled row, so an empty table
// serves as well.
kiln::Error Migrator::describeFromSample(const kiln::Value& schema, const std::string& table, Entries& columns) {
  auto [rows, err] = GetRows(schema, table);
  if (err) return err;
  const std::vector<platform::sql::ColumnType> described = rows->ColumnTypes();
  for (const auto& column : columns) {
    for (const platform::sql::ColumnType& d : described) {
      if (d.Name != column->Name()) continue;
      column->SQLColumnType = d;
      break;
    }
  }
  (void)rows->Close();
  return kiln::Error();
}

// Counts the columns of each unique constraint: UNIQUE (a, b) gives two rows with the same name
// and so 2.
std::pair<std::map<std::string, int>, kiln::Error> Migrator::uniqueSizes(const kiln::Values& where) {
  kiln::Values unique_where = where;
  unique_where.emplace_back("UNIQUE");
  std::map<std::string, int> covered;
  kiln::Error err = eachRow("SELECT constraint_name" + std::string(kKeyColumnsFrom) + " AND constraint_type = ?",
                            unique_where, [&](platform::sql::Rows& rows) {
                              std::string name;
                              // Scan returns an error, so the negation means that the row was
                              // read.
                              if (!rows.Scan({&name})) ++covered[name];
                              return kiln::Error();
                            });
  return {std::move(covered), err};
}

kiln::Error Migrator::markKeys(const kiln::Values& where, Entries& columns) {
  // The counts must be complete before the rows are walked, since a single row does not tell how
  // many columns its constraint covers.
  auto [covered, err] = uniqueSizes(where);
  if (err) return err;
  const std::string sql = "SELECT c.column_name, constraint_name, constraint_type" + std::string(kKeyColumnsFrom);
  return eachRow(sql, where, [&](platform::sql::Rows& rows) {
    std::string column_name, constraint_name, constraint_type;
    if (rows.Scan({&column_name, &constraint_name, &constraint_type})) return kiln::Error();
    kiln::migrator::ColumnType* column = entryNamed(columns, column_name);
    if (column == nullptr) return kiln::Error();
    // A column is unique by itself only when its constraint covers nothing else: UNIQUE (email)
    // marks email, UNIQUE (a, b) marks neither. Every column of a composite primary key is marked.
    if (constraint_type == "UNIQUE" && covered[constraint_name] == 1) column->UniqueValue = true;
    if (constraint_type == "PRIMARY KEY") column->PrimaryKeyValue = true;
    return kiln::Error();
  });
}

kiln::Error Migrator::readFormattedTypes(const kiln::Value& schema, const std::string& table, Entries& columns) {
  return eachRow(kFormattedTypesQuery, {schema, table}, [&](platform::sql::Rows& rows) {
    std::string name, formatted;
    if (rows.Scan({&name, &formatted})) return kiln::Error();
    kiln::migrator::ColumnType* column = entryNamed(columns, name);
    // information_schema lists only the columns the role has access to, while pg_attribute lists
    // them all, so a name here may have no entry.
    if (column == nullptr) return kiln::Error();
    // Unlike the bare type name, this text keeps the modifiers, as in character varying(8), and
    // conversionProblem compares it with the target type.
    column->ColumnTypeValue = formatted;
    // Array types are named with a leading underscore (_text); the formatted name reads text[].
    if (column->DataTypeValue && column->DataTypeValue->starts_with('_')) column->DataTypeValue = formatted;
    return kiln::Error();
  });
}

// The caller owns the returned rows and must close them. Without an explicit schema the table name
// stays unqualified, and the server looks it up on its search path.
std::pair<std::unique_ptr<platform::sql::Rows>, kiln::Error> Migrator::GetRows(const kiln::Value& schema,
                                                                              std::string_view table) {
  std::string name(table);
  if (const std::string* explicit_schema = schema.GetIf<std::string>()) name = *explicit_schema + "." + name;
  kiln::Values vars;
  // Both driver names open the platform's own client, which can send the simple protocol.
  const auto* dialect = dynamic_cast<const Dialector*>(config_.Dialector.get());
  const std::string driver = dialect ? dialect->config().DriverName : std::string();
  // The marker goes before the two values and fills no placeholder. An unknown dialect leaves the
  // driver name empty, which counts as the platform's client.
  if (!config_.DB->Config->PrepareStmt && (driver.empty() || driver == "pgclient" || driver == "postgres")) {
    vars.emplace_back(kiln::SimpleProtocol{});
  }
  // A table name cannot be a bound parameter in SQL, so it is passed as a clause to be written
  // into the statement.
  vars.emplace_back(kiln::clause::TableNamed(std::move(name)));
  vars.emplace_back(std::int64_t{1});
  // The sample is a catalogue read like the others: in a dry run it still reaches the database.
  auto [rows, err] = CatalogueSession()->Session(kiln::Session{})->Raw("SELECT * FROM ? LIMIT ?", vars)->Rows();
  // With this, a result without an error always has rows, and describeFromSample can use them
  // without a null check.
  if (!err && !rows) err = platform::Errorf("no rows for the sample of table %s", std::string(table));
  if (err) return {nullptr, err};
  return {std::move(rows), kiln::Error()};
}

}  // namespace driver::postgres
