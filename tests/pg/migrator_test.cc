// The migration of the service's entities against a live server, with the real dialect: the
// statements a run on an empty schema sends, what the catalogue then answers, dry runs, and the
// runs that must fail.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/postgres/migrator.h"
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
#include "kiln/schema/field.h"
#include "kiln/schema/schema.h"
#include "platform/time.h"
#include "testing/capture.h"
#include "tests/pg/migrator_fixture.h"

namespace fixtures {

// A commented column whose comment holds a quote.
struct Note {
  std::int64_t ID = 0;
  std::string Body;
  // The descriptor is built on the first call and shared by later ones. Table and column names
  // follow from the names given here: the model "Note" is stored in notes, its field "Body" in the
  // column body.
  static const kiln::schema::Descriptor& Describe() {
    static const kiln::schema::Descriptor d = kiln::schema::Model<Note>("Note")
                                                  .Field("ID", &Note::ID)
                                                  .Field("Body", &Note::Body, "comment:it's the body");
    return d;
  }
};

// One column per kind of change that AlterColumn makes, and the columns around it.
struct Account {
  // The tests create accounts by hand with columns that differ from these fields. AlterColumn
  // works on one named column, so a test may create only the columns it needs beside id.
  std::int64_t ID = 0;
  std::int64_t Balance = 0;
  double Amount = 0;
  // The table is made with varchar(32), so the column has to be widened to 64.
  std::string Code;
  // Stored as a bigint in the tests. PostgreSQL has no cast from bigint to boolean but has one
  // from integer, hence the two steps "::int::boolean" in the expected statement.
  bool Active = false;
  // Stored as an int4, which casts to boolean directly. No default is declared here, so the stored
  // default of 1 ends up dropped rather than replaced.
  bool Enabled = false;
  std::string Email;
  std::string Nick;
  // The tag "(-)" leaves the column without a default, so the stored 'x' is expected to be
  // dropped.
  std::string Note;
  // Stored as a plain bigint, it has to gain a sequence: one is created, set as the column's
  // default and then owned by the column.
  std::int64_t Seq = 0;
  // Stored as a serial, it has to lose its sequence. The default goes first, because PostgreSQL
  // refuses to drop a sequence that a default still uses. The NOT NULL that serial brought along
  // is dropped as well, since the field does not declare it.
  std::int64_t Counter = 0;
  // Stored as a bigserial, it keeps its sequence but narrows with it from bigint to integer.
  std::int32_t Small = 0;
  // The limit of four characters lets 'abc' through and must stop 'abcdef'.
  std::string Short;
  // No table in these tests has this column, so altering it must fail on the catalogue lookup
  // although the model knows the field.
  std::string Gone;
  std::string Extra;
  static const kiln::schema::Descriptor& Describe() {
    static const kiln::schema::Descriptor d = kiln::schema::Model<Account>("Account")
                                                  .Field("ID", &Account::ID)
                                                  .Field("Balance", &Account::Balance, "type:bigint")
                                                  .Field("Amount", &Account::Amount, "type:decimal")
                                                  .Field("Code", &Account::Code, "type:varchar(64)")
                                                  .Field("Active", &Account::Active, "default:true")
                                                  .Field("Enabled", &Account::Enabled)
                                                  .Field("Email", &Account::Email, "not null")
                                                  .Field("Nick", &Account::Nick)
                                                  .Field("Note", &Account::Note, "default:(-)")
                                                  .Field("Seq", &Account::Seq, "autoIncrement")
                                                  .Field("Counter", &Account::Counter)
                                                  .Field("Small", &Account::Small, "autoIncrement")
                                                  .Field("Short", &Account::Short, "type:varchar(4)")
                                                  .Field("Gone", &Account::Gone)
                                                  .Field("Extra", &Account::Extra, "comment:added later");
    return d;
  }
};

// A commented primary key.
struct Memo {
  // Declared bigint while the test's table has int: a type difference on a primary key that the
  // migration must leave alone.
  std::int64_t ID = 0;
  static const kiln::schema::Descriptor& Describe() {
    static const kiln::schema::Descriptor d =
        kiln::schema::Model<Memo>("Memo").Field("ID", &Memo::ID, "type:bigint;comment:the key");
    return d;
  }
};

// Every comparison of the column reconciliation, against a table made to match it.
struct Item {
  std::int64_t ID = 0;
  std::int64_t Count = 0;
  double Price = 0;
  std::string Code;
  std::string Name;
  // PostgreSQL shows this default as true, so the declared "t" has to be understood as a boolean
  // before the two are compared.
  bool Flag = false;
  platform::Time Started;
  // The default is compared as written: a stored 0.0 counts as different from 0 and is set again,
  // although the numbers are equal.
  double Score = 0;
  std::string Note;
  // The constraint's name is derived from table and column, uni_items_email, and a hand-made table
  // must use that same name to count as matching.
  std::string Email;
  std::string Label;
  static const kiln::schema::Descriptor& Describe() {
    static const kiln::schema::Descriptor d = kiln::schema::Model<Item>("Item")
                                                  .Field("ID", &Item::ID)
                                                  .Field("Count", &Item::Count, "type:bigint")
                                                  .Field("Price", &Item::Price, "type:decimal")
                                                  .Field("Code", &Item::Code, "type:varchar(64)")
                                                  .Field("Name", &Item::Name, "not null")
                                                  .Field("Flag", &Item::Flag, "default:t")
                                                  .Field("Started", &Item::Started, "default:NOW()")
                                                  .Field("Score", &Item::Score, "default:0")
                                                  .Field("Note", &Item::Note, "default:NULL")
                                                  .Field("Email", &Item::Email, "unique")
                                                  .Field("Label", &Item::Label, "comment:shown label");
    return d;
  }
};

// Columns named by words SQL keeps for itself, one gaining and one losing its auto-increment.
struct Ledger {
  std::int64_t ID = 0;
  std::int64_t Left = 0;
  std::int64_t Right = 0;
  static const kiln::schema::Descriptor& Describe() {
    static const kiln::schema::Descriptor d = kiln::schema::Model<Ledger>("Ledger")
                                                  .Field("ID", &Ledger::ID)
                                                  .Field("Left", &Ledger::Left, "autoIncrement")
                                                  .Field("Right", &Ledger::Right);
    return d;
  }
};

// Declared types whose text goes on after the parentheses, or that have no equality of their own.
struct Reading {
  std::int64_t ID = 0;
  // The catalogue writes the stored type as "timestamp(3) with time zone". A comparison that
  // stopped at the closing parenthesis would take it for the declared timestamp(3) and miss the
  // change.
  platform::Time At;
  // The stored column is json[]. json has no equality operator, so whether a value survives the
  // conversion cannot be asked with a plain "=".
  std::string Tags;
  static const kiln::schema::Descriptor& Describe() {
    static const kiln::schema::Descriptor d = kiln::schema::Model<Reading>("Reading")
                                                  .Field("ID", &Reading::ID)
                                                  .Field("At", &Reading::At, "type:timestamp(3)")
                                                  .Field("Tags", &Reading::Tags, "type:jsonb[]");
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

using kiln::testing::Traced;

// Parents stand before their children, because foreign keys are written inside CREATE TABLE:
// policies refers to roles(id), so roles must exist first. AutoMigrate keeps the order it is
// given, as ChildBeforeParentStopsAtTheDatabaseError shows. A new entity has to go after the
// tables it refers to.
Values entities() {
  return {ModelRef::New<models::Company>(),   ModelRef::New<models::User>(),     ModelRef::New<models::Customer>(),
          ModelRef::New<models::Project>(),   ModelRef::New<models::Activity>(), ModelRef::New<models::TimeEntry>(),
          ModelRef::New<permissions::Role>(), ModelRef::New<permissions::Policy>()};
}

using pgtest::PgMigratorTest;
using pgtest::startsWith;

// In the order of entities(); the first test walks the sent statements by this list, so the two
// must change together.
const char* const kTables[] = {"companies", "users", "customers", "projects",
                               "activities", "time_entries", "roles", "policies"};

TEST_F(PgMigratorTest, EmptySchemaGetsEveryTableInOrder) {
  std::shared_ptr<kiln::DB> db = Open();
  kiln::Error err = db->AutoMigrate(entities());
  ASSERT_FALSE(err) << err.Message();

  const std::vector<std::string> sent = capture_->Statements();
  // The search path and ownership reads, then per table its existence, CREATE TABLE and indexes.
  ASSERT_EQ(sent.size(), 2u + 8u + 8u + 22u);
  EXPECT_TRUE(startsWith(sent[0], "SELECT current_setting('search_path')")) << sent[0];
  EXPECT_TRUE(startsWith(sent[1], "SELECT changed.root")) << sent[1];
  // Cursor into the sent statements, starting behind the two reads checked above. Each table then
  // takes one existence query, one CREATE TABLE and as many indexes as it has.
  std::size_t at = 2;
  int indexes = 0;
  for (const std::string table : kTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(sent[at++],
              "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
              "table_name = '" + table + "' AND table_type = 'BASE TABLE'");
    EXPECT_TRUE(startsWith(sent[at++], "CREATE TABLE \"" + table + "\" ("));
    // The prefix holds the table's name, so the loop stops at the next table's existence query. A
    // table may have no index of its own; only the total of 22 is fixed.
    for (; at < sent.size() && startsWith(sent[at], "CREATE INDEX IF NOT EXISTS \"idx_" + table + "_"); ++at) {
      EXPECT_NE(sent[at].find(" ON \"" + table + "\" (\""), std::string::npos) << sent[at];
      ++indexes;
    }
  }
  // With the cursor at the end, no statement was sent outside the expected pattern.
  EXPECT_EQ(at, sent.size());
  EXPECT_EQ(indexes, 22);

  // An empty result for a table that was not created makes the comparison below fail with the full
  // expected text.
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
  // The foreign key sits on policies but is named after roles, the side that declares the
  // relation, so its name does not tell which table holds it.
  EXPECT_EQ(created("policies"),
            "CREATE TABLE \"policies\" (\"id\" bytea,\"name\" text NOT NULL,\"role_id\" bytea,"
            "\"scopes\" jsonb NOT NULL,PRIMARY KEY (\"id\"),CONSTRAINT \"fk_roles_policies\" FOREIGN KEY "
            "(\"role_id\") REFERENCES \"roles\"(\"id\"))");

  // The catalogue is read over the test's own connection, so these counts do not depend on the
  // handle under test or its trace.
  const std::string in_schema = " WHERE table_schema = '" + schema_ + "'";
  EXPECT_EQ(Count("information_schema.tables" + in_schema), "8");
  EXPECT_EQ(Count("information_schema.table_constraints" + in_schema + " AND constraint_type = 'FOREIGN KEY'"), "6");
  EXPECT_EQ(Count("information_schema.table_constraints" + in_schema + " AND constraint_type = 'UNIQUE'"), "2");
  // The C++ text "\\_" reaches the server as "\_", which makes LIKE match a real underscore
  // instead of any single character.
  EXPECT_EQ(Count("pg_indexes WHERE schemaname = '" + schema_ + "' AND indexname LIKE 'idx\\_%'"), "22");
}

TEST_F(PgMigratorTest, CatalogueAnswersAfterARun) {
  std::shared_ptr<kiln::DB> db = Open();
  ASSERT_FALSE(db->AutoMigrate(entities()));
  // orders exists only in the second schema and users only in the first, so each lookup below can
  // succeed in just one of them.
  Exec("CREATE SCHEMA " + schema_ + "_sales; CREATE TABLE " + schema_ + "_sales.orders (id int)");
  std::shared_ptr<kiln::Migrator> m = db->Migrator();
  const Value user = ModelRef::New<models::User>();
  const Value role = ModelRef::New<permissions::Role>();

  EXPECT_TRUE(m->HasTable(user));
  // A bare name works as well as a model, which lets a table without an entity be looked up.
  EXPECT_TRUE(m->HasTable(Value("time_entries")));
  EXPECT_FALSE(m->HasTable(Value("orders")));  // not in the search path's schema
  EXPECT_TRUE(m->HasTable(Value(schema_ + "_sales.orders")));
  EXPECT_FALSE(m->HasTable(Value(schema_ + "_sales.users")));

  EXPECT_TRUE(m->HasIndex(user, "idx_users_company_id"));
  EXPECT_TRUE(m->HasIndex(user, "CompanyID"));  // by the field the index covers
  // The column email is covered by a unique constraint, uni_users_email, and not by an index of
  // this name.
  EXPECT_FALSE(m->HasIndex(user, "idx_users_email"));

  EXPECT_TRUE(m->HasConstraint(user, "fk_users_company"));
  EXPECT_TRUE(m->HasConstraint(user, "email"));            // its unique constraint, by column
  EXPECT_TRUE(m->HasConstraint(role, "fk_roles_policies"));  // lives on policies
  EXPECT_FALSE(m->HasConstraint(user, "fk_users_nothing"));

  // Both connections come from the same KILN_TEST_DSN, so they must name the same database.
  EXPECT_EQ(m->CurrentDatabase(), Exec("SELECT current_database()"));
}

TEST_F(PgMigratorTest, ChildBeforeParentStopsAtTheDatabaseError) {
  std::shared_ptr<kiln::DB> db = Open();
  kiln::Error err = db->AutoMigrate({ModelRef::New<permissions::Policy>(), ModelRef::New<permissions::Role>()});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("roles"), std::string::npos) << err.Message();
  // The foreign key to the missing roles made the first CREATE TABLE fail. The count of 0 also
  // shows that the run did not go on to create roles afterwards.
  EXPECT_EQ(Count("information_schema.tables WHERE table_schema = '" + schema_ + "'"), "0");
}

TEST_F(PgMigratorTest, CommentsReachTheCatalogue) {
  std::shared_ptr<kiln::DB> db = Open();
  ASSERT_FALSE(db->AutoMigrate({ModelRef::New<fixtures::Note>()}));
  // The comment is a statement of its own and comes after CREATE TABLE, as its column must exist
  // by then. The quote inside it is doubled for the SQL literal.
  EXPECT_EQ(capture_->Statements().back(), "COMMENT ON COLUMN \"notes\".\"body\" IS 'it''s the body'");
  // The 2 is the column's position in the table: id is the first, body the second.
  EXPECT_EQ(Exec("SELECT col_description('" + schema_ + ".notes'::regclass, 2)"), "it's the body");
}

// A dry run records each change, in the order traced, with the kind and table its maker gave it,
// and sends none; the catalogue reads are really run.
TEST_F(PgMigratorTest, DryRunPlansChangesAndStillReadsTheCatalogue) {
  std::shared_ptr<kiln::DB> db = Open(true);
  auto plan = std::make_shared<pgtest::RecordedChanges>();
  db->Config->Plan = plan;
  kiln::Error err = db->AutoMigrate(entities());
  ASSERT_FALSE(err) << err.Message();

  // Asked over the separate connection: none of the eight planned tables was really created.
  EXPECT_EQ(Count("information_schema.tables WHERE table_schema = '" + schema_ + "'"), "0");
  int existence_queries = 0;
  std::vector<std::string> traced_changes;
  for (const Traced& t : capture_->traced) {
    // The two reads that open a run concern no single table and are left out. Of the rest, the
    // counts are the existence queries, and whatever remains must be a planned change.
    if (startsWith(t.sql, "SELECT changed.root") || startsWith(t.sql, "SELECT current_setting")) continue;
    if (startsWith(t.sql, "SELECT count(*)")) {
      ++existence_queries;
      EXPECT_EQ(t.rows, "1") << t.sql;  // really run: one count row came back
    } else {
      traced_changes.push_back(t.sql);
    }
  }
  EXPECT_EQ(existence_queries, 8);
  std::vector<std::string> planned;
  std::map<std::string, int> kinds;
  for (const pgtest::RecordedChanges::Entry& e : plan->entries) {
    planned.push_back(e.statement);
    ++kinds[e.change.kind];
    EXPECT_FALSE(e.change.table.empty()) << e.statement;
    // A table name given with its schema would fill this field; the entities are not qualified.
    EXPECT_EQ(e.change.schema, "") << e.statement;  // unqualified: the session's schema
    if (e.change.kind == "create table") {
      EXPECT_EQ(e.statement.rfind("CREATE TABLE \"" + e.change.table + "\" (", 0), 0u) << e.statement;
    } else {
      EXPECT_NE(e.statement.find(" ON \"" + e.change.table + "\" "), std::string::npos) << e.statement;
    }
  }
  // Equal as whole vectors, so the plan misses nothing the trace shows, adds nothing and keeps the
  // order.
  EXPECT_EQ(planned, traced_changes);
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"create table", 8}, {"create index", 22}}));
}

