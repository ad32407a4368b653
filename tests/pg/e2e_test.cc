// End-to-end runs of the migrate command: flags, environment, progress lines, fatal lines,
// exit statuses and the schema it leaves behind.

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdlib>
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
using tests::pg::doubleQuoted;
using tests::pg::env;
using tests::pg::runCommand;
using tests::pg::serverEnv;

class MigrateCommand : public tests::pg::CommandTest {
 protected:
  MigrateCommand() : CommandTest("e2e_") {}

  Outcome migrate(const std::vector<std::string>& args, const std::map<std::string, std::string>& e) {
    return runCommand(env("MIGRATE_BIN"), args, e);
  }
  std::string query(const std::string& sql, const std::vector<std::string>& params = {}) {
    return value(admin_.get(), sql, params);
  }
  bool databaseExists(const std::string& name) {
    return query("SELECT count(*) FROM pg_database WHERE datname = $1", {name}) == "1";
  }
  // The first value `sql` yields on the database `name`, or the error text prefixed with "error: ".
  std::string queryOn(const std::string& name, const std::string& sql) {
    tests::pg::Conn conn = connect(name);
    if (PQstatus(conn.get()) != CONNECTION_OK) return std::string("error: ") + PQerrorMessage(conn.get());
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK && PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      return std::string("error: ") + PQerrorMessage(conn.get());
    }
    return PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
  }
};

TEST_F(MigrateCommand, CreatesTheSchemaOnAFreshDatabase) {
  Outcome run = migrate({"-drop_db", "-create_db"}, serverEnv(db_name_));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string want = "Connecting to database...\n"
                           "Dropping database " + db_name_ + "...\n"
                           "✓ Database " + db_name_ + " dropped successfully\n"
                           "Creating database " + db_name_ + "...\n"
                           "✓ Database " + db_name_ + " created successfully\n"
                           "✓ Database connection successful\n"
                           "Running database migrations...\n"
                           "✓ Database migrations completed successfully\n";
  EXPECT_EQ(run.out, want);
  // The two migration lines frame the coloured trace; no server notice leaks through.
  const std::size_t start = run.err.find("Starting database migration...");
  const std::size_t done = run.err.find("Database migration completed successfully");
  ASSERT_NE(start, std::string::npos) << run.err;
  ASSERT_NE(done, std::string::npos) << run.err;
  const std::string trace = run.err.substr(start, done - start);
  EXPECT_NE(trace.find("CREATE TABLE \"users\""), std::string::npos) << trace;
  EXPECT_TRUE(std::regex_search(trace, std::regex("\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \033\\[32m[^\n]*/internal/models/[a-z_]+\\.cc:\\d+\n\033\\[0m\033\\[33m\\[\\d+\\.\\d{3}ms\\] \033\\[34;1m\\[rows:")))
      << trace;
  EXPECT_EQ(run.err.find("NOTICE"), std::string::npos) << run.err;
}

TEST_F(MigrateCommand, DropOfAMissingDatabaseSucceeds) {
  Outcome run = migrate({"-drop_db"}, serverEnv(db_name_));
  EXPECT_NE(run.out.find("Dropping database " + db_name_ + "...\n✓ Database " + db_name_ + " dropped successfully\n"),
            std::string::npos)
      << run.out;
  // The target does not exist afterwards, so opening it is the fatal failure.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("Error initializing database: error connecting to the database: "), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("✓ Database connection successful"), std::string::npos);
  EXPECT_EQ(run.err.find("NOTICE"), std::string::npos) << run.err;
}

TEST_F(MigrateCommand, CreateOfAnExistingDatabaseIsFatal) {
  ASSERT_EQ(migrate({"-create_db"}, serverEnv(db_name_)).status, 0);
  Outcome run = migrate({"-create_db"}, serverEnv(db_name_));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_search(run.err, std::regex("\\d{2}:\\d{2}:\\d{2} Error creating database " + db_name_ +
                                                    ": ERROR: database \"" + db_name_ +
                                                    "\" already exists \\(SQLSTATE 42P04\\)\n")))
      << run.err;
}

