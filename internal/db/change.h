#pragma once

// The sender of a run's schema changes. Each change goes out in a transaction of its own that
// carries the run's lock-fate statements, waits a bounded time for its table's lock and, while
// another session holds the table, is rolled back and tried again: a change never queues the
// application's statements behind it for longer than one attempt.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/db/lock.h"
#include "kiln/conn_pool.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/sql/sql.h"
#include "platform/time.h"

namespace internal::db {

// Makes the server end a statement whose client has gone (a killed run) within a second, instead
// of running it later, after the lock has passed on with the client's sessions. Sent as a
// statement, since a pooler may refuse startup options, and for one transaction only: a pooler
// that lends server sessions per transaction would pass a session setting on to its next client.
inline constexpr std::string_view kCheckClient = "SET LOCAL client_connection_check_interval = '1s'";

// Statements and reads sent in a change's transaction ahead of the change (a lock of the table, a
// check of its rows); an error refuses the change, which is then rolled back unsent.
using Guard = std::function<platform::Error(platform::sql::Tx& tx)>;

// True when `err` is the server's lock_not_available (SQLSTATE 55P03): a lock timeout.
bool LockTimedOut(const platform::Error& err);

// What became of a transaction whose COMMIT was lost with its connection.
enum class Outcome { kCommitted, kRolledBack, kUnknown };

// The outcome of the transaction `xid` (its txid_current()), asked on a new connection to
// `config`'s database; unknown when that connection fails too or the server cannot tell.
Outcome TransactionOutcome(const platform::Context& ctx, const config::DatabaseConfig& config, std::int64_t xid);

class ChangeSender {
 public:
  // One try of a transaction; it calls `waits_in(pid)` once it knows its session's process.
  using Attempt = std::function<platform::Error(const std::function<void(int pid)>& waits_in)>;

  // The blockers of a wait are read on a connection of its own to `config`'s database, opened at
  // the first long wait.
  ChangeSender(const config::DatabaseConfig& config, config::TableLockWait wait);
  ~ChangeSender();
  ChangeSender(const ChangeSender&) = delete;
  ChangeSender& operator=(const ChangeSender&) = delete;

  // Sends `sql` with `args` in a transaction of its own begun on `pool`, for the run that holds `lock`: BEGIN, the change key,
  // the client check, the check that the run's lock session still holds the lock, the lock
  // timeout, then `guard` when there is one, the change and COMMIT (a change without values and
  // without a guard goes out in one round trip). Rolled back on any failure; a lost lock is told
  // as MigrationLock::LostIn tells it. `traced(begin, err)` is called for each attempt that timed
  // out waiting for a lock and is tried again, with the error it got; the last is the caller's.
  std::pair<platform::sql::Result, platform::Error> Send(
      const platform::Context& ctx, const MigrationLock& lock, kiln::TxBeginner& pool, std::string_view sql, const kiln::Values& args,
      const Guard& guard, const std::function<void(platform::Time, const platform::Error&)>& traced);

  // Runs `attempt` until it does not fail on a lock timeout: after each that does, a pause that
  // grows with jitter, and a line through the standard logger at the first wait and every 10 s.
  // Past the deadline, an error naming the table and the sessions holding it. `retried` is called
  // after each attempt that is to be tried again.
  platform::Error Retrying(const platform::Context& ctx, const Attempt& attempt,
                           const std::function<void()>& retried = nullptr);

  // The settings a transaction the sender tries begins with: each lock wait bounded by the lock
  // timeout, and the server checking every second that the client is still there.
  std::vector<std::string> Settings() const;

 private:
  class Watch;

  config::TableLockWait wait_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace internal::db