// Columns, constraints (the object-named NOT NULL checks left out) and indexes of the test schema.
std::string catalogueSnapshot(PgMigratorTest& t, const std::string& schema) {
  const std::string in_schema = "'" + schema + "'";
  // Each coalesce matters: in SQL, joining text with NULL gives NULL, and string_agg skips NULLs,
  // so a column without a length or default would vanish from the snapshot. A part that finds no
  // rows yields NULL, which Exec returns as an empty text.
  return t.Exec("SELECT string_agg(table_name || '.' || column_name || ' ' || ordinal_position || ' ' || udt_name || "
                "' ' || coalesce(character_maximum_length::text, '-') || ' ' || is_nullable || ' ' || "
                "coalesce(column_default, '-'), E'\n' ORDER BY table_name, ordinal_position) "
                "FROM information_schema.columns WHERE table_schema = " + in_schema) +
         t.Exec("SELECT string_agg(table_name || ' ' || constraint_name || ' ' || constraint_type, E'\n' ORDER BY "
                "table_name, constraint_name) FROM information_schema.table_constraints WHERE table_schema = " +
                in_schema + " AND constraint_type <> 'CHECK'") +
         t.Exec("SELECT string_agg(indexdef, E'\n' ORDER BY indexname) FROM pg_indexes WHERE schemaname = " +
                in_schema) +
         t.Exec("SELECT string_agg(objoid::regclass || ' ' || objsubid || ' ' || description, E'\n' ORDER BY 1) FROM "
                "pg_description WHERE objoid IN (SELECT oid FROM pg_class WHERE relnamespace = " + in_schema +
                "::regnamespace)");
}