TEST_F(MigrateCommand, NameWithQuoteAndCapitalsIsCreatedExactly) {
  const std::string name = "E2e\"Odd " + std::to_string(getpid());
  Outcome run = migrate({"-drop_db", "-create_db"}, serverEnv(name));
  EXPECT_TRUE(databaseExists(name)) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  dropDatabase(name);
}

TEST_F(MigrateCommand, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // on standard output
    std::string err_has;  // on standard error
  };
  const Case cases[] = {
      {{"-v"}, 2, "", "flag provided but not defined: -v\nUsage of "},
      {{"--verbose"}, 2, "", "flag provided but not defined: -verbose\n"},
      {{"-h"}, 0, "", "-create_db\n    \tCreate the database if it doesn't exist\n"},
      {{"-help"}, 0, "", "-drop_db\n    \tDrop the database before migrating\n"},
      {{"-h"}, 0, "", "  -quiet\n    \tPrint only warnings and errors\n"},
      {{"--help"}, 0, "", "  -version\n    \tPrint the version and exit\n"},
      // -version prints and exits before anything else, also before the flags it is given with
      // are checked against each other.
      {{"-version", "-drop_db"}, 0, "\ncommit ", ""},
      {{"-version", "-check", "-create_db"}, 0, "\ncommit ", ""},
      {{"-version", "-format=json"}, 0, "\ncommit ", ""},
      // Nor is what follows it: a terminator and a help request, a flag that is not defined.
      {{"-version", "--", "-h"}, 0, "\ncommit ", ""},
      {{"-check", "-version", "-h", "-nope"}, 0, "\ncommit ", ""},
      {{"-drop_db=maybe"}, 2, "", "invalid boolean value \"maybe\" for -drop_db: parse error"},
      {{"--", "-v"}, 1, "Running in verbose mode\nConnecting to database...\n", ""},
      {{"run", "-v"}, 1, "Running in verbose mode\nConnecting to database...\n", ""},
      // Standard output holds the plan only: the verbose line is told on standard error.
      {{"-check", "run", "-v"}, 1, "", "Running in verbose mode\n"},
      {{"-dry_run", "-format=json", "--", "--verbose"}, 1, "", "Running in verbose mode\n"},
      // A dry run's progress lines go there too, in their order.
      {{"-dry_run", "run", "-v"}, 1, "", "Running in verbose mode\nConnecting to database...\n"},
  };
  // The server does not listen on port 1: the runs that get past the flags stop there.
  std::map<std::string, std::string> unreachable = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome run = migrate(c.args, unreachable);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
  }
}

// The version set in the build, the commit and the client library's version, and nothing else.
TEST_F(MigrateCommand, VersionNamesTheBuildAndTheClientLibrary) {
  const int lib = PQlibVersion();
  const std::string libpq = std::to_string(lib / 10000) + "." + std::to_string(lib % 10000);
  Outcome run = migrate({"-version"}, {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string version = std::regex_replace(MIGRATE_VERSION, std::regex("\\."), "\\.");
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex("migrate " + version + "\ncommit ([0-9a-f]{12}(-dirty)?|unknown)\nlibpq " + libpq + "\n")))
      << run.out;
}

// -h: the flags, then the environment and the exit statuses, all on standard error.
TEST_F(MigrateCommand, UsageListsTheEnvironmentAndTheExitStatusesAfterTheFlags) {
  Outcome run = migrate({"-h"}, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  const std::size_t flags = run.err.find("  -check\n");
  const std::size_t environment = run.err.find("\nEnvironment");
  const std::size_t statuses = run.err.find("\nExit status:\n");
  ASSERT_NE(flags, std::string::npos) << run.err;
  ASSERT_NE(environment, std::string::npos) << run.err;
  ASSERT_NE(statuses, std::string::npos) << run.err;
  EXPECT_LT(flags, environment);
  EXPECT_LT(environment, statuses);
  for (const char* variable : {"DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME", "DB_SSLMODE",
                               "DB_MIGRATE_LOCK_TIMEOUT", "NO_COLOR"}) {
    const std::size_t at = run.err.find(std::string("\n  ") + variable + " ");
    EXPECT_TRUE(at > environment && at < statuses) << variable;
  }
  for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "}) {
    EXPECT_GT(run.err.find(status, statuses), statuses) << status;
  }
}

