// The PostgreSQL migrator's statement texts, on a dry-run handle whose pool is never used.

#include "driver/postgres/migrator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/postgres/postgres.h"
#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "kiln/schema/descriptor.h"
#include "kiln/statement.h"
#include "platform/fmt.h"
#include "testing/capture.h"

namespace fixtures {

// Indexes in each PostgreSQL form, a commented column, and a commented column left out of the table.
struct Login {
  std::int64_t ID = 0;
  std::string Email;
  std::string Name;
  std::string Code;
  std::string Label;
  // The "-:migration" tag takes out the column and its comment together, so the expected lists
  // below hold no statement for either.
  std::string Legacy;
  static const kiln::schema::Descriptor& Describe() {
    static const kiln::schema::Descriptor d =
        kiln::schema::Model<Login>("Login")
            .Field("ID", &Login::ID)
            .Field("Email", &Login::Email,
                   "uniqueIndex:idx_logins_email,where:deleted_at IS NULL;comment:login's address")
            .Field("Name", &Login::Name, "index:idx_logins_name,option: Concurrently ")
            .Field("Code", &Login::Code, "index:idx_logins_code,type:btree,length:8,sort:desc")
            .Field("Label", &Login::Label, "index:idx_logins_label,option:WITH (fillfactor = 70)")
            .Field("Legacy", &Login::Legacy, "-:migration;comment:kept elsewhere");
    return d;
  }
};

// A second model with an index of the same field name as Login's.
struct Badge {
  std::int64_t ID = 0;
  std::string Name;
  static const kiln::schema::Descriptor& Describe() {
    static const kiln::schema::Descriptor d =
        kiln::schema::Model<Badge>("Badge").Field("ID", &Badge::ID).Field("Name", &Badge::Name, "index");
    return d;
  }
};

// An index whose class, method and option hold question marks.
struct Note {
  std::int64_t ID = 0;
  std::string Body;
  static const kiln::schema::Descriptor& Describe() {
    static const kiln::schema::Descriptor d =
        kiln::schema::Model<Note>("Note").Field("ID", &Note::ID).Field("Body", &Note::Body,
                                                                      "index:idx_body,class:K?,type:m?,option:o ?");
    return d;
  }
};

}  // namespace fixtures

namespace {

using Capture = kiln::testing::TraceCapture;

class PostgresMigratorText : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<kiln::Config>();
    config->DryRun = true;
    config->DisableAutomaticPing = true;
    kiln::logger::Config log;
    // The capture sits behind the logger, so a level that drops ordinary statements would leave it
    // empty.
    log.LogLevel = kiln::logger::LogLevel::Info;
    config->Logger = kiln::logger::New(capture_, log);
    // Never connected: every statement below stays in dry-run mode.
    auto [db, err] = kiln::Open(driver::postgres::Open("host=127.0.0.1 port=1 user=nobody dbname=none"), {config});
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use db_ without a
    // null check.
    ASSERT_FALSE(err) << err.Message();
    db_ = db;
  }

  // The traced statements but the catalogue reads (which find nothing on a server never reached).
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const std::string& sql : capture_->Statements()) {
      if (!sql.starts_with("SELECT") && !sql.starts_with("WITH")) out.push_back(sql);
    }
    return out;
  }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<kiln::DB> db_;
};

kiln::Value login() { return kiln::Value(kiln::schema::ModelRef::New<fixtures::Login>()); }

TEST_F(PostgresMigratorText, CreateTableThenIndexesThenComments) {
  ASSERT_FALSE(db_->Migrator()->CreateTable({login()}));
  EXPECT_EQ(changes(),
            (std::vector<std::string>{
                "CREATE TABLE \"logins\" (\"id\" bigserial,\"email\" text,\"name\" text,\"code\" text,\"label\" text,"
                "PRIMARY KEY (\"id\"))",
                "CREATE INDEX CONCURRENTLY IF NOT EXISTS \"idx_logins_name\" ON \"logins\" (\"name\")",
                "CREATE INDEX IF NOT EXISTS \"idx_logins_label\" ON \"logins\" (\"label\") WITH (fillfactor = 70)",
                "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_logins_email\" ON \"logins\" (\"email\") WHERE deleted_at IS "
                "NULL",
                // The length is not written; a method takes the list without a second pair of parentheses.
                "CREATE INDEX IF NOT EXISTS \"idx_logins_code\" ON \"logins\" USING btree(\"code\" desc)",
                "COMMENT ON COLUMN \"logins\".\"email\" IS 'login''s address'",
            }));
}

TEST_F(PostgresMigratorText, CreateIndexByFieldNameOrFails) {
  ASSERT_FALSE(db_->Migrator()->CreateIndex(login(), "Email"));
  EXPECT_EQ(db_->Migrator()->CreateIndex(login(), "idx_none").Message(), "failed to create index with name idx_none");
  EXPECT_EQ(db_->Migrator()->CreateIndex(kiln::Value("logins"), "idx_logins_email").Message(),
            "failed to create index with name idx_logins_email");
  EXPECT_EQ(changes(),
            (std::vector<std::string>{
                "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_logins_email\" ON \"logins\" (\"email\") WHERE deleted_at IS "
                "NULL"}));
}

