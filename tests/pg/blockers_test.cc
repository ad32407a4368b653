// The description of the sessions that keep another waiting, against the server KILN_TEST_DSN names.

#include "internal/db/blockers.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace internal::db {
namespace {

using platform::Context;
namespace sql = platform::sql;

// A table of the test's own in the public schema, and one pool per session the cases need.
class Blockers : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("KILN_TEST_DSN");
    if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "KILN_TEST_DSN is not set";
    auto [cfg, err] = platform::pgclient::ParseConfig(dsn);
    ASSERT_FALSE(err) << err.Message();
    config_ = cfg;
    table_ = "blockers_" + std::to_string(::getpid());
    watch_ = sql::OpenDB(config_);
    exec(*watch_, "DROP TABLE IF EXISTS " + table_ + "; CREATE TABLE " + table_ + " (id int)");
  }
  void TearDown() override {
    for (std::thread& t : waiters_) t.join();
    if (watch_) exec(*watch_, "DROP TABLE IF EXISTS " + table_);
  }

  static void exec(sql::Queryer& q, const std::string& text) {
    platform::Error err = q.ExecContext(Context(), text, {}).second;
    EXPECT_FALSE(err) << text << ": " << err.Message();
  }
  static std::int64_t pidOf(sql::Queryer& q) {
    std::int64_t pid = 0;
    EXPECT_FALSE(q.QueryRowContext(Context(), "SELECT pg_backend_pid()", {})->Scan({&pid}));
    return pid;
  }

  // A session that sent `statements` in a transaction it keeps open; its pid.
  std::int64_t holdInTransaction(const std::vector<std::string>& statements) {
    pools_.push_back(sql::OpenDB(config_));
    auto [tx, err] = pools_.back()->BeginTx(Context(), {});
    EXPECT_FALSE(err) << err.Message();
    const std::int64_t pid = pidOf(*tx);
    for (const std::string& s : statements) exec(*tx, s);
    txs_.push_back(tx);
    return pid;
  }
  // A session that runs `statement` on a thread of its own until it ends; its pid.
  std::int64_t runAside(const std::string& statement) {
    pools_.push_back(sql::OpenDB(config_));
    pools_.back()->SetMaxOpenConns(1);
    std::shared_ptr<sql::DB> pool = pools_.back();
    const std::int64_t pid = pidOf(*pool);
    waiters_.emplace_back([pool, statement] { (void)pool->ExecContext(Context(), statement, {}); });
    return pid;
  }
  // Waits until session `pid` waits for a lock (bounded).
  void awaitWaiting(std::int64_t pid) {
    for (int i = 0; i < 200; ++i) {
      bool waiting = false;
      const std::string query = "SELECT count(*) > 0 FROM pg_locks WHERE pid = $1 AND NOT granted";
      EXPECT_FALSE(watch_->QueryRowContext(Context(), query, {pid})->Scan({&waiting}));
      if (waiting) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "session " << pid << " never waited";
  }
  // Ends every transaction held, so that the waiters finish.
  void releaseAll() {
    for (auto& tx : txs_) (void)tx->Rollback();
    txs_.clear();
  }

  // `text` with each pid of `pids` as P1, P2, ... and every count of seconds as N.
  static std::string normalized(std::string text, const std::vector<std::int64_t>& pids) {
    for (std::size_t i = 0; i < pids.size(); ++i) {
      text = std::regex_replace(text, std::regex("\\b" + std::to_string(pids[i]) + "\\b"), "P" + std::to_string(i + 1));
    }
    return std::regex_replace(text, std::regex("for [0-9]+ s"), "for N s");
  }

  platform::pgclient::Config config_;
  std::string table_;
  std::shared_ptr<sql::DB> watch_;
  std::vector<std::shared_ptr<sql::DB>> pools_;
  std::vector<std::shared_ptr<sql::Tx>> txs_;
  std::vector<std::thread> waiters_;
};

// One session or two hold the table while another waits for its lock: how each holder shows.
TEST_F(Blockers, NameTheTableAndEachHolderWithWhatItDoes) {
  struct Case {
    std::string name;
    std::vector<std::string> holders;  // each holder's last statement in its open transaction
    std::string want;                  // with the table as T
  };
  const std::string long_tail(100, 'x');
  const Case cases[] = {
      {"idle in transaction", {"SELECT count(*) FROM T"},
       "the lock on table T, held by process P1 (idle in transaction for N s: SELECT count(*) FROM T)"},
      {"two holders", {"SELECT count(*) FROM T", "SELECT 1 FROM T"},
       "the lock on table T, held by processes P1 (idle in transaction for N s: SELECT count(*) FROM T) and P2 "
       "(idle in transaction for N s: SELECT 1 FROM T)"},
      {"three holders", {"SELECT 1 FROM T", "SELECT 2 FROM T", "SELECT 3 FROM T"},
       "the lock on table T, held by processes P1 (idle in transaction for N s: SELECT 1 FROM T), P2 (idle in "
       "transaction for N s: SELECT 2 FROM T) and P3 (idle in transaction for N s: SELECT 3 FROM T)"},
      // Line breaks fold into blanks, an escape sequence shows escaped, a long query is cut.
      {"hostile query text", {"SELECT count(*) /* \x1b[2J\a */\n\n  , '" + long_tail + "' FROM T"},
       "the lock on table T, held by process P1 (idle in transaction for N s: SELECT count(*) /* \\x1b[2J\\x07 */ , '" +
           std::string(49, 'x') + "…)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> pids;
    for (const std::string& h : c.holders) {
      pids.push_back(holdInTransaction({std::regex_replace(h, std::regex("\\bT\\b"), table_)}));
    }
    const std::int64_t waiter = runAside("BEGIN; LOCK TABLE " + table_ + " IN ACCESS EXCLUSIVE MODE; COMMIT");
    awaitWaiting(waiter);
    auto [text, err] = DescribeBlockers(Context(), *watch_, waiter);
    EXPECT_FALSE(err) << err.Message();
    const std::string want = std::regex_replace(c.want, std::regex("\\bT\\b"), table_);
    EXPECT_EQ(normalized(text, pids), normalized(want, {}));
    releaseAll();
  }
}

// A holder whose statement still runs shows how long it has run; one that waits for nothing has
// nothing to tell.
TEST_F(Blockers, RunningHolderAndNoWait) {
  const std::int64_t holder = runAside("SELECT count(*), pg_sleep(3) FROM " + table_);
  for (int i = 0; i < 100; ++i) {  // until the holder has its lock on the table
    std::int64_t held = 0;
    (void)watch_->QueryRowContext(Context(),
                                  "SELECT count(*) FROM pg_locks WHERE pid = $1::int AND relation = $2::regclass",
                                  {holder, table_})
        ->Scan({&held});
    if (held > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::int64_t waiter = runAside("BEGIN; LOCK TABLE " + table_ + " IN ACCESS EXCLUSIVE MODE; COMMIT");
  awaitWaiting(waiter);
  auto [text, err] = DescribeBlockers(Context(), *watch_, waiter);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(normalized(text, {holder}),
            "the lock on table " + table_ +
                ", held by process P1 (running for N s: SELECT count(*), pg_sleep(3) FROM " + table_ + ")");

  auto [none, none_err] = DescribeBlockers(Context(), *watch_, pidOf(*watch_));
  EXPECT_FALSE(none_err) << none_err.Message();
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace internal::db
