// A network partition between a run and its server while the run holds the migration lock (and,
// in one transaction, the lock of a table it made), in either mode: the server's end of each
// session of the run that holds a lock is given the client's keepalives and TCP user timeout, so
// the server ends those sessions by itself, and the migration lock and the table locks go with
// them; the next run succeeds. With the client's own limits that takes about 30 s: the runs the
// test partitions get shorter ones through PGOPTIONS, which they keep.

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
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
using tests::pg::kFullSchema;
using tests::pg::kSchemaCounts;
using Clock = std::chrono::steady_clock;

// The full schema without time_entries, its three foreign keys and its six indexes.
constexpr const char* kWithoutTimeEntries = "7 3 2 16 0";

// The seconds each server socket to one of `ports` has left until its next keepalive probe, as
// `ss` shows them ("timer:(keepalive,14sec,0)"); empty when ss is missing.
std::vector<int> keepaliveTimers(int server_port, const std::vector<std::string>& ports) {
  std::vector<int> out;
  for (const std::string& port : ports) {
    const std::string command =
        "ss -tnoH state established '( sport = :" + std::to_string(server_port) + " and dport = :" + port + " )'";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) return {};
    std::array<char, 512> line{};
    static const std::regex timer(R"(timer:\(keepalive,(?:(\d+)min)?(?:(\d+)sec)?)");
    while (std::fgets(line.data(), line.size(), pipe.get()) != nullptr) {
      std::cmatch m;
      if (!std::regex_search(line.data(), m, timer)) continue;
      out.push_back((m[1].matched ? std::stoi(m[1]) * 60 : 0) + (m[2].matched ? std::stoi(m[2]) : 0));
    }
  }
  return out;
}

class PartitionTest : public tests::pg::CommandTest {
 protected:
  PartitionTest() : CommandTest("partition_e2e_") {}