// One migrator handles models in turn: each operation sees its own model's table and indexes,
// whichever model came before, and a session's table name still takes the place of the model's.
TEST_F(PostgresMigratorText, OneMigratorKeepsModelsApart) {
  const kiln::Value badge(kiln::schema::ModelRef::New<fixtures::Badge>());
  std::shared_ptr<kiln::Migrator> m = db_->Migrator();
  ASSERT_FALSE(m->CreateIndex(login(), "idx_logins_name"));
  ASSERT_FALSE(m->CreateIndex(badge, "Name"));
  EXPECT_EQ(m->CreateIndex(badge, "idx_logins_name").Message(), "failed to create index with name idx_logins_name");
  ASSERT_FALSE(m->CreateIndex(login(), "Name"));
  ASSERT_FALSE(db_->Table("old_badges")->Migrator()->CreateIndex(badge, "Name"));
  EXPECT_EQ(changes(),
            (std::vector<std::string>{
                "CREATE INDEX CONCURRENTLY IF NOT EXISTS \"idx_logins_name\" ON \"logins\" (\"name\")",
                "CREATE INDEX IF NOT EXISTS \"idx_badges_name\" ON \"badges\" (\"name\")",
                "CREATE INDEX CONCURRENTLY IF NOT EXISTS \"idx_logins_name\" ON \"logins\" (\"name\")",
                "CREATE INDEX IF NOT EXISTS \"idx_old_badges_name\" ON \"old_badges\" (\"name\")",
            }));
}

// A "?" in the class, method or option is text, not the place of the name, table or columns.
TEST_F(PostgresMigratorText, QuestionMarksInAnIndexDeclarationStayText) {
  ASSERT_FALSE(db_->Migrator()->CreateIndex(kiln::Value(kiln::schema::ModelRef::New<fixtures::Note>()), "idx_body"));
  EXPECT_EQ(changes(),
            std::vector<std::string>{"CREATE K? INDEX IF NOT EXISTS \"idx_body\" ON \"notes\" USING m?(\"body\") o ?"});
}

TEST_F(PostgresMigratorText, AddColumnWithItsCommentOrFails) {
  std::shared_ptr<kiln::Migrator> m = db_->Migrator();
  ASSERT_FALSE(m->AddColumn(login(), "Email"));
  ASSERT_FALSE(m->AddColumn(login(), "name"));
  ASSERT_FALSE(m->AddColumn(login(), "legacy"));  // left out of migrations: nothing is sent
  EXPECT_EQ(m->AddColumn(login(), "nope").Message(), "failed to look up field with name: nope");
  EXPECT_EQ(m->AddColumn(kiln::Value("logins"), "email").Message(), "failed to get schema");
  EXPECT_EQ(changes(), (std::vector<std::string>{
                                        "ALTER TABLE \"logins\" ADD \"email\" text",
                                        "COMMENT ON COLUMN \"logins\".\"email\" IS 'login''s address'",
                                        "ALTER TABLE \"logins\" ADD \"name\" text",
                                    }));
}

TEST_F(PostgresMigratorText, CurrentSchema) {
  struct Case {
    const char* table;
    std::optional<std::string> table_expr;
    std::string want_schema;  // empty: the CURRENT_SCHEMA() expression
    std::string want_table;
  };
  // A name of two parts splits into schema and table; "a.b.c" has three, so it stays whole and
  // falls back to the current schema. A table expression can supply the schema too: the second row
  // takes sales from it although the plain name has none.
  const Case cases[] = {
      {"sales.orders", std::nullopt, "sales", "orders"},
      {"orders", "\"sales\".\"orders\"", "sales", "orders"},
      {"orders", "\"orders\"", "", "orders"},
      {"a.b.c", std::nullopt, "", "a.b.c"},
  };
  // CurrentSchema is called on the driver's own class, hence the cast from the core interface;
  // null would mean that the dialect had built some other migrator.
  auto migrator = std::dynamic_pointer_cast<driver::postgres::Migrator>(db_->Migrator());
  ASSERT_NE(migrator, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    kiln::Statement stmt;
    stmt.DB = db_.get();
    if (c.table_expr) stmt.TableExpr = kiln::clause::Expr(*c.table_expr);
    auto [schema, table] = migrator->CurrentSchema(stmt, c.table);
    if (c.want_schema.empty()) {
      // The fallback schema comes back as an SQL expression for the server to evaluate. As a plain
      // string it would be taken for a schema literally named CURRENT_SCHEMA().
      const auto* expr = schema.Capability<kiln::clause::Expr>();
      ASSERT_NE(expr, nullptr);
      EXPECT_EQ(expr->SQL, "CURRENT_SCHEMA()");
    } else {
      EXPECT_EQ(schema, kiln::Value(c.want_schema));
    }
    EXPECT_EQ(table, c.want_table);
  }
}

}  // namespace
