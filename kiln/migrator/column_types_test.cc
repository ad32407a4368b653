// The generic ColumnTypes against a live server: what the client describes of a one-row sample.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kiln/kiln.h"
#include "kiln/migrator/migrator.h"
#include "kiln/test_dialect.h"

namespace {

// Gives each test a fresh schema on the server named by KILN_TEST_DSN and drops it afterwards;
// without that variable the tests are skipped.
class ColumnTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("KILN_TEST_DSN");
    if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "KILN_TEST_DSN is not set";
    dialect_ = std::make_shared<kiln::testing::TestDialect>(dsn);
    auto writer = std::make_shared<kiln::testing::CaptureWriter>();
    auto [db, err] = kiln::Open(dialect_, kiln::testing::WithLogger(kiln::testing::CaptureLogger(writer)));
    ASSERT_FALSE(err) << err.Message();
    db_ = db;
    // The process id keeps test processes running at the same time on one machine out of each
    // other's schema.
    schema_ = "t_column_types_" + std::to_string(::getpid());
    // Process ids recur, so a schema left by a run that never reached TearDown may already bear
    // this name.
    Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    Exec("CREATE SCHEMA " + schema_);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when db_ is still null.
    if (!db_) return;
    (void)db_->Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    if (auto [pool, err] = db_->SqlDB(); pool) (void)pool->Close();
  }
  void Exec(const std::string& sql) {
    kiln::Error err = db_->Exec(sql)->Error;
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }
  // The generic migrator on the test's handle.
  kiln::migrator::Migrator Generic() { return kiln::migrator::Migrator({false, db_, dialect_}); }

  std::shared_ptr<kiln::testing::TestDialect> dialect_;
  std::shared_ptr<kiln::DB> db_;
  std::string schema_;
};

TEST_F(ColumnTypesTest, DescribesEveryColumnInTableOrderOfAnEmptyTable) {
  // No row is inserted: the descriptions must come from the result's columns, not from its data.
  Exec("CREATE TABLE " + schema_ + ".items (id bigint, name varchar(64) NOT NULL, price numeric(10,2) DEFAULT 0)");
  auto [columns, err] = Generic().ColumnTypes(kiln::Value(schema_ + ".items"));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(columns.size(), 3u);
  std::vector<std::string> names, types;
  for (const auto& c : columns) {
    names.push_back(c->Name());
    types.push_back(c->DatabaseTypeName());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "price"}));
  // These are the client's names, not the declared ones: bigint comes back as INT8.
  EXPECT_EQ(types, (std::vector<std::string>{"INT8", "VARCHAR", "NUMERIC"}));
  EXPECT_EQ(columns[1]->Length(), (std::pair<std::int64_t, bool>{64, true}));
  // numeric(10,2) gives precision 10 and scale 2.
  EXPECT_EQ(columns[2]->DecimalSize(), (std::tuple<std::int64_t, std::int64_t, bool>{10, 2, true}));
  // Only the catalogue queries of a dialect know these.
  EXPECT_FALSE(columns[1]->Unique().second);
  EXPECT_FALSE(columns[2]->DefaultValue().second);
}

TEST_F(ColumnTypesTest, MissingTableGivesTheQueryErrorAndNoColumns) {
  auto [columns, err] = Generic().ColumnTypes(kiln::Value(schema_ + ".missing"));
  ASSERT_TRUE(err);
  // The message must name the table, which shows that the query's own error was passed on.
  EXPECT_NE(err.Message().find("missing"), std::string::npos) << err.Message();
  EXPECT_TRUE(columns.empty());
}

}  // namespace