TEST_F(PgMigratorTest, SecondRunSendsOnlyReadsAndChangesNothing) {
  std::shared_ptr<kiln::DB> db = Open();
  ASSERT_FALSE(db->AutoMigrate(entities()));
  const std::string before = catalogueSnapshot(*this, schema_);
  // The first run's statements are dropped, so that Changes() below speaks of the second run
  // alone.
  capture_->traced.clear();
  kiln::Error err = db->AutoMigrate(entities());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Changes(), std::vector<std::string>{});
  // The trace still received the reads, so the empty list of changes does not come from a trace
  // that stopped recording.
  EXPECT_FALSE(capture_->Statements().empty());
  EXPECT_EQ(catalogueSnapshot(*this, schema_), before);
}

TEST_F(PgMigratorTest, AlterColumnSendsOnlyWhatDiffers) {
  // Each column differs from its field in its own way, except balance and amount, which only use
  // another name for the same type. The row makes the conversions work on stored values; counter
  // and small are not given and take theirs from their sequences.
  Exec("CREATE TABLE accounts (id bigint PRIMARY KEY, balance int8, amount numeric, code varchar(32), "
       "active int8 DEFAULT 0, enabled int4 DEFAULT 1, email text, nick text NOT NULL, note text DEFAULT 'x', "
       "seq bigint, counter serial, small bigserial, short text, extra text);"
       "INSERT INTO accounts (id, balance, amount, code, active, enabled, email, nick, seq, short) "
       "VALUES (1, 1, 1.5, 'c', 1, 1, 'e', 'n', 7, 'abc')");
  std::shared_ptr<kiln::DB> db = Open();
  const Value account = ModelRef::New<fixtures::Account>();
  // A column and the exact statements, in order, that altering it must send; an empty list means
  // that nothing differs.
  struct Case {
    const char* column;
    std::vector<std::string> want;
  };
  // For active and enabled the default is dropped before the type changes, because PostgreSQL
  // cannot cast an integer default to boolean by itself, and the declared default is settled
  // afterwards. For enabled that makes two DROP DEFAULT statements, the second harmless as none is
  // left. For small the sequence is narrowed together with its column.
  const Case cases[] = {
      {"balance", {}},  // int8 is bigint
      {"amount", {}},   // numeric is decimal
      // Between character types no cast: a value that does not fit fails instead of being cut.
      {"code", {"ALTER TABLE \"accounts\" ALTER COLUMN \"code\" TYPE varchar(64)"}},
      {"active",
       {"ALTER TABLE \"accounts\" ALTER COLUMN \"active\" DROP DEFAULT",
        "ALTER TABLE \"accounts\" ALTER COLUMN \"active\" TYPE boolean USING \"active\"::int::boolean",
        "ALTER TABLE \"accounts\" ALTER COLUMN \"active\" SET DEFAULT true"}},
      {"enabled",
       {"ALTER TABLE \"accounts\" ALTER COLUMN \"enabled\" DROP DEFAULT",
        "ALTER TABLE \"accounts\" ALTER COLUMN \"enabled\" TYPE boolean USING \"enabled\"::boolean",
        "ALTER TABLE \"accounts\" ALTER COLUMN \"enabled\" DROP DEFAULT"}},
      {"email", {"ALTER TABLE \"accounts\" ALTER COLUMN \"email\" SET NOT NULL"}},
      {"nick", {"ALTER TABLE \"accounts\" ALTER COLUMN \"nick\" DROP NOT NULL"}},
      {"note", {"ALTER TABLE \"accounts\" ALTER COLUMN \"note\" DROP DEFAULT"}},
      {"seq",
       {"CREATE SEQUENCE IF NOT EXISTS accounts_seq_seq AS bigint",
        "ALTER TABLE accounts ALTER COLUMN seq SET DEFAULT nextval('accounts_seq_seq')",
        "ALTER SEQUENCE accounts_seq_seq OWNED BY accounts.seq"}},
      {"counter",
       {"ALTER TABLE \"accounts\" ALTER COLUMN \"counter\" TYPE bigint",
        "ALTER TABLE \"accounts\" ALTER COLUMN counter DROP DEFAULT", "DROP SEQUENCE IF EXISTS accounts_counter_seq",
        "ALTER TABLE \"accounts\" ALTER COLUMN \"counter\" DROP NOT NULL"}},
      {"small",
       {"ALTER SEQUENCE IF EXISTS accounts_small_seq AS integer",
        "ALTER TABLE \"accounts\" ALTER COLUMN small TYPE integer",
        "ALTER TABLE \"accounts\" ALTER COLUMN \"small\" DROP NOT NULL"}},
  };
  // All cases share one table. Each touches only its own column, so an earlier case does not
  // change what a later one finds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    capture_->traced.clear();
    kiln::Error err = db->Migrator()->AlterColumn(account, c.column);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Changes(), c.want);
  }
  const std::string columns =
      "information_schema.columns WHERE table_schema = '" + schema_ + "' AND table_name = 'accounts' AND ";
  // The stored integers 1 and 1 have become true and true, and the widened code kept its value.
  EXPECT_EQ(Exec("SELECT active::text || ' ' || enabled::text || ' ' || code FROM accounts"), "true true c");
  EXPECT_EQ(Count(columns + "column_name = 'active' AND data_type = 'boolean' AND column_default = 'true'"), "1");
  EXPECT_EQ(Count(columns + "column_name = 'counter' AND data_type = 'bigint' AND column_default IS NULL"), "1");
  // This function names a sequence only when the column owns it, so the answer proves the OWNED BY
  // statement as well as the creation.
  EXPECT_EQ(Exec("SELECT pg_get_serial_sequence('accounts', 'seq')"), schema_ + ".accounts_seq_seq");
  EXPECT_EQ(Exec("SELECT nextval('accounts_seq_seq')"), "1");
  EXPECT_EQ(Count("pg_class WHERE relname = 'accounts_counter_seq' AND relnamespace = '" + schema_ + "'::regnamespace"),
            "0");
  // The sequence of small survives, now with the column's narrower type.
  EXPECT_EQ(Exec("SELECT data_type FROM pg_sequences WHERE sequencename = 'accounts_small_seq' AND "
                 "schemaname = current_schema()"),
            "integer");
}

