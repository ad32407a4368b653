// The built migrate command beside a live application: -online's forms of each change, inserts
// that go on while a change reads the rows, what an interrupted run leaves behind and the rerun
// that finishes it, invalid indexes, and the type changes -online refuses.

#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/pg/command.h"
#include "tests/pg/command_fixture.h"

namespace {

using tests::pg::Conn;
using tests::pg::Outcome;

// The catalogue a run leaves, one line per index, constraint, column and invalid index of the
// public schema, sorted: equal for two databases whose schemas are the same.
constexpr const char* kCatalogue = R"sql(
SELECT string_agg(line, E'\n' ORDER BY line) FROM (
  SELECT 'index ' || indexdef AS line FROM pg_indexes WHERE schemaname = 'public'
  UNION ALL SELECT 'constraint ' || conrelid::regclass || ' ' || conname || ' ' || pg_get_constraintdef(oid)
    FROM pg_constraint WHERE connamespace = 'public'::regnamespace
  UNION ALL SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type || ' ' ||
    coalesce(character_maximum_length::text, '') || ' ' || is_nullable || ' ' || coalesce(column_default, '')
    FROM information_schema.columns WHERE table_schema = 'public'
  UNION ALL SELECT 'invalid ' || indexrelid::regclass FROM pg_index WHERE NOT indisvalid) AS catalogue
)sql";

// The lines of `text` that end with ";", without it: the changes a plan printed, after the
// script's SET lines.
std::vector<std::string> printedStatements(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SET ")) continue;
    if (!line.empty() && line.back() == ';') out.push_back(line.substr(0, line.size() - 1));
  }
  return out;
}

class OnlineRun : public tests::pg::CommandTest {
 protected:
  OnlineRun() : CommandTest("online_e2e_") {}

