/*
 * Runs the PostgreSQL dialect against a live server: the time zone in a connection string,
 * savepoints, and the translation of a unique violation. The fixture holds a handle with logging
 * discarded and a table with a single key column, named after the process id. Tests that need
 * other connection settings or error translation open a second handle with the same helper.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "driver/postgres/postgres.h"
#include "kiln/kiln.h"

namespace {

class DialectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("KILN_TEST_DSN");
    if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "KILN_TEST_DSN is not set";
    dsn_ = dsn;
    db_ = open(dsn_);
    // The helper records a failed open without stopping and returns whatever handle it got.
    ASSERT_NE(db_, nullptr);
    table_ = "dialect_t_" + std::to_string(getpid());
    ASSERT_FALSE(db_->Exec("CREATE TABLE " + table_ + " (id int PRIMARY KEY)")->Error);
  }
  void TearDown() override {
    // Also runs after a skipped SetUp, when db_ is still null.
    if (db_) (void)db_->Exec("DROP TABLE IF EXISTS " + table_);
  }
  static std::shared_ptr<kiln::DB> open(const std::string& dsn, bool translate = false) {
    auto config = std::make_shared<kiln::Config>();
    config->Logger = kiln::logger::Discard();
    config->TranslateError = translate;
    auto [db, err] = kiln::Open(driver::postgres::Open(dsn), {config});
    EXPECT_FALSE(err) << err.Message();
    return db;
  }
  std::int64_t count() {
    std::int64_t n = -1;
    EXPECT_FALSE(db_->Raw("SELECT count(*) FROM " + table_)->Scan(&n)->Error);
    return n;
  }

  std::string dsn_;
  std::shared_ptr<kiln::DB> db_;
  std::string table_;
};

TEST_F(DialectTest, TimeZoneOfTheConnectionStringReachesTheServer) {
  auto db = open(dsn_ + " TimeZone=Asia/Tokyo");
  ASSERT_NE(db, nullptr);
  std::string zone;
  ASSERT_FALSE(db->Raw("SHOW timezone")->Scan(&zone)->Error);
  EXPECT_EQ(zone, "Asia/Tokyo");
}

TEST_F(DialectTest, TimeZoneTextInsideAValueLeavesTheConnectionAlone) {
  std::string server_zone;
  ASSERT_FALSE(db_->Raw("SHOW timezone")->Scan(&server_zone)->Error);
  // The quotes make all of this one value. If the text in it were taken for a setting, the server
  // would be asked for a time zone that does not exist.
  auto db = open(dsn_ + " application_name='probe TimeZone=Mars/Olympus'");
  ASSERT_NE(db, nullptr);
  std::string zone, name;
  ASSERT_FALSE(db->Raw("SHOW timezone")->Scan(&zone)->Error);
  ASSERT_FALSE(db->Raw("SHOW application_name")->Scan(&name)->Error);
  // Compared with the zone of the plain connection, since the server's default is not known here.
  EXPECT_EQ(zone, server_zone);
  EXPECT_EQ(name, "probe TimeZone=Mars/Olympus");
}

TEST_F(DialectTest, RollbackToSavepointUndoesOnlyTheLaterWork) {
  auto tx = db_->Begin();
  ASSERT_FALSE(tx->Error);
  ASSERT_FALSE(tx->Exec("INSERT INTO " + table_ + " VALUES (1)")->Error);
  ASSERT_FALSE(tx->SavePoint("before_two")->Error);
  ASSERT_FALSE(tx->Exec("INSERT INTO " + table_ + " VALUES (2)")->Error);
  // Undoes row 2 but leaves the transaction open, so the commit still stores row 1 and the count
  // is 1.
  ASSERT_FALSE(tx->RollbackTo("before_two")->Error);
  ASSERT_FALSE(tx->Commit()->Error);
  EXPECT_EQ(count(), 1);
}

TEST_F(DialectTest, SavepointNamesMustBePlainIdentifiers) {
  auto tx = db_->Begin();
  ASSERT_FALSE(tx->Error);
  // A savepoint name is part of the statement's text and cannot be bound as a value, so anything
  // but a plain identifier has to be refused.
  auto after = tx->SavePoint("x; DROP TABLE " + table_);
  ASSERT_TRUE(after->Error);
  EXPECT_NE(after->Error.Message().find("invalid savepoint name"), std::string_view::npos);
  (void)tx->Rollback();
  EXPECT_EQ(count(), 0);  // the table is still there
}

// A session runs each statement on an instance of its own; a failed savepoint still lands on it.
TEST_F(DialectTest, FailedSavepointIsRecordedOnTheSessionItWasGiven) {
  auto tx = db_->Begin();
  ASSERT_FALSE(tx->Error);
  ASSERT_TRUE(tx->Exec("SELECT 1/0")->Error);  // the transaction is aborted now
  auto session = tx->Session(kiln::Session{});
  // Clears an error the session may have taken over from tx, so that the one found below can only
  // come from SavePoint.
  session->Error = kiln::Error();
  (void)session->SavePoint("after_failure");
  ASSERT_TRUE(session->Error);
  // 25P02 is PostgreSQL's code for a command sent in a transaction that has already failed.
  EXPECT_NE(session->Error.Message().find("25P02"), std::string_view::npos) << session->Error.Message();
  (void)tx->Rollback();
}

TEST_F(DialectTest, TranslateErrorMapsAUniqueViolation) {
  // The two equal keys collide within one statement, which is undone as a whole. No row remains,
  // so the second handle below meets the same violation and not a leftover of this one.
  auto plain = db_->Exec("INSERT INTO " + table_ + " VALUES (1), (1)");
  ASSERT_TRUE(plain->Error);
  EXPECT_FALSE(plain->Error.Is(kiln::ErrDuplicatedKey));
  EXPECT_NE(plain->Error.Message().find("SQLSTATE 23505"), std::string_view::npos);

  auto translating = open(dsn_, true);
  auto result = translating->Exec("INSERT INTO " + table_ + " VALUES (1), (1)");
  EXPECT_TRUE(result->Error.Is(kiln::ErrDuplicatedKey)) << result->Error.Message();
}

}  // namespace
