/*
 * Exercises how a statement turns names, clauses and values into SQL text plus a list of bound
 * values. The fixture opens a fresh handle over a test dialect that numbers its placeholders $1,
 * $2 and so on; chained calls then produce working instances whose Statement holds the result.
 * Most cases compare that text and the number of values, since a value can be bound without
 * leaving a mark in the text. Later tests cover state: errors collected on the handle, settings,
 * cloning, and the rule that a chain leaves its starting handle untouched.
 */
#include "kiln/statement.h"

#include <gtest/gtest.h>

#include "kiln/kiln.h"
#include "kiln/schema/descriptor.h"
#include "testing/capture.h"
#include "testing/dialect.h"

namespace kiln {
namespace {

using clause::Column;
using clause::Expr;
using clause::Table;

// A value that offers both conversions; the mapping layer's own one must win.
struct BothConversions final : KilnValuer, Valuer {
  std::string TypeName() const override { return "test.Both"; }
  clause::Expr KilnValue(const Context&, DB&) const override { return clause::Expr("KILN(?)", {1}); }
  // The two conversions give different text, so the SQL shows which one ran: this one would leave
  // a bare $1, the other gives KILN($1).
  std::pair<kiln::Value, Error> Value() const override { return {kiln::Value("plain"), Error()}; }
};

struct PlainValuer final : Valuer {
  std::string TypeName() const override { return "test.Plain"; }
  std::pair<kiln::Value, Error> Value() const override { return {kiln::Value("plain"), Error()}; }
};

// Tests reach a field by its name here or by its column name: "Qty" and "qty" are the same column.
struct Item {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Qty = 0;
  static const schema::Descriptor& Describe() {
    // The function-local static is built on the first call and lives until the program ends, so
    // the returned reference stays valid.
    static const schema::Descriptor d = schema::Model<Item>("Item", "kiln/tests")
                                            .Field("ID", &Item::ID)
                                            .Field("Name", &Item::Name)
                                            .Field("Qty", &Item::Qty);
    return d;
  }
};

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [db, err] = Open(std::make_shared<testing::TestDialect>(),
                          testing::WithLogger(testing::CaptureLogger(std::make_shared<testing::CaptureWriter>())));
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a null
    // db_.
    ASSERT_FALSE(err) << err.Message();
    db_ = db;
  }

  // The SQL and variable count of `sql` built with `vars` on a fresh working instance.
  std::pair<std::string, std::size_t> build(const std::string& sql, const Values& vars) {
    // Raw writes the text at once, so SQL and Vars can be read without running anything.
    auto tx = db_->Raw(sql, vars);
    return {tx->Statement->SQL, tx->Statement->Vars.size()};
  }

  // Rebuilt for each test, because the framework creates a new fixture object every time.
  std::shared_ptr<DB> db_;
};

// want_vars counts bound values, not marks in the text. The two differ for a named argument (one
// value, no mark) and for the simple protocol option (two values, one mark).
struct BuildCase {
  std::string name;
  std::string sql;
  Values vars;
  std::string want;
  std::size_t want_vars;
};

// Parentheses depend on who writes them. For "IN ?" the list brings its own, and an empty one
// becomes (NULL) with nothing bound; for "IN (?)" the template has them already, and an empty list
// is bound as one value, giving ($1).
TEST_F(StatementTest, AddVarByKind) {
  const BuildCase cases[] = {
      {"empty list", "IN ?", {Value(Values{})}, "IN (NULL)", 0},
      {"empty list element", "IN (?)", {Value(Values{})}, "IN ($1)", 1},
      {"list of values", "IN ?", {Value(Values{1, 2})}, "IN ($1,$2)", 2},
      {"list of columns", "KEY ?", {Value(Values{Column{"", "a", "", false}, Column{"", "b", "", false}})},
       R"(KEY ("a","b"))", 0},
      {"bytes are one value", "B ?", {Value(Bytes{1, 0, 2})}, "B $1", 1},
      {"qualified aliased column", "?", {Column{"t", "c", "a", false}}, R"("t"."c" AS "a")", 0},
      {"table with alias", "?", {Table{"t", "x", false}}, R"("t" "x")", 0},
      {"raw table", "?", {Table{"t s", "", true}}, "t s", 0},
      {"named argument binds without text", "X", {NamedArg{"n", std::make_shared<const Value>(5)}}, "X", 1},
      {"expression as its text", "CHECK (?)", {Expr("a > ?", {1})}, "CHECK (a > $1)", 1},
      {"kiln valuer wins over valuer", "?", {BothConversions{}}, "KILN($1)", 1},
      {"valuer is one value", "?", {PlainValuer{}}, "$1", 1},
      {"surplus marks stay", "? ?", {1}, "$1 ?", 1},
      {"simple protocol takes no number", "?", {SimpleProtocol{}, 5}, "$1", 2},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sql, vars] = build(c.sql, c.vars);
    EXPECT_EQ(sql, c.want);
    EXPECT_EQ(vars, c.want_vars);
  }
}