TEST_F(PgMigratorTest, AlterColumnRefusesToCutAValueShort) {
  Exec("CREATE TABLE accounts (id bigint PRIMARY KEY, short text); INSERT INTO accounts VALUES (1, 'abcdef')");
  // Sent without USING, the type change converts as an assignment, which raises an error for six
  // characters in varchar(4). An explicit cast would silently cut the value to 'abcd'.
  kiln::Error err = Open()->Migrator()->AlterColumn(ModelRef::New<fixtures::Account>(), "short");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("value too long for type character varying(4)"), std::string::npos) << err.Message();
  EXPECT_EQ(Exec("SELECT short FROM accounts"), "abcdef");
  // A failed ALTER TABLE takes no effect, so the column keeps its type along with its value.
  EXPECT_EQ(Exec("SELECT data_type FROM information_schema.columns WHERE table_schema = '" + schema_ +
                 "' AND column_name = 'short'"),
            "text");
}

// Type changes over a stored value, in a zone with daylight saving time: a zone dropped from a time
// of the same precision moves the first instant of the hour that happens twice onto the second;
// an array of a type without equality is compared as text, and survives.
TEST_F(PgMigratorTest, AlterColumnChecksEveryPartOfTheTypeText) {
  // The handle is opened here rather than with Open(), since the session needs its own TimeZone
  // for the repeated hour to exist.
  auto config = std::make_shared<kiln::Config>();
  config->Logger = kiln::logger::New(capture_, kiln::logger::Config{.LogLevel = kiln::logger::LogLevel::Info});
  auto [db, open_err] = kiln::Open(
      driver::postgres::Open(dsn_ + " search_path=" + schema_ + " TimeZone=America/New_York"), {config});
  ASSERT_FALSE(open_err) << open_err.Message();
  struct Case {
    // The column's name, the type it is created with and the SQL expression stored in it.
    std::string column, stored_type, value;
    std::string refusal;  // empty: the change is made
    std::string after;    // the column's type after the run
  };
  // In the first case 01:30 at -04 is 05:30 UTC. Without its zone it is a bare 01:30, which New
  // York has twice that night and PostgreSQL reads as standard time, -05, hence 06:30 UTC: one
  // hour off, so the change is refused. In the second, the array reads the same before and after,
  // so it becomes jsonb[].
  const Case cases[] = {
      {"at", "timestamptz(3)", "'2026-11-01 01:30:00-04'",
       "column readings.at: 1 stored value would change from timestamp(3) with time zone to timestamp(3)",
       "timestamp(3) with time zone"},
      {"tags", "json[]", "ARRAY['{\"a\": 1}']::json[]", "", "jsonb[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // The table is rebuilt for each case with only the column under test beside the key.
    Exec("DROP TABLE IF EXISTS readings; CREATE TABLE readings (id bigint PRIMARY KEY, " + c.column + " " +
         c.stored_type + "); INSERT INTO readings (id, " + c.column + ") VALUES (1, " + c.value + ")");
    capture_->traced.clear();
    kiln::Error err = db->Migrator()->AlterColumn(ModelRef::New<fixtures::Reading>(), c.column);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << err.Message();
      // The refusal comes from checking the stored rows, before an ALTER TABLE is sent.
      EXPECT_EQ(Changes(), std::vector<std::string>{});
    }
    // format_type writes the type with its modifiers, so a lost "(3)" or zone would show.
    EXPECT_EQ(Exec("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'readings'::regclass "
                   "AND attname = '" + c.column + "'"),
              c.after);
  }
}

