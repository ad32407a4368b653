// End-to-end runs of the migrate command as an operator uses it: dry runs and checks, the flags
// they refuse, and the client library's own environment filling what the settings leave out.

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/pg/command.h"
#include "tests/pg/command_fixture.h"

namespace {

using tests::pg::Outcome;
using tests::pg::env;
using tests::pg::runCommand;
using tests::pg::serverEnv;

// The lines of `text` that end with ";": the statements a dry run printed, but for the script's
// opening settings and the statements commented out.
std::vector<std::string> statements(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SET ") || line.starts_with("--")) continue;
    if (!line.empty() && line.back() == ';') out.push_back(line);
  }
  return out;
}

// The settings a plan's script on the test database begins with.
constexpr const char* kPrologue = "SET search_path TO \"public\";\nSET lock_timeout = '1s';\n";

int countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  // rfind with position 0 can match at the start of the line and nowhere else, which makes it a
  // prefix test: "CREATE INDEX " does not count a "CREATE UNIQUE INDEX" line.
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class OperatorRun : public tests::pg::CommandTest {
 protected:
  OperatorRun() : CommandTest("operator_") {}
  void SetUp() override {
    CommandTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so control
    // still arrives here and has to be tested before the database is created.
    if (!IsSkipped() && !HasFatalFailure()) createDatabase();
  }

  Outcome migrate(const std::vector<std::string>& args, const std::map<std::string, std::string>& e) {
    return runCommand(env("MIGRATE_BIN"), args, e);
  }
  // The first value of the last statement of `sql` (one or more statements); each must succeed.
  static std::string exec(PGconn* conn, const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn, sql.c_str()), &PQclear);
    EXPECT_TRUE(PQresultStatus(res.get()) == PGRES_TUPLES_OK || PQresultStatus(res.get()) == PGRES_COMMAND_OK)
        << sql << ": " << PQerrorMessage(conn);
    return PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
  }
  // The same on the test's database.
  std::string queryOnDb(const std::string& sql) {
    tests::pg::Conn conn = connect(db_name_);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return exec(conn.get(), sql);
  }
  std::string tableCount() { return queryOnDb("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"); }
  // Runs `script` with psql on the database `db_name`, as an operator would: stopping at the first
  // error, the server's default search path, no start-up file.
  Outcome psql(const std::string& script, const std::string& db_name) {
    const std::string path = testing::TempDir() + "plan_" + std::to_string(getpid()) + ".sql";
    std::ofstream(path) << script;
    std::map<std::string, std::string> e = {{"PGHOST", env("KILN_TEST_HOST")},
                                            {"PGPORT", env("KILN_TEST_PORT") ? env("KILN_TEST_PORT") : "5432"},
                                            {"PGDATABASE", db_name}};
    if (env("KILN_TEST_USER")) e["PGUSER"] = env("KILN_TEST_USER");
    if (env("KILN_TEST_PASSWORD")) e["PGPASSWORD"] = env("KILN_TEST_PASSWORD");
    Outcome run = runCommand(tests::pg::pgTool("psql"), {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-f", path}, e);
    std::remove(path.c_str());
    return run;
  }
  // A new database `name` made from the test's database, as it is now.
  void copyDatabase(const std::string& name) {
    dropDatabase(name);
    value(admin_.get(), "CREATE DATABASE " + tests::pg::doubleQuoted(name) + " TEMPLATE " +
                            tests::pg::doubleQuoted(db_name_));
  }
  bool databaseExists(const std::string& name) {
    return value(admin_.get(), "SELECT count(*) FROM pg_database WHERE datname = $1", {name}) == "1";
  }
};

TEST_F(OperatorRun, DryRunOnAnEmptyDatabasePrintsTheWholeSchemaAndCreatesNothing) {
  Outcome run = migrate({"-dry_run"}, serverEnv(db_name_));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> planned = statements(run.out);
  EXPECT_EQ(planned.size(), 30u) << run.out;
  EXPECT_EQ(countStarting(planned, "CREATE TABLE "), 8) << run.out;
  EXPECT_EQ(countStarting(planned, "CREATE INDEX "), 22) << run.out;
  // Standard output is the script alone; the progress lines are on standard error.
  EXPECT_EQ(run.out.rfind(std::string(kPrologue) + "CREATE TABLE ", 0), 0u) << run.out;
  EXPECT_TRUE(run.out.ends_with(";\n")) << run.out;
  EXPECT_EQ(run.err.rfind("Connecting to database...\n✓ Database connection successful\n", 0), 0u) << run.err;
  EXPECT_TRUE(run.err.ends_with("✓ Dry run complete: 30 schema changes planned\n")) << run.err;
  EXPECT_EQ(tableCount(), "0");
}

TEST_F(OperatorRun, CheckTellsWhetherTheSchemaIsCurrent) {
  ASSERT_EQ(migrate({}, serverEnv(db_name_)).status, 0);

  Outcome current = migrate({"-check"}, serverEnv(db_name_));
  EXPECT_EQ(current.status, 0) << current.err;
  EXPECT_EQ(current.out, "");
  Outcome dry = migrate({"-dry_run"}, serverEnv(db_name_));
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "");
  EXPECT_NE(dry.err.find("✓ Dry run complete: 0 schema changes planned\n"), std::string::npos) << dry.err;

  queryOnDb("DROP INDEX idx_users_company_id");
  Outcome behind = migrate({"-check"}, serverEnv(db_name_));
  EXPECT_EQ(behind.status, 3) << behind.err;
  EXPECT_EQ(behind.out,
            std::string(kPrologue) + "-- scans users under SHARE (blocks writes): rows not yet estimated, 8 kB\n" +
                "CREATE INDEX IF NOT EXISTS \"idx_users_company_id\" ON \"users\" (\"company_id\");\n");
  // The script waits for a table's lock as long as one attempt of the run is configured to.
  std::map<std::string, std::string> shorter = serverEnv(db_name_);
  shorter["DB_MIGRATE_TABLE_LOCK_TIMEOUT"] = "250ms";
  EXPECT_EQ(migrate({"-check"}, shorter).out.rfind("SET search_path TO \"public\";\nSET lock_timeout = '250ms';\n", 0), 0u);
  EXPECT_EQ(queryOnDb("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_users_company_id'"), "0");
}

