// Altering an existing column the PostgreSQL way: its type (with a cast, or through its
// sequence), its nullability and its default, one statement each and only where they differ.

#include <algorithm>

#include "driver/postgres/migrator.h"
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

// True for the character types (text, varchar, char and their long names), with or without a length.
bool isCharacterType(std::string_view type) {
  std::string name = kiln::utils::ToLower(kiln::utils::TrimSpace(type.substr(0, type.find('('))));
  return name == "text" || name == "varchar" || name == "char" || name == "bpchar" || name == "character varying" ||
         name == "character";
}

// Types with no direct cast to boolean: the change goes through int.
bool castsToBooleanThroughInt(std::string_view type) { return type == "int2" || type == "int8" || type == "numeric"; }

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
    if (kiln::Error err = alterType(stmt, *field, *existing)) return err;
    if (kiln::Error err = alterNullability(stmt, *field, *existing)) return err;
    if (kiln::Error err = alterDefault(stmt, *field, *existing)) return err;
    ResetPreparedStatements();
    return kiln::Error();
  });
}

kiln::Error Migrator::alterType(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                const kiln::migrator::ColumnType& existing) {
  const std::string target = DataTypeOf(field);
  const std::string current = existing.DatabaseTypeName();
  if (kiln::utils::EqualFold(current, target)) return kiln::Error();
  for (const std::string& alias : GetTypeAliases(current)) {
    if (target.starts_with(alias)) return kiln::Error();
  }
  const std::string underlying = underlyingType(target);
  const bool sequenced = existing.AutoIncrementValue.value_or(false);
  if (field.AutoIncrement && sequenced) {
    if (existing.ColumnTypeValue.value_or("") == underlying) return kiln::Error();
    return updateSequence(stmt, field, underlying);
  }
  if (field.AutoIncrement) return createSequence(stmt, field, underlying);
  if (sequenced) return deleteSequence(stmt, field, target);
  return modifyColumn(stmt, field, target, existing);
}

kiln::Error Migrator::modifyColumn(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                   const std::string& target, const kiln::migrator::ColumnType& existing) {
  const std::string current = existing.DatabaseTypeName();
  // Between character types the server's assignment cast applies: a value that does not fit fails
  // the change, where an explicit cast would cut it short.
  if (isCharacterType(current) && isCharacterType(target)) {
    return exec("ALTER TABLE ? ALTER COLUMN ? TYPE ?", {CurrentTable(stmt), ColumnNamed(field.DBName), Expr(target)});
  }
  std::string sql = "ALTER TABLE ? ALTER COLUMN ? TYPE ? USING ?::?";
  if (target == "boolean") {
    if (castsToBooleanThroughInt(current)) sql = "ALTER TABLE ? ALTER COLUMN ? TYPE ? USING ?::int::?";
    // An integer default cannot be cast to boolean with the column.
    if (auto [text, known] = existing.DefaultValue(); known && !text.empty()) {
      kiln::Error err = exec("ALTER TABLE ? ALTER COLUMN ? DROP DEFAULT", {CurrentTable(stmt), ColumnNamed(field.DBName)});
      if (err) return err;
    }
  }
  return exec(sql, {CurrentTable(stmt), ColumnNamed(field.DBName), Expr(target), ColumnNamed(field.DBName),
                    Expr(target)});
}

kiln::Error Migrator::alterNullability(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                       const kiln::migrator::ColumnType& existing) {
  // Nullable while it must not be, or not nullable while it may be.
  if (existing.Nullable().first != field.NotNull) return kiln::Error();
  return exec(field.NotNull ? "ALTER TABLE ? ALTER COLUMN ? SET NOT NULL" : "ALTER TABLE ? ALTER COLUMN ? DROP NOT NULL",
              {CurrentTable(stmt), ColumnNamed(field.DBName)});
}

kiln::Error Migrator::alterDefault(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                   const kiln::migrator::ColumnType& existing) {
  auto [current, known] = existing.DefaultValue();
  const bool has_object = !field.DefaultValueInterface.IsNull();
  if (!((!has_object && known) || current != field.DefaultValue)) return kiln::Error();
  const kiln::Values column = {CurrentTable(stmt), ColumnNamed(field.DBName)};
  if (!field.HasDefaultValue || (!has_object && field.DefaultValue == "(-)")) {
    return exec("ALTER TABLE ? ALTER COLUMN ? DROP DEFAULT", column);
  }
  if (!has_object && field.DefaultValue.empty()) return kiln::Error();
  const std::string literal = has_object ? DefaultValueLiteral(field) : field.DefaultValue;
  return exec("ALTER TABLE ? ALTER COLUMN ? SET DEFAULT ?", {column[0], column[1], Expr(literal)});
}

kiln::Error Migrator::createSequence(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                     const std::string& type) {
  const std::string table = CurrentSchema(stmt, stmt.Table).second;
  const std::string sequence = table + "_" + field.DBName + "_seq";
  if (kiln::Error err = exec("CREATE SEQUENCE IF NOT EXISTS ? AS ?", {Expr(sequence), Expr(type)})) return err;
  kiln::Error err = exec("ALTER TABLE ? ALTER COLUMN ? SET DEFAULT nextval('?')",
                         {Expr(table), Expr(field.DBName), Expr(sequence)});
  if (err) return err;
  return exec("ALTER SEQUENCE ? OWNED BY ?.?", {Expr(sequence), Expr(table), Expr(field.DBName)});
}

kiln::Error Migrator::updateSequence(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                     const std::string& type) {
  auto [sequence, err] = sequenceName(stmt, field);
  if (err) return err;
  if (kiln::Error e = exec("ALTER SEQUENCE IF EXISTS ? AS ?", {Expr(sequence), Expr(type)})) return e;
  return exec("ALTER TABLE ? ALTER COLUMN ? TYPE ?", {CurrentTable(stmt), Expr(field.DBName), Expr(type)});
}

kiln::Error Migrator::deleteSequence(const kiln::Statement& stmt, const kiln::schema::Field& field,
                                     const std::string& target) {
  auto [sequence, err] = sequenceName(stmt, field);
  if (err) return err;
  if (kiln::Error e = exec("ALTER TABLE ? ALTER COLUMN ? TYPE ?",
                           {CurrentTable(stmt), ColumnNamed(field.DBName), Expr(target)})) {
    return e;
  }
  if (kiln::Error e = exec("ALTER TABLE ? ALTER COLUMN ? DROP DEFAULT", {CurrentTable(stmt), Expr(field.DBName)})) {
    return e;
  }
  return exec("DROP SEQUENCE IF EXISTS ?", {Expr(sequence)});
}

std::pair<std::string, kiln::Error> Migrator::sequenceName(const kiln::Statement& stmt,
                                                           const kiln::schema::Field& field) {
  const std::string table = CurrentSchema(stmt, stmt.Table).second;
  // A column without a default (an identity column) has no sequence to name: its NULL fails the scan.
  std::string column_default;
  kiln::Error err = config_.DB
                        ->Raw("SELECT column_default FROM information_schema.columns WHERE table_name = ? AND "
                              "column_name = ?",
                              {table, field.DBName})
                        ->Scan(&column_default)
                        ->Error;
  if (err) return {std::string(), err};
  std::string_view name = column_default;
  if (name.starts_with("nextval('")) name.remove_prefix(9);
  if (name.ends_with("'::regclass)")) name.remove_suffix(12);
  return {std::string(name), kiln::Error()};
}

}  // namespace driver::postgres
