// The built migrate command with -single_transaction: every statement of the run in one
// transaction on one connection, and a run that fails anywhere, by a terminated backend or a
// signal, leaves the catalogue exactly as it was.

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pg/command.h"
#include "tests/pg/command_fixture.h"
#include "tests/pg/silent_relay.h"

namespace {

using tests::pg::Outcome;
using tests::pg::env;
using tests::pg::kFullSchema;
using tests::pg::kSchemaCounts;
using tests::pg::runCommand;
using tests::pg::serverEnv;

using tests::pg::Conn;

// The schema changes of a run's trace (standard error), in order.
std::vector<std::string> changes(const std::string& trace) {
  std::vector<std::string> out;
  const std::regex change(R"(\[rows:[^\]]*\]\x1b\[0m ((CREATE|ALTER|COMMENT|DROP) [^\n]*))");
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), change); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last non-empty line of a text.
std::string lastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

class SingleTransaction : public tests::pg::CommandTest {
 protected:
  SingleTransaction() : CommandTest("single_tx_") {}
  void SetUp() override {
    CommandTest::SetUp();
    if (!IsSkipped() && !HasFatalFailure()) createDatabase();
  }
  void TearDown() override {
    if (admin_ && PQstatus(admin_.get()) == CONNECTION_OK) {
      value(admin_.get(), "DROP DATABASE IF EXISTS " + tests::pg::doubleQuoted(db_name_) + " WITH (FORCE)");
    }
  }

  // A session on the test database.
  Conn session() {
    Conn conn = connect(db_name_);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return conn;
  }
  // The schema as the server's dump tool writes it.
  std::string dump() {
    std::map<std::string, std::string> e = {{"PGHOST", env("KILN_TEST_HOST")}, {"PGDATABASE", db_name_}};
    if (env("KILN_TEST_PORT")) e["PGPORT"] = env("KILN_TEST_PORT");
    if (env("KILN_TEST_USER")) e["PGUSER"] = env("KILN_TEST_USER");
    if (env("KILN_TEST_PASSWORD")) e["PGPASSWORD"] = env("KILN_TEST_PASSWORD");
    const Outcome out = runCommand(tests::pg::pgTool("pg_dump"), {"-s"}, e);
    EXPECT_EQ(out.status, 0) << out.err;
    // Without the lines naming the random key each dump is written with.
    std::istringstream in(out.out);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("\\restrict ", 0) != 0 && line.rfind("\\unrestrict ", 0) != 0) kept += line + "\n";
    }
    return kept;
  }
  // The backend of this database that waits for a table lock in a schema change; "0" if none does
  // within a minute.
  std::string waitingChange(const std::string& table) {
    Conn watcher = session();
    for (int i = 0; i < 600; ++i) {
      std::string pid = value(watcher.get(),
                              "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
                              "wait_event_type = 'Lock' AND query ~ '^(CREATE INDEX|ALTER TABLE).*\"" + table + "\"'");
      if (!pid.empty()) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "0";
  }
  // The server's log file when it writes one beside its data directory (as the test clusters
  // do); empty otherwise.
  std::string serverLog() {
    const std::filesystem::path data = value(admin_.get(), "SHOW data_directory");
    const std::filesystem::path log = data.parent_path() / "server.log";
    std::error_code ec;
    return std::filesystem::exists(log, ec) ? log.string() : "";
  }
};

