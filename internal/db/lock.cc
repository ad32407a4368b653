#include "internal/db/lock.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <random>

#include "internal/db/db.h"
#include "platform/fmt.h"
#include "platform/sql/sql.h"

namespace internal::db {

namespace {

constexpr platform::Duration kFirstPollPause = 50 * platform::kMillisecond;
constexpr platform::Duration kLongestPollPause = platform::kSecond;

// Granted when the database's key can be had shared and the schema's key exclusively (the CASE
// asks for the second only once the first is had); the session's pid comes along. A refused try
// ends its transaction, and the shared key with it.
constexpr std::string_view kTryLock =
    "SELECT CASE WHEN pg_try_advisory_xact_lock_shared(?) THEN pg_try_advisory_lock(?) ELSE false END, "
    "pg_backend_pid()";
constexpr std::string_view kTryXactLock =
    "SELECT CASE WHEN pg_try_advisory_xact_lock_shared(?) THEN pg_try_advisory_xact_lock(?) ELSE false END, "
    "pg_backend_pid()";
// Waits until no change of another run is in flight (each holds the key shared until it ends).
constexpr std::string_view kAwaitChanges =
    "SELECT pg_advisory_unlock(?) FROM (SELECT pg_advisory_lock(?)) AS granted";
constexpr std::string_view kSessionPid = "SELECT pg_backend_pid()";
constexpr std::string_view kUnlock = "SELECT pg_advisory_unlock(?), pg_backend_pid()";
// Taken in the transaction that holds the lock, with the run's own key; ends with it.
constexpr const char* kRunKey = "SELECT pg_advisory_xact_lock(%d)";
// The session holding the schema's key, or the database's key exclusively, and when it started:
// an advisory lock on a 64-bit key is listed with the key's upper half as classid, its lower half
// as objid and objsubid 1.
constexpr std::string_view kHolder =
    "SELECT l.pid, COALESCE(a.backend_start::text, 'an unknown time') FROM pg_locks l "
    "LEFT JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE l.locktype = 'advisory' AND l.granted AND l.mode = 'ExclusiveLock' AND l.objsubid = 1 "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND (l.classid, l.objid) IN ((((?::bigint >> 32) & 4294967295)::oid, (?::bigint & 4294967295)::oid), "
    "(((?::bigint >> 32) & 4294967295)::oid, (?::bigint & 4294967295)::oid)) LIMIT 1";

// The run's target schema; '' when no schema of the search path exists, which the migration
// refuses before any change (the lock then has a key of its own, that of no schema).
constexpr std::string_view kTargetSchema = "SELECT COALESCE(current_schema(), '')";

// A key no other run draws: 64 random bits.
std::int64_t runKey() {
  std::random_device random;
  const std::uint64_t high = random(), low = random();
  return static_cast<std::int64_t>((high << 32) | (low & 0xffffffffULL));
}

// Sleeps for `d` or until a signal arrives, whichever comes first.
void pause(platform::Duration d) {
  timespec ts{static_cast<time_t>(d / platform::kSecond), static_cast<long>(d % platform::kSecond)};
  (void)nanosleep(&ts, nullptr);
}

// Runs a lock statement that answers with a boolean, `ok`, and the session's pid.
platform::Error lockStatement(const std::shared_ptr<kiln::DB>& session, std::string_view sql, const kiln::Values& keys,
                              bool& ok, std::int64_t& pid) {
  std::unique_ptr<platform::sql::Row> row = session->Raw(sql, keys)->Row();
  if (!row) return platform::Error::New("no result");
  return row->Scan({&ok, &pid});
}

// "process 123 (connected since ...)", or "an unknown process" when the holder is gone by now.
std::string describeHolder(const std::shared_ptr<kiln::DB>& session, const kiln::Values& keys) {
  std::int64_t pid = 0;
  std::string since;
  std::unique_ptr<platform::sql::Row> row = session->Raw(kHolder, {keys[0], keys[0], keys[1], keys[1]})->Row();
  if (!row || row->Scan({&pid, &since})) return "an unknown process";
  return platform::Sprintf("process %d (connected since %s)", pid, since);
}

// One try in a transaction of its own on `handle`: the open transaction when the lock was granted,
// null (and the transaction rolled back) when another session holds it. Begun without `ctx`, so
// that a cancelled run still unlocks in it; the try itself is sent under `ctx`.
std::pair<std::shared_ptr<kiln::DB>, platform::Error> tryLock(const std::shared_ptr<kiln::DB>& handle,
                                                             const platform::Context& ctx, const kiln::Values& keys,
                                                             std::int64_t& pid) {
  std::shared_ptr<kiln::DB> tx = handle->Begin();
  if (tx->Error) return {nullptr, tx->Error};
  bool granted = false;
  if (platform::Error e = lockStatement(tx->WithContext(ctx), kTryLock, keys, granted, pid)) {
    (void)tx->Rollback();
    return {nullptr, e};
  }
  if (granted) return {tx, platform::Error()};
  return {nullptr, tx->Rollback()->Error};
}

}  // namespace

namespace {

std::int64_t fnv1a(std::string_view prefix, std::string_view db_name, const std::string_view* schema = nullptr) {
  std::uint64_t hash = 14695981039346656037ULL;
  auto mix = [&hash](std::string_view text) {
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
  };
  mix(prefix);
  mix(db_name);
  if (schema != nullptr) {  // after a zero byte, which no name holds
    mix(std::string_view("", 1));
    mix(*schema);
  }
  return static_cast<std::int64_t>(hash);
}

}  // namespace

std::int64_t MigrationLockKey(std::string_view db_name) { return fnv1a("hourledger-migrate:", db_name); }
std::int64_t SchemaLockKey(std::string_view db_name, std::string_view schema) {
  return fnv1a("hourledger-migrate:", db_name, &schema);
}
std::int64_t ChangeLockKey(std::string_view db_name, std::string_view schema) {
  return fnv1a("hourledger-migrate-change:", db_name, &schema);
}

std::pair<platform::Duration, platform::Error> ParseLockTimeout(std::string_view text) {
  if (text.empty()) return {kDefaultLockTimeout, platform::Error()};
  std::int64_t secs = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  constexpr std::int64_t kMaxSeconds = INT64_MAX / platform::kSecond;
  if (ec != std::errc() || end != text.data() + text.size() || secs < 0 || secs > kMaxSeconds) {
    return {0, platform::Errorf("DB_MIGRATE_LOCK_TIMEOUT must be a whole number of seconds, not %q",
                                std::string(text))};
  }
  return {secs * platform::kSecond, platform::Error()};
}

namespace {

// One try for the lock: whether it was granted, or why the try failed.
using TryOnce = std::function<std::pair<bool, platform::Error>()>;

// Tries until granted, with pauses growing from kFirstPollPause to kLongestPollPause and a
// progress line every kLockProgressInterval; gives up after `timeout`, naming the holder of one of
// `keys` (the database's and the schema's).
platform::Error poll(const TryOnce& try_once, const std::shared_ptr<kiln::DB>& session, const kiln::Values& keys,
                     const std::string& name, platform::Duration timeout, const MigrationLock::Progress& progress) {
  const platform::Time start = platform::Time::Now();
  platform::Duration pause_for = kFirstPollPause, next_progress = kLockProgressInterval;
  while (true) {
    auto [granted, err] = try_once();
    if (err) return platform::Errorf("error taking the migration lock: %w", err);
    if (granted) return platform::Error();
    const platform::Duration waited = platform::Since(start);
    if (waited >= timeout) {
      return platform::Errorf("gave up waiting for the migration lock of %s after %d s; it is held by %s", name,
                              timeout / platform::kSecond, describeHolder(session, keys));
    }
    if (waited >= next_progress) {
      progress(platform::Sprintf("Waiting for the migration lock of %s, held by %s...\n", name,
                                 describeHolder(session, keys)));
      next_progress += kLockProgressInterval;
    }
    pause(std::min(pause_for, timeout - waited));
    pause_for = std::min(pause_for * 2, kLongestPollPause);
  }
}

// Returns once no change of another run holds the change key: one that was sent before its run
// lost the lock has then ended, and the catalogue this run reads includes it.
platform::Error awaitChanges(const std::shared_ptr<kiln::DB>& session, std::int64_t change_key) {
  bool unlocked = false;
  std::unique_ptr<platform::sql::Row> row = session->Raw(kAwaitChanges, {change_key, change_key})->Row();
  if (!row) return platform::Error::New("no result");
  if (platform::Error err = row->Scan({&unlocked})) {
    return platform::Errorf("error waiting for the changes of an earlier run: %w", err);
  }
  return platform::Error();
}

// From the first try that finds the lock taken until the end of the wait, the pool keeps no idle
// connection: a waiting run then holds a server session (of a pooler that lends them per client
// session) only while a try or a look at the holder runs.
class IdleWhileWaiting {
 public:
  explicit IdleWhileWaiting(std::shared_ptr<platform::sql::DB> pool) : pool_(std::move(pool)) {}
  ~IdleWhileWaiting() {
    if (waiting_) pool_->SetMaxIdleConns(keep_);
  }
  IdleWhileWaiting(const IdleWhileWaiting&) = delete;
  IdleWhileWaiting& operator=(const IdleWhileWaiting&) = delete;
  void Refused() {
    if (waiting_) return;
    waiting_ = true;
    keep_ = pool_->MaxIdleConns();
    pool_->SetMaxIdleConns(0);
  }

