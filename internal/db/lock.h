#pragma once

// The migration lock: an advisory lock per database and target schema that lets only one run
// migrate a schema at a time; the others wait for it and then find the schema already made. Runs
// for other schemas of the database (other tenants) go on at the same time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/config/config.h"
#include "kiln/kiln.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/time.h"

namespace internal::db {

inline constexpr platform::Duration kDefaultLockTimeout = 10 * 60 * platform::kSecond;
inline constexpr platform::Duration kLockProgressInterval = 10 * platform::kSecond;

// Wrapped by the error of MigrationLock::Check.
inline constexpr platform::Sentinel ErrLockLost{"lost the migration lock"};

// The keys, each the 64-bit FNV-1a hash of a prefix and names, the same in every build, so that
// runs of different versions exclude each other too. A run holds the key of its database shared,
// "hourledger-migrate:" and the database name, and the key of its target schema exclusively:
// "hourledger-migrate:", the database name, a zero byte and the schema name (current_schema() of
// the run's session). A run that holds the database's key exclusively (a run of a version that
// locked the whole database) thus excludes the runs of every schema of it.
std::int64_t MigrationLockKey(std::string_view db_name);
std::int64_t SchemaLockKey(std::string_view db_name, std::string_view schema);
// The key of the changes in flight in a schema (MigrationLock::ChangeKeyStatement), hashed the
// same way from "hourledger-migrate-change:", the database name, a zero byte and the schema name.
std::int64_t ChangeLockKey(std::string_view db_name, std::string_view schema);

// The longest wait for the lock from the text of DB_MIGRATE_LOCK_TIMEOUT: whole seconds (0: a
// single try); empty means kDefaultLockTimeout. Anything else is an error naming the text.
std::pair<platform::Duration, platform::Error> ParseLockTimeout(std::string_view text);

// The lock, held in a transaction of the run's own handle, so that the statements that take, watch
// and release it are traced like any other and all run in the one session that owns the lock. The
// transaction stays open from the try that gets the lock until the release, which runs in it too:
// a connection pooler that lends its server sessions per transaction then keeps the lock's session
// for this run alone, instead of lending it (and the lock with it) to another client between two
// statements. A try that finds the lock taken ends its transaction at once, and while it waits the
// run keeps no connection of the handle open between tries, so that a waiting run holds a server
// session of a small session pool only for the moment of a try. The lock's transaction gives its
// session the server-side TCP limits of the client (KeepaliveStatement), so that after a network
// partition the server ends the session, and releases the lock, about as soon as the client gives
// up. Released by Release or, at the latest, when the object goes.
class MigrationLock {
 public:
  // Called with each progress line while waiting (one every kLockProgressInterval).
  using Progress = std::function<void(const std::string& line)>;

  // Reads the target schema and polls for the lock, each try in a transaction of its own on
  // `handle` (the first on the connection the handle holds idle), until it is granted, `timeout`
  // has passed (an error naming the holder) or `ctx` ends. While it waits, `handle`'s pool keeps
  // no idle connection. A server or pooler that refuses transactions is an error.
  static std::pair<std::unique_ptr<MigrationLock>, platform::Error> Acquire(const platform::Context& ctx,
                                                                            const std::shared_ptr<kiln::DB>& handle,
                                                                            const std::string& db_name,
                                                                            platform::Duration timeout,
                                                                            const Progress& progress);
  // Polls for the lock of the transaction `tx` until it is granted (the lock then ends with the
  // transaction), `timeout` has passed or `ctx` ends, as Acquire does; `tx` then has the
  // KeepaliveStatement's limits too.
  static std::pair<std::unique_ptr<MigrationLock>, platform::Error> AcquireInTransaction(
      const platform::Context& ctx, const std::shared_ptr<kiln::DB>& tx, const std::string& db_name,
      platform::Duration timeout, const Progress& progress);
  ~MigrationLock();
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;

  // Unlocks in the session that took the lock and commits; an error when that session was lost
  // (the server has then released the lock already). Later calls do nothing.
  platform::Error Release();

  // Whether the session that took the lock still holds it, asked in that session, untraced:
  // "lost the migration lock of database ...: <why>" when it does not. A lock of a transaction
  // is held as long as the transaction's statements succeed, and is not asked.
  platform::Error Check(const platform::Context& ctx) const;
  // A statement for any session of the database that fails unless the session that took the lock
  // still holds it, as the server sees it: sent ahead of a change in the change's transaction,
  // after the change key, it lets the change run only while the run holds the lock. Empty for a
  // lock of a transaction.
  std::string HeldStatement() const;
  // The error of Check for `err` when it is the failure of HeldStatement; an empty error otherwise.
  platform::Error LostIn(const platform::Error& err) const;
  // The statement that takes, in a transaction, the key a run holds shared for each schema change
  // it sends; a run that has just taken the lock waits until no change of another run holds it.
  std::string ChangeKeyStatement() const;
  // A statement for a transaction of the run's other sessions (a change's, the one of a run in one
  // transaction) that sets the server-side TCP limits the lock's session was given, for that
  // transaction only (platform::sql::ServerSilenceStatement): the client's values for each the
  // user's PGOPTIONS leaves unset. Empty when there is none to set.
  const std::string& KeepaliveStatement() const { return keepalives_; }

 private:
  MigrationLock(std::string db_name, std::string schema);
  // Reads the target schema in `session`: the lock for it.
  static std::pair<std::unique_ptr<MigrationLock>, platform::Error> forSession(const std::shared_ptr<kiln::DB>& session,
                                                                               const std::string& db_name);
  // "database D, schema S" (without a target schema: "database D"), the lock's name in every message.
  std::string name() const;
  // "the session N that held it was lost", the reason every lost lock gives.
  platform::Error sessionLost() const;
  // `why` as the error of a lost lock: "lost the migration lock of database ...: <why>".
  platform::Error lostError(const platform::Error& why) const;
  // The text of HeldStatement's failure.
  std::string notHeldText() const;

  std::string db_name_;
  std::string schema_;
  std::shared_ptr<kiln::DB> handle_;  // the handle in the lock's transaction; null once released
  std::int64_t db_key_;
  std::int64_t key_;
  std::int64_t change_key_;
  std::string keepalives_;
  std::int64_t backend_pid_ = 0;  // the session that holds the lock
  // A key of this run alone, which the session that holds the lock holds too, until the release:
  // free exactly when that session has ended (HeldStatement).
  std::int64_t run_key_ = 0;
};

}  // namespace internal::db
