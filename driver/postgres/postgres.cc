/*
 * Binds the kiln core to PostgreSQL. Apply fills in naming defaults, Initialize registers the
 * statement callbacks and chooses the connection pool, and the other methods serve the core while
 * statements are built, traced or have failed. Quoting, placeholders and column types are passed
 * on to free functions of this namespace, with the dialect supplying its settings or the field's
 * properties. The dialect's own state is one shared const configuration, so calls leave nothing
 * behind in it.
 */
#include "driver/postgres/postgres.h"

#include <map>

#include "driver/postgres/datatype.h"
#include "driver/postgres/migrator.h"
#include "driver/postgres/quote.h"
#include "kiln/callbacks/callbacks.h"
#include "kiln/schema/field.h"
#include "kiln/schema/naming.h"

namespace driver::postgres {

namespace {

// The SQLSTATE codes translated into the core's own error values.
const std::map<std::string, const platform::Sentinel*>& errorCodes() {
  static const std::map<std::string, const platform::Sentinel*> codes = {
      {"23505", &kiln::ErrDuplicatedKey},
      {"23503", &kiln::ErrForeignKeyViolated},
      {"42703", &kiln::ErrInvalidField},
      {"23514", &kiln::ErrCheckConstraintViolated},
  };
  return codes;
}

// Savepoint names are written into the statement text as they are, so only plain identifiers pass.
bool isPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    // Digits and "$" are accepted only after the first byte: "sp1" passes, "1sp" does not. Bytes
    // outside ASCII match neither test and are refused.
    if (!(letter || (i > 0 && (digit || c == '$')))) return false;
  }
  return true;
}

// Reports failure through db.Error alone: the returned Error is empty on both paths, so a caller
// that checks only the return value misses a refused name or a failed statement.
kiln::Error execSavepointStatement(kiln::DB& db, std::string_view prefix, std::string_view name) {
  if (!isPlainIdentifier(name)) {
    db.AddError(platform::Errorf("invalid savepoint name %q", std::string(name)));
    return kiln::Error();
  }
  // A session derives its own instance for the statement: its failure belongs to `db` all the same.
  auto result = db.Exec(std::string(prefix) + std::string(name));
  // When Exec worked on `db` itself the error is already there, and the SameAs test keeps one
  // error from being added twice.
  if (result.get() != &db && result->Error && !result->Error.SameAs(db.Error)) db.AddError(result->Error);
  return kiln::Error();
}

}  // namespace

std::shared_ptr<Dialector> New(postgres::Config config) {
  return std::make_shared<Dialector>(std::make_shared<const postgres::Config>(std::move(config)));
}

std::shared_ptr<Dialector> Open(std::string_view dsn) {
  postgres::Config config;
  config.DSN = std::string(dsn);
  return New(std::move(config));
}

std::optional<std::string> TimeZoneOf(const platform::pgclient::Config& client) {
  // The order list decides when both names are set: "time_zone=UTC TimeZone=Asia/Tokyo" gives UTC.
  // A name in the list must also be a key of RuntimeParams, or at() throws.
  for (const std::string& name : client.RuntimeParamOrder) {
    if (name == "time_zone" || name == "TimeZone") return client.RuntimeParams.at(name);
  }
  return std::nullopt;
}

kiln::Error Dialector::Apply(kiln::Config& config) {
  // A missing strategy is created, and one of kiln's own type has its limit replaced only when it
  // is not positive. A strategy of another type is left as it is. The change is made in the
  // caller's object, so other holders of it see the new limit.
  if (!config.NamingStrategy) {
    auto strategy = std::make_shared<kiln::schema::NamingStrategy>();
    strategy->IdentifierMaxLength = kMaxIdentifierLength;
    config.NamingStrategy = strategy;
  } else if (auto* strategy = dynamic_cast<kiln::schema::NamingStrategy*>(config.NamingStrategy.get())) {
    if (strategy->IdentifierMaxLength <= 0) strategy->IdentifierMaxLength = kMaxIdentifierLength;
  }
  return kiln::Error();
}

