// The watch of long statements against the server KILN_TEST_DSN names: what its progress line tells
// of a concurrent index build that waits for a writer.

#include "internal/db/watch.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "platform/sql/sql.h"

namespace internal::db {
namespace {

using platform::Context;
namespace sql = platform::sql;

config::DatabaseConfig testConfig() {
  config::DatabaseConfig c = config::DefaultDatabaseConfig();
  auto get = [](const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : fallback;
  };
  c.Host = get("KILN_TEST_HOST", c.Host);
  c.Port = std::stoll(get("KILN_TEST_PORT", "5432"));
  c.User = get("KILN_TEST_USER", c.User);
  c.Password = get("KILN_TEST_PASSWORD", "");
  c.DBName = "kiln_test";
  return c;
}

// CREATE INDEX CONCURRENTLY waits for a transaction that wrote to the table before it: the line
// names the index, the build's phase and count, and the writer it waits for.
TEST(StatementWatch, AConcurrentIndexBuildShowsItsPhaseAndWhatItWaitsFor) {
  const char* dsn = std::getenv("KILN_TEST_DSN");
  if (dsn == nullptr || *dsn == '\0' || std::getenv("KILN_TEST_HOST") == nullptr) {
    GTEST_SKIP() << "KILN_TEST_DSN or KILN_TEST_HOST is not set";
  }
  auto [cfg, err] = platform::pgclient::ParseConfig(dsn);
  ASSERT_FALSE(err) << err.Message();
  const std::string table = "watched_" + std::to_string(::getpid());
  std::shared_ptr<sql::DB> pool = sql::OpenDB(cfg);
  ASSERT_FALSE(pool->ExecContext(Context(), "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table + " (id int)",
                                 {}).second);
  std::shared_ptr<sql::DB> writer_pool = sql::OpenDB(cfg);
  auto [writer, begin_err] = writer_pool->BeginTx(Context(), {});
  ASSERT_FALSE(begin_err) << begin_err.Message();
  ASSERT_FALSE(writer->ExecContext(Context(), "INSERT INTO " + table + " VALUES (1)", {}).second);

  const Context watched = Context().WithWatch(NewStatementWatch(testConfig(), kDefaultStallTimeout));
  testing::internal::CaptureStderr();
  std::thread build([&] {
    platform::Error e =
        pool->ExecContext(watched, "CREATE INDEX CONCURRENTLY " + table + "_idx ON " + table + " (id)", {}).second;
    EXPECT_FALSE(e) << e.Message();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the line comes after 2 s
  (void)writer->Commit();
  build.join();
  const std::string err_text = testing::internal::GetCapturedStderr();
  (void)pool->ExecContext(Context(), "DROP TABLE IF EXISTS " + table, {});

  const std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} running for 2 s: building index " + table +
                        "_idx on " + table + ": waiting for writers before build, 0 of 1 transactions; waiting for "
                        "older transactions to end: process \\d+ \\(idle in transaction for \\d+ s: "
                        "(BEGIN; )?INSERT INTO " +
                        table + " VALUES \\(1\\)\\)\n");
  EXPECT_TRUE(std::regex_search(err_text, line)) << err_text;
}

}  // namespace
}  // namespace internal::db