// An auto-increment column narrowed over a value the narrower type cannot hold: nothing is sent,
// not even the change of its sequence.
TEST_F(PgMigratorTest, AlterColumnRefusesToNarrowASequencedColumnOverItsValues) {
  // 3000000000 lies above 2147483647, the largest integer, but fits the bigint column it is stored
  // in.
  Exec("CREATE TABLE accounts (id bigint PRIMARY KEY, small bigserial); INSERT INTO accounts VALUES (1, 3000000000)");
  kiln::Error err = Open()->Migrator()->AlterColumn(ModelRef::New<fixtures::Account>(), "small");
  EXPECT_NE(err.Message().find("column accounts.small: a stored value does not convert from bigint to integer ("),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(Changes(), std::vector<std::string>{});
  // For this column the sequence is the first thing to be altered, so its type would give away a
  // check that came too late.
  EXPECT_EQ(Exec("SELECT data_type FROM pg_sequences WHERE sequencename = 'accounts_small_seq' AND "
                 "schemaname = current_schema()"),
            "bigint");
}

TEST_F(PgMigratorTest, AlterColumnFailsBeforeChangingAnything) {
  // counter draws its values from an identity here, not from a default with nextval as a serial
  // column does.
  Exec("CREATE TABLE accounts (id bigint PRIMARY KEY, counter int GENERATED BY DEFAULT AS IDENTITY)");
  std::shared_ptr<kiln::DB> db = Open();
  const Value account = ModelRef::New<fixtures::Account>();
  // Two failures to tell apart: "gone" is a field of the model without a column in the table,
  // while "nope" below is not in the model at all.
  kiln::Error gone = db->Migrator()->AlterColumn(account, "gone");
  ASSERT_TRUE(gone);
  EXPECT_NE(gone.Message().find("gone"), std::string::npos) << gone.Message();
  EXPECT_NE(gone.Message().find("missing from the catalogue"), std::string::npos) << gone.Message();
  EXPECT_EQ(db->Migrator()->AlterColumn(account, "nope").Message(), "failed to look up field with name: nope");
  // An identity column has no default to take a sequence name from.
  EXPECT_EQ(db->Migrator()->AlterColumn(account, "counter").Message(),
            "column accounts.counter is an identity column, without a sequence default: change it by hand");
  // One check for the three failed calls above, since the trace was not cleared between them.
  EXPECT_EQ(Changes(), std::vector<std::string>{});
  EXPECT_EQ(Count("information_schema.columns WHERE table_schema = '" + schema_ +
                  "' AND column_name = 'counter' AND is_identity = 'YES' AND data_type = 'integer'"),
            "1");
}

// A table of another schema, named with it: its sequences are made, named and dropped there, and the
// same names in the search path's schema are left alone.
TEST_F(PgMigratorTest, SequencesOfATableElsewhereStayInItsSchema) {
  // Tables of the same name and shape stand in both schemas, so a statement that forgot the schema
  // would hit the wrong one without an error.
  const std::string sales = schema_ + "_sales";
  const std::string accounts = "id bigint PRIMARY KEY, seq bigint, counter serial";
  Exec("CREATE SCHEMA " + sales + "; CREATE TABLE " + sales + ".accounts (" + accounts + "); CREATE TABLE accounts (" +
       accounts + ")");
  // The handle carries the qualified name, which then stands in for the table name derived from
  // the model.
  std::shared_ptr<kiln::DB> db = Open()->Table(sales + ".accounts");
  const Value account = ModelRef::New<fixtures::Account>();
  ASSERT_FALSE(db->Migrator()->AlterColumn(account, "seq"));
  ASSERT_FALSE(db->Migrator()->AlterColumn(account, "counter"));
  const std::string table = sales + ".accounts";
  // The sequence is qualified wherever it is named, inside the nextval text too: unqualified, it
  // would be looked up through the search path and found in the other schema.
  EXPECT_EQ(Changes(), (std::vector<std::string>{
                           "CREATE SEQUENCE IF NOT EXISTS " + sales + ".accounts_seq_seq AS bigint",
                           "ALTER TABLE " + table + " ALTER COLUMN seq SET DEFAULT nextval('" + sales +
                               ".accounts_seq_seq')",
                           "ALTER SEQUENCE " + sales + ".accounts_seq_seq OWNED BY " + table + ".seq",
                           "ALTER TABLE \"" + sales + "\".\"accounts\" ALTER COLUMN \"counter\" TYPE bigint",
                           "ALTER TABLE \"" + sales + "\".\"accounts\" ALTER COLUMN counter DROP DEFAULT",
                           "DROP SEQUENCE IF EXISTS " + sales + ".accounts_counter_seq",
                           "ALTER TABLE \"" + sales + "\".\"accounts\" ALTER COLUMN \"counter\" DROP NOT NULL",
                       }));
  // The owned sequence lives in the sales schema; the expected text works out as the table's
  // qualified name followed by "_seq_seq".
  EXPECT_EQ(Exec("SELECT pg_get_serial_sequence('" + table + "', 'seq')"), table + "_seq_seq");
  EXPECT_EQ(Exec("SELECT count(*) FROM pg_class WHERE relname = 'accounts_counter_seq' AND relnamespace = '" + sales +
                 "'::regnamespace"),
            "0");
  // The table in the search path was not touched, so its counter still owns the sequence that
  // serial made.
  EXPECT_EQ(Exec("SELECT pg_get_serial_sequence('accounts', 'counter')"), schema_ + ".accounts_counter_seq");
}

// Sequences of a table whose name holds capitals and both quotes, on columns named by keywords.
TEST_F(PgMigratorTest, SequencesOfOddlyNamedColumnsAreWrittenSafely) {
  // The plain name, Led'ger"s, as the handle gets it; quoting it for SQL is the migrator's work.
  // In the CREATE TABLE below the double quote is doubled, as an identifier requires.
  const std::string table = "Led'ger\"s";
  Exec("CREATE TABLE \"Led'ger\"\"s\" (id bigint PRIMARY KEY, \"left\" bigint, \"right\" serial)");
  std::shared_ptr<kiln::DB> db = Open()->Table(table);
  const Value ledger = ModelRef::New<fixtures::Ledger>();
  // The first column gains a sequence and the second loses its own, so both ways of writing the
  // names are covered.
  for (const char* column : {"left", "right"}) {
    kiln::Error err = db->Migrator()->AlterColumn(ledger, column);
    EXPECT_FALSE(err) << column << ": " << err.Message();
  }
  // Quoted on two levels: as an identifier, which doubles the double quote, and then as a string
  // literal, which doubles the single one.
  const std::string regclass = "'\"Led''ger\"\"s\"'";
  EXPECT_EQ(Exec("SELECT pg_get_serial_sequence(" + regclass + ", 'left')"), schema_ + ".\"Led'ger\"\"s_left_seq\"");
  EXPECT_EQ(Exec("SELECT pg_get_serial_sequence(" + regclass + ", 'right') IS NULL"), "t");
  // The sequence itself is gone, not merely detached from the column, which the NULL above would
  // not tell apart.
  EXPECT_EQ(Count("pg_class WHERE relname LIKE 'Led%right_seq'"), "0");
}

TEST_F(PgMigratorTest, AddColumnWithItsComment) {
  Exec("CREATE TABLE accounts (id bigint PRIMARY KEY)");
  std::shared_ptr<kiln::DB> db = Open();
  ASSERT_FALSE(db->Migrator()->AddColumn(ModelRef::New<fixtures::Account>(), "Extra"));  // by field name
  // ADD takes only the type; the comment needs a second statement, as PostgreSQL has no comment
  // clause in a column definition.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"ALTER TABLE \"accounts\" ADD \"extra\" text",
                                                 "COMMENT ON COLUMN \"accounts\".\"extra\" IS 'added later'"}));
  EXPECT_EQ(Exec("SELECT col_description('accounts'::regclass, 2)"), "added later");
}

