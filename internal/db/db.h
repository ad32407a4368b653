#pragma once

// The service's database module: builds connection strings and trace loggers from a
// DatabaseConfig, opens kiln handles, and keeps the one global handle the migration runs on.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/config/config.h"
#include "kiln/kiln.h"
#include "platform/context.h"
#include "platform/errors.h"

namespace internal::db {

// "host=%s port=%d user=%s password=%s dbname=%s sslmode=%s", every text value quoted for the
// key/value syntax so that no value can add or change a setting.
std::string ConnectionString(const config::DatabaseConfig& config, std::string_view db_name);

// The trace logger of every handle: standard error, prefix "\r\n", date and time, coloured unless
// NO_COLOR is set and not empty, 200ms slow threshold, record-not-found ignored, the given level.
std::shared_ptr<kiln::logger::Interface> NewTraceLogger(int level);

// An error naming the first setting that cannot be used as given: a port outside 1 to 65535, a
// database or user name longer than the server's identifier limit (the server would cut it without
// failing, and then act on another database or log in as another role), or a PGCONNECT_TIMEOUT
// that is not a whole number of seconds.
platform::Error ValidateConfig(const config::DatabaseConfig& config);

// Opens the global handle on config.DBName and applies the pool limits; connecting ends when
// `ctx` does.
platform::Error InitDB(const config::DatabaseConfig& config,
                       const platform::Context& ctx = platform::Context::Background());
// Opens a separate handle on `db_name`; the global handle and the pool limits are left alone.
std::pair<std::shared_ptr<kiln::DB>, platform::Error> GetKilnDB(
    std::string_view db_name, const config::DatabaseConfig& config,
    const platform::Context& ctx = platform::Context::Background());
// Closes the global handle's pool; succeeds when there is no global handle.
platform::Error CloseDB();
// A session of the global handle bound to `ctx`; a fatal abort when there is none.
std::shared_ptr<kiln::DB> GetEngine(const platform::Context& ctx);

// The settings InitDB last opened the global handle with (the defaults before).
const config::DatabaseConfig& GlobalConfig();

// The global handle (null until InitDB); for tests.
std::shared_ptr<kiln::DB> Global();
// Forgets the global handle without closing it; for tests.
void ResetGlobal();

}  // namespace internal::db
