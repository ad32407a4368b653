// The migration of the service's entities against a live server, with the real dialect: the
// statements a run on an empty schema sends, what the catalogue then answers, dry runs, and the
// runs that must fail.

#include <libpq-fe.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/postgres/postgres.h"
#include "internal/models/activity.h"
#include "internal/models/company.h"
#include "internal/models/customer.h"
#include "internal/models/project.h"
#include "internal/models/timeentry.h"
#include "internal/models/user.h"
#include "internal/permissions/roles.h"
#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "kiln/migrator/migrator.h"
#include "kiln/schema/descriptor.h"
#include "kiln/test_dialect.h"

namespace fixtures {

// A commented column whose comment holds a quote.
struct Note {
  std::int64_t ID = 0;
  std::string Body;
  static const kiln::schema::Descriptor& Describe() {
    static const kiln::schema::Descriptor d = kiln::schema::Model<Note>("Note")
                                                  .Field("ID", &Note::ID)
                                                  .Field("Body", &Note::Body, "comment:it's the body");
    return d;
  }
};

}  // namespace fixtures

namespace {

using kiln::Value;
using kiln::Values;
using kiln::schema::ModelRef;
namespace models = internal::models;
namespace permissions = internal::permissions;

using Capture = kiln::testing::TraceCapture;
using kiln::testing::Traced;

Values entities() {
  return {ModelRef::New<models::Company>(),   ModelRef::New<models::User>(),     ModelRef::New<models::Customer>(),
          ModelRef::New<models::Project>(),   ModelRef::New<models::Activity>(), ModelRef::New<models::TimeEntry>(),
          ModelRef::New<permissions::Role>(), ModelRef::New<permissions::Policy>()};
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

struct PqFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};

// Each test gets fresh schemas; handles reach the first through their search_path.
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
         "CREATE SCHEMA " + schema_);
  }
  void TearDown() override {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
      Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; DROP SCHEMA IF EXISTS " + schema_ + "_sales CASCADE");
    }
  }

  // Runs `sql` on the test's own connection; the first column of the first row, if any.
  std::string Exec(const std::string& sql) {
    PGresult* res = PQexec(conn_.get(), sql.c_str());
    const ExecStatusType status = PQresultStatus(res);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn_.get());
    std::string value = PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
    PQclear(res);
    return value;
  }
  std::string Count(const std::string& from_where) {
    return Exec("SELECT count(*) FROM " + from_where);
  }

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

  std::string dsn_;
  std::string schema_;
  std::unique_ptr<PGconn, PqFinish> conn_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

const char* const kTables[] = {"companies", "users", "customers", "projects",
                               "activities", "time_entries", "roles", "policies"};

TEST_F(PgMigratorTest, EmptySchemaGetsEveryTableInOrder) {
  std::shared_ptr<kiln::DB> db = Open();
  kiln::Error err = db->AutoMigrate(entities());
  ASSERT_FALSE(err) << err.Message();

  const std::vector<std::string> sent = capture_->Statements();
  ASSERT_EQ(sent.size(), 8u + 8u + 22u);
  std::size_t at = 0;
  int indexes = 0;
  for (const std::string table : kTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(sent[at++],
              "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
              "table_name = '" + table + "' AND table_type = 'BASE TABLE'");
    EXPECT_TRUE(startsWith(sent[at++], "CREATE TABLE \"" + table + "\" ("));
    for (; at < sent.size() && startsWith(sent[at], "CREATE INDEX IF NOT EXISTS \"idx_" + table + "_"); ++at) {
      EXPECT_NE(sent[at].find(" ON \"" + table + "\" (\""), std::string::npos) << sent[at];
      ++indexes;
    }
  }
  EXPECT_EQ(at, sent.size());
  EXPECT_EQ(indexes, 22);

  auto created = [&](const std::string& table) {
    for (const std::string& s : sent) {
      if (startsWith(s, "CREATE TABLE \"" + table + "\"")) return s;
    }
    return std::string();
  };
  EXPECT_EQ(created("users"),
            "CREATE TABLE \"users\" (\"id\" bytea,\"created_at\" timestamptz,\"updated_at\" timestamptz,"
            "\"deleted_at\" timestamptz,\"email\" text NOT NULL,\"salt\" varchar(64) NOT NULL,"
            "\"hash\" varchar(128) NOT NULL,\"role\" text NOT NULL DEFAULT 'user',\"company_id\" bytea,"
            "\"hourly_rate\" decimal NOT NULL DEFAULT 0,\"companies\" text[],PRIMARY KEY (\"id\"),"
            "CONSTRAINT \"fk_users_company\" FOREIGN KEY (\"company_id\") REFERENCES \"companies\"(\"id\"),"
            "CONSTRAINT \"uni_users_email\" UNIQUE (\"email\"))");
  EXPECT_EQ(created("policies"),
            "CREATE TABLE \"policies\" (\"id\" bytea,\"name\" text NOT NULL,\"role_id\" bytea,"
            "\"scopes\" jsonb NOT NULL,PRIMARY KEY (\"id\"),CONSTRAINT \"fk_roles_policies\" FOREIGN KEY "
            "(\"role_id\") REFERENCES \"roles\"(\"id\"))");

  const std::string in_schema = " WHERE table_schema = '" + schema_ + "'";
  EXPECT_EQ(Count("information_schema.tables" + in_schema), "8");
  EXPECT_EQ(Count("information_schema.table_constraints" + in_schema + " AND constraint_type = 'FOREIGN KEY'"), "6");
  EXPECT_EQ(Count("information_schema.table_constraints" + in_schema + " AND constraint_type = 'UNIQUE'"), "2");
  EXPECT_EQ(Count("pg_indexes WHERE schemaname = '" + schema_ + "' AND indexname LIKE 'idx\\_%'"), "22");
}

