// Runs of the built migrate command that meet each other, a held migration lock, a signal, a
// statement lock timeout and a server that ends the session: every run ends with a clear status
// and line, and the database holds the whole schema or none of a half-made statement.

#include <libpq-fe.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/db/lock.h"
#include "tests/pg/command.h"
#include "tests/pg/command_fixture.h"

namespace {

using tests::pg::Outcome;
using tests::pg::env;
using tests::pg::kFullSchema;
using tests::pg::kSchemaCounts;
using tests::pg::runCommand;
using tests::pg::serverEnv;

using tests::pg::Conn;
using tests::pg::Env;

// The first line of a text, for failure messages.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Advisory locks held on the test database (other tests run beside this one on the server).
constexpr const char* kAdvisoryLocks =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
    "database = (SELECT oid FROM pg_database WHERE datname = current_database())";
// The full schema without time_entries, its three foreign keys and its six indexes.
constexpr const char* kWithoutTimeEntries = "7 3 2 16 0";

class MigrationLockTest : public tests::pg::CommandTest {
 protected:
  MigrationLockTest() : CommandTest("lock_e2e_") {}
  void SetUp() override {
    CommandTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) createDatabase();
  }

  // A session on the test database.
  Conn session() {
    Conn conn = connect(db_name_);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return conn;
  }
  void recreateDatabase() {
    dropDatabase(db_name_);
    createDatabase();
  }
  Outcome migrate(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> e = serverEnv(db_name_);
    for (const auto& [k, v] : extra) e[k] = v;
    return runCommand(env("MIGRATE_BIN"), {}, e);
  }