TEST_F(OperatorRun, RunsThatChangeNothingRefuseToDropOrCreate) {
  const std::string absent = db_name_ + "_absent";
  // The last pair puts -check second, to show that the order of the flags does not matter.
  const std::vector<std::vector<std::string>> cases = {
      {"-dry_run", "-drop_db"}, {"-dry_run", "-create_db"}, {"-check", "-drop_db"}, {"-create_db", "-check"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    // Both names are needed: a drop that slipped through would show on the existing database, a
    // creation on the absent one.
    for (const std::string& name : {db_name_, absent}) {
      Outcome run = migrate(args, serverEnv(name));
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find("cannot be combined with -drop_db or -create_db"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(databaseExists(db_name_));
    EXPECT_FALSE(databaseExists(absent));
  }
}

TEST_F(OperatorRun, AMissingDatabaseIsTheUsualConnectionError) {
  const std::string absent = db_name_ + "_absent";
  for (const char* flag : {"-dry_run", "-check"}) {
    SCOPED_TRACE(flag);
    Outcome run = migrate({flag}, serverEnv(absent));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Error initializing database: error connecting to the database: "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("database \"" + absent + "\" does not exist"), std::string::npos) << run.err;
  }
  // Standard output is held to be empty for -check alone; a dry run reports its connection
  // progress there.
  EXPECT_EQ(migrate({"-check"}, serverEnv(absent)).out, "");
}

TEST_F(OperatorRun, TheClientLibraryPasswordVariableFillsAnEmptyPassword) {
  if (env("KILN_TEST_PASSWORD") == nullptr) GTEST_SKIP() << "the test role has no password";
  ASSERT_EQ(migrate({}, serverEnv(db_name_)).status, 0);
  // "-" stands for an unset variable because "" is a case of its own: set, but empty.
  struct Case {
    std::string db_password;  // "-": DB_PASSWORD unset
    std::string pgpassword;   // "-": PGPASSWORD unset
    int status;
  };
  const std::string password = env("KILN_TEST_PASSWORD");
  const Case cases[] = {
      {"-", password, 0},
      {"", password, 0},
      {"-", "-", 1},
      {password, "wrong", 0},  // DB_PASSWORD wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DB_PASSWORD " + c.db_password + ", PGPASSWORD " + c.pgpassword);
    std::map<std::string, std::string> e = serverEnv(db_name_);
    // Removed first so that a "-" case really runs without the variable, whatever serverEnv() put
    // there.
    e.erase("DB_PASSWORD");
    if (c.db_password != "-") e["DB_PASSWORD"] = c.db_password;
    if (c.pgpassword != "-") e["PGPASSWORD"] = c.pgpassword;
    // The schema is already current, so 0 means the login worked and 1 that it failed; pending
    // changes would have given 3.
    Outcome run = migrate({"-check"}, e);
    EXPECT_EQ(run.status, c.status) << run.err;
  }
}

TEST_F(OperatorRun, SearchPathFromTheClientOptionsPlansATenantSchema) {
  ASSERT_EQ(migrate({}, serverEnv(db_name_)).status, 0);
  queryOnDb("CREATE SCHEMA tenant_a");
  std::map<std::string, std::string> e = serverEnv(db_name_);
  e["PGOPTIONS"] = "-c search_path=tenant_a";
  Outcome run = migrate({"-check"}, e);
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(countStarting(statements(run.out), "CREATE TABLE "), 8) << run.out;
  EXPECT_EQ(run.out.rfind("SET search_path TO \"tenant_a\";\n", 0), 0u) << run.out;
  // The script stays in its schema when psql runs it with the server's default path.
  const std::string copy = db_name_ + "_copy";
  copyDatabase(copy);
  const Outcome script = psql(run.out, copy);
  EXPECT_EQ(script.status, 0) << script.err;
  std::map<std::string, std::string> on_copy = serverEnv(copy);
  on_copy["PGOPTIONS"] = e["PGOPTIONS"];
  EXPECT_EQ(migrate({"-check"}, on_copy).status, 0);
  {
    tests::pg::Conn conn = connect(copy);
    EXPECT_EQ(exec(conn.get(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'tenant_a'"), "8");
    EXPECT_EQ(exec(conn.get(), tests::pg::kSchemaCounts), tests::pg::kFullSchema);  // public as it was
  }
  dropDatabase(copy);
  ASSERT_EQ(migrate({}, e).status, 0);
  EXPECT_EQ(queryOnDb("SELECT count(*) FROM pg_tables WHERE schemaname = 'tenant_a'"), "8");
  EXPECT_EQ(migrate({"-check"}, e).status, 0);
}

// Standard output of a dry run and of a check is a script that psql runs to the end on a copy of
// the drifted database, leaving it up to date; a change the run would refuse is commented out, so
// psql leaves its column and its rows as they are.
TEST_F(OperatorRun, EachPrintedPlanIsAScriptThatBringsACopyUpToDate) {
  ASSERT_EQ(migrate({}, serverEnv(db_name_)).status, 0);
  queryOnDb(tests::pg::kSeedRows);
  queryOnDb("DROP INDEX idx_users_company_id; ALTER TABLE time_entries DROP COLUMN description; "
            "ALTER TABLE users ALTER COLUMN salt TYPE text, ALTER COLUMN role DROP DEFAULT; "
            "ALTER TABLE projects DROP CONSTRAINT fk_projects_customer");
  const std::string copy = db_name_ + "_copy";
  for (const char* mode : {"-dry_run", "-check"}) {
    SCOPED_TRACE(mode);
    const Outcome plan = migrate({mode}, serverEnv(db_name_));
    ASSERT_EQ(plan.status, std::string(mode) == "-check" ? 3 : 0) << plan.err;
    EXPECT_EQ(statements(plan.out).size(), 5u) << plan.out;
    copyDatabase(copy);
    const Outcome script = psql(plan.out, copy);
    EXPECT_EQ(script.status, 0) << script.out << script.err << plan.out;
    const Outcome after = migrate({"-check"}, serverEnv(copy));
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_EQ(after.out, "");
    tests::pg::Conn conn = connect(copy);
    EXPECT_EQ(exec(conn.get(), tests::pg::kSchemaCounts), tests::pg::kFullSchema);
  }

  // Rounding 2.7 is refused: psql skips that change and makes the others.
  queryOnDb("ALTER TABLE time_entries ALTER COLUMN billable TYPE numeric; UPDATE time_entries SET billable = 2.7");
  const Outcome plan = migrate({"-check"}, serverEnv(db_name_));
  ASSERT_EQ(plan.status, 3) << plan.err;
  EXPECT_NE(plan.out.find("\n-- ALTER TABLE \"time_entries\" ALTER COLUMN \"billable\" TYPE bigint"), std::string::npos)
      << plan.out;
  copyDatabase(copy);
  const Outcome script = psql(plan.out, copy);
  EXPECT_EQ(script.status, 0) << script.out << script.err << plan.out;
  tests::pg::Conn conn = connect(copy);
  EXPECT_EQ(exec(conn.get(), "SELECT billable::text || ' ' || pg_typeof(billable) FROM time_entries"), "2.7 numeric");
  EXPECT_EQ(exec(conn.get(), tests::pg::kSchemaCounts), tests::pg::kFullSchema);
  conn.reset();
  dropDatabase(copy);
  // The JSON plan marks the same change refused, with its reason.
  const nlohmann::json document = nlohmann::json::parse(migrate({"-check", "-format=json"}, serverEnv(db_name_)).out);
  std::vector<std::string> refused;
  for (const nlohmann::json& change : document["changes"]) {
    if (change["refused"].is_null()) continue;
    refused.push_back(change["kind"].get<std::string>() + " " + change["table"].get<std::string>());
    EXPECT_EQ(change["risk"], "will fail: " + change["refused"].get<std::string>());
  }
  EXPECT_EQ(refused, std::vector<std::string>{"alter type time_entries"}) << document;
}

// The plan as JSON, read back with a parser: every change with its statement, table and kind, the
// summary counting them, and nothing else on standard output; the same statements as the SQL plan.
TEST_F(OperatorRun, JsonPlanOfADriftedAndAnUpToDateDatabase) {
  using nlohmann::json;
  ASSERT_EQ(migrate({}, serverEnv(db_name_)).status, 0);
  for (const char* mode : {"-check", "-dry_run"}) {
    SCOPED_TRACE(mode);
    const Outcome current = migrate({mode, "-format=json"}, serverEnv(db_name_));
    EXPECT_EQ(current.status, 0) << current.err;
    EXPECT_EQ(json::parse(current.out),
              json::parse(R"({"schema":"public","changes":[],"summary":{"changes":0,"risky":0,"kinds":{}}})"));
  }

  queryOnDb("DROP INDEX idx_users_company_id; ALTER TABLE time_entries DROP COLUMN description; "
            "ALTER TABLE roles ALTER COLUMN name DROP NOT NULL; INSERT INTO roles (id, name) VALUES ('\\x01', NULL)");
  const Outcome sql = migrate({"-check"}, serverEnv(db_name_));
  for (const char* mode : {"-check", "-dry_run"}) {
    SCOPED_TRACE(mode);
    const Outcome run = migrate({mode, "--format", "json"}, serverEnv(db_name_));
    EXPECT_EQ(run.status, std::string(mode) == "-check" ? 3 : 0) << run.err;
    const json plan = json::parse(run.out);  // throws on anything but one document
    std::vector<std::string> statements_of_plan;
    std::map<std::string, int> kinds;
    for (const json& change : plan["changes"]) {
      statements_of_plan.push_back(change["statement"].get<std::string>() + ";");
      kinds[change["kind"]]++;
      EXPECT_EQ(change["schema"], "public");
      EXPECT_TRUE(change["refused"].is_null()) << change;
      if (change["kind"] == "set not null") {
        EXPECT_EQ(change["table"], "roles");
        EXPECT_EQ(change["risk"], "will fail: 1 row of roles has NULL in name");
        EXPECT_EQ(change["notes"].back(), json::parse(R"({"kind":"risk","text":"will fail: 1 row of roles has NULL in name"})"));
        EXPECT_EQ(change["notes"].front()["kind"], "cost");
      } else {
        EXPECT_TRUE(change["risk"].is_null()) << change;
      }
    }
    EXPECT_EQ(statements_of_plan, statements(sql.out));
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"create index", 1}, {"add column", 1}, {"set not null", 1}}));
    EXPECT_EQ(plan["summary"]["changes"], 3);
    EXPECT_EQ(plan["summary"]["risky"], 1);
    EXPECT_EQ(plan["summary"]["kinds"], json(kinds));
  }
  EXPECT_EQ(queryOnDb("SELECT count(*) FROM pg_indexes WHERE indexname = 'idx_users_company_id'"), "0");
}

}  // namespace
