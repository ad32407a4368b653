#pragma once

// The fixture of the migrator tests against a live server: fresh schemas per test, handles on the
// real dialect that reach the first schema through their search_path, and a trace capture.

#include <libpq-fe.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/postgres/migrator.h"
#include "driver/postgres/postgres.h"
#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "testing/capture.h"

namespace pgtest {

inline bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The migrator of `db`, as the PostgreSQL type.
inline std::shared_ptr<driver::postgres::Migrator> PgMigrator(const std::shared_ptr<kiln::DB>& db) {
  auto m = std::dynamic_pointer_cast<driver::postgres::Migrator>(db->Migrator());
  EXPECT_NE(m, nullptr);
  return m;
}

// A plan that keeps every change it is given, with its statement.
struct RecordedChanges : kiln::Plan {
  struct Entry {
    kiln::Change change;
    std::string statement;
  };
  std::vector<Entry> entries;
  void Record(const kiln::Change& change, std::string statement) override {
    entries.push_back(Entry{change, std::move(statement)});
  }
};

struct PqFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};

class PgMigratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("KILN_TEST_DSN");
    if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "KILN_TEST_DSN is not set";
    dsn_ = dsn;
    conn_.reset(PQconnectdb(dsn));
    ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    schema_ = "t_migrator_" + std::to_string(::getpid());
    Exec("SET client_min_messages TO warning");
    Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; DROP SCHEMA IF EXISTS " + schema_ + "_sales CASCADE; " +
         "CREATE SCHEMA " + schema_ + "; SET search_path TO " + schema_);
  }
  void TearDown() override {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
      Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; DROP SCHEMA IF EXISTS " + schema_ + "_sales CASCADE");
    }
  }

 public:
  // Runs `sql` on the test's own connection (search_path: the test schema); the first column of
  // the first row, if any.
  std::string Exec(const std::string& sql) {
    PGresult* res = PQexec(conn_.get(), sql.c_str());
    const ExecStatusType status = PQresultStatus(res);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn_.get());
    std::string value = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
    PQclear(res);
    return value;
  }
  std::string Count(const std::string& from_where) { return Exec("SELECT count(*) FROM " + from_where); }

  std::shared_ptr<kiln::DB> Open(bool dry_run = false) {
    auto config = std::make_shared<kiln::Config>();
    config->DryRun = dry_run;
    kiln::logger::Config log;
    log.LogLevel = kiln::logger::LogLevel::Info;
    config->Logger = kiln::logger::New(capture_, log);
    auto [db, err] = kiln::Open(driver::postgres::Open(dsn_ + " search_path=" + schema_), {config});
    EXPECT_FALSE(err) << err.Message();
    return db;
  }

  // The traced statements that change something: everything but the catalogue reads.
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const std::string& sql : capture_->Statements()) {
      // The reads, and the lock and savepoint that the checks of the stored rows take first.
      if (startsWith(sql, "SELECT") || startsWith(sql, "WITH") || startsWith(sql, "LOCK TABLE ") ||
          startsWith(sql, "SAVEPOINT ") || startsWith(sql, "ROLLBACK TO SAVEPOINT ") ||
          startsWith(sql, "RELEASE SAVEPOINT ")) {
        continue;
      }
      out.push_back(sql);
    }
    return out;
  }

  std::string dsn_;
  std::string schema_;
  std::unique_ptr<PGconn, PqFinish> conn_;
  std::shared_ptr<kiln::testing::TraceCapture> capture_ = std::make_shared<kiln::testing::TraceCapture>();
};

}  // namespace pgtest
