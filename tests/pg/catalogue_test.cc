// What the PostgreSQL migrator reads from the catalogue of a live server: the column
// descriptions, the client's description of the sample row, tables in another schema, and
// query errors that are passed on.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "driver/postgres/migrator.h"
#include "kiln/errors.h"
#include "kiln/logger/logger.h"
#include "kiln/migrator/column_type.h"
#include "kiln/plan.h"
#include "tests/pg/migrator_fixture.h"

namespace {

using kiln::Value;
using pgtest::PgMigratorTest;
using Described = std::vector<std::shared_ptr<kiln::ColumnType>>;

// The length expected of text and bytea, which declare no bound. Paired with true it means known
// and unlimited, which differs from {0, false}, where no length is known.
constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();

// Finds a column by a linear search and returns a pointer that `columns` still owns, so it must
// not outlive that vector. An unknown name gives nullptr.
const kiln::ColumnType* named(const Described& columns, const std::string& name) {
  for (const auto& c : columns) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

using Length = std::pair<std::int64_t, bool>;
using Decimal = std::tuple<std::int64_t, std::int64_t, bool>;
using Known = std::pair<std::string, bool>;

// One row of the expectation table. In Length, Decimal and Known the last member tells whether the
// value is known, so {"", false} is a column without a default, not one whose default is the empty
// string.
struct ColumnCase {
  const char* name;
  std::string type;      // DatabaseTypeName
  std::string formatted;  // FormattedType
  Length length;
  Decimal decimal;
  bool nullable;
  bool unique;
  bool primary_key;
  bool auto_increment;
  Known default_value;
};

// The table has 16 columns but 14 cases: `data` and `b` are covered only by the column count at
// the end.
TEST_F(PgMigratorTest, ColumnTypesDescribeEachKindOfColumn) {
  // `name` spells its default with a cast, to show that only the bare text user comes back. `a`
  // and `b` share a two-column constraint, while `code` has a single-column one. The doubled quote
  // in the note's comment is SQL escaping for one quote.
  Exec("CREATE TABLE kinds (id bigint PRIMARY KEY, name varchar(64) NOT NULL DEFAULT 'user'::character varying, "
       "note text, at timestamptz DEFAULT now(), tags text[], amount numeric DEFAULT 0, price numeric(10,2), "
       "flag boolean DEFAULT true, data jsonb, raw bytea, counter serial, ident int GENERATED ALWAYS AS IDENTITY, "
       "a int, b int, role text DEFAULT 'user', code text UNIQUE, UNIQUE (a, b)); "
       "COMMENT ON COLUMN kinds.note IS 'it''s a note'");
  auto [columns, err] = Open()->Migrator()->ColumnTypes(Value("kinds"));
  ASSERT_FALSE(err) << err.Message();

  // Lengths of fixed-size types are in bits: 64 for bigint, 32 for int, 8 for boolean. A varchar
  // gives its declared limit, here 64. numeric(10,2) gives precision 10 and scale 2, but a bare
  // numeric gives no decimal size. The serial and identity columns report auto increment and no
  // default.
  const ColumnCase cases[] = {
      {"id", "int8", "bigint", {64, true}, {64, 0, true}, false, false, true, false, {"", false}},
      {"name", "varchar", "character varying(64)", {64, true}, {0, 0, false}, false, false, false, false,
       {"user", true}},
      // No catalogue length: the client's description answers.
      {"note", "text", "text", {kUnlimited, true}, {0, 0, false}, true, false, false, false, {"", false}},
      {"at", "timestamptz", "timestamp with time zone", {64, true}, {6, 0, true}, true, false, false, false,
       {"now()", true}},
      {"tags", "text[]", "text[]", {0, false}, {0, 0, false}, true, false, false, false, {"", false}},
      {"amount", "numeric", "numeric", {0, false}, {0, 0, false}, true, false, false, false, {"0", true}},
      {"price", "numeric", "numeric(10,2)", {0, false}, {10, 2, true}, true, false, false, false, {"", false}},
      {"flag", "bool", "boolean", {8, true}, {0, 0, false}, true, false, false, false, {"true", true}},
      {"raw", "bytea", "bytea", {kUnlimited, true}, {0, 0, false}, true, false, false, false, {"", false}},
      {"counter", "int4", "integer", {32, true}, {32, 0, true}, false, false, false, true, {"", false}},
      {"ident", "int4", "integer", {32, true}, {32, 0, true}, false, false, false, true, {"", false}},
      // Only a constraint of its own makes a column unique.
      {"a", "int4", "integer", {32, true}, {32, 0, true}, true, false, false, false, {"", false}},
      {"role", "text", "text", {kUnlimited, true}, {0, 0, false}, true, false, false, false, {"user", true}},
      {"code", "text", "text", {kUnlimited, true}, {0, 0, false}, true, true, false, false, {"", false}},
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.name);
    const kiln::ColumnType* column = named(columns, c.name);
    // Ends the test when the column is missing, since the lines below dereference the pointer.
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->DatabaseTypeName(), c.type);
    EXPECT_EQ(column->FormattedType(), Known(c.formatted, true));
    EXPECT_EQ(column->Length(), c.length);
    EXPECT_EQ(column->DecimalSize(), c.decimal);
    EXPECT_EQ(column->Nullable(), std::make_pair(c.nullable, true));
    EXPECT_EQ(column->Unique(), std::make_pair(c.unique, true));
    EXPECT_EQ(column->PrimaryKey(), std::make_pair(c.primary_key, true));
    // Compares only the flag itself; whether it is reported as known is left open.
    EXPECT_EQ(column->AutoIncrement().first, c.auto_increment);
    EXPECT_EQ(column->DefaultValue(), c.default_value);
  }
  // The lookups need no null check here, because the loop has already asserted that both columns
  // exist.
  EXPECT_EQ(named(columns, "note")->Comment(), Known("it's a note", true));
  EXPECT_EQ(named(columns, "name")->Comment(), Known("", false));
  // Catches a column that is repeated or dropped, which the lookups by name would not notice.
  ASSERT_EQ(columns.size(), 16u);
  EXPECT_EQ(columns.front()->Name(), "id");  // in column order
  EXPECT_EQ(columns.back()->Name(), "code");
}