TEST_F(StatementTest, SubQueriesAreBuiltInPlace) {
  // A handle passed as a value is built while the outer text is being written, so numbering runs
  // on: the outer 2 takes $1 and the inner 1 takes $2. The parentheses come from the template, not
  // from the subquery.
  auto built = db_->Table("u")->Select(Value("id"))->Where("x = ?", {1});
  auto [sql, vars] = build("SELECT * FROM t WHERE a = ? AND id IN (?)", {2, Value(built)});
  EXPECT_EQ(sql, R"(SELECT * FROM t WHERE a = $1 AND id IN (SELECT id FROM "u" WHERE x = $2))");
  EXPECT_EQ(vars, 2u);

  // Built alone, this text would read y = $1. Placed after the bound 4 it must become $2, or both
  // marks would point at the same value.
  auto raw = db_->Raw("SELECT id FROM u WHERE y = ?", {3});
  std::tie(sql, vars) = build("SELECT ? , ?", {4, Value(raw)});
  EXPECT_EQ(sql, "SELECT $1 , SELECT id FROM u WHERE y = $2");
  EXPECT_EQ(vars, 2u);
}

TEST_F(StatementTest, PrimaryKeyMarkerWithoutSchemaRecordsModelValueRequired) {
  // No model was parsed, so the marker cannot be resolved to a column. Nothing is written, and the
  // error is kept on the handle instead of being thrown.
  auto tx = db_->Raw("?", {Column{"", std::string(clause::kPrimaryKey), "", false}});
  EXPECT_EQ(tx->Statement->SQL, "");
  EXPECT_TRUE(tx->Error.Is(ErrModelValueRequired));
}

// want_table is the short name kept for the table, want_expr the text to be written. An alias wins
// over the name, and with several tables the first alias is taken. Extra words after the alias, as
// in "users AS u x", leave the short name empty while the text is kept whole.
TEST_F(StatementTest, TableNames) {
  struct Case {
    std::string name;
    std::string want_table;
    std::string want_expr;
  };
  const Case cases[] = {
      {"s.t", "t", R"("s"."t")"},
      {"users", "users", R"("users")"},
      {"users u", "u", "users u"},
      {"users AS u", "u", "users AS u"},
      {"users as u", "u", "users as u"},
      {"users \tu", "u", "users \tu"},
      {"users AS u, accounts AS a", "u", "users AS u, accounts AS a"},
      {"(SELECT 1) AS sub ", "sub", "(SELECT 1) AS sub "},
      {"users AS u x", "", "users AS u x"},
      {"a\nb AS c", "c", "a\nb AS c"},
      {"users u extra", "", "users u extra"},
      {"t AS " + std::string(100000, 'x'), std::string(100000, 'x'), "t AS " + std::string(100000, 'x')},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = db_->Table(c.name);
    EXPECT_EQ(tx->Statement->Table, c.want_table);
    // A missing expression and one with empty text both count as "", so the empty name passes
    // either way.
    EXPECT_EQ(tx->Statement->TableExpr ? tx->Statement->TableExpr->SQL : "", c.want_expr);
  }
}

TEST_F(StatementTest, BuildWritesRegisteredClausesInOrder) {
  // LIMIT is registered before SELECT and FROM, yet comes last in the text: the order follows the
  // names given to Build. WHERE was not registered, and it is skipped without leaving a second
  // space.
  auto tx = db_->Table("t")->Limit(1);
  Statement& stmt = *tx->Statement;
  stmt.AddClause(clause::Select());
  stmt.AddClause(clause::From());
  stmt.Build({"SELECT", "FROM", "WHERE", "LIMIT"});
  EXPECT_EQ(stmt.SQL, R"(SELECT * FROM "t" LIMIT $1)");
  EXPECT_EQ(stmt.Vars.size(), 1u);
}

