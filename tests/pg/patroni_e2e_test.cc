// Runs of the built migrate command against a replicated cluster under Patroni that each test
// starts itself: with both nodes listed a run finds the leader, and a switchover in the middle of
// a repair ends the run with status 1; the rerun on the new leader converges and keeps every row.

#include <libpq-fe.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pg/command.h"
#include "tests/pg/patroni_cluster.h"

namespace {

using tests::pg::Outcome;
using tests::pg::PatroniCluster;
using tests::pg::env;
using tests::pg::kFullSchema;
using tests::pg::kSchemaCounts;
using tests::pg::kSeedRows;
using tests::pg::runCommand;
using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

const std::string kDatabase = "hourledger";
const std::vector<std::string> kTables = {"companies", "users",        "customers", "projects",
                                          "activities", "time_entries", "roles",     "policies"};

// Every schema change that commits, with the server that made it and when: two servers' changes
// can be told apart after they have replicated.
constexpr const char* kDdlLog = R"sql(
CREATE TABLE ddl_log (id bigserial PRIMARY KEY, server inet, at timestamptz, tag text);
CREATE FUNCTION ddl_log_record() RETURNS event_trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO ddl_log (server, at, tag) VALUES (inet_server_addr(), clock_timestamp(), tg_tag);
END $$;
CREATE EVENT TRIGGER ddl_log_end ON ddl_command_end EXECUTE FUNCTION ddl_log_record();
)sql";

// Drift on the first, a middle and the last table the run repairs, one change each.
constexpr const char* kDrift =
    "ALTER TABLE users ALTER COLUMN role DROP DEFAULT;"
    "ALTER TABLE projects ALTER COLUMN name DROP NOT NULL;"
    "ALTER TABLE policies ALTER COLUMN name DROP NOT NULL";
// Which of the three drifts are repaired, as "users projects policies" with 1 for repaired.
constexpr const char* kRepaired =
    "SELECT (SELECT (atthasdef)::int FROM pg_attribute WHERE attrelid = 'users'::regclass AND attname = 'role') "
    "|| ' ' || (SELECT (attnotnull)::int FROM pg_attribute WHERE attrelid = 'projects'::regclass AND attname = 'name') "
    "|| ' ' || (SELECT (attnotnull)::int FROM pg_attribute WHERE attrelid = 'policies'::regclass AND attname = 'name')";

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The first line of a run's standard error that carries its fatal message, or its first line.
std::string reason(const Outcome& run) {
  std::istringstream in(run.err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Error") != std::string::npos || line.find("lost the migration lock") != std::string::npos) {
      return line;
    }
  }
  return firstLine(run.err);
}

std::string elapsed(Clock::time_point since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count()) + " ms";
}

// The command that was built with this test, unless MIGRATE_BIN names another build of it.
std::string migrateBin() {
  const char* bin = env("MIGRATE_BIN");
  return bin != nullptr ? bin : KILN_MIGRATE_BIN;
}

class PatroniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = PatroniCluster::Missing(); !missing.empty()) {
      GTEST_SKIP() << missing << " (scripts/test.sh installs the cluster's packages)";
    }
    const auto begun = Clock::now();
    const std::string err = cluster_.Start(std::chrono::seconds(60));
    ASSERT_EQ(err, "") << "the cluster did not start";
    std::cout << "[cluster] started in " << elapsed(begun) << ", leader " << cluster_.Leader() << "\n";
  }
  void TearDown() override {
    if (IsSkipped()) return;
    const auto begun = Clock::now();
    cluster_.Stop();
    std::cout << "[cluster] stopped in " << elapsed(begun) << "\n";
  }

  // A run of migrate with both nodes listed (node1 first unless `hosts` says otherwise), ended
  // after a minute at most: status 124 is a run that hung.
  Outcome migrate(const std::vector<std::string>& args, const std::string& hosts = "") {
    const std::vector<std::string>& all = PatroniCluster::Hosts();
    Env vars{{"DB_HOST", hosts.empty() ? all[0] + "," + all[1] : hosts},
             {"DB_PORT", std::to_string(cluster_.Port())},
             {"DB_USER", cluster_.User()},
             {"DB_PASSWORD", cluster_.Password()},
             {"DB_NAME", kDatabase},
             {"DB_SSLMODE", "disable"},
             {"DB_MIGRATE_LOCK_TIMEOUT", "30"},
             {"PGCONNECT_TIMEOUT", "5"},
             {"PGTARGETSESSIONATTRS", "read-write"}};
    std::vector<std::string> argv = {"-k", "5", "60", migrateBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand("/usr/bin/timeout", argv, vars);
  }

  // A session on the test database of `host`.
  std::unique_ptr<PGconn, decltype(&PQfinish)> connect(const std::string& host) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(cluster_.Dsn(host, kDatabase).c_str()), &PQfinish);
    PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
    return conn;
  }

  // The first value the last statement of `sql` yields on `conn`, or the error in brackets.
  std::string value(PGconn* conn, const std::string& sql) {
    if (PQstatus(conn) != CONNECTION_OK) return "[" + std::string(PQerrorMessage(conn)) + "]";
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn, sql.c_str()), &PQclear);
    const ExecStatusType st = PQresultStatus(res.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return "[" + std::string(PQerrorMessage(conn)) + "]";
    return st == PGRES_TUPLES_OK && PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
  }
  std::string on(const std::string& host, const std::string& sql) { return value(connect(host).get(), sql); }

  // Asks `host` until replay has brought it `want`, for at most about 20 seconds; the last answer.
  std::string await(const std::string& host, const std::string& sql, const std::string& want) {
    std::string have;
    for (int attempt = 0; attempt < 100 && have != want; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      have = on(host, sql);
    }
    return have;
  }

  // The schema of the database on `host` as pg_dump prints it, without its comments and the
  // session's random restriction key.
  std::string schemaDump(const std::string& host) {
    const Outcome dump =
        runCommand(tests::pg::pgTool("pg_dump"), {"-s", "-d", cluster_.Dsn(host, kDatabase)}, cluster_.ClientEnv());
    EXPECT_EQ(dump.status, 0) << dump.err;
    std::istringstream in(dump.out);
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("--", 0) == 0 || line.rfind("\\restrict", 0) == 0 || line.rfind("\\unrestrict", 0) == 0) continue;
      out += line + "\n";
    }
    return out;
  }

  // Each table's row count and a digest of its rows, in one line.
  std::string rows(const std::string& host) {
    auto conn = connect(host);
    std::string out;
    for (const std::string& t : kTables) {
      out += t + "=" + value(conn.get(), "SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, '|' ORDER BY "
                                         "t::text)), '') FROM " + t + " t") + " ";
    }
    return out;
  }

  // The backend on `host` that waits for a table lock in a change of `table`: true once one does,
  // false after about 20 seconds.
  bool awaitBlocked(const std::string& host, const std::string& table) {
    const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                            "wait_event_type = 'Lock' AND query LIKE 'ALTER TABLE \"" + table + "\"%'";
    return await(host, sql, "1") == "1";
  }

  PatroniCluster cluster_;
};

// The run lands on the leader whether it is listed first or second, and the replica replays the
// schema it made.
TEST_F(PatroniTest, RunLandsOnTheLeaderWhicheverIsListedFirst) {
  const std::string leader = cluster_.Leader(), replica = cluster_.Replica();
  for (const std::string& hosts : {replica + "," + leader, leader + "," + replica}) {
    SCOPED_TRACE(hosts);
    const Outcome run = migrate({"-drop_db", "-create_db"}, hosts);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(on(leader, kSchemaCounts), kFullSchema);
    EXPECT_EQ(await(replica, kSchemaCounts, kFullSchema), kFullSchema);
    EXPECT_EQ(on(replica, "SELECT pg_is_in_recovery()"), "t");
  }
}

struct SwitchoverCase {
  const char* point;   // where the run waits when the switchover comes
  const char* table;   // the table whose change it waits on
  bool single_transaction;
};

void PrintTo(const SwitchoverCase& c, std::ostream* os) {
  *os << c.point << (c.single_transaction ? ", one transaction" : "");
}

class SwitchoverTest : public PatroniTest, public ::testing::WithParamInterface<SwitchoverCase> {
 protected:
  // A build whose usage no longer lists the flag fails its rows instead of passing them unrun.
  void SetUp() override {
    if (GetParam().single_transaction) {
      const Outcome help = runCommand(migrateBin(), {"-h"}, {});
      ASSERT_NE((help.out + help.err).find("-single_transaction"), std::string::npos)
          << "migrate -h does not list -single_transaction:\n" << help.out << help.err;
    }
    PatroniTest::SetUp();
  }

