#include "internal/db/change.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "internal/db/blockers.h"
#include "internal/db/db.h"
#include "internal/db/watch.h"
#include "platform/fmt.h"
#include "platform/log/log.h"

namespace internal::db {

namespace {

constexpr platform::Duration kFirstPause = 100 * platform::kMillisecond;
constexpr platform::Duration kLongestPause = 5 * platform::kSecond;
constexpr platform::Duration kWaitLineInterval = 10 * platform::kSecond;
constexpr platform::Duration kOutcomeWait = 10 * platform::kSecond;
constexpr platform::Duration kOutcomePoll = 100 * platform::kMillisecond;

// Sleeps for `d` or until a signal arrives, whichever comes first.
void pause(platform::Duration d) {
  timespec ts{static_cast<time_t>(d / platform::kSecond), static_cast<long>(d % platform::kSecond)};
  (void)nanosleep(&ts, nullptr);
}

// "500 ms" or "3 s".
std::string durationText(platform::Duration d) {
  if (d % platform::kSecond == 0) return platform::Sprintf("%d s", d / platform::kSecond);
  return platform::Sprintf("%d ms", d / platform::kMillisecond);
}

}  // namespace

Outcome TransactionOutcome(const platform::Context& ctx, const config::DatabaseConfig& config, std::int64_t xid) {
  auto [pool, err] = platform::sql::Open("postgres", ConnectionString(config, config.DBName));
  if (err) return Outcome::kUnknown;
  pool->SetMaxOpenConns(1);
  const platform::Time start = platform::Time::Now();
  Outcome outcome = Outcome::kUnknown;
  while (platform::Since(start) < kOutcomeWait && !ctx.Done()) {
    platform::sql::NullString status;
    if (pool->QueryRowContext(ctx, "SELECT txid_status($1)", {xid})->Scan({&status})) break;
    // In progress: the server has not yet seen the connection go.
    if (status.Valid && status.String == "in progress") {
      pause(kOutcomePoll);
      continue;
    }
    if (status.Valid && status.String == "committed") outcome = Outcome::kCommitted;
    if (status.Valid && status.String == "aborted") outcome = Outcome::kRolledBack;
    break;
  }
  (void)pool->Close();
  return outcome;
}

bool LockTimedOut(const platform::Error& err) {
  const auto* server = err.As<platform::pgclient::PgError>();
  return server != nullptr && server->Code == "55P03";
}

// Reads, on a connection of its own, what the session of an attempt waits for, each time the
// attempt has run for another half of its lock timeout: by the time the server ends a wait, the
// holders are known. An attempt that ends sooner costs no read and no connection.
class ChangeSender::Watch {
 public:
  Watch(const config::DatabaseConfig& config, platform::Duration after) : config_(config), after_(after) {}
  ~Watch() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (pool_) (void)pool_->Close();
  }

  // Watches the session `pid` until Stop, reading on `shared` (the run's watch connection) when
  // there is one.
  void Start(int pid, std::shared_ptr<platform::sql::DB> shared) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    pid_ = pid;
    shared_ = std::move(shared);
    since_ = std::chrono::steady_clock::now();
    read_.reset();
    cv_.notify_all();
  }
  // Ends the watch; what it read, when it read something.
  std::optional<std::string> Stop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !reading_; });
    pid_ = 0;
    cv_.notify_all();
    return std::move(read_);
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      cv_.wait(lock, [this] { return quit_ || pid_ != 0; });
      if (quit_) return;
      const int pid = pid_;
      const std::shared_ptr<platform::sql::DB> shared = shared_;
      const auto since = since_;
      const auto ended = [&] { return quit_ || pid_ != pid || since_ != since; };
      // Read again every `after_`: a long attempt (a whole run in one transaction) may wait late.
      for (auto next = since + std::chrono::nanoseconds(after_); !cv_.wait_until(lock, next, ended);
           next = std::chrono::steady_clock::now() + std::chrono::nanoseconds(after_)) {
        reading_ = true;
        lock.unlock();
        std::string read = DescribeBlockers(ctx(), shared ? *shared : pool(), pid).first;
        lock.lock();
        reading_ = false;
        if (!read.empty()) read_ = std::move(read);
        cv_.notify_all();
      }
    }
  }
  // The watch's connection, which no statement of the run shares and no read of it waits on long.
  // It is closed after each read: between reads it holds no server session of a pooler's small
  // pool, which the runs waiting for the migration lock take turns on.
  platform::sql::DB& pool() {
    if (!pool_) {
      pool_ = platform::sql::Open("postgres", ConnectionString(config_, config_.DBName)).first;
      if (pool_) pool_->SetMaxOpenConns(1);
      if (pool_) pool_->SetMaxIdleConns(0);
    }
    return *pool_;
  }
  platform::Context ctx() const {
    return platform::Context::Background().WithDeadline(
        platform::Time::FromUnixNano(platform::Time::Now().UnixNano() + 5 * platform::kSecond));
  }

  const config::DatabaseConfig config_;
  const platform::Duration after_;
  std::shared_ptr<platform::sql::DB> pool_;  // used by the thread alone
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  int pid_ = 0;  // the session watched; 0 between attempts
  std::shared_ptr<platform::sql::DB> shared_;  // the run's watch connection, when it has one
  std::chrono::steady_clock::time_point since_;
  std::optional<std::string> read_;
  bool reading_ = false;
  bool quit_ = false;
};