// On a fresh database, created first and outside, the run sends the same changes as a run without
// the flag. On a repair, the server logs every statement of the run, catalogue reads, the reads
// of each table's columns and the lock included, in one transaction of one session.
TEST_F(SingleTransaction, EveryStatementInOneTransactionOfOneSession) {
  const Outcome plain = migrate({"-drop_db", "-create_db"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(changes(plain.err).size(), 30u) << plain.err;  // 8 tables, 22 indexes
  const Outcome fresh = migrate({"-drop_db", "-create_db", "-single_transaction"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(changes(fresh.err), changes(plain.err));
  EXPECT_EQ(onDatabase(kSchemaCounts), kFullSchema);

  const std::string log = serverLog();
  if (log.empty()) GTEST_SKIP() << "the server writes no log file beside its data directory";
  onDatabase("DROP INDEX idx_users_company_id; ALTER TABLE time_entries DROP COLUMN description");
  const std::uintmax_t start = std::filesystem::file_size(log);
  const Outcome run = migrate({"-single_transaction"}, {{"PGOPTIONS", "-c log_statement=all"}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(onDatabase(kSchemaCounts), kFullSchema);

  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(start));
  // Statements of sessions with log_statement on: only this test's run sets it. The connections'
  // pings are empty statements.
  const std::regex line(R"(\[(\d+)\] LOG:  (?:statement|execute [^:]*): (.*))");
  std::map<std::string, std::vector<std::string>> by_pid;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line) && !m[2].str().empty()) by_pid[m[1]].push_back(m[2]);
  }
  ASSERT_EQ(by_pid.size(), 1u) << "statements in " << by_pid.size() << " sessions";
  const std::vector<std::string>& migration = by_pid.begin()->second;
  EXPECT_EQ(migration.front(), "BEGIN");
  // The commit carries the deallocation of the statements the transaction prepared.
  EXPECT_TRUE(migration.back() == "COMMIT" || migration.back().starts_with("COMMIT; DEALLOCATE ")) << migration.back();
  auto count = [&migration](const std::string& part) {
    int n = 0;
    for (const std::string& s : migration) n += s.find(part) != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count("BEGIN"), 1);
  EXPECT_EQ(count("pg_try_advisory_xact_lock"), 1);
  EXPECT_GE(count("information_schema"), 8);  // the catalogue reads
  EXPECT_EQ(count("LIMIT 1"), 8);             // a read of each table's columns
  EXPECT_EQ(count("AND x.indisvalid"), 22);   // the index existence checks
  EXPECT_EQ(count("CREATE INDEX"), 1);
  EXPECT_EQ(count("ADD \"description\""), 1);
}

// Drift on three tables, repaired in model order: companies first, projects in the middle,
// time_entries near the end. The run is made to wait on each table in turn and is then ended by
// a terminated backend or SIGTERM: the catalogue is byte for byte what it was, and the error line
// says so. A run left alone then repairs it all.
TEST_F(SingleTransaction, AnEndAnywhereLeavesTheCatalogueAsItWas) {
  ASSERT_EQ(migrate({}).status, 0);
  onDatabase("DROP INDEX idx_companies_deleted_at; DROP INDEX idx_projects_deleted_at; "
             "ALTER TABLE time_entries DROP COLUMN description");
  const std::string before = dump();
  struct Point {
    const char* table;
    bool signal;  // SIGTERM to the run; else its backend is terminated
  };
  const Point points[] = {{"companies", false}, {"projects", false}, {"time_entries", false}, {"projects", true}};
  for (const Point& point : points) {
    SCOPED_TRACE(std::string(point.table) + (point.signal ? ", SIGTERM" : ", backend terminated"));
    Conn holder = session();
    value(holder.get(), "BEGIN");
    value(holder.get(), std::string("LOCK TABLE ") + point.table + " IN EXCLUSIVE MODE");  // reads still pass
    Outcome run;
    std::thread runner([&] { run = migrate({"-single_transaction"}); });
    const std::string backend = waitingChange(point.table);
    if (backend != "0") {
      if (point.signal) {
        const pid_t child = tests::pg::childNamed("migrate");
        ASSERT_NE(child, 0);
        kill(child, SIGTERM);
      } else {
        value(admin_.get(), "SELECT pg_terminate_backend(" + backend + ")");
      }
    }
    runner.join();
    value(holder.get(), "ROLLBACK");
    ASSERT_NE(backend, "0") << "the run never waited on " << point.table;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(endsWith(lastLine(run.err), "; no change was made")) << lastLine(run.err);
    if (point.signal) {
      EXPECT_NE(lastLine(run.err).find("Interrupted: SIGTERM; the statement in progress was cancelled"),
                std::string::npos);
    } else {
      EXPECT_NE(run.err.find("terminating connection due to administrator command"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(dump() == before) << "the catalogue changed";
  }
  const Outcome repair = migrate({"-single_transaction"});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(changes(repair.err),
            (std::vector<std::string>{
                "CREATE INDEX IF NOT EXISTS \"idx_companies_deleted_at\" ON \"companies\" (\"deleted_at\")",
                "CREATE INDEX IF NOT EXISTS \"idx_projects_deleted_at\" ON \"projects\" (\"deleted_at\")",
                "ALTER TABLE \"time_entries\" ADD \"description\" text"}));
  EXPECT_EQ(migrate({"-check"}).status, 0);
}

// A plan in one transaction is the plan without it; a change the server refuses leaves nothing.
TEST_F(SingleTransaction, PlansAndFailuresInOneTransaction) {
  ASSERT_EQ(migrate({}).status, 0);
  // The index comes first in model order; the NULL name makes SET NOT NULL fail later on.
  onDatabase("DROP INDEX idx_users_company_id; ALTER TABLE roles ALTER COLUMN name DROP NOT NULL; "
             "INSERT INTO roles (id, name) VALUES ('\\x01', NULL)");
  const Outcome check = migrate({"-check"});
  const Outcome check_tx = migrate({"-check", "-single_transaction"});
  EXPECT_EQ(check_tx.status, 3) << check_tx.err;
  EXPECT_EQ(check_tx.out, check.out);
  const Outcome dry_tx = migrate({"-dry_run", "-single_transaction"});
  EXPECT_EQ(dry_tx.status, 0) << dry_tx.err;
  EXPECT_EQ(dry_tx.out, migrate({"-dry_run"}).out);

  const std::string before = dump();
  const Outcome failed = migrate({"-single_transaction"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_TRUE(endsWith(lastLine(failed.err), "; no change was made")) << lastLine(failed.err);
  EXPECT_TRUE(dump() == before) << "the catalogue changed";
}

// A COMMIT whose connection is lost is told by the server on a new connection: committed (the run
// succeeds), rolled back (nothing changed), or unknown only when no new connection can ask.
TEST_F(SingleTransaction, ALostCommitIsToldByTheServer) {
  using Silence = tests::pg::SilentRelay::Silence;
  struct Case {
    Silence on;
    int status;
    std::string line;
    std::string schema;
  };
  const std::string lost = "; the connection was lost during the commit";
  const Case cases[] = {
      {Silence::kCutAfter, 0, lost + ", but the server says the changes were committed", kFullSchema},
      {Silence::kCutBefore, 1, lost + ", and the server says it rolled the transaction back; no change was made",
       "0 0 0 0 0"},
      {Silence::kCutAfterAndRefuse, 1,
       lost + ", so whether the changes were made is unknown: look at the schema, then run again", kFullSchema},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    dropDatabase(db_name_);
    createDatabase();
    std::map<std::string, std::string> e = serverEnv(db_name_);
    tests::pg::SilentRelay relay(env("KILN_TEST_HOST"), std::stoi(e["DB_PORT"]), "COMMIT", c.on);
    ASSERT_NE(relay.Port(), 0);
    e["DB_PORT"] = std::to_string(relay.Port());
    const Outcome run = runCommand(env("MIGRATE_BIN"), {"-single_transaction"}, e);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    EXPECT_EQ(onDatabase(kSchemaCounts), c.schema);
  }
}

}  // namespace