TEST_F(PgMigratorTest, CatalogueAnswersAfterARun) {
  std::shared_ptr<kiln::DB> db = Open();
  ASSERT_FALSE(db->AutoMigrate(entities()));
  Exec("CREATE SCHEMA " + schema_ + "_sales; CREATE TABLE " + schema_ + "_sales.orders (id int)");
  std::shared_ptr<kiln::Migrator> m = db->Migrator();
  const Value user = ModelRef::New<models::User>();
  const Value role = ModelRef::New<permissions::Role>();

  EXPECT_TRUE(m->HasTable(user));
  EXPECT_TRUE(m->HasTable(Value("time_entries")));
  EXPECT_FALSE(m->HasTable(Value("orders")));  // not in the search path's schema
  EXPECT_TRUE(m->HasTable(Value(schema_ + "_sales.orders")));
  EXPECT_FALSE(m->HasTable(Value(schema_ + "_sales.users")));

  EXPECT_TRUE(m->HasIndex(user, "idx_users_company_id"));
  EXPECT_TRUE(m->HasIndex(user, "CompanyID"));  // by the field the index covers
  EXPECT_FALSE(m->HasIndex(user, "idx_users_email"));

  EXPECT_TRUE(m->HasConstraint(user, "fk_users_company"));
  EXPECT_TRUE(m->HasConstraint(user, "email"));            // its unique constraint, by column
  EXPECT_TRUE(m->HasConstraint(role, "fk_roles_policies"));  // lives on policies
  EXPECT_FALSE(m->HasConstraint(user, "fk_users_nothing"));

  EXPECT_EQ(m->CurrentDatabase(), Exec("SELECT current_database()"));
}

TEST_F(PgMigratorTest, ChildBeforeParentStopsAtTheDatabaseError) {
  std::shared_ptr<kiln::DB> db = Open();
  kiln::Error err = db->AutoMigrate({ModelRef::New<permissions::Policy>(), ModelRef::New<permissions::Role>()});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("roles"), std::string::npos) << err.Message();
  EXPECT_EQ(Count("information_schema.tables WHERE table_schema = '" + schema_ + "'"), "0");
}

TEST_F(PgMigratorTest, CommentsReachTheCatalogue) {
  std::shared_ptr<kiln::DB> db = Open();
  ASSERT_FALSE(db->AutoMigrate({ModelRef::New<fixtures::Note>()}));
  EXPECT_EQ(capture_->Statements().back(), "COMMENT ON COLUMN \"notes\".\"body\" IS 'it''s the body'");
  EXPECT_EQ(Exec("SELECT col_description('" + schema_ + ".notes'::regclass, 2)"), "it's the body");
}

TEST_F(PgMigratorTest, DryRunPrintsChangesAndStillReadsTheCatalogue) {
  std::shared_ptr<kiln::DB> db = Open(true);
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  kiln::Error err = db->AutoMigrate(entities());
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(Count("information_schema.tables WHERE table_schema = '" + schema_ + "'"), "0");
  int existence_queries = 0;
  for (const Traced& t : capture_->traced) {
    if (startsWith(t.sql, "SELECT count(*)")) {
      ++existence_queries;
      EXPECT_EQ(t.rows, "1") << t.sql;  // really run: one count row came back
    } else {
      EXPECT_NE(printed.find(t.sql + ";\n"), std::string::npos) << t.sql;
    }
  }
  EXPECT_EQ(existence_queries, 8);
  EXPECT_NE(printed.find("CREATE TABLE \"policies\" ("), std::string::npos) << printed;
}

}  // namespace
