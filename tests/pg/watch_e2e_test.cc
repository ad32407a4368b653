// End-to-end runs of the migrate command for its long statements: a progress line while one waits
// for a lock, and a run whose connection stalls (the server answered, the answer never came) that
// gives up and leaves the next run free to succeed.

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pg/command.h"
#include "tests/pg/command_fixture.h"
#include "tests/pg/silent_relay.h"

namespace {

using tests::pg::Conn;
using tests::pg::Env;
using tests::pg::Outcome;
using tests::pg::env;

using Clock = std::chrono::steady_clock;

class LongStatements : public tests::pg::CommandTest {
 protected:
  LongStatements() : CommandTest("watch_") {}
};

// A read that waits 3.5 s for its lock gets one progress line (after 2 s; the next would come at
// 7 s), naming the holder and what it does, in -quiet too; the statement's trace entry follows it
// as it would without the line. Its client receives nothing meanwhile, but its session is busy
// waiting: no stall, however short the stall timeout.
TEST_F(LongStatements, ALockWaitGetsAProgressLineNamingTheHolder) {
  const Outcome created = migrate({"-drop_db", "-create_db"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::regex line(
      "\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} running for [23] s: waiting for the lock on table companies, "
      "held by process \\d+ \\(idle in transaction for [0-9]+ s: LOCK TABLE companies IN ACCESS EXCLUSIVE MODE\\)\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
  };
  const Case cases[] = {
      {"default", {}, {}},
      {"-quiet", {"-quiet"}, {}},
      {"stall timeout 1 s", {}, {{"DB_MIGRATE_STALL_TIMEOUT", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = runWhileCompaniesLocked([&] { return migrate(c.args, c.env); }, std::chrono::milliseconds(3500));
    EXPECT_EQ(run.status, 0) << run.err;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.err, found, line)) << run.err;
    EXPECT_EQ(std::regex_search(found.suffix().str(), line), false) << "more than one line: " << run.err;
    // Standard output and the trace entry are those of a run without the line.
    EXPECT_EQ(run.out, "Connecting to database...\n✓ Database connection successful\nRunning database migrations...\n"
                       "✓ Database migrations completed successfully\n");
    const std::string after = found.suffix().str();
    const std::size_t entry = after.find("\r\n");
    ASSERT_NE(entry, std::string::npos) << run.err;
    EXPECT_NE(after.find("SLOW SQL >= 200ms"), std::string::npos) << run.err;
    EXPECT_NE(after.substr(0, after.find("\r\n", entry + 2)).find("SELECT * FROM \"companies\" LIMIT 1"),
              std::string::npos)
        << "the entry of the waiting statement comes next: " << run.err;
  }
}

// On a terminal (the run under script(1), which gives it one) the line is rewritten in place and
// erased when the statement ends, so that the trace entry comes as it would without it.
TEST_F(LongStatements, OnATerminalTheLineStandsInPlaceUntilTheStatementEnds) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  const Outcome created = migrate({"-drop_db", "-create_db"});
  ASSERT_EQ(created.status, 0) << created.err;
  Env e = tests::pg::serverEnv(db_name_);
  e["COLUMNS"] = "200";
  const std::string command = std::string(env("MIGRATE_BIN")) + " -quiet";
  const Outcome run = runWhileCompaniesLocked(
      [&] { return tests::pg::runCommand("/usr/bin/script", {"-qfec", command, "/dev/null"}, e); },
      std::chrono::milliseconds(3500));
  EXPECT_EQ(run.status, 0) << run.err;
  // The terminal's output is script's standard output; the line, then its erasure, then the entry.
  const std::regex in_place(
      R"(\r\x1b\[2K\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} running for 2 s: waiting for the lock on table companies, )"
      R"(held by process \d+ [^\r\n]*\r\x1b\[2K\r+\n[0-9/]{10} [0-9:]{8} [^\n]*SLOW SQL >= 200ms)");
  EXPECT_TRUE(std::regex_search(run.out, in_place)) << run.out;
}

// The run's connection goes through a relay that, once the run sends its first CREATE TABLE (or the
// lock's release), falls silent without closing anything, so that keepalives never end the run (the
// relay's host acknowledges every packet). Either the relay passes the statement on and keeps that
// connection's answers (the server has finished, the run has nothing), or it passes nothing more at
// all, and the second connection cannot reach the server. The run gives up once nothing has
// arrived for DB_MIGRATE_STALL_TIMEOUT, with status 1 and the stall named (a release of the lock,
// after every change, is named with status 0); it ends a server session it gave up, so that a
// second run, direct, succeeds and leaves the full schema.
TEST_F(LongStatements, AStalledConnectionEndsTheRunAndTheNextSucceeds) {
  using Silence = tests::pg::SilentRelay::Silence;
  struct Case {
    std::string name;
    Silence silence;
    std::vector<std::string> args;
    std::string stall;  // the message after "stalled: ", a pattern
    std::string trigger = "CREATE TABLE";  // the text the relay falls silent at
    // The status, and what the stall's message follows: a release of the lock whose answer never
    // came, after every change was made and the lock seen held, fails no run.
    int status = 1;
    std::string lead = "Error migrating database: [^\n]*";
  };
  const std::string answered =
      "the server finished the statement [0-9]+ s ago, but its answer never arrived; its server session was ended, "
      "releasing what it held";
  const Case cases[] = {
      {"answers kept", Silence::kAnswers, {}, answered},
      {"answers kept, -single_transaction", Silence::kAnswers, {"-single_transaction"},
       answered + "; no change was made"},
      // 2 s before the watch connects, its 10 s to give up, 5 s for the lock's release to give up.
      {"all silent", Silence::kEverything, {},
       "nothing arrived for [0-9]+ s, and a second connection got no answer from the server within 10 s"},
      {"the lock's release", Silence::kAnswers, {}, answered, "), pg_backend_pid()", 0,
       "error releasing the migration lock: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    createDatabase();
    std::optional<tests::pg::SilentRelay> relay;
    relay.emplace(env("KILN_TEST_HOST"), std::stoi(env("KILN_TEST_PORT")), c.trigger, c.silence);
    ASSERT_NE(relay->Port(), 0);
    Env e = {{"DB_PORT", std::to_string(relay->Port())}, {"DB_MIGRATE_STALL_TIMEOUT", "3"}};
    const Clock::time_point start = Clock::now();
    std::atomic<bool> done{false};
    std::thread guard([&] {  // a bound for a run that would not end: SIGKILL after a minute
      for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) {
        if (pid_t child = tests::pg::childNamed("migrate")) kill(child, SIGKILL);
      }
    });
    const Outcome stalled = migrate(c.args, e);
    done = true;
    guard.join();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    EXPECT_TRUE(relay->WaitSilent(std::chrono::milliseconds(0)));
    EXPECT_EQ(stalled.status, c.status) << stalled.err;
    const std::regex message("\n[0-9/]{10} [0-9:]{8} " + c.lead + "the connection to " +
                             std::string(env("KILN_TEST_HOST")) + " stalled: " + c.stall + "\n$");
    EXPECT_TRUE(std::regex_search(stalled.err, message)) << stalled.err;
    EXPECT_LT(took, 30) << "the stall took as long as the keepalives would: " << stalled.err;
    std::printf("%s: status %d after %lld s\n", c.name.c_str(), stalled.status, static_cast<long long>(took));
    relay.reset();  // the server sees the relay's connections close

    const Outcome again = migrate();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(onDatabase(tests::pg::kSchemaCounts), tests::pg::kFullSchema);
    dropDatabase(db_name_);
  }
}

}  // namespace
