#pragma once

// The watch over a run's long statements. A statement that has run for kProgressAfter gets a
// progress line on standard error every kProgressEvery until it ends (in place on a terminal), and
// its server session is looked at from a second connection, opened then and kept for the run. A
// statement whose client has received nothing for the stall timeout while the server says the
// statement is over (its session idle, or gone) is given up, as is one whose server the second
// connection cannot reach in kWatchConnectTimeout: its wait ends with an error naming the stall.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/config/config.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/sql/sql.h"
#include "platform/statement_watch.h"
#include "platform/time.h"

namespace internal::db {

inline constexpr platform::Duration kProgressAfter = 2 * platform::kSecond;
inline constexpr platform::Duration kProgressEvery = 5 * platform::kSecond;
inline constexpr platform::Duration kDefaultStallTimeout = 30 * platform::kSecond;
inline constexpr platform::Duration kWatchConnectTimeout = 10 * platform::kSecond;

// The stall timeout from the text of DB_MIGRATE_STALL_TIMEOUT: whole seconds, at least 1; empty
// means kDefaultStallTimeout. Anything else is an error naming the text.
std::pair<platform::Duration, platform::Error> ParseStallTimeout(std::string_view text);

// A watch of the statements sent under a context that carries it (Context::WithWatch), with a
// second connection to config.DBName made like the run's. Its lines go to standard error.
std::shared_ptr<platform::StatementWatch> NewStatementWatch(const config::DatabaseConfig& config,
                                                            platform::Duration stall_timeout);

// The second connection of the watch that `ctx` carries (opened now when it is not yet), for short
// reads about the run's own sessions that never wait on them; null when `ctx` carries none.
std::shared_ptr<platform::sql::DB> WatchConnection(const platform::Context& ctx);

// What the second connection saw of a statement's server session.
struct SessionSample {
  bool found = false;  // pg_stat_activity lists it, for this role and database
  std::string state, wait_event_type;
  std::int64_t state_secs = 0;  // since its state last changed
  std::string phase, index, table;  // of an index build (pg_stat_progress_create_index)
  std::int64_t blocks_done = 0, blocks_total = 0, tuples_done = 0, tuples_total = 0, lockers_done = 0,
               lockers_total = 0;
  std::string blockers;  // DescribeBlockers, while it waits for a lock
};

// The progress line of `statement` after `elapsed`: what its session does when a sample is at
// hand (the lock it waits for and who holds it, the index build's phase and counts), otherwise
// the statement itself. Every text from the server in it is escaped.
std::string ProgressText(platform::Duration elapsed, std::string_view statement,
                         const std::optional<SessionSample>& sample);

// What is written to show `line` after the date-and-time `header`: on a terminal the line takes
// the place of the one before, cut to `width` columns; elsewhere it is an entry of its own.
std::string ProgressOutput(std::string_view header, std::string_view line, bool terminal, int width);

}  // namespace internal::db