  // Reruns as a deploy would until one succeeds, a second apart, at most 15 times; the last run
  // and the number of runs. The reasons of the failed runs are kept for the test's output.
  std::pair<Outcome, int> rerunUntilDone() {
    Outcome last;
    int runs = 0;
    while (runs < 15) {
      ++runs;
      last = migrate({});
      if (last.status == 0) break;
      failed_reruns_ += "\n    status " + std::to_string(last.status) + ": " + reason(last);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return {last, runs};
  }

  std::string failed_reruns_;
};

// A repair run waits on a table the test has locked, at the first, a middle or the last change,
// when the leader switches over. The run ends with status 1 and a reason; a rerun on the new leader
// brings the declared schema back with every row as it was. In one transaction, none of the run's
// changes survive it. No change of the old leader comes after one of the new leader, and the old
// leader follows the new one afterwards.
TEST_P(SwitchoverTest, RunFailsAndTheRerunConverges) {
  const SwitchoverCase& c = GetParam();
  const std::string old_leader = cluster_.Leader();
  ASSERT_EQ(migrate({"-create_db"}).status, 0);
  ASSERT_EQ(on(old_leader, kDdlLog), "");
  ASSERT_EQ(on(old_leader, kSeedRows), "");
  const std::string pristine = schemaDump(old_leader), seeded = rows(old_leader);
  ASSERT_EQ(on(old_leader, kDrift), "");
  const std::string drifted = schemaDump(old_leader);
  const std::string changes_on_old = "SELECT count(*) FROM ddl_log WHERE server = '" + old_leader + "'";
  const int logged_before = std::stoi(on(old_leader, changes_on_old));
  ASSERT_NE(drifted, pristine);

  auto holder = connect(old_leader);
  ASSERT_EQ(value(holder.get(), std::string("BEGIN; LOCK TABLE ") + c.table + " IN EXCLUSIVE MODE"), "");
  Outcome run;
  std::vector<std::string> flags;
  if (c.single_transaction) flags.push_back("-single_transaction");
  Clock::time_point fired = Clock::now();
  std::string run_time;
  std::thread runner([&] {
    run = migrate(flags);
    run_time = elapsed(fired);
  });
  const bool blocked = awaitBlocked(old_leader, c.table);
  Outcome switchover;
  fired = Clock::now();
  // Without one transaction, a deploy that reruns at once races the switchover: its runs meet the
  // old leader, the cluster without a writable node, then the new leader.
  std::pair<Outcome, int> deploy;
  std::thread rerunner;
  if (blocked && !c.single_transaction) rerunner = std::thread([&] { deploy = rerunUntilDone(); });
  if (blocked) switchover = cluster_.Switchover(std::chrono::seconds(60));
  runner.join();
  if (rerunner.joinable()) rerunner.join();
  ASSERT_TRUE(blocked) << "the run never waited on " << c.table << "\n" << run.out << run.err;
  ASSERT_EQ(switchover.status, 0) << switchover.out << switchover.err;
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(reason(run), "") << "the run failed without saying why";
  EXPECT_EQ(run.out.find("✓ Database migrations completed successfully"), std::string::npos) << run.out;

  ASSERT_TRUE(cluster_.AwaitSteady(std::chrono::seconds(60))) << cluster_.Logs();
  const std::string new_leader = cluster_.Leader();
  ASSERT_NE(new_leader, old_leader);
  // The old leader's server may restart once more after the cluster first looks steady (seen on
  // two busy cores): it must follow the new leader within a further 30 s.
  std::string replica = cluster_.Replica();
  for (const auto until = Clock::now() + std::chrono::seconds(30); replica != old_leader && Clock::now() < until;
       replica = cluster_.Replica()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(replica, old_leader) << "the old leader does not follow the new one";
  const int run_changes = std::stoi(on(new_leader, changes_on_old)) - logged_before;
  if (c.single_transaction) {
    EXPECT_EQ(schemaDump(new_leader), drifted);
  }
  EXPECT_EQ(rows(new_leader), seeded);

  if (c.single_transaction) deploy = rerunUntilDone();
  const Outcome& rerun = deploy.first;
  EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  EXPECT_EQ(schemaDump(new_leader), pristine);
  EXPECT_EQ(on(new_leader, kRepaired), "1 1 1");
  EXPECT_EQ(rows(new_leader), seeded);
  EXPECT_EQ(await(old_leader, kRepaired, "1 1 1"), "1 1 1");
  const std::string interleaved =
      "SELECT count(*) FROM ddl_log o JOIN ddl_log n ON o.server = '" + old_leader + "' AND n.server = '" +
      new_leader + "' AND o.at > n.at";
  EXPECT_EQ(on(new_leader, interleaved), "0");

  std::cout << "[switchover " << c.point << (c.single_transaction ? ", one transaction" : "") << "] run status "
            << run.status << " " << run_time << " after the switchover began: " << reason(run)
            << "\n  changes made on the old leader meanwhile: " << run_changes << "\n  rerun status " << rerun.status
            << " at run " << deploy.second << ", afterwards " << on(new_leader, kSchemaCounts) << ", repaired "
            << on(new_leader, kRepaired) << failed_reruns_ << "\n";
}

INSTANTIATE_TEST_SUITE_P(Points, SwitchoverTest,
                         ::testing::Values(SwitchoverCase{"after the lock", "users", false},
                                           SwitchoverCase{"among the changes", "projects", false},
                                           SwitchoverCase{"near the end", "policies", false},
                                           SwitchoverCase{"after the lock", "users", true},
                                           SwitchoverCase{"among the changes", "projects", true},
                                           SwitchoverCase{"near the end", "policies", true}),
                         [](const ::testing::TestParamInfo<SwitchoverCase>& info) {
                           std::string name = std::string(info.param.table) +
                                              (info.param.single_transaction ? "OneTransaction" : "Default");
                           name[0] = static_cast<char>(name[0] - 'a' + 'A');
                           return name;
                         });

}  // namespace
