/*
 * Pins the exact wording of the progress report for a running statement, the way it is written to
 * a terminal or elsewhere, and the stall timeouts that are accepted. Whole strings are compared,
 * so a change in rounding, escaping or punctuation fails here. Samples, header and terminal width
 * are all passed in as plain values, so the cases need neither a server nor a terminal.
 */
#include "internal/db/watch.h"

#include <gtest/gtest.h>

namespace internal::db {
namespace {

TEST(ProgressText, TellsWhatTheSessionDoesOrElseTheStatement) {
  SessionSample waiting;
  waiting.found = true;
  waiting.state = "active";
  waiting.wait_event_type = "Lock";
  waiting.blockers = "the lock on table users, held by process 4242 (idle in transaction for 8 s: SELECT 1)";
  SessionSample building;
  building.found = true;
  building.state = "active";
  building.phase = "building index: scanning table";
  building.index = "idx_time_entries_user_id";
  building.table = "time_entries";
  building.blocks_done = 120;
  building.blocks_total = 3400;
  SessionSample concurrent = building;  // a concurrent build waits for the transactions before it
  // With no index name the text falls back to "building index on time_entries". The block counts
  // copied from the previous sample stay set, yet "1 of 3 transactions" is expected in their
  // place.
  concurrent.index = "";
  concurrent.phase = "waiting for writers before build";
  concurrent.lockers_done = 1;
  concurrent.lockers_total = 3;
  concurrent.blockers = "older transactions to end: process 7 (idle in transaction for 9 s: SELECT 2)";
  SessionSample answered;  // the session is done, the client still waits
  answered.found = true;
  answered.state = "idle in transaction";
  answered.state_secs = 4;
  // Control characters in server texts must come out as visible escapes; a raw ESC or newline
  // would move the cursor or break the one-line report.
  SessionSample hostile = building;
  hostile.table = "t\x1b[2J";
  hostile.phase = "phase\n";
  struct Case {
    std::string name;
    std::optional<SessionSample> sample;
    std::string want;
  };
  const Case cases[] = {
      {"lock wait", waiting,
       "running for 7 s: waiting for the lock on table users, held by process 4242 (idle in transaction for 8 s: "
       "SELECT 1)"},
      {"index build", building,
       "running for 7 s: building index idx_time_entries_user_id on time_entries: building index: scanning table, "
       "120 of 3400 blocks"},
      {"concurrent build waiting", concurrent,
       "running for 7 s: building index on time_entries: waiting for writers before build, 1 of 3 transactions; "
       "waiting for older transactions to end: process 7 (idle in transaction for 9 s: SELECT 2)"},
      {"server texts escaped", hostile,
       "running for 7 s: building index idx_time_entries_user_id on t\\x1b[2J: phase\\n, 120 of 3400 blocks"},
      {"answered, answer not arrived", answered,
       "running for 7 s: ALTER TABLE \"users\" ALTER COLUMN \"hourly_rate\" TYPE bigint; the server finished it 4 s "
       "ago, and its answer has not arrived"},
      // A rewrite or a validation shows no progress of its own: the statement and its time.
      {"no sample", std::nullopt, "running for 7 s: ALTER TABLE \"users\" ALTER COLUMN \"hourly_rate\" TYPE bigint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 7500 ms must read "7 s", so part seconds are cut off, not rounded. The newline and indent
    // inside the statement must shrink to one space.
    EXPECT_EQ(ProgressText(7500 * platform::kMillisecond,
                           "ALTER TABLE \"users\"\n  ALTER COLUMN \"hourly_rate\" TYPE bigint", c.sample),
              c.want);
  }
}

TEST(ProgressOutput, InPlaceOnATerminalAnEntryElsewhere) {
  // The header takes 20 columns. At width 40 the cut text below takes 19 ("running for 2 s: " is
  // 17, then é and the ellipsis), 39 in all, with the two-byte é counted as one column.
  const std::string header = "2027/01/04 12:00:00 ";
  EXPECT_EQ(ProgressOutput(header, "running for 2 s: x", false, 0), header + "running for 2 s: x\n");
  // Carriage return and erase-line come first and no newline follows, so the next report
  // overwrites this one.
  EXPECT_EQ(ProgressOutput(header, "running for 2 s: x", true, 80), "\r\033[2K" + header + "running for 2 s: x");
  // A line wider than the terminal would wrap, and the next one could not take its place.
  EXPECT_EQ(ProgressOutput(header, "running for 2 s: é" + std::string(50, 'x'), true, 40),
            "\r\033[2K" + header + "running for 2 s: é…");
}

TEST(ParseStallTimeout, WholeSecondsAtLeastOne) {
  EXPECT_EQ(ParseStallTimeout("").first, kDefaultStallTimeout);
  EXPECT_EQ(ParseStallTimeout("3").first, 3 * platform::kSecond);
  // The last value exceeds 64 bits and must be an error, not a wrapped number.
  for (const char* bad : {"0", "-1", "1.5", "3s", " 3", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto [value, err] = ParseStallTimeout(bad);
    EXPECT_TRUE(err);
  }
  EXPECT_EQ(ParseStallTimeout("x").second.Message(),
            "DB_MIGRATE_STALL_TIMEOUT must be a whole number of seconds, at least 1, not \"x\"");
}

}  // namespace
}  // namespace internal::db