  // The client ports of the run's sessions (seen through the relay) that are in a transaction that
  // has not failed, or hold a lock. A transaction whose statement failed (a change's lock timeout
  // under the partition) has released its locks, and its settings with them: such a session stays
  // until the operating system gives its connection up, and holds nothing.
  std::vector<std::string> sessionsHoldingLocks(const tests::pg::SilentRelay& relay) {
    std::string ports;
    for (int port : relay.UpstreamPorts()) ports += (ports.empty() ? "" : ",") + std::to_string(port);
    if (ports.empty()) return {};
    return column(admin_.get(),
                  "SELECT a.client_port FROM pg_stat_activity a WHERE a.client_port IN (" + ports +
                      ") AND a.client_addr = '127.0.0.1' AND (a.state IN ('active', 'idle in transaction') OR "
                      "EXISTS (SELECT 1 FROM pg_locks l WHERE l.pid = a.pid AND l.locktype <> 'virtualxid')) "
                      "ORDER BY 1");
  }
  // Waits at most `bound` for the run's backend to wait for a lock in CREATE TABLE; whether it did.
  bool waitForTheBlockedChange(std::chrono::seconds bound) {
    for (const Clock::time_point end = Clock::now() + bound; Clock::now() < end;) {
      const std::string waiting = value(admin_.get(),
                                        "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND "
                                        "wait_event_type = 'Lock' AND query LIKE 'CREATE TABLE%'",
                                        {db_name_});
      if (waiting != "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

struct PartitionCase {
  const char* name;
  std::vector<std::string> args;
  // PGOPTIONS of the run: the user's own limits, kept instead of the client's; empty: none.
  std::string pgoptions;
  // Partitioned: the relay falls silent as the run sends the users table's CREATE TABLE (the
  // lock's session, or the one transaction, idle in its transaction with the companies table made),
  // and the traffic is then dropped both ways. Otherwise the run's CREATE TABLE waits for a lock a
  // report holds, and the sockets of the sessions that hold locks are looked at.
  bool partition;
};

TEST_F(PartitionTest, TheServerEndsTheRunsSessionsAndTheNextRunSucceeds) {
  constexpr const char* kShortLimits =
      "-c tcp_keepalives_idle=1 -c tcp_keepalives_interval=1 -c tcp_keepalives_count=2 -c tcp_user_timeout=2000";
  const PartitionCase cases[] = {
      // Without PGOPTIONS, the client's values: the next probe of every session that holds locks
      // is at most 15 s away (the server's own default is two hours).
      {"the client's limits", {}, "", false},
      {"the client's limits, one transaction", {"-single_transaction"}, "", false},
      {"partitioned", {}, kShortLimits, true},
      {"partitioned, one transaction", {"-single_transaction"}, kShortLimits, true},
  };
  const int server_port = std::stoi(env("KILN_TEST_PORT"));
  for (const PartitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    createDatabase();
    Conn report = connect(db_name_);
    if (!c.partition) {
      ASSERT_EQ(migrate().status, 0);
      onDatabase("DROP TABLE time_entries");
      value(report.get(), "BEGIN; LOCK TABLE activities IN SHARE MODE");  // the run's CREATE TABLE waits
    }
    tests::pg::SilentRelay relay(env("KILN_TEST_HOST"), server_port,
                                 c.partition ? "CREATE TABLE \"users\"" : "a text no run sends");
    ASSERT_NE(relay.Port(), 0);
    Env e = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(relay.Port())}};
    if (!c.pgoptions.empty()) e["PGOPTIONS"] = c.pgoptions;
    Outcome first;
    std::thread runner([&] { first = migrate(c.args, e); });
    const bool reached = c.partition ? relay.WaitSilent(std::chrono::seconds(30))
                                     : waitForTheBlockedChange(std::chrono::seconds(30));
    const std::vector<std::string> holding = sessionsHoldingLocks(relay);
    std::optional<tests::pg::PacketDrop> drop;
    Clock::time_point dropped_at = Clock::now();
    std::vector<std::string> left = holding;
    if (reached && c.partition) {
      std::vector<int> ports = relay.UpstreamPorts();
      ports.push_back(relay.Port());
      drop.emplace(ports);
      dropped_at = Clock::now();
      // Bounded: the server's limits end the sessions in about 3 s.
      while (drop->Active() && !left.empty() && Clock::now() - dropped_at < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        left = sessionsHoldingLocks(relay);
      }
    }
    const std::vector<int> timers = c.partition ? std::vector<int>{} : keepaliveTimers(server_port, holding);
    // The client alone would give up only after its own 30 s: not waited for.
    if (const pid_t child = tests::pg::childNamed("migrate"); child != 0) kill(child, SIGKILL);
    runner.join();
    drop.reset();
    // The table stays locked until the server has ended the killed run's sessions (its change would
    // otherwise get the lock, and commit, in the second its server takes to notice).
    for (int i = 0; i < 100 && !sessionsHoldingLocks(relay).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!c.partition) value(report.get(), "ROLLBACK");

    ASSERT_TRUE(reached) << "the run never reached the point of the case: " << first.err;
    if (c.partition) {
      // The lock's session, or the one transaction, holding the migration lock (and the companies
      // table's lock, in one transaction); the change in flight never reached the server.
      EXPECT_EQ(holding.size(), 1u) << first.err;
      if (!drop->Active()) {
        std::printf("skipped \"%s\": nftables could not drop the packets\n", c.name);
      } else {
        EXPECT_TRUE(left.empty()) << left.size() << " sessions of the run still hold locks";
        std::printf("%s: the run's sessions held no lock %lld ms after the partition\n", c.name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped_at).count()));
      }
    } else {
      // The lock's session and the change's (or the one transaction's, which is both).
      EXPECT_EQ(holding.size(), c.args.empty() ? 2u : 1u) << first.err;
      if (timers.empty()) {
        std::printf("skipped the keepalive timers of \"%s\": ss shows none\n", c.name);
      } else {
        EXPECT_EQ(timers.size(), holding.size());
        for (int seconds : timers) EXPECT_LE(seconds, 15);
      }
      EXPECT_EQ(onDatabase(kSchemaCounts), kWithoutTimeEntries);
    }
    const Outcome second = migrate(c.args);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(onDatabase(kSchemaCounts), kFullSchema);
    dropDatabase(db_name_);
  }
}

}  // namespace