TEST_F(StatementTest, BuildConditionKinds) {
  auto tx = db_->getInstance();
  Statement& stmt = *tx->Statement;
  // A bare name with one argument becomes an equality, while a text holding a mark becomes an
  // expression. The casts check which type was chosen, not its SQL.
  auto eq = stmt.BuildCondition(Value("name"), {"x"});
  ASSERT_EQ(eq.size(), 1u);
  EXPECT_NE(dynamic_cast<const clause::Eq*>(eq[0].get()), nullptr);
  auto expr = stmt.BuildCondition(Value("name = ?"), {"x"});
  ASSERT_EQ(expr.size(), 1u);
  EXPECT_NE(dynamic_cast<const clause::Expr*>(expr[0].get()), nullptr);
  // A numeric text without arguments is read as a primary key value, so it yields an IN on the
  // primary column and not a condition reading 42.
  auto pk = stmt.BuildCondition(Value("42"), {});
  ASSERT_EQ(pk.size(), 1u);
  const auto* in = dynamic_cast<const clause::IN*>(pk[0].get());
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->Column, Value(clause::PrimaryColumn()));
  // Empty input gives no condition at all, not one that is empty or always true.
  EXPECT_TRUE(stmt.BuildCondition(Value(""), {}).empty());
  EXPECT_TRUE(stmt.BuildCondition(Value(Values{}), {}).empty());
}

TEST_F(StatementTest, WhereFromAMapIsSortedByKey) {
  // The entries are given as b, then a. Sorting puts a first, so its list takes $1 and $2 and b
  // gets $3; the same map therefore gives the same text whatever its order.
  auto map = Value(Values{NamedArg{"b", std::make_shared<const Value>(2)},
                          NamedArg{"a", std::make_shared<const Value>(Value(Values{1, 3}))}});
  auto tx = db_->Table("t")->Where(map);
  tx->Statement->Build({"WHERE"});
  EXPECT_EQ(tx->Statement->SQL, R"(WHERE "a" IN ($1,$2) AND "b" = $3)");
}

TEST_F(StatementTest, WhereFromARecordUsesItsNonZeroOrSelectedFields) {
  // ID and Qty stay zero, so only Name turns into a condition.
  Item item;
  item.Name = "a";
  auto tx = db_->Table("items")->Where(Value(schema::ModelRef::Of(&item)));
  tx->Statement->Build({"WHERE"});
  EXPECT_EQ(tx->Statement->SQL, R"(WHERE "items"."name" = $1)");

  // Naming a field replaces the non-zero rule: Qty is compared although it is 0, and Name is left
  // out although it is set.
  auto selected = db_->Table("items")->Where(Value(schema::ModelRef::Of(&item)), {"Qty"});
  selected->Statement->Build({"WHERE"});
  EXPECT_EQ(selected->Statement->SQL, R"(WHERE "items"."qty" = $1)");
  EXPECT_FALSE(selected->Error) << selected->Error.Message();
}

TEST_F(StatementTest, SetColumnOnRecordsAndMaps) {
  std::vector<Item> items(2);
  auto tx = db_->getInstance();
  Statement& stmt = *tx->Statement;
  // Parsing fills Schema, which gives the column names set below something to be matched against.
  ASSERT_FALSE(stmt.Parse(Value(schema::ModelRef::OfList(&items))));
  stmt.ReflectValue = stmt.Dest = Value(schema::ModelRef::OfList(&items));
  // The index picks the element a plain SetColumn writes, here the second. With from_callbacks
  // set, the value goes to every element instead, which is why both Qty fields end as 3.
  stmt.CurDestIndex = 1;
  stmt.SetColumn("name", "second");
  stmt.SetColumn("Qty", 3, true);
  EXPECT_EQ(items[0].Name, "");
  EXPECT_EQ(items[1].Name, "second");
  EXPECT_EQ(items[0].Qty, 3);
  EXPECT_EQ(items[1].Qty, 3);
  stmt.SetColumn("missing", 1);
  EXPECT_TRUE(tx->Error.Is(ErrInvalidField));

  RowMap row;
  // A map destination needs no matching field: the key is simply added.
  stmt.Dest = Destination(&row).AsValue();
  stmt.SetColumn("k", "v");
  EXPECT_EQ(row["k"], Value("v"));
}