// The client's description of the sample row, as the generic comparisons fall back on it.
TEST_F(PgMigratorTest, SampleRowDescriptionsFromTheTypeModifier) {
  Exec("CREATE TABLE sample (t text, b bytea, v varchar(64), w varchar(128), n numeric(10,2), u numeric, "
       "j jsonb, at timestamptz, i bigint)");
  auto [rows, err] = pgtest::PgMigrator(Open())->GetRows(Value(kiln::clause::Expr("CURRENT_SCHEMA()")), "sample");
  ASSERT_FALSE(err) << err.Message();
  // The descriptions are taken into a vector of their own while the rows are still open, and
  // compared after the close.
  std::vector<platform::sql::ColumnType> described = rows->ColumnTypes();
  (void)rows->Close();
  struct Case {
    std::string name;
    Length length;
    Decimal decimal;
  };
  // Listed in the table's column order, because the loop pairs them by position. For timestamptz
  // and bigint this source alone knows no size, whereas ColumnTypes reports a length of 64 for
  // both.
  const Case cases[] = {
      {"t", {kUnlimited, true}, {0, 0, false}}, {"b", {kUnlimited, true}, {0, 0, false}},
      {"v", {64, true}, {0, 0, false}},         {"w", {128, true}, {0, 0, false}},
      {"n", {0, false}, {10, 2, true}},         {"u", {0, false}, {0, 0, false}},
      {"j", {0, false}, {0, 0, false}},         {"at", {0, false}, {0, 0, false}},
      {"i", {0, false}, {0, 0, false}},
  };
  // Must stop the test on a mismatch, as the loop indexes `cases` by the position in `described`.
  ASSERT_EQ(described.size(), std::size(cases));
  for (std::size_t i = 0; i < described.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(described[i].Name, cases[i].name);
    EXPECT_EQ(described[i].Length(), cases[i].length);
    EXPECT_EQ(described[i].DecimalSize(), cases[i].decimal);
  }
  // The simple-protocol option is no value: the limit is $1, and the trace shows neither.
  EXPECT_EQ(capture_->Statements(), std::vector<std::string>{"SELECT * FROM \"sample\" LIMIT 1"});
}

