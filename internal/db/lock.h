#pragma once

// The migration lock: a session-level advisory lock on the target database that lets only one
// run migrate at a time; the others wait for it and then find the schema already made.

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

// The lock key of `db_name`: the 64-bit FNV-1a hash of "hourledger-migrate:" and the name, the
// same in every build, so that runs of different versions exclude each other too.
std::int64_t MigrationLockKey(std::string_view db_name);
// The key of the changes in flight (MigrationLock::ChangeKey), hashed the same way from
// "hourledger-migrate-change:" and the name.
std::int64_t ChangeLockKey(std::string_view db_name);

// The longest wait for the lock from the text of DB_MIGRATE_LOCK_TIMEOUT: whole seconds (0: a
// single try); empty means kDefaultLockTimeout. Anything else is an error naming the text.
std::pair<platform::Duration, platform::Error> ParseLockTimeout(std::string_view text);

// The lock, held on a handle of its own whose pool keeps exactly one connection, so that the
// statements that take, watch and release it are traced like any other and all run in the one
// session that owns the lock. The try that gets the lock runs in a transaction that stays open
// until the release, which runs in it too: a connection pooler that lends its server sessions per
// transaction then keeps the lock's session for this run alone, instead of lending it (and the
// lock with it) to another client between two statements. A try that finds the lock taken ends
// its transaction at once, so that a waiting run keeps no server session busy. Released by
// Release or, at the latest, when the object goes.
class MigrationLock {
 public:
  // Called with each progress line while waiting (one every kLockProgressInterval).
  using Progress = std::function<void(const std::string& line)>;

  // Opens the lock's handle on config.DBName and polls pg_try_advisory_lock, each try in a
  // transaction of its own, until it is granted, `timeout` has passed (an error naming the
  // holder) or `ctx` ends. A server or pooler that refuses transactions is an error.
  static std::pair<std::unique_ptr<MigrationLock>, platform::Error> Acquire(const platform::Context& ctx,
                                                                            const config::DatabaseConfig& config,
                                                                            platform::Duration timeout,
                                                                            const Progress& progress);
  // Polls pg_try_advisory_xact_lock in the open transaction `tx` until it is granted (the lock
  // then ends with the transaction), `timeout` has passed or `ctx` ends, as Acquire does.
  static std::pair<std::unique_ptr<MigrationLock>, platform::Error> AcquireInTransaction(
      const platform::Context& ctx, const std::shared_ptr<kiln::DB>& tx, const std::string& db_name,
      platform::Duration timeout, const Progress& progress);
  ~MigrationLock();
  MigrationLock(const MigrationLock&) = delete;
  MigrationLock& operator=(const MigrationLock&) = delete;

  // Unlocks in the session that took the lock, commits and closes the handle; an error when that
  // session was lost (the server has then released the lock already). Later calls do nothing.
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

 private:
  explicit MigrationLock(std::string db_name)
      : db_name_(std::move(db_name)), key_(MigrationLockKey(db_name_)), change_key_(ChangeLockKey(db_name_)) {}
  // "the session N that held it was lost", the reason every lost lock gives.
  platform::Error sessionLost() const;
  // `why` as the error of a lost lock: "lost the migration lock of database ...: <why>".
  platform::Error lostError(const platform::Error& why) const;
  // The text of HeldStatement's failure.
  std::string notHeldText() const;

  std::string db_name_;
  std::shared_ptr<kiln::DB> handle_;  // the handle in the lock's transaction; null once released
  std::int64_t key_;
  std::int64_t change_key_;
  std::int64_t backend_pid_ = 0;  // the session that holds the lock
  // A key of this run alone, which the session that holds the lock holds too, until the release:
  // free exactly when that session has ended (HeldStatement).
  std::int64_t run_key_ = 0;
};

}  // namespace internal::db
