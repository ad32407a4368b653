#include "driver/postgres/migrator.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "kiln/kiln.h"
#include "kiln/schema/field.h"
#include "kiln/schema/index.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "platform/fmt.h"

namespace driver::postgres {

namespace {

// Equivalent spellings of PostgreSQL type names.
const std::map<std::string, std::vector<std::string>, std::less<>>& typeAliases() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> aliases = {
      {"int", {"integer"}},
      {"int2", {"smallint"}},
      {"int4", {"integer"}},
      {"int8", {"bigint"}},
      {"smallint", {"int2"}},
      {"integer", {"int4"}},
      {"bigint", {"int8"}},
      {"decimal", {"numeric"}},
      {"numeric", {"decimal"}},
      {"float4", {"real"}},
      {"float8", {"double precision"}},
      {"timestamptz", {"timestamp with time zone"}},
      {"timestamp with time zone", {"timestamptz"}},
      {"bool", {"boolean"}},
      {"boolean", {"bool"}},
      {"serial2", {"smallserial"}},
      {"serial4", {"serial"}},
      {"serial8", {"bigserial"}},
      {"varbit", {"bit varying"}},
      {"char", {"character"}},
      {"varchar", {"character varying"}},
      {"timetz", {"time with time zone"}},
  };
  return aliases;
}

std::vector<std::string_view> splitAll(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::string upperTrimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// The CREATE INDEX text for `index`, with "?" for its name, table and column list.
std::string createIndexSQL(const kiln::schema::Index& index) {
  const bool concurrently = upperTrimmed(index.Option) == "CONCURRENTLY";
  std::string sql = "CREATE ";
  if (!index.Class.empty()) sql += index.Class + " ";
  sql += "INDEX ";
  if (concurrently) sql += "CONCURRENTLY ";
  sql += "IF NOT EXISTS ? ON ?";
  sql += index.Type.empty() ? " ?" : " USING " + index.Type + "(?)";
  if (!index.Option.empty() && !concurrently) sql += " " + index.Option;
  if (!index.Where.empty()) sql += " WHERE " + index.Where;
  return sql;
}

}  // namespace

std::shared_ptr<kiln::DB> Migrator::catalogue() {
  if (!config_.DB->Config->DryRun) return config_.DB;
  std::shared_ptr<kiln::DB> session = config_.DB->Session(kiln::Session{});
  session->Config->DryRun = false;
  return session;
}

std::int64_t Migrator::count(std::string_view sql, const kiln::Values& vars) {
  std::int64_t n = 0;
  if (catalogue()->Raw(sql, vars)->Scan(&n)->Error) return 0;
  return n;
}

std::string Migrator::CurrentDatabase() {
  std::string name;
  if (catalogue()->Raw("SELECT CURRENT_DATABASE()")->Scan(&name)->Error) return std::string();
  return name;
}

std::pair<kiln::Value, std::string> Migrator::CurrentSchema(const kiln::Statement& stmt, std::string_view table) {
  if (table.find('.') != std::string_view::npos) {
    if (auto parts = splitAll(table, "."); parts.size() == 2) return {std::string(parts[0]), std::string(parts[1])};
  }
  if (stmt.TableExpr) {
    if (auto parts = splitAll(stmt.TableExpr->SQL, "\".\""); parts.size() == 2) {
      std::string_view schema = parts[0];
      if (!schema.empty() && schema.front() == '"') schema.remove_prefix(1);
      return {std::string(schema), std::string(table)};
    }
  }
  return {kiln::Value(kiln::clause::Expr("CURRENT_SCHEMA()")), std::string(table)};
}

bool Migrator::HasTable(const kiln::Value& model) {
  std::int64_t n = 0;
  (void)RunWithValue(model, [&](kiln::Statement& stmt) {
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    n = count("SELECT count(*) FROM information_schema.tables WHERE table_schema = ? AND table_name = ? AND "
              "table_type = ?",
              {schema, table, "BASE TABLE"});
    return kiln::Error();
  });
  return n > 0;
}

bool Migrator::HasIndex(const kiln::Value& model, std::string_view name) {
  std::int64_t n = 0;
  (void)RunWithValue(model, [&](kiln::Statement& stmt) {
    std::string wanted(name);
    if (stmt.Schema) {
      if (std::shared_ptr<kiln::schema::Index> index = stmt.Schema->LookIndex(name)) wanted = index->Name;
    }
    auto [schema, table] = CurrentSchema(stmt, stmt.Table);
    n = count("SELECT count(*) FROM pg_indexes WHERE tablename = ? AND indexname = ? AND schemaname = ?",
              {table, wanted, schema});
    return kiln::Error();
  });
  return n > 0;
}

bool Migrator::HasConstraint(const kiln::Value& model, std::string_view name) {
  std::int64_t n = 0;
  (void)RunWithValue(model, [&](kiln::Statement& stmt) {
    auto [constraint, owner] = GuessConstraintInterfaceAndTable(stmt, name);
    const std::string wanted = constraint ? constraint->GetName() : std::string(name);
    auto [schema, table] = CurrentSchema(stmt, owner);
    n = count("SELECT count(*) FROM INFORMATION_SCHEMA.table_constraints WHERE table_schema = ? AND table_name = ? "
              "AND constraint_name = ?",
              {schema, table, wanted});
    return kiln::Error();
  });
  return n > 0;
}

kiln::Error Migrator::CreateTable(const kiln::Values& models) {
  if (kiln::Error err = kiln::migrator::Migrator::CreateTable(models)) return err;
  for (const kiln::Value& model : ReorderModels(models, false)) {
    kiln::Error err = RunWithValue(model, [&](kiln::Statement& stmt) {
      if (!stmt.Schema) return kiln::Error();
      for (const std::string& db_name : stmt.Schema->DBNames) {
        auto field = stmt.Schema->FieldsByDBName.find(db_name);
        // A column left out of the table has nothing to comment on.
        if (field == stmt.Schema->FieldsByDBName.end() || field->second->Comment.empty() ||
            field->second->IgnoreMigration) {
          continue;
        }
        // The comment becomes a literal the way the dialect renders a bound text.
        const std::string literal = config_.Dialector->Explain("$1", {field->second->Comment});
        kiln::Error e = config_.DB
                            ->Exec("COMMENT ON COLUMN ?.? IS ?",
                                   {CurrentTable(stmt), kiln::clause::ColumnNamed(db_name),
                                    kiln::clause::Expr(literal)})
                            ->Error;
        if (e) return e;
      }
      return kiln::Error();
    });
    if (err) return err;
  }
  return kiln::Error();
}

kiln::Values Migrator::BuildIndexOptions(const std::vector<kiln::schema::IndexOption>& options,
                                         kiln::Statement& stmt) {
  kiln::Values expressions;
  for (const kiln::schema::IndexOption& option : options) {
    std::string text = option.Expression.empty() ? stmt.Quote(kiln::Value(option.Field->DBName)) : option.Expression;
    if (!option.Collate.empty()) text += " COLLATE " + option.Collate;
    if (!option.Sort.empty()) text += " " + option.Sort;
    expressions.emplace_back(kiln::clause::Expr(std::move(text)));
  }
  return expressions;
}

kiln::Error Migrator::CreateIndex(const kiln::Value& model, std::string_view name) {
  return RunWithValue(model, [&](kiln::Statement& stmt) -> kiln::Error {
    std::shared_ptr<kiln::schema::Index> index = stmt.Schema ? stmt.Schema->LookIndex(name) : nullptr;
    if (!index) return platform::Errorf("failed to create index with name %v", name);
    kiln::Values columns = BuildIndexOptions(index->Fields, stmt);
    const kiln::Values vars = {kiln::clause::ColumnNamed(index->Name), CurrentTable(stmt),
                               kiln::Value(std::move(columns))};
    return config_.DB->Exec(createIndexSQL(*index), vars)->Error;
  });
}

std::vector<std::string> Migrator::GetTypeAliases(std::string_view database_type_name) {
  auto found = typeAliases().find(database_type_name);
  if (found == typeAliases().end()) return {};
  return found->second;
}

}  // namespace driver::postgres