TEST_F(PgMigratorTest, PrimaryKeyGetsOnlyItsComment) {
  Exec("CREATE TABLE memos (id int PRIMARY KEY)");
  std::shared_ptr<kiln::DB> db = Open();
  const Value memo = ModelRef::New<fixtures::Memo>();
  std::shared_ptr<driver::postgres::Migrator> m = pgtest::PgMigrator(db);
  // MigrateColumn takes a parsed field, not a name, so the field is fetched from the schema that
  // RunWithValue makes for the model.
  std::shared_ptr<kiln::schema::Field> id;
  ASSERT_FALSE(m->RunWithValue(memo, [&](kiln::Statement& stmt) {
    id = stmt.Schema->LookUpField("id");
    return kiln::Error();
  }));
  // The rounds build on each other, since memos is created once: first no comment, then a
  // different one, then the declared one, for which nothing must be sent.
  for (const std::string existing : {"", "the old key", "the key"}) {
    SCOPED_TRACE(existing);
    if (!existing.empty()) Exec("COMMENT ON COLUMN memos.id IS '" + existing + "'");
    auto [columns, err] = m->ColumnTypes(memo);
    ASSERT_FALSE(err) << err.Message();
    // Cleared after ColumnTypes, whose own reads would otherwise spoil the count of reads below.
    capture_->traced.clear();
    ASSERT_FALSE(db->Migrator()->MigrateColumn(memo, *id, *columns.at(0)));
    // The type (int against bigint) is left as it is.
    const std::vector<std::string> want = {"COMMENT ON COLUMN \"memos\".\"id\" IS 'the key'"};
    EXPECT_EQ(Changes(), existing == "the key" ? std::vector<std::string>{} : want);
    // All statements less the changes leaves the reads: exactly one, whether or not the comment
    // has to be written.
    EXPECT_EQ(capture_->Statements().size() - Changes().size(), 1u);  // the comment lookup
  }
  EXPECT_EQ(Exec("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'memos'::regclass AND "
                 "attname = 'id'"),
            "integer");
}

// The state in which the Item model has nothing to change. Each case starts from this table and
// spoils one thing, so an edit here affects all of them.
const char kItems[] =
    "CREATE TABLE items (id bigserial PRIMARY KEY, count int8, price numeric, code varchar(64), name text NOT NULL, "
    "flag boolean DEFAULT true, started timestamptz DEFAULT now(), score numeric DEFAULT 0, note text, "
    "email text CONSTRAINT uni_items_email UNIQUE, label text); COMMENT ON COLUMN items.label IS 'shown label'";

