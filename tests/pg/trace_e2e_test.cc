// End-to-end runs of the migrate command for the trace on standard error: coloured by default,
// plain with NO_COLOR, and with -quiet only the slow statements and the errors.

#include <libpq-fe.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pg/command.h"
#include "tests/pg/command_fixture.h"

namespace {

using tests::pg::Outcome;
using tests::pg::env;
using tests::pg::runCommand;
using tests::pg::serverEnv;

using tests::pg::Conn;
using tests::pg::Env;

// The database holds the service's schema, drifted so that a run fails: roles.name lost its NOT
// NULL and a row has no name, so the run's SET NOT NULL is refused by the server. Each run is
// made to wait on a lock of companies first, so that its sample read of that table is slow.
class TraceOutput : public tests::pg::CommandTest {
 protected:
  TraceOutput() : CommandTest("trace_") {}
  void SetUp() override {
    CommandTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const Outcome created = runCommand(env("MIGRATE_BIN"), {"-drop_db", "-create_db"}, serverEnv(db_name_));
    ASSERT_EQ(created.status, 0) << created.err;
    Conn target = connect(db_name_);
    value(target.get(), "ALTER TABLE roles ALTER COLUMN name DROP NOT NULL");
    value(target.get(), "INSERT INTO roles (id) VALUES ('\\x01')");
  }
  void TearDown() override {
    if (admin_ && PQstatus(admin_.get()) == CONNECTION_OK) {
      value(admin_.get(), "DROP DATABASE IF EXISTS " + tests::pg::doubleQuoted(db_name_) + " WITH (FORCE)");
    }
  }

  // Runs migrate while companies is locked, and releases the lock 300 ms after the run is seen
  // waiting on it: the waiting statement takes longer than the 200 ms slow threshold.
  Outcome runSlowed(const std::vector<std::string>& args, const Env& extra) {
    return runWhileCompaniesLocked([&] { return migrate(args, extra); }, std::chrono::milliseconds(300));
  }
};

TEST_F(TraceOutput, ColourAndQuietKeepTheSlowStatementAndTheError) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    bool coloured;
    bool quiet;
  };
  const Case cases[] = {
      {"default", {}, {}, true, false},
      {"NO_COLOR empty", {}, {{"NO_COLOR", ""}}, true, false},  // empty counts as unset
      {"NO_COLOR=1", {}, {{"NO_COLOR", "1"}}, false, false},
      {"-quiet", {"-quiet"}, {}, true, true},
      {"-quiet, NO_COLOR=true", {"-quiet"}, {{"NO_COLOR", "true"}}, false, true},
  };
  // The entries, in the layout of each format set: location, note or error, then timing, rows, statement.
  const std::regex slow_plain(
      "\r\n[0-9/]{10} [0-9:]{8} [^\n]*\\.cc:\\d+ SLOW SQL >= 200ms\n"
      "\\[\\d+\\.\\d{3}ms\\] \\[rows:[-0-9]+\\] SELECT \\* FROM \"companies\" LIMIT 1\n");
  const std::regex slow_coloured(
      "\r\n[0-9/]{10} [0-9:]{8} \033\\[32m[^\n]*\\.cc:\\d+ \033\\[33mSLOW SQL >= 200ms\n"
      "\033\\[0m\033\\[31;1m\\[\\d+\\.\\d{3}ms\\] \033\\[33m\\[rows:[-0-9]+\\]\033\\[35m "
      "SELECT \\* FROM \"companies\" LIMIT 1\033\\[0m\n");
  const std::string refused = "ERROR: column \"name\" of relation \"roles\" contains null values (SQLSTATE 23502)";
  const std::string refused_pattern = std::regex_replace(refused, std::regex("[()]"), "\\$&");
  const std::string alter = "ALTER TABLE \"roles\" ALTER COLUMN \"name\" SET NOT NULL";
  const std::regex error_plain("\r\n[0-9/]{10} [0-9:]{8} [^\n]*\\.cc:\\d+ " + refused_pattern +
                               "\n\\[\\d+\\.\\d{3}ms\\] \\[rows:[-0-9]+\\] " + alter + "\n");
  const std::regex error_coloured(
      "\r\n[0-9/]{10} [0-9:]{8} \033\\[31;1m[^\n]*\\.cc:\\d+ \033\\[35;1m" + refused_pattern +
      "\n\033\\[0m\033\\[33m\\[\\d+\\.\\d{3}ms\\] \033\\[34;1m\\[rows:[-0-9]+\\]\033\\[0m " + alter + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = runSlowed(c.args, c.env);
    EXPECT_EQ(run.status, 1) << run.err;
    // Progress on standard output is the same in every mode.
    EXPECT_EQ(run.out,
              "Connecting to database...\n✓ Database connection successful\nRunning database migrations...\n");
    EXPECT_NE(run.err.find("Error migrating database: error migrating database: " + refused), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find('\033') != std::string::npos, c.coloured) << run.err;
    EXPECT_TRUE(std::regex_search(run.err, c.coloured ? slow_coloured : slow_plain)) << run.err;
    EXPECT_TRUE(std::regex_search(run.err, c.coloured ? error_coloured : error_plain)) << run.err;
    // Statements that were neither slow nor failed: traced at the full level only.
    EXPECT_EQ(run.err.find("SELECT CURRENT_DATABASE()") == std::string::npos, c.quiet) << run.err;
    EXPECT_EQ(run.err.find("pg_try_advisory_lock") == std::string::npos, c.quiet) << run.err;
  }
}

}  // namespace