  // A complete schema except time_entries, whose creation will wait while `holder` keeps a SHARE
  // lock on activities (the run's reads of activities still pass).
  void blockTimeEntries(PGconn* holder) {
    ASSERT_EQ(migrate().status, 0);
    onDatabase("DROP TABLE time_entries");
    ASSERT_EQ(onDatabase(kSchemaCounts), kWithoutTimeEntries);
    value(holder, "BEGIN");
    value(holder, "LOCK TABLE activities IN SHARE MODE");
  }
  // The backend of the run that waits for a lock in CREATE TABLE; 0 if none does within a minute.
  std::string waitingBackend() {
    Conn watcher = session();
    for (int i = 0; i < 600; ++i) {
      std::string pid = value(watcher.get(),
                              "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
                              "wait_event_type = 'Lock' AND query LIKE 'CREATE TABLE%'");
      if (!pid.empty()) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "0";
  }
};

TEST_F(MigrationLockTest, ConcurrentRunsOnAnEmptyDatabaseAllSucceed) {
  for (int runs : {2, 8}) {
    SCOPED_TRACE(std::to_string(runs) + " runs");
    recreateDatabase();
    std::vector<Outcome> outcomes(runs);
    std::vector<std::thread> threads;
    for (Outcome& o : outcomes) threads.emplace_back([&o, this] { o = migrate(); });
    for (std::thread& t : threads) t.join();
    for (const Outcome& o : outcomes) EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(onDatabase(kSchemaCounts), kFullSchema);
    EXPECT_EQ(onDatabase(kAdvisoryLocks), "0");
  }
}

// Held as a run of this schema holds it, or by a session that locks the whole database (as a run
// of an earlier version did): either way the run waits, names the holder and gives up.
TEST_F(MigrationLockTest, GivesUpWhenTheLockStaysTaken) {
  const std::pair<const char*, std::int64_t> holders[] = {
      {"the schema's key", internal::db::SchemaLockKey(db_name_, "public")},
      {"the database's key", internal::db::MigrationLockKey(db_name_)},
  };
  for (const auto& [name, key] : holders) {
    SCOPED_TRACE(name);
    Conn holder = session();
    value(holder.get(), "SELECT pg_advisory_lock(" + std::to_string(key) + ")");
    const std::string holder_pid = std::to_string(PQbackendPID(holder.get()));
    const Outcome run = migrate({{"DB_MIGRATE_LOCK_TIMEOUT", "2"}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("gave up waiting for the migration lock of database " + db_name_ +
                           ", schema public after 2 s; it is held by process " + holder_pid + " (connected since "),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("Running database migrations"), std::string::npos) << run.out;
    EXPECT_EQ(onDatabase(kSchemaCounts), "0 0 0 0 0");
  }
}

// Tenants in schemas of their own: runs for two tenants hold their locks at the same time, while a
// second run for one of them waits for the first. Each run's CREATE TABLE waits for a table lock
// that a report holds, so that the runs that hold a lock stay there.
TEST_F(MigrationLockTest, TenantsMigrateAtOnceAndOneTenantsRunsTakeTurns) {
  const std::vector<std::string> tenants = {"tenant_a", "tenant_b"};
  auto tenantRun = [this](const std::string& schema) { return migrate({{"PGOPTIONS", "-c search_path=" + schema}}); };
  auto tables = [this](const std::string& schema) {
    return onDatabase("SELECT count(*) FROM pg_tables WHERE schemaname = '" + schema + "'");
  };
  onDatabase("CREATE SCHEMA tenant_a; CREATE SCHEMA tenant_b");
  for (const std::string& t : tenants) {
    ASSERT_EQ(tenantRun(t).status, 0);
    onDatabase("DROP TABLE " + t + ".time_entries");
  }
  Conn report = session();
  value(report.get(), "BEGIN; LOCK TABLE tenant_a.activities, tenant_b.activities IN SHARE MODE");

  // The sessions holding a schema's key, as "tenant count" lines, and the runs waiting in CREATE TABLE.
  const std::string holders =
      "SELECT string_agg(s.schema || ' ' || (SELECT count(*) FROM pg_locks l WHERE l.locktype = 'advisory' AND "
      "l.granted AND l.mode = 'ExclusiveLock' AND l.objsubid = 1 AND l.classid = ((s.key >> 32) & 4294967295)::oid "
      "AND l.objid = (s.key & 4294967295)::oid), ', ' ORDER BY s.schema) FROM (VALUES ('tenant_a', " +
      std::to_string(internal::db::SchemaLockKey(db_name_, "tenant_a")) + "::bigint), ('tenant_b', " +
      std::to_string(internal::db::SchemaLockKey(db_name_, "tenant_b")) + "::bigint)) AS s (schema, key)";
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' AND "
      "query LIKE 'CREATE TABLE%'";
  std::vector<Outcome> outcomes(3);
  std::vector<std::thread> runs;
  runs.emplace_back([&] { outcomes[0] = tenantRun("tenant_a"); });
  runs.emplace_back([&] { outcomes[1] = tenantRun("tenant_b"); });
  runs.emplace_back([&] { outcomes[2] = tenantRun("tenant_a"); });
  std::string both_held, waiting_then;
  Conn watcher = session();
  for (int i = 0; i < 300 && waiting_then != "2"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waiting_then = value(watcher.get(), waiting);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the second tenant_a run meanwhile keeps trying
  both_held = value(watcher.get(), holders);
  const std::string waiting_later = value(watcher.get(), waiting);
  value(report.get(), "ROLLBACK");
  for (std::thread& t : runs) t.join();

  EXPECT_EQ(waiting_then, "2");  // one run of each tenant inside its migration
  EXPECT_EQ(waiting_later, "2");  // and not the second of tenant_a
  EXPECT_EQ(both_held, "tenant_a 1, tenant_b 1");
  for (const Outcome& o : outcomes) EXPECT_EQ(o.status, 0) << o.err;
  for (const std::string& t : tenants) EXPECT_EQ(tables(t), "8") << t;
  EXPECT_EQ(onDatabase(kAdvisoryLocks), "0");
}

TEST_F(MigrationLockTest, RejectsABadLockTimeout) {
  for (const char* text : {"abc", "-5", "10s"}) {
    SCOPED_TRACE(text);
    const Outcome run = migrate({{"DB_MIGRATE_LOCK_TIMEOUT", text}});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(std::string("Invalid configuration: DB_MIGRATE_LOCK_TIMEOUT must be a whole number of "
                                       "seconds, not \"") + text + "\""),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(MigrationLockTest, SigtermCancelsTheStatementAndReleasesTheLock) {
  Conn holder = session();
  blockTimeEntries(holder.get());
  Outcome run;
  std::thread runner([&] { run = migrate(); });
  const std::string backend = waitingBackend();
  const pid_t child = tests::pg::childNamed("migrate");
  if (backend != "0" && child != 0) kill(child, SIGTERM);
  runner.join();
  ASSERT_NE(backend, "0") << "the run never waited for the lock";
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Interrupted: SIGTERM; the statement in progress was cancelled"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("pg_advisory_unlock"), std::string::npos) << "the lock was not released:\n" << run.err;
  value(holder.get(), "ROLLBACK");
  EXPECT_EQ(onDatabase(kSchemaCounts), kWithoutTimeEntries);
  EXPECT_EQ(onDatabase(kAdvisoryLocks), "0");
}

// A table held past the deadline fails the run, naming the session that holds it; a lock_timeout
// of the environment does not replace the bound of each attempt.
TEST_F(MigrationLockTest, TableLockDeadlineNamesTheHolder) {
  for (const char* mode : {"", "-single_transaction"}) {
    SCOPED_TRACE(mode);
    recreateDatabase();
    Conn holder = session();
    blockTimeEntries(holder.get());
    const std::string pid = std::to_string(PQbackendPID(holder.get()));
    std::vector<std::string> args;
    if (*mode != '\0') args.emplace_back(mode);
    Env e = serverEnv(db_name_);
    e["PGOPTIONS"] = "-c lock_timeout=0";
    e["DB_MIGRATE_TABLE_LOCK_DEADLINE"] = "3s";
    const Outcome run = runCommand(env("MIGRATE_BIN"), args, e);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Error migrating database: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("gave up after 3 s waiting for the lock on table activities, held by process " + pid +
                           " (idle in transaction for "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Waiting for the lock on table activities, held by process " + pid), std::string::npos)
        << run.err;
    value(holder.get(), "ROLLBACK");
    EXPECT_EQ(onDatabase(kSchemaCounts), kWithoutTimeEntries);
  }
}

// A report that keeps users open while a run must change it: the application's reads of users
// never queue behind the change for longer than one attempt (none fails under a 3 s statement
// timeout), the run says who holds the table, and it ends 0 once the report ends.
TEST_F(MigrationLockTest, AReportHoldingATableDelaysTheRunButNotTheApplication) {
  for (const char* mode : {"", "-single_transaction"}) {
    SCOPED_TRACE(mode);
    recreateDatabase();
    ASSERT_EQ(migrate().status, 0);
    onDatabase("ALTER TABLE users ALTER COLUMN salt DROP NOT NULL");
    Conn report = session();
    value(report.get(), "BEGIN");
    value(report.get(), "SELECT count(*) FROM users");
    const std::string pid = std::to_string(PQbackendPID(report.get()));
    std::vector<std::string> args;
    if (*mode != '\0') args.emplace_back(mode);
    Outcome run;
    std::atomic<bool> done = false;
    std::thread runner([&] {
      run = runCommand(env("MIGRATE_BIN"), args, serverEnv(db_name_));
      done = true;
    });
    Conn application = session();
    value(application.get(), "SET statement_timeout = '3s'");
    int reads = 0, failed = 0;
    const auto report_ends = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!done) {
      if (report && std::chrono::steady_clock::now() >= report_ends) {
        value(report.get(), "COMMIT");
        report.reset();
      }
      PGresult* res = PQexec(application.get(), "SELECT count(*) FROM users");
      ++reads;
      failed += PQresultStatus(res) == PGRES_TUPLES_OK ? 0 : 1;
      PQclear(res);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    runner.join();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(report, nullptr) << "the run ended while the report still held users";
    EXPECT_EQ(failed, 0) << "of " << reads << " reads";
    EXPECT_NE(run.err.find("Waiting for the lock on table users, held by process " + pid +
                           " (idle in transaction for "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(": SELECT count(*) FROM users)\u2026"), std::string::npos) << run.err;
    EXPECT_EQ(onDatabase("SELECT is_nullable FROM information_schema.columns WHERE table_name = 'users' AND "
                         "column_name = 'salt'"),
              "NO");
  }
}

TEST_F(MigrationLockTest, TerminatedBackendGivesTheServersReason) {
  Conn holder = session();
  blockTimeEntries(holder.get());
  Outcome run;
  std::thread runner([&] { run = migrate(); });
  const std::string backend = waitingBackend();
  if (backend != "0") value(admin_.get(), "SELECT pg_terminate_backend(" + backend + ")");
  runner.join();
  ASSERT_NE(backend, "0") << "the run never waited for the lock";
  EXPECT_EQ(run.status, 1) << run.err;
  const std::size_t reason =
      run.err.find("FATAL: terminating connection due to administrator command (SQLSTATE 57P01); server closed the "
                   "connection unexpectedly");
  EXPECT_NE(reason, std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Error migrating database: "), std::string::npos) << firstLine(run.err);
  value(holder.get(), "ROLLBACK");
  EXPECT_EQ(onDatabase(kSchemaCounts), kWithoutTimeEntries);
}

// A run whose hold on the lock ends while its change waits on the server: its session holding the
// lock is terminated (by hand, or by the server's timeout for an idle transaction), or the run
// itself is killed. The run never reports success; the run that
// takes the lock next waits for the change in flight and then finds the work done, instead of
// colliding with it.
TEST_F(MigrationLockTest, ARunThatLosesTheLockStopsAndTheNextFindsTheWorkDone) {
  struct Fault {
    const char* name;
    std::function<void(pid_t run)> strike;
    int status;
    std::string line;          // in the run's standard error
    std::string setting = "";  // of the database, for the sessions of both runs
    int hold_ms = 1500;        // how long the table stays locked after the strike
  };
  const Fault faults[] = {
      {"the session holding the lock is terminated",
       [this](pid_t) {
         value(admin_.get(),
               "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND mode = "
               "'ExclusiveLock' AND database = (SELECT oid FROM pg_database WHERE datname = '" + db_name_ + "')");
       },
       1, "Error migrating database: lost the migration lock of database " + db_name_ + ", schema public: "},
      {"the run is killed", [](pid_t run) { kill(run, SIGKILL); }, 128 + SIGKILL, ""},
      {"the server ends the idle session holding the lock", [](pid_t) {}, 1,
       "Error migrating database: lost the migration lock of database " + db_name_ + ", schema public: ",
       "idle_in_transaction_session_timeout = '2s'", 3000},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    recreateDatabase();
    Conn holder = session();
    blockTimeEntries(holder.get());
    if (!fault.setting.empty()) value(admin_.get(), "ALTER DATABASE " + db_name_ + " SET " + fault.setting);
    Outcome first, second;
    std::thread runner([&] { first = migrate(); });
    const std::string backend = waitingBackend();
    const pid_t child = tests::pg::childNamed("migrate");
    if (backend != "0" && child != 0) fault.strike(child);
    std::thread next([&] { second = migrate(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(fault.hold_ms));  // the next run takes the lock meanwhile
    value(holder.get(), "ROLLBACK");
    runner.join();
    next.join();
    ASSERT_NE(backend, "0") << "the run never waited for the lock";
    EXPECT_EQ(first.status, fault.status) << first.err;
    EXPECT_NE(first.err.find(fault.line), std::string::npos) << first.err;
    EXPECT_EQ(first.out.find("completed successfully"), std::string::npos) << first.out;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(onDatabase(kSchemaCounts), kFullSchema);
    EXPECT_EQ(onDatabase(kAdvisoryLocks), "0");
  }
}

}  // namespace