TEST_F(PgMigratorTest, ExistingColumnsAreReconciled) {
  // A case names the damage, the SQL that causes it and the statements that must repair it.
  struct Case {
    const char* name;
    std::string change;  // applied by hand to the matching table
    std::vector<std::string> want;
  };
  // A stricter column is tolerated here: a NOT NULL on the nullable note sends nothing, whereas
  // AlterColumn called directly drops one, as for nick of accounts. Unique constraints go both
  // ways: a missing one is added and an undeclared one, uni_items_count, is dropped.
  const Case cases[] = {
      // Aliases (int8, numeric), "t" against true, NOW() against now(), NULL as no default.
      {"matching", "", {}},
      {"shorter varchar", "ALTER TABLE items ALTER COLUMN code TYPE varchar(32)",
       {"ALTER TABLE \"items\" ALTER COLUMN \"code\" TYPE varchar(64)"}},
      {"nullable to not null", "ALTER TABLE items ALTER COLUMN name DROP NOT NULL",
       {"ALTER TABLE \"items\" ALTER COLUMN \"name\" SET NOT NULL"}},
      {"not null where null is allowed", "ALTER TABLE items ALTER COLUMN note SET NOT NULL", {}},
      {"0.0 against 0", "ALTER TABLE items ALTER COLUMN score SET DEFAULT 0.0",
       {"ALTER TABLE \"items\" ALTER COLUMN \"score\" SET DEFAULT 0"}},
      {"default missing", "ALTER TABLE items ALTER COLUMN flag DROP DEFAULT",
       {"ALTER TABLE \"items\" ALTER COLUMN \"flag\" SET DEFAULT true"}},
      // A declared NULL is written as it is, which leaves the column without a default.
      {"default not declared", "ALTER TABLE items ALTER COLUMN note SET DEFAULT 'n'",
       {"ALTER TABLE \"items\" ALTER COLUMN \"note\" SET DEFAULT NULL"}},
      {"comment changed", "COMMENT ON COLUMN items.label IS 'old label'",
       {"COMMENT ON COLUMN \"items\".\"label\" IS 'shown label'"}},
      {"comment missing", "COMMENT ON COLUMN items.label IS NULL",
       {"COMMENT ON COLUMN \"items\".\"label\" IS 'shown label'"}},
      {"unique missing", "ALTER TABLE items DROP CONSTRAINT uni_items_email",
       {"ALTER TABLE \"items\" ADD CONSTRAINT \"uni_items_email\" UNIQUE (\"email\")"}},
      {"unique not declared", "ALTER TABLE items ADD CONSTRAINT uni_items_count UNIQUE (count)",
       {"ALTER TABLE \"items\" DROP CONSTRAINT \"uni_items_count\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is made anew, so that the damage of one case does not reach the next.
    Exec("DROP TABLE IF EXISTS items; " + std::string(kItems));
    if (!c.change.empty()) Exec(c.change);
    std::shared_ptr<kiln::DB> db = Open();
    capture_->traced.clear();
    kiln::Error err = db->AutoMigrate({ModelRef::New<fixtures::Item>()});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Changes(), c.want);
    // Once reconciled, nothing is left to change.
    capture_->traced.clear();
    // A second run on the same handle must read the repaired state from the catalogue and agree
    // with it, or each later start of the service would send the change again.
    EXPECT_FALSE(db->AutoMigrate({ModelRef::New<fixtures::Item>()}));
    EXPECT_EQ(Changes(), std::vector<std::string>{});
  }
}

TEST_F(PgMigratorTest, TooLongHashFailsTheRunAndKeepsTheRow) {
  std::shared_ptr<kiln::DB> db = Open();
  ASSERT_FALSE(db->AutoMigrate(entities()));
  // The column is loosened to text to let in a hash of 200 characters, which the declared
  // varchar(128) cannot hold.
  Exec("ALTER TABLE users ALTER COLUMN hash TYPE text; INSERT INTO users (id, email, salt, hash) VALUES "
       "('\\x01', 'a@b', 's', repeat('h', 200))");
  kiln::Error err = db->AutoMigrate(entities());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("value too long for type character varying(128)"), std::string::npos)
      << err.Message();
  // The value is whole, neither cut to 128 nor lost with the failed run.
  EXPECT_EQ(Exec("SELECT length(hash) FROM users"), "200");

  // 128 characters is the longest that fits, so the same run now succeeds and restores the
  // declared type.
  Exec("UPDATE users SET hash = repeat('h', 128)");
  err = db->AutoMigrate(entities());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Exec("SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = 'users'::regclass AND "
                 "attname = 'hash'"),
            "character varying(128)");
  EXPECT_EQ(Exec("SELECT length(hash) FROM users"), "128");
}

// A plan that keeps the notes of the changes it records, and the statements of those refused.
struct KeptNotes : kiln::Plan {
  // The texts of the risk notes, in the order in which their changes were recorded.
  std::vector<std::string> notes;
  std::vector<std::string> refused;
  void Record(const kiln::Change& change, std::string statement) override {
    for (const kiln::PlanNote& note : change.notes) {
      if (note.kind != kiln::NoteKind::kCost) notes.push_back(note.text);  // costs are tested apart
    }
    // Being noted and being refused are different things: a change may carry a risk note and still
    // have an empty refusal.
    if (!change.refused.empty()) refused.push_back(std::move(statement));
  }
};