  // A fresh database migrated and seeded with a row in each table; `catalogue_` is what a plain
  // run made of it.
  void freshSeeded() {
    dropDatabase(db_name_);
    createDatabase();
    const Outcome first = migrate();
    ASSERT_EQ(first.status, 0) << first.err;
    db_ = connect(db_name_);
    ASSERT_EQ(PQstatus(db_.get()), CONNECTION_OK) << PQerrorMessage(db_.get());
    value(db_.get(), tests::pg::kSeedRows);
    catalogue_ = value(db_.get(), kCatalogue);
  }
  // Runs each statement on its own (an index built concurrently cannot share one); a statement
  // meant to fail, such as a unique build over repeated values, may fail.
  void runEach(const std::vector<std::string>& statements) {
    for (const std::string& sql : statements) PQclear(PQexec(db_.get(), sql.c_str()));
  }
  // The pid of the run's backend once it waits for a lock in a statement that holds `statement`
  // (a change may go out behind the statements of its transaction); "" when it never does within
  // about 20 s.
  std::string waitingIn(const std::string& statement) {
    for (int i = 0; i < 400; ++i) {
      const std::string pid = value(db_.get(),
                                    "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                    "strpos(query, $1) > 0 AND datname = current_database() AND pid <> pg_backend_pid() LIMIT 1",
                                    {statement});
      if (!pid.empty()) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  // A session of the application on the test's database.
  Conn application() {
    Conn conn = connect(db_name_);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return conn;
  }
  // The SQLSTATE of `sql` on `conn`, "" when it succeeds.
  static std::string failure(PGconn* conn, const std::string& sql) {
    PGresult* res = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(res);
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string out = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : (code ? code : "?");
    PQclear(res);
    return out;
  }

  Conn db_{nullptr, &PQfinish};
  std::string catalogue_;
};

// What an earlier run may have left (or an operator changed), and what a run then sends, plain
// and with -online (empty: the same statements).
struct LeftCase {
  const char* name;
  std::vector<std::string> setup;
  std::vector<std::string> plain;
  std::vector<std::string> online;
};

const LeftCase kLeftCases[] = {
    {"an index missing", {"DROP INDEX idx_time_entries_user_id"},
     {R"(CREATE INDEX IF NOT EXISTS "idx_time_entries_user_id" ON "time_entries" ("user_id"))"},
     {R"(CREATE INDEX CONCURRENTLY IF NOT EXISTS "idx_time_entries_user_id" ON "time_entries" ("user_id"))"}},
    {"an index left invalid by a failed concurrent build",
     {"DROP INDEX idx_time_entries_user_id",
      R"(INSERT INTO time_entries (id, user_id, project_id, activity_id, start, "end") VALUES ('\x16', '\x02', '\x04', '\x05', now(), now()))",
      "CREATE UNIQUE INDEX CONCURRENTLY idx_time_entries_user_id ON time_entries (user_id)",
      R"(DELETE FROM time_entries WHERE id = '\x16')"},
     {R"(DROP INDEX IF EXISTS "idx_time_entries_user_id")",
      R"(CREATE INDEX IF NOT EXISTS "idx_time_entries_user_id" ON "time_entries" ("user_id"))"},
     {R"(DROP INDEX CONCURRENTLY IF EXISTS "idx_time_entries_user_id")",
      R"(CREATE INDEX CONCURRENTLY IF NOT EXISTS "idx_time_entries_user_id" ON "time_entries" ("user_id"))"}},
    {"a unique constraint missing", {"ALTER TABLE users DROP CONSTRAINT uni_users_email"},
     {R"(ALTER TABLE "users" ADD CONSTRAINT "uni_users_email" UNIQUE ("email"))"},
     {R"(CREATE UNIQUE INDEX CONCURRENTLY "uni_users_email" ON "users" ("email"))",
      R"(ALTER TABLE "users" ADD CONSTRAINT "uni_users_email" UNIQUE USING INDEX "uni_users_email")"}},
    {"a unique index of the constraint's name left invalid",
     {"ALTER TABLE users DROP CONSTRAINT uni_users_email",
      R"(INSERT INTO users (id, email, salt, hash) VALUES ('\x19', 'ann@example.com', 's', 'h'))",
      "CREATE UNIQUE INDEX CONCURRENTLY uni_users_email ON users (email)", R"(DELETE FROM users WHERE id = '\x19')"},
     {R"(DROP INDEX IF EXISTS "uni_users_email")",
      R"(ALTER TABLE "users" ADD CONSTRAINT "uni_users_email" UNIQUE ("email"))"},
     {R"(DROP INDEX CONCURRENTLY IF EXISTS "uni_users_email")",
      R"(CREATE UNIQUE INDEX CONCURRENTLY "uni_users_email" ON "users" ("email"))",
      R"(ALTER TABLE "users" ADD CONSTRAINT "uni_users_email" UNIQUE USING INDEX "uni_users_email")"}},
    {"a unique index built, the constraint not yet added",
     {"ALTER TABLE users DROP CONSTRAINT uni_users_email", "CREATE UNIQUE INDEX uni_users_email ON users (email)"},
     {R"(ALTER TABLE "users" ADD CONSTRAINT "uni_users_email" UNIQUE USING INDEX "uni_users_email")"},
     {}},
    {"a foreign key missing", {"ALTER TABLE time_entries DROP CONSTRAINT fk_time_entries_user"},
     {R"(ALTER TABLE "time_entries" ADD CONSTRAINT "fk_time_entries_user" FOREIGN KEY ("user_id") REFERENCES "users"("id"))"},
     {R"(ALTER TABLE "time_entries" ADD CONSTRAINT "fk_time_entries_user" FOREIGN KEY ("user_id") REFERENCES "users"("id") NOT VALID)",
      R"(ALTER TABLE "time_entries" VALIDATE CONSTRAINT "fk_time_entries_user")"}},
    {"a foreign key added NOT VALID",
     {"ALTER TABLE time_entries DROP CONSTRAINT fk_time_entries_user",
      "ALTER TABLE time_entries ADD CONSTRAINT fk_time_entries_user FOREIGN KEY (user_id) REFERENCES users(id) NOT "
      "VALID"},
     {R"(ALTER TABLE "time_entries" VALIDATE CONSTRAINT "fk_time_entries_user")"},
     {}},
    {"a column that may hold NULL", {"ALTER TABLE users ALTER COLUMN salt DROP NOT NULL"},
     {R"(ALTER TABLE "users" ALTER COLUMN "salt" SET NOT NULL)"},
     {R"(ALTER TABLE "users" ADD CONSTRAINT "chk_users_salt_not_null" CHECK ("salt" IS NOT NULL) NOT VALID)",
      R"(ALTER TABLE "users" VALIDATE CONSTRAINT "chk_users_salt_not_null")",
      R"(ALTER TABLE "users" ALTER COLUMN "salt" SET NOT NULL)",
      R"(ALTER TABLE "users" DROP CONSTRAINT "chk_users_salt_not_null")"}},
    {"the not-null check added, not validated",
     {"ALTER TABLE users ALTER COLUMN salt DROP NOT NULL",
      "ALTER TABLE users ADD CONSTRAINT chk_users_salt_not_null CHECK (salt IS NOT NULL) NOT VALID"},
     {R"(ALTER TABLE "users" VALIDATE CONSTRAINT "chk_users_salt_not_null")",
      R"(ALTER TABLE "users" ALTER COLUMN "salt" SET NOT NULL)",
      R"(ALTER TABLE "users" DROP CONSTRAINT "chk_users_salt_not_null")"},
     {}},
    {"the not-null check validated, the column still nullable",
     {"ALTER TABLE users ALTER COLUMN salt DROP NOT NULL",
      "ALTER TABLE users ADD CONSTRAINT chk_users_salt_not_null CHECK (salt IS NOT NULL)"},
     {R"(ALTER TABLE "users" ALTER COLUMN "salt" SET NOT NULL)",
      R"(ALTER TABLE "users" DROP CONSTRAINT "chk_users_salt_not_null")"},
     {}},
    {"the not-null check left behind", {"ALTER TABLE users ADD CONSTRAINT chk_users_salt_not_null CHECK (salt IS NOT NULL)"},
     {R"(ALTER TABLE "users" DROP CONSTRAINT "chk_users_salt_not_null")"},
     {}},
    {"a varchar to widen", {"ALTER TABLE users ALTER COLUMN hash TYPE varchar(64)"},
     {R"(ALTER TABLE "users" ALTER COLUMN "hash" TYPE varchar(128))"},
     {}},
};

// Each state is planned as the table says, the run leaves the catalogue a plain run made, and
// the next check finds nothing to do; -online's JSON plan holds the same statements. Each case
// starts from what the one before left, which is checked to be that catalogue.
TEST_F(OnlineRun, WhatIsLeftIsFinishedInBothModes) {
  ASSERT_NO_FATAL_FAILURE(freshSeeded());
  for (const LeftCase& c : kLeftCases) {
    for (const bool online : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (online ? ", -online" : ", plain"));
      runEach(c.setup);
      const std::vector<std::string>& want = online && !c.online.empty() ? c.online : c.plain;
      const std::vector<std::string> flags = online ? std::vector<std::string>{"-online"} : std::vector<std::string>{};
      std::vector<std::string> check_args = flags;
      check_args.push_back("-check");
      const Outcome check = migrate(check_args);
      EXPECT_EQ(check.status, 3) << check.err;
      EXPECT_EQ(printedStatements(check.out), want) << check.out;
      if (online) {
        check_args.push_back("-format=json");
        const Outcome json = migrate(check_args);
        std::vector<std::string> listed;
        const nlohmann::json plan = nlohmann::json::parse(json.out);
        for (const auto& change : plan["changes"]) listed.push_back(change["statement"]);
        EXPECT_EQ(listed, want) << json.out;
      }
      const Outcome run = migrate(flags);
      EXPECT_EQ(run.status, 0) << run.err;
      ASSERT_EQ(value(db_.get(), kCatalogue), catalogue_);
      const Outcome after = migrate({"-check"});
      EXPECT_EQ(after.status, 0) << after.out;
    }
  }
}

// A change waits for a lock that a maintenance session holds (SHARE UPDATE EXCLUSIVE, which lets
// reads and writes through). The application's insert, which may wait at most 300 ms, goes
// through while an -online change waits there, and queues behind a plain one.
struct WaitCase {
  const char* name;
  std::vector<std::string> setup;
  bool online;
  const char* waiting;  // the start of the statement that waits
  const char* table;    // where the maintenance session holds its lock
  const char* insert;
};

constexpr const char* kInsertEntry =
    R"(INSERT INTO time_entries (id, user_id, project_id, activity_id, start, "end") VALUES ('\x26', '\x02', '\x04', '\x05', now(), now()))";
constexpr const char* kInsertUser = R"(INSERT INTO users (id, email, salt, hash) VALUES ('\x29', 'bob@example.com', 's', 'h'))";

const WaitCase kWaitCases[] = {
    {"an index", {"DROP INDEX idx_time_entries_user_id"}, true, "CREATE INDEX CONCURRENTLY", "time_entries", kInsertEntry},
    {"an index, plain", {"DROP INDEX idx_time_entries_user_id"}, false, "CREATE INDEX", "time_entries", kInsertEntry},
    {"a unique constraint", {"ALTER TABLE users DROP CONSTRAINT uni_users_email"}, true, "CREATE UNIQUE INDEX CONCURRENTLY",
     "users", kInsertUser},
    {"a foreign key validated",
     {"ALTER TABLE time_entries DROP CONSTRAINT fk_time_entries_user",
      "ALTER TABLE time_entries ADD CONSTRAINT fk_time_entries_user FOREIGN KEY (user_id) REFERENCES users(id) NOT "
      "VALID"},
     true, R"(ALTER TABLE "time_entries" VALIDATE)", "time_entries", kInsertEntry},
    {"a foreign key, plain", {"ALTER TABLE time_entries DROP CONSTRAINT fk_time_entries_user"}, false,
     R"(ALTER TABLE "time_entries" ADD CONSTRAINT)", "time_entries", kInsertEntry},
    {"a column proved not null",
     {"ALTER TABLE users ALTER COLUMN salt DROP NOT NULL",
      "ALTER TABLE users ADD CONSTRAINT chk_users_salt_not_null CHECK (salt IS NOT NULL) NOT VALID"},
     true, R"(ALTER TABLE "users" VALIDATE)", "users", kInsertUser},
};

TEST_F(OnlineRun, InsertsGoOnWhileAnOnlineChangeWaits) {
  for (const WaitCase& c : kWaitCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(freshSeeded());
    runEach(c.setup);
    Conn maintenance = application();
    value(maintenance.get(), std::string("BEGIN; LOCK TABLE ") + c.table + " IN SHARE UPDATE EXCLUSIVE MODE");
    Outcome run;
    std::thread runner([&] { run = migrate(c.online ? std::vector<std::string>{"-online"} : std::vector<std::string>{}); });
    const std::string backend = waitingIn(c.waiting);
    Conn app = application();
    const std::string inserted =
        backend.empty() ? "" : failure(app.get(), std::string("SET lock_timeout = '300ms'; ") + c.insert);
    value(maintenance.get(), "COMMIT");
    runner.join();
    ASSERT_NE(backend, "") << "the run never waited in " << c.waiting << "\n" << run.err;
    EXPECT_EQ(inserted, c.online ? "" : "55P03");
    EXPECT_EQ(run.status, 0) << run.err;
    if (c.online) {
      EXPECT_EQ(value(db_.get(), kCatalogue), catalogue_);
    }
  }
}

// A build interrupted while it waits for a writer leaves an invalid index, which the rerun drops
// and builds again; a validation whose backend is ended leaves the constraint NOT VALID, which
// the rerun validates.
TEST_F(OnlineRun, AnInterruptedStepIsFinishedByTheRerun) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    const char* hold;  // what the application holds open while the run waits
    const char* waiting;
    bool terminate;  // end the run's backend on the server instead of sending SIGTERM
    const char* left;  // what the interrupted run leaves, asked of the catalogue
  };
  const Case cases[] = {
      {"SIGTERM while the build waits for a writer", {"DROP INDEX idx_time_entries_user_id"},
       "BEGIN; INSERT INTO time_entries (id, user_id, project_id, activity_id, start, \"end\") VALUES ('\\x36', "
       "'\\x02', '\\x04', '\\x05', now(), now())",
       "CREATE INDEX CONCURRENTLY", false,
       "SELECT count(*) FROM pg_index WHERE NOT indisvalid AND indexrelid = 'idx_time_entries_user_id'::regclass"},
      {"the backend ended while the validation waits",
       {"ALTER TABLE time_entries DROP CONSTRAINT fk_time_entries_user",
        "ALTER TABLE time_entries ADD CONSTRAINT fk_time_entries_user FOREIGN KEY (user_id) REFERENCES users(id) NOT "
        "VALID"},
       "BEGIN; LOCK TABLE time_entries IN SHARE UPDATE EXCLUSIVE MODE", R"(ALTER TABLE "time_entries" VALIDATE)", true,
       "SELECT count(*) FROM pg_constraint WHERE conname = 'fk_time_entries_user' AND NOT convalidated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(freshSeeded());
    runEach(c.setup);
    Conn app = application();
    value(app.get(), c.hold);
    Outcome run;
    std::thread runner([&] { run = migrate({"-online"}); });
    const std::string backend = waitingIn(c.waiting);
    // While a build waits, no other session of the run holds a snapshot, which the build would
    // wait for in turn (the lock's session idles in its transaction all along). A snapshot held
    // for one sample only is a statement in flight; one held in every sample is the fault.
    std::string held = "0";
    for (int sample = 0; sample < 5 && !backend.empty() && !c.terminate; ++sample) {
      held = value(db_.get(),
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND backend_xmin IS NOT "
                   "NULL AND pid NOT IN (pg_backend_pid(), $1, $2)",
                   {backend, std::to_string(PQbackendPID(app.get()))});
      if (held == "0") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(held, "0") << "a session of the run holds a snapshot";
    if (!backend.empty() && c.terminate) value(db_.get(), "SELECT pg_terminate_backend(" + backend + ")");
    const pid_t child = tests::pg::childNamed("migrate");
    if (!backend.empty() && !c.terminate && child != 0) kill(child, SIGTERM);
    // Held until the run has ended, so that the step cannot finish before the interruption; a run
    // that never waited is let go at once.
    if (backend.empty()) value(app.get(), "ROLLBACK");
    runner.join();
    if (!backend.empty()) value(app.get(), "ROLLBACK");
    ASSERT_NE(backend, "") << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(value(db_.get(), c.left), "1");
    const Outcome rerun = migrate({"-online"});
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(value(db_.get(), kCatalogue), catalogue_);
  }
}

// A type change that rewrites the table is refused before the run changes anything, naming the
// column, the conversion and the table's size; a plan notes it on the change.
TEST_F(OnlineRun, RefusesARewriteBeforeAnyChange) {
  ASSERT_NO_FATAL_FAILURE(freshSeeded());
  runEach({"DROP INDEX idx_users_company_id", "ALTER TABLE time_entries ALTER COLUMN billable TYPE numeric"});
  const Outcome run = migrate({"-online"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("column time_entries.billable: changing numeric to bigint rewrites time_entries (about 1 "
                         "row, "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("under ACCESS EXCLUSIVE, which blocks its reads and writes, and -online makes no such "
                         "change: run it without -online in a quiet period"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(value(db_.get(), "SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_users_company_id'"), "0");

  const Outcome plan = migrate({"-online", "-dry_run"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("-- will fail: column time_entries.billable: changing numeric to bigint rewrites"),
            std::string::npos)
      << plan.out;

  const Outcome both = migrate({"-online", "-single_transaction"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err,
            "-online cannot be combined with -single_transaction: an index is built concurrently outside any "
            "transaction\n");
  // Without -online the same change is made, as before.
  EXPECT_EQ(migrate().status, 0);
  EXPECT_EQ(value(db_.get(), kCatalogue), catalogue_);
}

// A table the run creates, or one without rows, keeps the plain statements under -online.
TEST_F(OnlineRun, TablesWithoutRowsKeepThePlainStatements) {
  createDatabase();
  const Outcome fresh = migrate({"-online", "-dry_run"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out.find("CONCURRENTLY"), std::string::npos) << fresh.out;
  EXPECT_EQ(fresh.out.find("NOT VALID"), std::string::npos) << fresh.out;
  ASSERT_EQ(migrate().status, 0);
  db_ = connect(db_name_);
  runEach({"DROP INDEX idx_time_entries_user_id", "ALTER TABLE users ALTER COLUMN salt DROP NOT NULL"});
  const Outcome empty = migrate({"-online", "-check"});
  EXPECT_EQ(empty.status, 3);
  EXPECT_EQ(printedStatements(empty.out),
            (std::vector<std::string>{R"(ALTER TABLE "users" ALTER COLUMN "salt" SET NOT NULL)",
                                      R"(CREATE INDEX IF NOT EXISTS "idx_time_entries_user_id" ON "time_entries" ("user_id"))"}))
      << empty.out;
}

}  // namespace