TEST_F(MigrateCommand, UnreachableServerIsFatalAfterTheFirstLine) {
  Outcome run = migrate({}, {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}, {"DB_PASSWORD", "s3cret pw"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Connecting to database...\n");
  EXPECT_NE(run.err.find("Error getting kiln DB: error connecting to the database: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("failed to initialize database, got error "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << "the password leaked: " << run.err;
}

TEST_F(MigrateCommand, WrongPasswordIsRefusedWithoutShowingIt) {
  auto e = serverEnv(db_name_);
  e["DB_PASSWORD"] = "not-the-password' host=evil";
  Outcome run = migrate({}, e);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.find("not-the-password"), std::string::npos) << run.err;
}

// The server cuts a longer name to 63 bytes without failing: a plain ASCII name would reach the
// database named by its first 63 bytes, a name of two-byte characters is cut at a character
// boundary by DROP and CREATE but mid-character at connection start-up.
TEST_F(MigrateCommand, DatabaseNameLongerThan63BytesIsRefusedBeforeConnecting) {
  const std::string vs(63, 'v');
  std::string es;  // 31 two-byte characters: 62 bytes
  for (int i = 0; i < 31; ++i) es += "é";
  struct Case {
    std::string existing;  // what the server would act on instead
    std::string given;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {vs, vs + "_other", {"-drop_db"}, "database name is 69 bytes long; PostgreSQL allows at most 63"},
      {es, es + "é", {"-drop_db", "-create_db"}, "database name is 64 bytes long; PostgreSQL allows at most 63"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    dropDatabase(c.existing);
    std::unique_ptr<PGresult, decltype(&PQclear)> created(
        PQexec(admin_.get(), ("CREATE DATABASE \"" + c.existing + "\"").c_str()), &PQclear);
    ASSERT_EQ(PQresultStatus(created.get()), PGRES_COMMAND_OK) << PQerrorMessage(admin_.get());
    ASSERT_EQ(queryOn(c.existing, "CREATE TABLE keep_me (id int)"), "");

    Outcome run = migrate(c.args, serverEnv(c.given));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");  // not even "Connecting to database..."
    EXPECT_NE(run.err.find("Invalid configuration: " + c.message + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(c.existing), std::string::npos) << run.err;  // the name is not printed
    EXPECT_EQ(queryOn(c.existing, "SELECT count(*) FROM keep_me"), "0");
    EXPECT_EQ(query("SELECT count(*) FROM pg_database WHERE starts_with(datname, $1)", {c.existing.substr(0, 10)}),
              "1");  // nothing created beside it
  }

  // 63 bytes are kept whole: the run migrates exactly that database.
  Outcome run = migrate({}, serverEnv(vs));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(queryOn(vs, "SELECT count(*) FROM pg_tables WHERE tablename IN ('users', 'keep_me')"), "2");
  dropDatabase(vs);
  dropDatabase(es);
}

// A value this long once overflowed the stack while the connection string was searched for the time zone.
TEST_F(MigrateCommand, HugePasswordGetsTheUsualAuthenticationError) {
  auto e = serverEnv(db_name_);
  e["DB_PASSWORD"] = "TimeZone=" + std::string(100 * 1024, 'x');
  Outcome run = migrate({}, e);
  EXPECT_EQ(run.status, 1) << run.err.substr(0, 1000);
  EXPECT_NE(run.err.find("Error getting kiln DB: error connecting to the database: "), std::string::npos)
      << run.err.substr(0, 1000);
  EXPECT_NE(run.err.find("password authentication failed"), std::string::npos) << run.err.substr(0, 1000);
  EXPECT_EQ(run.err.find("xxxxxxxx"), std::string::npos) << "the password leaked";
}

}  // namespace