TEST_F(PgMigratorTest, TableInAnotherSchemaIsLookedUpThere) {
  // The second schema's name builds on the test's own, and the dotted name passed to ColumnTypes
  // selects it.
  const std::string sales = schema_ + "_sales";
  Exec("CREATE SCHEMA " + sales + "; CREATE TABLE " + sales + ".orders (id int PRIMARY KEY, total numeric)");
  Exec("CREATE TABLE orders (other text)");  // the same name in the search path's schema
  auto [columns, err] = Open()->Migrator()->ColumnTypes(Value(sales + ".orders"));
  ASSERT_FALSE(err) << err.Message();
  // Two columns prove the right table was read: the `orders` in the search path has just one,
  // `other`.
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0]->Name(), "id");
  EXPECT_EQ(columns[0]->PrimaryKey(), std::make_pair(true, true));
  EXPECT_EQ(columns[1]->Name(), "total");
  EXPECT_EQ(columns[1]->FormattedType(), Known("numeric", true));
  // Both names are bound as texts.
  const std::string first = capture_->Statements().at(1);
  // Looks at the second recorded statement, index 1. The dotted name must arrive split, with
  // schema and table as separate quoted values; a single value holding the dot would not match.
  EXPECT_NE(first.find("table_schema = '" + sales + "' AND table_name = 'orders'"), std::string::npos) << first;
}

// A type of the same name in another schema describes no column twice.
TEST_F(PgMigratorTest, TypeOfTheSameNameElsewhereDoesNotRepeatAColumn) {
  const std::string sales = schema_ + "_sales";
  // Both schemas define an enum called status, and the unqualified name in the table resolves
  // through the search path. A lookup joined on the type name alone would match twice and return
  // `state` twice, giving three columns instead of two.
  Exec("CREATE SCHEMA " + sales + "; CREATE TYPE " + sales + ".status AS ENUM ('open'); "
       "CREATE TYPE status AS ENUM ('open', 'closed'); CREATE TABLE tickets (id int, state status)");
  auto [columns, err] = Open()->Migrator()->ColumnTypes(Value("tickets"));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[1]->Name(), "state");
}

// The table does not exist, so the server's own message must come through, without line breaks and
// with no partial list of columns.
TEST_F(PgMigratorTest, ColumnTypesPassQueryErrorsOnInOneLine) {
  auto [columns, err] = Open()->Migrator()->ColumnTypes(Value("missing"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("relation \"missing\" does not exist"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find('\n'), std::string::npos) << err.Message();
  EXPECT_TRUE(columns.empty());
}

// In a dry run the catalogue, the sample row included, is still read, and the reads are traced,
// never recorded as planned changes.
TEST_F(PgMigratorTest, DryRunReadsTheWholeCatalogueWithoutPlanningIt) {
  Exec("CREATE TABLE notes (id int, body text DEFAULT 'hi' UNIQUE)");
  std::shared_ptr<kiln::DB> db = Open(true);
  auto plan = std::make_shared<pgtest::RecordedChanges>();
  // The plan is attached before the migrator is asked for, so a read wrongly taken for a change
  // would land in its entries.
  db->Config->Plan = plan;
  auto [columns, err] = db->Migrator()->ColumnTypes(Value("notes"));
  // Checked before the error, so that a planned read is reported even when the call failed. The
  // message calls front() only when the check fails, which is when an entry exists.
  EXPECT_TRUE(plan->entries.empty()) << plan->entries.front().statement;
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(columns.size(), 2u);
  // The default and the unique flag can come only from real catalogue reads, so they show that the
  // dry run did not skip them.
  EXPECT_EQ(columns[1]->DefaultValue(), Known("hi", true));
  EXPECT_EQ(columns[1]->Unique(), std::make_pair(true, true));
  EXPECT_FALSE(capture_->traced.empty());
}

// A default far longer than a pattern match could take without running out of stack.
TEST_F(PgMigratorTest, LongDefaultIsCleanedWhole) {
  const std::string text(200000, 'x');
  Exec("CREATE TABLE long_defaults (body text DEFAULT '" + text + "')");
  auto [columns, err] = Open()->Migrator()->ColumnTypes(Value("long_defaults"));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(columns.size(), 1u);
  // Compares the full 200000 characters, so a cut text, or a quote or cast left around it, fails.
  EXPECT_EQ(columns[0]->DefaultValue(), Known(text, true));
}

}  // namespace