TEST_F(StatementTest, AddErrorJoinsAndKeepsTheSecondIdentifiable) {
  auto tx = db_->getInstance();
  // The wrapper keeps ErrInvalidField in its chain, so the joined error can be matched by the
  // wrapper and by what it wraps.
  const platform::Error second = platform::Errorf("wrapped: %w", Error(ErrInvalidField));
  (void)tx->AddError(ErrInvalidDB);
  const platform::Error joined = tx->AddError(second);
  EXPECT_EQ(joined.Message(), "invalid db; wrapped: invalid field");
  EXPECT_TRUE(joined.Is(second));
  EXPECT_TRUE(joined.Is(ErrInvalidField));
  // The earlier error survives in the message only; it can no longer be matched by identity.
  EXPECT_FALSE(joined.Is(ErrInvalidDB));
  // Adding an empty error changes nothing and returns what has been collected so far.
  EXPECT_EQ(tx->AddError(Error()).Message(), joined.Message());
}

TEST_F(StatementTest, ChainsNeverChangeTheirStartingHandle) {
  // The result is dropped on purpose: only the effect on db_ matters here.
  db_->Table("t")->Where("a = ?", {1});
  EXPECT_TRUE(db_->Statement->Table.empty());
  EXPECT_TRUE(db_->Statement->Clauses.empty());

  auto ctx = platform::Context::WithCancel();
  auto session = db_->WithContext(ctx);
  auto tx = session->Table("t");
  // Cancelling through the statement's copy reaches ctx and later chains of the session, so copies
  // of a context share one cancellation state.
  tx->Statement->Context.Cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(session->Table("u")->Statement->Context.Done());
  EXPECT_TRUE(session->Statement->Table.empty());
}

TEST_F(StatementTest, InstanceSettingsArePrivateToTheirStatement) {
  auto a = db_->InstanceSet("k", 1);
  EXPECT_TRUE(a->InstanceGet("k").second);
  // A new instance from the same handle does not see the key, unlike a value put on a session with
  // Set, which a clone of its statement carries along.
  EXPECT_FALSE(db_->getInstance()->InstanceGet("k").second);

  auto session = db_->Session(kiln::Session{})->Set("shared", "v");
  EXPECT_EQ(session->Get("shared").first, Value("v"));
  auto copy = session->Statement->clone();
  EXPECT_EQ(copy->Settings.Load("shared").first, Value("v"));
  EXPECT_FALSE(copy->Settings.Load(platform::Sprintf("%p", static_cast<const void*>(copy.get())) + "k").second);
}

TEST_F(StatementTest, CloneCopiesWhatAWorkingInstanceStartsFrom) {
  auto tx = db_->Table("items")->Where("qty > ?", {3})->Select("name")->Omit({"qty"});
  Statement& from = *tx->Statement;
  from.Unscoped = true;
  from.Distinct = true;
  from.RaiseErrorOnNotFound = true;
  from.SkipHooks = true;
  // This and BuildClauses get non-default values so that the checks below can tell a reset from a
  // copy.
  from.CurDestIndex = 4;
  from.BuildClauses = {"WHERE"};
  from.Model = Value(schema::ModelRef::New<Item>());
  from.Settings.Store("k", 1);
  ASSERT_FALSE(from.Parse(from.Model));

  auto copy = from.clone();
  // The caller must set DB on the copy before using anything that goes through the handle, such as
  // AddError or the dialect calls.
  EXPECT_EQ(copy->DB, nullptr);
  EXPECT_EQ(copy->Table, "items");
  EXPECT_TRUE(copy->Unscoped && copy->Distinct && copy->RaiseErrorOnNotFound && copy->SkipHooks);
  EXPECT_EQ(copy->Clauses.count("WHERE"), 1u);
  EXPECT_EQ(copy->Selects, std::vector<std::string>{"name"});
  EXPECT_EQ(copy->Omits, std::vector<std::string>{"qty"});
  // The pointers are equal: the copy shares the parsed schema rather than parsing or duplicating
  // it.
  EXPECT_EQ(copy->Schema, from.Schema);
  EXPECT_EQ(copy->Settings.Load("k").first, Value(1));
  // Per-run state starts afresh; text and values come along only with text to keep.
  EXPECT_EQ(copy->CurDestIndex, 0);
  EXPECT_TRUE(copy->BuildClauses.empty());
  EXPECT_TRUE(copy->SQL.empty() && copy->Vars.empty());
  from.SQL = "SELECT ?";
  from.Vars = {7};
  copy = from.clone();
  EXPECT_EQ(copy->SQL, "SELECT ?");
  EXPECT_EQ(copy->Vars, Values{7});
}