kiln::Error Dialector::Initialize(kiln::DB& db) {
  kiln::callbacks::Config callbacks;
  callbacks.CreateClauses = {"INSERT", "VALUES", "ON CONFLICT"};
  callbacks.UpdateClauses = {"UPDATE", "SET", "FROM", "WHERE"};
  callbacks.DeleteClauses = {"DELETE", "FROM", "WHERE"};
  if (!config_->WithoutReturning) {
    // RETURNING comes last in PostgreSQL's grammar, so it is appended after the other clauses.
    callbacks.CreateClauses.push_back("RETURNING");
    callbacks.UpdateClauses.push_back("RETURNING");
    callbacks.DeleteClauses.push_back("RETURNING");
  }
  kiln::callbacks::RegisterDefaultCallbacks(db, callbacks);

  // Sources are tried in a fixed order: a ready pool, a named driver, then the built-in client.
  // The simple-protocol and time zone settings below reach only the last, since the first two
  // return before the DSN is parsed here.
  if (config_->Conn) {
    db.Config->ConnPool = config_->Conn;
    return kiln::Error();
  }
  if (!config_->DriverName.empty()) {
    auto [pool, err] = platform::sql::Open(config_->DriverName, config_->DSN);
    db.Config->ConnPool = pool ? std::make_shared<kiln::SQLDBPool>(pool) : nullptr;
    return err;
  }
  auto [client, err] = platform::pgclient::ParseConfig(config_->DSN);
  if (err) return err;
  if (config_->PreferSimpleProtocol) {
    client.DefaultQueryExecMode = platform::pgclient::QueryExecMode::kSimpleProtocol;
  }
  // The zone is a copy, so it survives the erasures. Erasing both names also drops the losing one
  // when both were set.
  if (auto zone = TimeZoneOf(client)) {
    // Both spellings stand for the server's "timezone" setting; "time_zone" is no setting of its own.
    client.RuntimeParams.erase("time_zone");
    client.RuntimeParams.erase("TimeZone");
    client.RuntimeParams["timezone"] = *zone;
  }
  db.Config->ConnPool = std::make_shared<kiln::SQLDBPool>(platform::sql::OpenDB(client));
  return kiln::Error();
}

std::shared_ptr<kiln::Migrator> Dialector::Migrator(std::shared_ptr<kiln::DB> db) {
  // shared_from_this requires that a shared_ptr already owns the dialect, as New arranges; on a
  // bare object it throws.
  return std::make_shared<postgres::Migrator>(kiln::migrator::Config{true, std::move(db), shared_from_this()});
}

kiln::Error Dialector::Translate(const kiln::Error& err) {
  // Server errors carry their SQLSTATE; no other error kind here has a code to read.
  const auto* server = err.As<platform::pgclient::PgError>();
  if (server == nullptr) return err;
  auto found = errorCodes().find(server->Code);
  if (found == errorCodes().end()) return err;
  // The new error is made from the sentinel alone, so the server's own message does not travel
  // with it.
  return kiln::Error(*found->second);
}

void Dialector::QuoteTo(kiln::clause::Writer& writer, std::string_view name) {
  postgres::QuoteTo(writer, name, config_->WithoutQuotingCheck);
}

void Dialector::BindVarTo(kiln::clause::Writer& writer, kiln::Statement& stmt, const kiln::Value&) {
  // The number comes from the length of stmt.Vars, so the value must be appended before this call:
  // two entries give $2, or $1 when the first is the simple-protocol option.
  WriteBindVar(writer, stmt.Vars);
}

std::string Dialector::Explain(std::string_view sql, const kiln::Values& vars) {
  if (!vars.empty() && vars.front().Holds<kiln::SimpleProtocol>()) {
    // The option is dropped so that $1 lines up with the first real value.
    return kiln::logger::ExplainSQL(sql, "\\$(\\d+)", "'", kiln::Values(vars.begin() + 1, vars.end()));
  }
  return kiln::logger::ExplainSQL(sql, "\\$(\\d+)", "'", vars);
}

std::string Dialector::DataTypeOf(const kiln::schema::Field& field) {
  return postgres::DataTypeOf(ColumnTypeInput{field.DataType, field.KILNDataType, field.Size, field.Precision,
                                              field.Scale, field.AutoIncrement});
}

std::shared_ptr<const kiln::clause::Expression> Dialector::DefaultValueOf(const kiln::schema::Field&) {
  // DEFAULT is a keyword, which a bound parameter cannot stand for, so it is returned as an
  // expression.
  return std::make_shared<const kiln::clause::Expr>("DEFAULT");
}

kiln::Error Dialector::SavePoint(kiln::DB& db, std::string_view name) {
  // The prefix must end in a blank, because the helper joins it to the name with nothing between.
  return execSavepointStatement(db, "SAVEPOINT ", name);
}

kiln::Error Dialector::RollbackTo(kiln::DB& db, std::string_view name) {
  return execSavepointStatement(db, "ROLLBACK TO SAVEPOINT ", name);
}

}  // namespace driver::postgres