// A dry run reads the rows each risky change depends on and notes what would fail; inside a
// transaction a read the server refuses does not break the transaction.
TEST_F(PgMigratorTest, DryRunNotesWhatTheStoredRowsWouldFail) {
  ASSERT_FALSE(Open()->AutoMigrate(entities()));
  // Each statement plants data that the declared schema forbids: a salt of 65 characters for
  // varchar(64), a project without a name whose customer does not exist, and two roles of one
  // name. The constraints have to be dropped first, or the server would reject the rows.
  Exec("ALTER TABLE users ALTER COLUMN salt TYPE text; "
       "INSERT INTO users (id, email, salt, hash) VALUES ('\\x01', 'a@b', repeat('s', 65), 'h'); "
       "ALTER TABLE projects DROP CONSTRAINT fk_projects_customer; ALTER TABLE projects ALTER COLUMN name DROP NOT NULL; "
       "INSERT INTO projects (id, customer_id) VALUES ('\\x02', '\\x99'); "
       "ALTER TABLE roles DROP CONSTRAINT uni_roles_name; "
       "INSERT INTO roles (id, name) VALUES ('\\x03', 'admin'), ('\\x04', 'admin')");
  // In the order of entities(): users, then projects, then roles. The single project row breaks
  // two rules and so accounts for two notes.
  const std::vector<std::string> want = {
      "will fail: column users.salt: 1 stored value does not convert from text to varchar(64) (row id \\x01: value "
      "too long for type character varying(64))",
      "will fail: 1 row of projects has NULL in name",
      "will fail: 1 row of projects has customer_id with no row in customers",
      "will fail: a value of name is held by more than one row of roles",
  };
  // Taken with the damage already in place, so it is this state that the dry runs must leave
  // unchanged.
  const std::string before = catalogueSnapshot(*this, schema_);
  std::shared_ptr<kiln::DB> db = Open(true);
  auto plan = std::make_shared<KeptNotes>();
  db->Config->Plan = plan;
  // What the dry run prints is caught, to keep it out of the test's own output.
  testing::internal::CaptureStdout();
  kiln::Error err = db->AutoMigrate(entities());
  (void)testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(plan->notes, want);
  EXPECT_EQ(plan->refused.size(), 1u);  // the salt that does not fit; the other notes are the server's to fail

  // Unlike the salt, 'lots' cannot be read as a number at all, so the server answers the check of
  // the rows with an error instead of a count.
  Exec("ALTER TABLE users ALTER COLUMN hourly_rate DROP DEFAULT, ALTER COLUMN hourly_rate TYPE text; "
       "UPDATE users SET hourly_rate = 'lots'");
  // The transaction is the harder case: after an error PostgreSQL refuses further statements until
  // a rollback, so a failed check must be undone to a savepoint before the next read.
  for (const bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction ? "in a transaction" : "between changes");
    plan->notes.clear();
    plan->refused.clear();
    std::shared_ptr<kiln::DB> session = in_transaction ? db->Begin() : db;
    ASSERT_FALSE(session->Error) << session->Error.Message();
    testing::internal::CaptureStdout();
    err = session->AutoMigrate(entities());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err) << err.Message();
    // All tables exist; a CREATE TABLE here would mean that one was taken for missing.
    EXPECT_EQ(printed.find("CREATE TABLE"), std::string::npos) << printed;
    // The type change of hourly_rate and its default after it are refused, with the same reason.
    ASSERT_EQ(plan->notes.size(), want.size() + 2);
    // Four earlier notes and two new ones make six. The salt keeps position 0, the two of
    // hourly_rate follow at 1 and 2 because users comes first, and the notes on projects and roles
    // move behind them.
    EXPECT_EQ(plan->notes[1].rfind("will fail: column users.hourly_rate: a stored value does not convert from text "
                                   "to decimal (",
                                   0),
              0u)
        << plan->notes[1];
    EXPECT_EQ(plan->notes[2], plan->notes[1]);
    // The salt's type change is the first refused statement; the other two belong to hourly_rate.
    ASSERT_EQ(plan->refused.size(), 3u);
    EXPECT_EQ(plan->refused[1].rfind("ALTER TABLE \"users\" ALTER COLUMN \"hourly_rate\" TYPE ", 0), 0u)
        << plan->refused[1];
    EXPECT_EQ(plan->refused[2].rfind("ALTER TABLE \"users\" ALTER COLUMN \"hourly_rate\" SET DEFAULT ", 0), 0u)
        << plan->refused[2];
    EXPECT_EQ(plan->notes.back(), want.back());  // the reads after the refused one still ran
    if (in_transaction) {
      EXPECT_FALSE(session->Rollback()->Error);
    }
  }
  // Undoes the damage to hourly_rate, which was made after the snapshot. USING 0 is needed because
  // 'lots' would not convert.
  Exec("ALTER TABLE users ALTER COLUMN hourly_rate TYPE numeric USING 0, ALTER COLUMN hourly_rate SET DEFAULT 0");
  EXPECT_EQ(catalogueSnapshot(*this, schema_), before);
}

// A plan whose notes go into the trace, just above the statement of their change; a refused
// change is marked so.
struct NotesInTrace : kiln::Plan {
  // The capture is shared with the handle's logger, so notes and traced statements end up in one
  // list, in the order they happened.
  explicit NotesInTrace(std::shared_ptr<kiln::testing::TraceCapture> capture) : capture(std::move(capture)) {}
  void Record(const kiln::Change& change, std::string) override {
    for (const kiln::PlanNote& note : change.notes) {
      if (note.kind != kiln::NoteKind::kCost) capture->traced.push_back(Traced{"-- " + note.text, ""});
    }
    // Recorded after the notes, so a refused change reads as reason, mark, statement.
    if (!change.refused.empty()) capture->traced.push_back(Traced{"-- refused", ""});
  }
  std::shared_ptr<kiln::testing::TraceCapture> capture;
};

// A type change that would change a value is refused, and so is every other change of its
// column: the default dropped before it and the one set after it. Each carries the reason.
TEST_F(PgMigratorTest, APlanRefusesEveryChangeOfTheColumnWithItsReason) {
  // The 5 has no boolean equal to it, whereas the 1 stored in AlterColumnSendsOnlyWhatDiffers is
  // converted without complaint.
  Exec("CREATE TABLE accounts (id bigint PRIMARY KEY, active bigint DEFAULT 1); INSERT INTO accounts VALUES (1, 5)");
  std::shared_ptr<kiln::DB> db = Open(true);
  db->Config->Plan = std::make_shared<NotesInTrace>(capture_);
  kiln::Error err = db->Migrator()->AlterColumn(ModelRef::New<fixtures::Account>(), "active");
  // In a dry run the refusal is reported through the plan, so the call itself succeeds.
  ASSERT_FALSE(err) << err.Message();
  const std::string reason =
      "-- will fail: column accounts.active: 1 stored value would change from bigint to boolean (row id 1: it would "
      "become true or false)";
  // The note lines begin with "-- ", which is none of the prefixes that Changes() filters out, so
  // they stay between the statements. Dropping or setting the default alone would harm no value,
  // but it would leave the column half changed, so both are marked as well.
  EXPECT_EQ(Changes(), (std::vector<std::string>{
                           reason,
                           "-- refused",
                           "ALTER TABLE \"accounts\" ALTER COLUMN \"active\" DROP DEFAULT",
                           reason,
                           "-- refused",
                           "ALTER TABLE \"accounts\" ALTER COLUMN \"active\" TYPE boolean USING \"active\"::int::boolean",
                           reason,
                           "-- refused",
                           "ALTER TABLE \"accounts\" ALTER COLUMN \"active\" SET DEFAULT true",
                       }));
  EXPECT_EQ(Exec("SELECT active FROM accounts"), "5");
}

}  // namespace
