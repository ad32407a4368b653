/*
 * Checks how connection strings are quoted, how the process-wide database handle is set, closed
 * and reset, and that migration waits for its lock. That handle is state shared by the tests, so
 * each GlobalHandle test calls ResetGlobal() before relying on it. Tests that need a server take
 * their settings from testConfig() and are skipped when the KILN_TEST_* variables they check are
 * unset; the others run without one.
 */
#include "internal/db/db.h"

#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/db/lock.h"
#include "internal/models/db.h"
#include "kiln/fatal.h"
#include "platform/pgclient/pgclient.h"

namespace internal::db {
namespace {

TEST(ConnectionString, EveryValueIsQuotedSoNoneCanAddASetting) {
  config::DatabaseConfig c = config::DefaultDatabaseConfig();
  // Unescaped, the quote would end the value and turn sslmode=require into a setting, and the
  // final backslash would escape the closing quote.
  c.Password = "a b' sslmode=require \\";
  const std::string dsn = ConnectionString(c, "postgres");
  EXPECT_EQ(dsn,
            "host='localhost' port=5432 user='hourledger' password='a b\\' sslmode=require \\\\' "
            "dbname='postgres' sslmode='disable'");
  auto [parsed, err] = platform::pgclient::ParseConfig(dsn);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(parsed.Password, c.Password);
  EXPECT_EQ(parsed.SSLMode, "disable");
  EXPECT_EQ(parsed.Database, "postgres");
}

TEST(GlobalHandle, AbsentBeforeInitDB) {
  ResetGlobal();
  // With no handle set, closing reports no error, while fetching an engine or migrating aborts.
  EXPECT_FALSE(CloseDB());
  try {
    (void)GetEngine(platform::Context::Background());
    // Reached only when GetEngine() returns; without it a missing abort would pass unnoticed.
    ADD_FAILURE() << "no fatal abort";
  } catch (const kiln::FatalAbort& abort) {
    EXPECT_STREQ(abort.what(), "database not initialized");
  }
  EXPECT_THROW((void)models::MigrateDB(), kiln::FatalAbort);
}

// The test server's settings as the command would read them from DB_*.
config::DatabaseConfig testConfig() {
  config::DatabaseConfig c = config::DefaultDatabaseConfig();
  auto get = [](const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
  };
  c.Host = get("KILN_TEST_HOST", "");
  // An empty variable falls back to 5432, so stoll never gets an empty string; it throws on text
  // that is not a number.
  c.Port = std::stoll(get("KILN_TEST_PORT", "5432"));
  c.User = get("KILN_TEST_USER", c.User);
  c.Password = get("KILN_TEST_PASSWORD", "");
  c.DBName = "kiln_test";
  c.MaxIdleConns = 3;
  c.MaxOpenConns = 7;
  c.MaxLifetime = 5 * platform::kSecond;
  return c;
}

TEST(GlobalHandle, OnlyInitDBSetsTheGlobalHandleAndThePoolLimits) {
  if (std::getenv("KILN_TEST_HOST") == nullptr) GTEST_SKIP() << "KILN_TEST_HOST is not set";
  ResetGlobal();
  const config::DatabaseConfig c = testConfig();
  auto [maintenance, err] = GetKilnDB("postgres", c);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Global(), nullptr);
  auto [maintenance_pool, pool_err] = maintenance->SqlDB();
  ASSERT_FALSE(pool_err);
  // The config asks for 7, so 0 here shows that GetKilnDB() leaves the limits unapplied.
  EXPECT_EQ(maintenance_pool->MaxOpenConns(), 0);  // the pool's own defaults

  ASSERT_FALSE(InitDB(c));
  ASSERT_NE(Global(), nullptr);
  auto [pool, global_err] = Global()->SqlDB();
  ASSERT_FALSE(global_err);
  EXPECT_EQ(pool->MaxIdleConns(), 3);
  EXPECT_EQ(pool->MaxOpenConns(), 7);
  EXPECT_EQ(pool->ConnMaxLifetime(), 5 * platform::kSecond);
  EXPECT_NE(GetEngine(platform::Context::Background()), nullptr);
  EXPECT_FALSE(CloseDB());
  EXPECT_NE(Global(), nullptr);  // left set after closing
  // Without this a later test would inherit a handle whose pool is closed.
  ResetGlobal();
}

TEST(GlobalHandle, FailedInitDBKeepsTheHandleAndWrapsTheCause) {
  ResetGlobal();
  config::DatabaseConfig c = config::DefaultDatabaseConfig();
  c.Host = "127.0.0.1";
  c.Port = 1;
  platform::Error err = InitDB(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("error connecting to the database: ", 0), 0u) << err.Message();
  // A non-null handle is therefore no proof that InitDB() succeeded.
  EXPECT_NE(Global(), nullptr);
  ResetGlobal();
}

// MigrateDB migrates as a run: under the migration lock, which it waits for while another holds it.
TEST(GlobalHandle, MigrateDBWaitsForTheMigrationLock) {
  if (std::getenv("KILN_TEST_HOST") == nullptr || std::getenv("KILN_TEST_DSN") == nullptr) {
    GTEST_SKIP() << "KILN_TEST_HOST or KILN_TEST_DSN is not set";
  }
  const std::string schema = "migratedb_test_" + std::to_string(getpid());
  std::unique_ptr<PGconn, decltype(&PQfinish)> admin(PQconnectdb(std::getenv("KILN_TEST_DSN")), &PQfinish);
  ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK) << PQerrorMessage(admin.get());
  PQsetNoticeProcessor(admin.get(), [](void*, const char*) {}, nullptr);
  auto run = [&admin](const std::string& sql) {
    PGresult* res = PQexec(admin.get(), sql.c_str());
    std::string out = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
    EXPECT_TRUE(PQresultStatus(res) == PGRES_TUPLES_OK || PQresultStatus(res) == PGRES_COMMAND_OK)
        << sql << ": " << PQerrorMessage(admin.get());
    PQclear(res);
    return out;
  };
  run("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
  config::DatabaseConfig c = testConfig();
  // The lock key is derived from database and schema, so the migration must use the database this
  // session is connected to, or the two locks would not meet.
  c.DBName = PQdb(admin.get());
  c.LogLevel = 1;  // silent
  const std::string key = std::to_string(SchemaLockKey(c.DBName, schema));
  run("SELECT pg_advisory_lock(" + key + ")");
  // Must precede InitDB(): connections opened from then on resolve unqualified names in the test's
  // schema.
  ASSERT_EQ(setenv("PGOPTIONS", ("-c search_path=" + schema).c_str(), 1), 0);
  ResetGlobal();
  ASSERT_FALSE(InitDB(c));
  platform::Error err;
  // MigrateDB() blocks while this session holds the lock, so on the main thread the unlock below
  // would never be reached.
  std::thread migrating([&err] { err = models::MigrateDB(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Counted before the unlock; tables made by a migration that ignored the lock would show up
  // here.
  const std::string while_held = run("SELECT count(*) FROM pg_tables WHERE schemaname = '" + schema + "'");
  run("SELECT pg_advisory_unlock(" + key + ")");
  migrating.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(while_held, "0");
  EXPECT_EQ(run("SELECT count(*) FROM pg_tables WHERE schemaname = '" + schema + "'"), "8");
  EXPECT_FALSE(CloseDB());
  ResetGlobal();
  unsetenv("PGOPTIONS");
  run("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
}

}  // namespace
}  // namespace internal::db
