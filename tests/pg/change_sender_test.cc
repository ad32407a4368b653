// The change sender against the test server: each change in a transaction of its own with the
// run's lock-fate statements and its guard, a lock wait bounded per attempt and tried again until
// the deadline, and a lost lock told as such.

#include "internal/db/change.h"

#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/db/db.h"

namespace internal::db {
namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

std::string getenvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Each test works in a schema of its own on the test database, so that the lock it takes is its own.
class ChangeSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KILN_TEST_HOST") == nullptr || std::getenv("KILN_TEST_DSN") == nullptr) {
      GTEST_SKIP() << "KILN_TEST_HOST or KILN_TEST_DSN is not set";
    }
    schema_ = "sender_test_" + std::to_string(getpid());
    admin_ = session();
    ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK) << PQerrorMessage(admin_.get());
    exec(admin_.get(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
    ASSERT_EQ(setenv("PGOPTIONS", ("-c search_path=" + schema_).c_str(), 1), 0);
    config_ = config::DefaultDatabaseConfig();
    config_.Host = getenvOr("KILN_TEST_HOST", "");
    config_.Port = std::stoll(getenvOr("KILN_TEST_PORT", "5432"));
    config_.User = getenvOr("KILN_TEST_USER", config_.User);
    config_.Password = getenvOr("KILN_TEST_PASSWORD", "");
    config_.DBName = PQdb(admin_.get());
    config_.LogLevel = 1;  // silent
    auto [handle, err] = GetKilnDB(config_.DBName, config_);
    ASSERT_FALSE(err) << err.Message();
    handle_ = handle;
    auto [lock, lock_err] = MigrationLock::Acquire(ctx_, handle_, config_.DBName, 10 * platform::kSecond, {});
    ASSERT_FALSE(lock_err) << lock_err.Message();
    lock_ = std::move(lock);
  }
  void TearDown() override {
    if (lock_) (void)lock_->Release();
    if (handle_) (void)handle_->SqlDB().first->Close();
    unsetenv("PGOPTIONS");
    if (admin_) exec(admin_.get(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  Conn session() const {
    Conn conn(PQconnectdb(std::getenv("KILN_TEST_DSN")), &PQfinish);
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
    if (!schema_.empty()) exec(conn.get(), "SET search_path = " + schema_);
    return conn;
  }
  static std::string exec(PGconn* conn, const std::string& sql) {
    PGresult* res = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(res);
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn);
    std::string out = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
    PQclear(res);
    return out;
  }
  // The tables of the test's schema, in order, joined by blanks.
  std::string tables() {
    return exec(admin_.get(), "SELECT coalesce(string_agg(tablename, ' ' ORDER BY tablename), '') FROM pg_tables "
                              "WHERE schemaname = '" + schema_ + "'");
  }
  // Sends `sql` as a change of the test's run.
  platform::Error send(const std::string& sql, const Guard& guard = nullptr,
                       config::TableLockWait wait = config::TableLockWait{}, int* retried = nullptr) {
    ChangeSender sender(config_, wait);
    auto& pool = dynamic_cast<kiln::TxBeginner&>(*handle_->Statement->ConnPool);
    return sender
        .Send(ctx_, *lock_, pool, sql, {}, guard,
              [retried](platform::Time, const platform::Error& err) {
                EXPECT_TRUE(LockTimedOut(err)) << err.Message();
                if (retried != nullptr) ++*retried;
              })
        .second;
  }

  platform::Context ctx_ = platform::Context::Background();
  std::string schema_;
  Conn admin_{nullptr, &PQfinish};
  config::DatabaseConfig config_;
  std::shared_ptr<kiln::DB> handle_;
  std::unique_ptr<MigrationLock> lock_;
};

// A guard sending `sql` in the change's transaction.
Guard sending(const std::string& sql) {
  return [sql](platform::sql::Tx& tx) { return tx.ExecContext(platform::Context::Background(), sql, {}).second; };
}

// The change and what its guard sends share one fate: committed together, or nothing of either.
TEST_F(ChangeSenderTest, AChangeAndItsGuardCommitTogetherOrNotAtAll) {
  struct Case {
    std::string name;
    std::string sql;
    Guard guard;
    std::string error;   // how the error starts; empty: none
    std::string tables;  // the schema's tables afterwards
  };
  const Case cases[] = {
      {"a change alone", "CREATE TABLE a (id int)", nullptr, "", "a"},
      {"a change that fails", "CREATE TABLE b (id nosuchtype)", nullptr, "ERROR: type \"nosuchtype\"", "a"},
      {"a guard's statement, then the change", "CREATE TABLE c (id int)", sending("CREATE TABLE c0 (id int)"), "",
       "a c c0"},
      {"a guard's statement, then a change that fails", "CREATE TABLE d (id nosuchtype)",
       sending("CREATE TABLE d0 (id int)"), "ERROR: type \"nosuchtype\"", "a c c0"},
      {"a guard that refuses", "CREATE TABLE e (id int)",
       [](const auto&) { return platform::Error::New("the rows say no"); }, "the rows say no", "a c c0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::Error err = send(c.sql, c.guard);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << err.Message();
    EXPECT_EQ(tables(), c.tables);
  }
}

// A table held by another session: each attempt (its guard included) waits at most the lock
// timeout and is tried again until the holder ends, or until the deadline, which names it.
TEST_F(ChangeSenderTest, ALockWaitIsTriedAgainUntilTheHolderEndsOrTheDeadline) {
  exec(admin_.get(), "CREATE TABLE t (id int)");
  for (const bool holder_ends : {true, false}) {
    SCOPED_TRACE(holder_ends ? "the holder ends" : "the holder stays");
    Conn holder = session();
    exec(holder.get(), "BEGIN; SELECT count(*) FROM t");
    const std::string pid = std::to_string(PQbackendPID(holder.get()));
    std::thread ender([&] {
      if (!holder_ends) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      exec(holder.get(), "COMMIT");
    });
    int guards = 0, retried = 0;
    const Guard counting = [&guards](const auto&) {
      ++guards;
      return platform::Error();
    };
    const config::TableLockWait wait{400 * platform::kMillisecond,
                                     (holder_ends ? 30 : 1) * platform::kSecond};
    const std::string column = holder_ends ? "x" : "y";
    const platform::Error err = send("ALTER TABLE t ADD COLUMN " + column + " int", counting, wait, &retried);
    ender.join();
    EXPECT_GE(retried, 1);
    EXPECT_EQ(guards, retried + 1);
    const std::string columns = exec(admin_.get(), "SELECT count(*) FROM information_schema.columns WHERE "
                                                   "table_schema = '" + schema_ + "' AND table_name = 't' AND "
                                                   "column_name = '" + column + "'");
    if (holder_ends) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(columns, "1");
    } else {
      EXPECT_TRUE(err.Message().starts_with("gave up after 1 s waiting for the lock on table t, held by process " + pid))
          << err.Message();
      EXPECT_NE(err.Message().find("(idle in transaction for "), std::string::npos) << err.Message();
      EXPECT_EQ(columns, "0");
    }
  }
}

// Once the session holding the lock has gone, no change is sent: the error is the lost lock's.
TEST_F(ChangeSenderTest, ALostLockStopsTheChange) {
  const std::string key = std::to_string(SchemaLockKey(config_.DBName, schema_));
  exec(admin_.get(), "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
                     "objsubid = 1 AND classid = ((" + key + "::bigint >> 32) & 4294967295)::oid AND "
                     "objid = (" + key + "::bigint & 4294967295)::oid");
  const platform::Error err = send("CREATE TABLE f (id int)");
  EXPECT_TRUE(err.Is(ErrLockLost)) << err.Message();
  EXPECT_EQ(tables(), "");
}

}  // namespace
}  // namespace internal::db