ChangeSender::ChangeSender(const config::DatabaseConfig& config, config::TableLockWait wait)
    : wait_(wait), watch_(std::make_unique<Watch>(config, wait.Attempt / 2)) {}

ChangeSender::~ChangeSender() = default;

std::vector<std::string> ChangeSender::Settings() const {
  return {platform::Sprintf("SET LOCAL lock_timeout = '%dms'", wait_.Attempt / platform::kMillisecond),
          std::string(kCheckClient)};
}

std::pair<platform::sql::Result, platform::Error> ChangeSender::Send(
    const platform::Context& ctx, const MigrationLock& lock, kiln::TxBeginner& pool, std::string_view sql, const kiln::Values& args,
    const Guard& guard, const std::function<void(platform::Time, const platform::Error&)>& traced) {
  platform::sql::TxOptions options;
  options.Prologue = Settings();
  options.Prologue.push_back(lock.ChangeKeyStatement());
  if (!lock.KeepaliveStatement().empty()) options.Prologue.push_back(lock.KeepaliveStatement());
  if (std::string held = lock.HeldStatement(); !held.empty()) options.Prologue.push_back(std::move(held));
  platform::sql::Result out;
  platform::Time begin;
  platform::Error timed_out;
  const auto retried = [&] {
    if (traced) traced(begin, timed_out);
  };
  platform::Error err = Retrying(ctx, [&](const std::function<void(int)>& waits_in) {
    begin = platform::Time::Now();
    auto [tx, e] = pool.BeginTx(ctx, options);
    if (e) return e;
    waits_in(tx->BackendPid());
    if (guard) e = guard(*tx);
    if (!e && args.empty() && !guard) {
      platform::sql::QueryOptions with_commit;
      with_commit.commit = true;
      std::tie(out, e) = tx->ExecContext(ctx, sql, {}, with_commit);
    } else if (!e) {
      std::tie(out, e) = kiln::SQLTxPool(tx).ExecContext(ctx, sql, args);
      if (!e) e = tx->Commit();
    }
    if (!e) return e;
    (void)tx->Rollback();
    if (platform::Error lost = lock.LostIn(e)) return lost;
    timed_out = e;
    return e;
  }, retried);
  return {out, err};
}

platform::Error ChangeSender::Retrying(const platform::Context& ctx, const Attempt& attempt,
                                       const std::function<void()>& retried) {
  const platform::Time start = platform::Time::Now();
  std::mt19937_64 random{std::random_device{}()};
  platform::Duration pause_for = kFirstPause;
  std::optional<platform::Time> last_line;
  std::string blockers = "a lock, held by an unknown process";  // until the watch reads it
  bool known = false;
  while (true) {
    platform::Error err = attempt([&](int pid) { watch_->Start(pid, WatchConnection(ctx)); });
    if (std::optional<std::string> read = watch_->Stop()) {
      blockers = std::move(*read);
      known = true;
    }
    if (!LockTimedOut(err)) return err;
    const platform::Duration waited = platform::Since(start);
    if (waited >= wait_.Deadline) {
      return platform::Errorf("gave up after %s waiting for %s", durationText(wait_.Deadline), blockers);
    }
    if (retried) retried();
    // The first line once the holders are known (or after a first interval without them).
    if (last_line ? platform::Since(*last_line) >= kWaitLineInterval : known || waited >= kWaitLineInterval) {
      platform::log::Printf("Waiting for %s\u2026", blockers);
      last_line = platform::Time::Now();
    }
    std::uniform_int_distribution<platform::Duration> jitter(pause_for / 2, pause_for);
    pause(std::min(jitter(random), wait_.Deadline - waited));
    if (ctx.Done()) return err;
    pause_for = std::min(pause_for * 2, kLongestPause);
  }
}

}  // namespace internal::db
