// The fixture of the end-to-end tests that run the built command against the test server.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/pg/command.h"

namespace tests::pg {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Env = std::map<std::string, std::string>;

// Skipped unless MIGRATE_BIN, KILN_TEST_HOST and KILN_TEST_DSN are set. Each test gets a
// connection to the test database (`admin_`) and a database name of its own (`db_name_`: the
// prefix and the process id), which is dropped after the test; whether the database exists at
// the start is the test's to decide.
class CommandTest : public ::testing::Test {
 protected:
  explicit CommandTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    if (env("MIGRATE_BIN") == nullptr || env("KILN_TEST_HOST") == nullptr || env("KILN_TEST_DSN") == nullptr) {
      GTEST_SKIP() << "MIGRATE_BIN, KILN_TEST_HOST or KILN_TEST_DSN is not set";
    }
    admin_ = connect("");
    ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK) << PQerrorMessage(admin_.get());
    db_name_ = prefix_ + std::to_string(getpid());
    dropDatabase(db_name_);
  }
  void TearDown() override {
    if (admin_ && PQstatus(admin_.get()) == CONNECTION_OK) dropDatabase(db_name_);
  }

  // A connection to the database `db_name` of the test server (the test database when empty),
  // with the server's notices left unprinted.
  static Conn connect(const std::string& db_name) {
    const char* keys[] = {"dbname", db_name.empty() ? nullptr : "dbname", nullptr};
    const char* values[] = {env("KILN_TEST_DSN"), db_name.c_str(), nullptr};
    Conn conn(PQconnectdbParams(keys, values, 1), &PQfinish);
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
    return conn;
  }
  // The first column of every row `sql` gives on `conn`, in order; the statement must succeed.
  // Without `params`, `sql` may hold several statements: the rows are those of the last, and each
  // must succeed.
  static std::vector<std::string> column(PGconn* conn, const std::string& sql,
                                         const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    std::unique_ptr<PGresult, decltype(&PQclear)> res(
        params.empty() ? PQexec(conn, sql.c_str())
                       : PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                      nullptr, nullptr, 0),
        &PQclear);
    const ExecStatusType status = PQresultStatus(res.get());
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn);
    std::vector<std::string> out;
    for (int i = 0; i < PQntuples(res.get()); ++i) out.emplace_back(PQgetvalue(res.get(), i, 0));
    return out;
  }
  // The first value `sql` gives on `conn` ("" when none); the statement must succeed.
  static std::string value(PGconn* conn, const std::string& sql, const std::vector<std::string>& params = {}) {
    const std::vector<std::string> values = column(conn, sql, params);
    return values.empty() ? "" : values.front();
  }
  // The first value `sql` gives on the test's own database.
  std::string onDatabase(const std::string& sql) {
    Conn conn = connect(db_name_);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return value(conn.get(), sql);
  }

  void createDatabase() { value(admin_.get(), "CREATE DATABASE " + doubleQuoted(db_name_)); }
  void dropDatabase(const std::string& name) {
    PQclear(PQexec(admin_.get(), ("DROP DATABASE IF EXISTS " + doubleQuoted(name) + " WITH (FORCE)").c_str()));
  }

  // Runs the built command with `args` against the test's database, with `extra` over the settings
  // that reach it.
  Outcome migrate(const std::vector<std::string>& args = {}, const Env& extra = {}) const {
    Env e = serverEnv(db_name_);
    for (const auto& [k, v] : extra) e[k] = v;
    return runCommand(env("MIGRATE_BIN"), args, e);
  }

  // Runs `start` while companies is locked by a session idle in its transaction, and ends that
  // transaction `hold` after the run is seen waiting on it.
  Outcome runWhileCompaniesLocked(const std::function<Outcome()>& start, std::chrono::milliseconds hold) {
    Conn holder = connect(db_name_);
    value(holder.get(), "BEGIN");
    value(holder.get(), "LOCK TABLE companies IN ACCESS EXCLUSIVE MODE");
    std::atomic<bool> done{false};
    Outcome run;
    std::thread runner([&] {
      run = start();
      done = true;
    });
    bool waited = false;
    const std::string waiting = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_name_ +
                                "' AND wait_event_type = 'Lock'";
    for (int i = 0; i < 3000 && !waited && !done; ++i) {  // a bound, no timing: the wait is on a lock
      waited = value(admin_.get(), waiting) != "0";
      if (!waited) usleep(10 * 1000);
    }
    EXPECT_TRUE(waited) << "the run never waited on companies";
    std::this_thread::sleep_for(hold);
    value(holder.get(), "COMMIT");
    runner.join();
    return run;
  }

  Conn admin_{nullptr, &PQfinish};
  std::string db_name_;

 private:
  std::string prefix_;
};

}  // namespace tests::pg