 private:
  std::shared_ptr<platform::sql::DB> pool_;
  bool waiting_ = false;
  int keep_ = 0;
};

}  // namespace

MigrationLock::MigrationLock(std::string db_name, std::string schema)
    : db_name_(std::move(db_name)),
      schema_(std::move(schema)),
      db_key_(MigrationLockKey(db_name_)),
      key_(SchemaLockKey(db_name_, schema_)),
      change_key_(ChangeLockKey(db_name_, schema_)) {}

std::pair<std::unique_ptr<MigrationLock>, platform::Error> MigrationLock::forSession(
    const std::shared_ptr<kiln::DB>& session, const std::string& db_name) {
  std::string schema;
  std::unique_ptr<platform::sql::Row> row = session->Raw(kTargetSchema)->Row();
  platform::Error err = row ? row->Scan({&schema}) : platform::Error::New("no result");
  if (err) return {nullptr, platform::Errorf("error taking the migration lock: %w", err)};
  std::unique_ptr<MigrationLock> lock(new MigrationLock(db_name, std::move(schema)));
  // The run's connection strings set neither start-up options nor a service: what the user sets
  // comes from the environment, as for a connection string of defaults.
  lock->keepalives_ = platform::sql::ServerSilenceStatement(platform::pgclient::Config());
  return {std::move(lock), platform::Error()};
}

std::pair<std::unique_ptr<MigrationLock>, platform::Error> MigrationLock::Acquire(
    const platform::Context& ctx, const std::shared_ptr<kiln::DB>& handle, const std::string& db_name,
    platform::Duration timeout, const Progress& progress) {
  auto [pool, pool_err] = handle->SqlDB();
  if (pool_err) return {nullptr, pool_err};
  auto [lock, err] = forSession(handle->WithContext(ctx), db_name);
  if (err) return {nullptr, err};
  MigrationLock& l = *lock;
  const kiln::Values keys = {l.db_key_, l.key_};
  IdleWhileWaiting idle(pool);
  const TryOnce try_once = [&]() -> std::pair<bool, platform::Error> {
    auto [tx, try_err] = tryLock(handle, ctx, keys, l.backend_pid_);
    l.handle_ = tx;
    if (!tx && !try_err) idle.Refused();
    return {tx != nullptr, try_err};
  };
  err = poll(try_once, handle->WithContext(ctx), keys, l.name(), timeout, progress);
  const std::shared_ptr<kiln::DB> session = l.handle_ ? l.handle_->WithContext(ctx) : nullptr;
  if (!err && !l.keepalives_.empty()) err = session->Exec(l.keepalives_)->Error;
  if (!err) err = awaitChanges(session, l.change_key_);
  if (!err) {
    l.run_key_ = runKey();
    // The last statement of the lock's session before the run's changes, a simple query like
    // Check's: its portal, and the snapshot with it, ends with it.
    err = session->Exec(platform::Sprintf(kRunKey, l.run_key_))->Error;
  }
  if (err) {
    if (l.handle_) (void)l.handle_->Rollback();
    l.handle_.reset();
    return {nullptr, err};
  }
  return {std::move(lock), platform::Error()};
}

std::pair<std::unique_ptr<MigrationLock>, platform::Error> MigrationLock::AcquireInTransaction(
    const platform::Context& ctx, const std::shared_ptr<kiln::DB>& tx, const std::string& db_name,
    platform::Duration timeout, const Progress& progress) {
  const std::shared_ptr<kiln::DB> session = tx->WithContext(ctx);
  auto [lock, err] = forSession(session, db_name);
  if (err) return {nullptr, err};
  const kiln::Values keys = {lock->db_key_, lock->key_};
  const TryOnce try_once = [&]() -> std::pair<bool, platform::Error> {
    bool granted = false;
    platform::Error try_err = lockStatement(session, kTryXactLock, keys, granted, lock->backend_pid_);
    return {granted, try_err};
  };
  err = poll(try_once, session, keys, lock->name(), timeout, progress);
  if (!err && !lock->keepalives_.empty()) err = session->Exec(lock->keepalives_)->Error;
  if (!err) err = awaitChanges(session, lock->change_key_);
  if (err) return {nullptr, err};
  return {std::move(lock), platform::Error()};
}

platform::Error MigrationLock::Check(const platform::Context& ctx) const {
  if (!handle_) return platform::Error();
  std::int64_t pid = 0;
  // Sent as a simple query, whose portal the server drops at once: the session keeps no snapshot
  // while it idles in its transaction, so that an index built concurrently does not wait for it.
  std::unique_ptr<platform::sql::Row> row =
      handle_->Statement->ConnPool->QueryRowContext(ctx, kSessionPid, {kiln::SimpleProtocol{}});
  platform::Error err = row ? row->Scan({&pid}) : platform::Error::New("no result");
  if (!err && pid != backend_pid_) err = sessionLost();
  return err ? lostError(err) : platform::Error();
}

std::string MigrationLock::name() const {
  const std::string db = "database " + platform::EscapeControls(db_name_);
  return schema_.empty() ? db : db + ", schema " + platform::EscapeControls(schema_);
}

platform::Error MigrationLock::sessionLost() const {
  return platform::Errorf("the session %d that held it was lost", backend_pid_);
}

platform::Error MigrationLock::lostError(const platform::Error& why) const {
  return platform::Errorf("%w of %s: %v", platform::Error(ErrLockLost), name(), why);
}

std::string MigrationLock::notHeldText() const {
  return platform::Sprintf("the migration lock is no longer held by session %d", backend_pid_);
}

std::string MigrationLock::ChangeKeyStatement() const {
  return platform::Sprintf("SELECT pg_advisory_xact_lock_shared(%d)", change_key_);
}

// The run's key can be had shared only once the session holding it has ended (the server's lock
// table answers at once, where pg_locks would copy the whole table). The error comes from casting
// a text to an integer, which the server evaluates only then: a query can fail on a condition
// without a function of its own.
std::string MigrationLock::HeldStatement() const {
  if (!handle_) return std::string();
  return platform::Sprintf(
      "SELECT CASE WHEN pg_try_advisory_xact_lock_shared(%d) THEN (SELECT '%s')::integer ELSE 0 END", run_key_,
      notHeldText());
}

platform::Error MigrationLock::LostIn(const platform::Error& err) const {
  const auto* server = err.As<platform::pgclient::PgError>();
  if (server == nullptr || server->Code != "22P02") return platform::Error();
  if (server->Message.find(notHeldText()) == std::string::npos) return platform::Error();
  return lostError(sessionLost());
}

MigrationLock::~MigrationLock() { (void)Release(); }

platform::Error MigrationLock::Release() {
  if (!handle_) return platform::Error();
  std::shared_ptr<kiln::DB> tx = std::move(handle_);
  bool released = false;
  std::int64_t pid = 0;
  platform::Error err = lockStatement(tx, kUnlock, {key_}, released, pid);
  if (!err && (!released || pid != backend_pid_)) err = sessionLost();
  if (!err) err = tx->Commit()->Error;
  if (err) (void)tx->Rollback();  // gives the connection back; the server has ended the transaction
  if (err) return platform::Errorf("error releasing the migration lock: %w", err);
  return platform::Error();
}

}  // namespace internal::db