// A statement written piece by piece runs as the same template with its values would.
TEST_F(StatementTest, ExecWrittenMatchesExecOfTheTemplate) {
  kiln::Session dry_run;
  dry_run.DryRun = true;
  auto session = db_->Session(dry_run);
  // Only 42 is bound. The column and the list of columns are written as quoted names, so the text
  // holds a single $1.
  const Values vars = {clause::ColumnNamed("name"), 42, Value(Values{clause::ColumnNamed("a"), clause::ColumnNamed("b")})};
  auto templated = session->Exec("UPDATE t SET ? = ? WHERE ? IS NULL", vars);
  auto written = session->ExecWritten([&](Statement& st) {
    st.WriteString("UPDATE t SET ");
    // The statement is passed as its own writer, so text and values land in the same place and in
    // the order of the calls.
    st.AddOneVar(st, vars[0]);
    st.WriteString(" = ");
    st.AddOneVar(st, vars[1]);
    st.WriteString(" WHERE ");
    st.AddOneVar(st, vars[2]);
    st.WriteString(" IS NULL");
  });
  EXPECT_EQ(written->Statement->SQL, templated->Statement->SQL);
  EXPECT_EQ(written->Statement->SQL, "UPDATE t SET \"name\" = $1 WHERE (\"a\",\"b\") IS NULL");
  EXPECT_EQ(written->Statement->Vars, templated->Statement->Vars);
  EXPECT_EQ(written->Error.Message(), templated->Error.Message());
  // The writing happens on a separate statement, so the session can start further chains without
  // leftover text.
  EXPECT_NE(written->Statement, session->Statement);
  EXPECT_TRUE(session->Statement->SQL.empty());
}

// Names not found in a schema: an optional table (this statement's) and a column or "*", each
// word with at most one quote byte around it; any other name is kept as it is.
TEST_F(StatementTest, SelectedNamesWithoutASchema) {
  const std::string long_name(100000, 'c');
  const std::pair<std::string, std::string> cases[] = {
      {"name", "name"},           {"\"name\"", "name"},       {"t.name", "name"},
      {"\"t\".\"name\"", "name"}, {"`t`.`c`", "c"},           {"t..c", "c"},
      {"other.name", "other.name"}, {"a b", "a b"},            {"x.y.z", "x.y.z"},
      {"\"\"c", "\"\"c"},         {long_name, long_name},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name.substr(0, 20));
    auto tx = db_->Table("t")->Select(Value(name));
    const auto [columns, restricted] = tx->Statement->SelectAndOmitColumns(false, false);
    // The whole map is compared, so an extra column or a second spelling of the name would fail
    // too.
    EXPECT_EQ(columns, (std::map<std::string, bool>{{want, true}}));
    EXPECT_TRUE(restricted);
  }
  // Without a schema there are no columns to list for "*", so the map stays empty.
  auto star = db_->Table("t")->Select(Value("t.*"));
  EXPECT_TRUE(star->Statement->SelectAndOmitColumns(false, false).first.empty());
}

TEST_F(StatementTest, SelectAndOmit) {
  // Select flattens list arguments into single names, and Omit splits one text at its comma and
  // drops the space: "x, y" gives x and y.
  auto tx = db_->Select(Value("a"), {Value(Values{"b", "c"})})->Omit({"x, y"});
  EXPECT_EQ(tx->Statement->Selects, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tx->Statement->Omits, (std::vector<std::string>{"x", "y"}));
  auto bad = db_->Select(Value(3));
  ASSERT_TRUE(bad->Error);
  // A result of 0 means the message starts with this text; whatever follows it is left open.
  EXPECT_EQ(bad->Error.Message().rfind("unsupported select args 3", 0), 0u);
}

}  // namespace
}  // namespace kiln
