#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/time.h"

namespace internal::config {

// The trace log level of a run (Silent 1, Error 2, Warn 3, Info 4).
inline constexpr int kLogLevelInfo = 4;
// The level of -quiet: slow statements and errors only.
inline constexpr int kLogLevelWarn = 3;

// Connection and pool settings of the migration command.
struct DatabaseConfig {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  std::int64_t MaxIdleConns = 0;
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxLifetime = 0;  // nanoseconds
  int LogLevel = 0;
};

// The built-in defaults: localhost:5432, user and database "hourledger", no password, SSL off,
// 10 idle and 100 open connections, one hour lifetime, level Info.
DatabaseConfig DefaultDatabaseConfig();

// Looks up an environment variable like std::getenv: nullptr when it is unset.
using Getenv = std::function<const char*(const char*)>;

// The process environment.
const char* ProcessEnvironment(const char* name);

// Overrides fields from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD, DB_NAME and DB_SSLMODE, read once
// each in that order. Unset or empty variables keep the current value; DB_PORT is taken only when
// it starts with a decimal integer greater than 0 (leading blanks and trailing text are ignored).
void ApplyEnvironment(DatabaseConfig& config, const Getenv& getenv = ProcessEnvironment);

// An error naming the first setting no server could accept: a port outside 1 to 65535. Called
// before any connection, it lets the operator read which value is wrong instead of a client's
// parse error that cannot show it.
platform::Error Validate(const DatabaseConfig& config);

// How long a schema change may wait for a lock on its table: at most Attempt per try (the
// server's lock_timeout; the change is then rolled back and tried again), and Deadline in all.
struct TableLockWait {
  platform::Duration Attempt = platform::kSecond;
  platform::Duration Deadline = 10 * 60 * platform::kSecond;
};

// The waits of DB_MIGRATE_TABLE_LOCK_TIMEOUT and DB_MIGRATE_TABLE_LOCK_DEADLINE, read once each;
// unset or empty keeps the default. Each is a whole number with a unit (ms, s, m or h; none means
// seconds), greater than zero and at most 2147483647ms; anything else is an error naming the
// variable and its text.
std::pair<TableLockWait, platform::Error> TableLockWaitFromEnvironment(const Getenv& getenv = ProcessEnvironment);

}  // namespace internal::config
