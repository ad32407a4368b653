/*
 * Turns database settings into connection strings, trace loggers and open kiln handles. Every
 * handle is opened through one helper, which attaches a logger at the configured level. InitDB
 * stores its result in a process-wide handle and remembers the settings beside it; GetEngine and
 * CloseDB then work on that handle, so InitDB has to run before GetEngine. GetKilnDB takes the
 * same path but hands its handle to the caller and leaves the shared state untouched.
 */
#include "internal/db/db.h"

#include "driver/postgres/postgres.h"
#include "kiln/fatal.h"
#include "platform/fmt.h"
#include "platform/log/log.h"
#include "platform/pgclient/pgclient.h"

namespace internal::db {

namespace {

constexpr std::int64_t kSlowThreshold = 200 * platform::kMillisecond;

// Returned by reference so that InitDB can assign and ResetGlobal can clear the one static handle,
// which is built empty on first use.
std::shared_ptr<kiln::DB>& global() {
  static std::shared_ptr<kiln::DB> handle;
  return handle;
}

config::DatabaseConfig& globalConfig() {
  static config::DatabaseConfig settings = config::DefaultDatabaseConfig();
  return settings;
}

std::pair<std::shared_ptr<kiln::DB>, platform::Error> open(std::string_view db_name,
                                                           const config::DatabaseConfig& config,
                                                           const platform::Context& ctx) {
  auto options = std::make_shared<kiln::Config>();
  options->Logger = NewTraceLogger(config.LogLevel);
  return kiln::Open(ctx, driver::postgres::Open(ConnectionString(config, db_name)), {options});
}

// An error when `name` is longer than the server's identifier limit. The name itself is left out:
// it may be huge, and its length is what is wrong.
platform::Error identifierLengthError(const char* what, const std::string& name) {
  using driver::postgres::kMaxIdentifierLength;
  // Counted in bytes, not characters: a name of 40 two-byte UTF-8 letters has length 80. A name
  // exactly at the limit passes.
  const auto length = static_cast<std::int64_t>(name.size());
  if (length <= kMaxIdentifierLength) return platform::Error();
  return platform::Errorf("%s is %d bytes long; PostgreSQL allows at most %d", what, length, kMaxIdentifierLength);
}

}  // namespace

// Takes the database name apart from `config`, so GetKilnDB can reach another database with the
// same host and login. The result carries the password in readable form, so keep it out of logs
// and error texts.
std::string ConnectionString(const config::DatabaseConfig& config, std::string_view db_name) {
  using platform::pgclient::QuoteConnValue;
  return platform::Sprintf("host=%s port=%d user=%s password=%s dbname=%s sslmode=%s", QuoteConnValue(config.Host),
                           config.Port, QuoteConnValue(config.User), QuoteConnValue(config.Password),
                           QuoteConnValue(db_name), QuoteConnValue(config.SSLMode));
}

// Checks without connecting and stops at the first error. InitDB does not call it, so a caller
// that wants these checks runs it beforehand.
platform::Error ValidateConfig(const config::DatabaseConfig& config) {
  if (platform::Error err = config::Validate(config)) return err;
  if (platform::Error err = identifierLengthError("database name", config.DBName)) return err;
  if (platform::Error err = identifierLengthError("user name", config.User)) return err;
  // Only the error half is kept; the parsed timeout is dropped here.
  return platform::pgclient::ConnectTimeoutSeconds(platform::pgclient::Config()).second;
}

std::shared_ptr<kiln::logger::Interface> NewTraceLogger(int level) {
  auto line_logger = std::make_shared<platform::log::Logger>(platform::log::Std().Writer(), "\r\n",
                                                             platform::log::kStdFlags);
  kiln::logger::Config config;
  config.SlowThreshold = kSlowThreshold;
  config.Colorful = kiln::logger::ColorAllowed();
  config.IgnoreRecordNotFoundError = true;
  config.ParameterizedQueries = false;
  config.LogLevel = static_cast<kiln::logger::LogLevel>(level);
  return kiln::logger::New(kiln::logger::NewLogWriter(line_logger), config);
}

platform::Error InitDB(const config::DatabaseConfig& config, const platform::Context& ctx) {
  auto [handle, err] = open(config.DBName, config, ctx);
  // Handle and settings are stored ahead of the error check, so GlobalConfig reports the latest
  // attempt even when opening failed.
  global() = handle;
  globalConfig() = config;
  if (err) return platform::Errorf("error connecting to the database: %w", err);
  auto [pool, pool_err] = handle->SqlDB();
  if (pool_err) return platform::Errorf("error getting database connection: %w", pool_err);
  pool->SetMaxIdleConns(static_cast<int>(config.MaxIdleConns));
  pool->SetMaxOpenConns(static_cast<int>(config.MaxOpenConns));
  pool->SetConnMaxLifetime(config.MaxLifetime);
  return platform::Error();
}

std::pair<std::shared_ptr<kiln::DB>, platform::Error> GetKilnDB(std::string_view db_name,
                                                                 const config::DatabaseConfig& config,
                                                                 const platform::Context& ctx) {
  auto [handle, err] = open(db_name, config, ctx);
  // Wrapped with %w, so a caller can still find the underlying error with As.
  if (err) return {nullptr, platform::Errorf("error connecting to the database: %w", err)};
  return {handle, platform::Error()};
}

// The closed handle stays in place until InitDB or ResetGlobal replaces it.
platform::Error CloseDB() {
  if (!global()) return platform::Error();
  auto [pool, err] = global()->SqlDB();
  if (err) return platform::Errorf("error getting database connection: %w", err);
  if (auto close_err = pool->Close()) return platform::Errorf("error closing database connection: %w", close_err);
  return platform::Error();
}

std::shared_ptr<kiln::DB> GetEngine(const platform::Context& ctx) {
  if (!global()) throw kiln::FatalAbort("database not initialized");
  return global()->WithContext(ctx);
}

// The reference is to the static settings, so a later InitDB changes what an earlier caller sees
// through it.
const config::DatabaseConfig& GlobalConfig() { return globalConfig(); }

std::shared_ptr<kiln::DB> Global() { return global(); }

// Drops only this reference: copies from Global keep the handle alive, and the stored settings
// stay.
void ResetGlobal() { global().reset(); }

}  // namespace internal::db
