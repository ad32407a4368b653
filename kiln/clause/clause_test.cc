/*
 * These tests check the SQL text and the bound values that expressions and clauses produce, using
 * an in-memory builder in place of a real statement. Most tests walk a table of labelled cases,
 * build each on a fresh builder so that placeholders start at $1, and compare the collected text
 * and, where a case lists them, the variables. An expression goes through build(), which writes it
 * bare. A clause that needs its name or its merge rules goes through merged(), which folds a
 * sequence of clauses into one Clause before building it. The last test instead feeds clauses to a
 * single builder as ordinary values.
 */
#include "kiln/clause/clause.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kiln {
// Failures print values in their text form.
void PrintTo(const Value& v, std::ostream* os) { *os << v.TypeName() << "(" << v.String() << ")"; }
}  // namespace kiln

namespace kiln::clause {
namespace {

// A miniature of the statement's writing rules: each name in double quotes, plain values bound
// as "$n", lists in parentheses ("(NULL)" when empty), named arguments bound silently,
// clauses and expressions built in place. The current table is "users", its key "id".
class FakeBuilder : public Builder {
 public:
  std::string sql;
  // Placeholder numbers come from the size of this vector after a push. A named argument therefore
  // uses up a number although it writes no text: a plain value bound right after one gets "$2".
  kiln::Values vars;

  void WriteByte(char c) override { sql += c; }
  void WriteString(std::string_view s) override { sql += s; }
  void WriteQuoted(const kiln::Value& v) override { quoteTo(*this, v); }
  // Hands the error back without storing it, so a failed build can show up here only through the
  // text and variables it left behind.
  Error AddError(const Error& err) override { return err; }

  // Separates the values with commas but adds no outer parentheses. Lists inside come back here
  // through addOne, which brackets them, so {1, {2, 3}} becomes "$1,($2,$3)".
  void AddVar(Writer& w, const kiln::Values& values) override {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) w.WriteByte(',');
      addOne(w, values[i]);
    }
  }

 private:
  // The order of these checks decides the output, because one value can satisfy several of them.
  // Clauses and expressions are built on this builder and not on w, so text stays in sequence only
  // while w is this same builder.
  void addOne(Writer& w, const kiln::Value& v) {
    if (const kiln::Value::List* list = v.AsList()) {
      // Writes a literal and binds nothing. "IN (NULL)" is valid SQL that matches no row, whereas
      // "IN ()" is a syntax error in many databases.
      if (list->empty()) return w.WriteString("(NULL)");
      w.WriteByte('(');
      AddVar(w, *list);
      return w.WriteByte(')');
    }
    // An argument without a value binds null, so the vector still grows by one.
    if (const auto* arg = v.GetIf<kiln::NamedArg>()) return vars.push_back(arg->Val ? *arg->Val : kiln::Value{});
    // Tables and columns are identifiers. Falling through to the end would bind them as parameters
    // instead of quoting them.
    if (v.Holds<Table>() || v.Holds<Column>()) return quoteTo(w, v);
    // Has to come before the Expression check, since a clause is an expression too. Merging into a
    // Clause is what adds the name: From{} gives FROM "users" here but only "users" when built
    // directly.
    if (const auto* clause = v.Capability<Interface>()) {
      Clause c;
      c.Name = clause->Name();
      clause->MergeClause(c);
      return c.Build(*this);
    }
    if (const auto* expr = v.Capability<Expression>()) return expr->Build(*this);
    // The push comes first, so the size is already the 1-based number of this value.
    vars.push_back(v);
    w.WriteString("$" + std::to_string(vars.size()));
  }

  // The cases name plain identifiers only: no dots or quotes inside a name.
  static void quoteName(Writer& w, std::string_view name) {
    w.WriteByte('"');
    w.WriteString(name);
    w.WriteByte('"');
  }

  // Writes a value as an identifier and binds nothing. The placeholder names for the current table
  // and primary key are resolved here, so a column made of both comes out as "users"."id".
  void quoteTo(Writer& w, const kiln::Value& v) {
    if (const auto* t = v.GetIf<Table>()) {
      quoteName(w, t->Name == kCurrentTable ? "users" : t->Name);
      if (!t->Alias.empty()) {
        w.WriteByte(' ');
        quoteName(w, t->Alias);
      }
    } else if (const auto* c = v.GetIf<Column>()) {
      if (!c->Table.empty()) {
        quoteName(w, c->Table == kCurrentTable ? "users" : c->Table);
        w.WriteByte('.');
      }
      quoteName(w, c->Name == kPrimaryKey ? "id" : c->Name);
      if (!c->Alias.empty()) {
        w.WriteString(" AS ");
        quoteName(w, c->Alias);
      }
    } else if (const kiln::Value::List* list = v.AsList()) {
      // Unlike addOne, this brackets and quotes the entries as names, as in PRIMARY KEY
      // ("id","name"). An empty list gives "()".
      w.WriteByte('(');
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) w.WriteByte(',');
        quoteTo(w, (*list)[i]);
      }
      w.WriteByte(')');
    } else if (const auto* expr = v.Capability<Expr>()) {
      // Raw SQL used in a name position is built unquoted, since quotes would turn it into an
      // identifier.
      expr->Build(*this);
    } else {
      // Anything else is quoted by its text form, which is how the plain string in Eq("name", "x")
      // becomes "name".
      quoteName(w, v.String());
    }
  }
};

struct Built {
  std::string sql;
  kiln::Values vars;
};

// Calls the expression directly, so a clause passed here appears without its keyword: Limit-style
// names such as FROM or SET are absent from the expected texts of its callers.
Built build(const Expression& e) {
  FakeBuilder b;
  e.Build(b);
  return {b.sql, b.vars};
}

// NamedArg holds its value through a shared pointer, so the value is moved into a new allocation
// that is never null here.
kiln::Value named(std::string name, kiln::Value v) {
  return kiln::NamedArg{std::move(name), std::make_shared<const kiln::Value>(std::move(v))};
}

// A value converter, as the domain types offer it.
struct Converter : kiln::Valuer {
  kiln::Value v;
  explicit Converter(kiln::Value value) : v(std::move(value)) {}
  std::string TypeName() const override { return "test.Converter"; }
  // Returns the wrapped value with an empty error, so a conversion succeeds even when it yields
  // null.
  std::pair<kiln::Value, Error> Value() const override { return {v, {}}; }
};

// One row for the Expr and NamedExpr tables: the first fields are the input, the want fields the
// expected result. The NamedExpr test does not read without_parentheses.
struct ExprCase {
  std::string_view label;
  std::string sql;
  kiln::Values vars;
  bool without_parentheses;
  std::string want;
  kiln::Values want_vars;
};

const kiln::Values kNone;

// Most cases turn on one flag: a "?" right after "(" in the template spreads a list without
// brackets of its own. With ids = {1, 2, 3}, "(?)" gives "($1,$2,$3)", while "( ?)" gives "(
// ($1,$2,$3))" because the blank cleared the flag.
std::vector<ExprCase> exprCases() {
  // An empty list takes two routes. Right after "(", or without parentheses, the expression binds
  // a null as "$1"; elsewhere the builder writes "(NULL)" and binds nothing.
  const kiln::Value empty = kiln::Values{};
  const kiln::Value ids = kiln::Values{1, 2, 3};
  const kiln::Bytes bytes{1, 0, 255};
  // Input and expected variables must share this one object, as a second Converter(7) would
  // compare unequal.
  const kiln::Value conv = Converter(7);  // objects compare by identity
  return {
      {"references: table then column list", "REFERENCES ??",
       {TableNamed("companies"), kiln::Values{ColumnNamed("id")}}, false,
       R"(REFERENCES "companies"("id"))", kNone},
      {"column list written once in parentheses", "PRIMARY KEY ?",
       {kiln::Values{ColumnNamed("id"), ColumnNamed("name")}}, false,
       R"(PRIMARY KEY ("id","name"))", kNone},
      {"name and expression", "CONSTRAINT ? UNIQUE (?)", {ColumnNamed("uni_email"), Expr("email")}, false,
       R"(CONSTRAINT "uni_email" UNIQUE (email))", kNone},
      {"list after ( spreads", "id IN (?)", {ids}, false, "id IN ($1,$2,$3)", {1, 2, 3}},
      {"empty list after ( binds one NULL", "id IN (?)", {empty}, false, "id IN ($1)", {nullptr}},
      {"empty list elsewhere", "id IN ?", {empty}, false, "id IN (NULL)", kNone},
      {"list elsewhere", "id IN ?", {ids}, false, "id IN ($1,$2,$3)", {1, 2, 3}},
      {"a ? keeps the flag", "(?" "?)", {kiln::Values{1}, kiln::Values{2, 3}}, false, "($1$2,$3)", {1, 2, 3}},
      {"a blank clears the flag", "( ?)", {ids}, false, "( ($1,$2,$3))", {1, 2, 3}},
      {"a comma clears the flag", "(?,?)", {kiln::Values{1}, kiln::Values{2, 3}}, false, "($1,($2,$3))", {1, 2, 3}},
      {"flag follows the template, not the text a variable wrote", "?" "?)", {Expr("x IN ("), ids}, false,
       "x IN (($1,$2,$3))", {1, 2, 3}},
      {"bytes are one parameter", "v = ?", {bytes}, false, "v = $1", {bytes}},
      {"bytes after ( are one parameter", "(?)", {bytes}, false, "($1)", {bytes}},
      {"converter after ( is one value", "(?)", {conv}, false, "($1)", {conv}},
      {"named argument binds without text", "a = ?", {named("x", 5)}, false, "a = ", {5}},
      {"surplus ? written", "a = ? AND b = ?", {1}, false, "a = $1 AND b = ?", {1}},
      {"surplus variables bound silently", "a = ?", {1, 2, "x"}, false, "a = $1", {1, 2, "x"}},
      {"without parentheses spreads", "VALUES ?", {kiln::Values{1, 2}}, true, "VALUES $1,$2", {1, 2}},
      {"without parentheses, empty list", "VALUES ?", {empty}, true, "VALUES $1", {nullptr}},
  };
}

// Variables are compared apart from the text because surplus ones are bound without leaving a
// trace in the SQL.
TEST(Expr, Build) {
  for (const ExprCase& c : exprCases()) {
    SCOPED_TRACE(c.label);
    Built got = build(Expr(c.sql, c.vars, c.without_parentheses));
    EXPECT_EQ(got.sql, c.want);
    EXPECT_EQ(got.vars, c.want_vars);
  }
}

// A record offering its exported fields by name.
struct Record : NamedFields {
  std::string TypeName() const override { return "test.Record"; }
  // Offers a single field, so "@Name" finds "ann" without an explicit named argument.
  std::vector<kiln::NamedArg> NamedFieldValues() const override {
    return {{"Name", std::make_shared<const kiln::Value>("ann")}};
  }
};

TEST(NamedExpr, Build) {
  // A map is represented as a list whose entries are named arguments.
  const kiln::Value map = kiln::Values{named("a", 1), named("b", 2)};
  // A name runs up to a delimiter such as a comma, a closing parenthesis or a blank. A colon is
  // not one, so "@a::int" looks up "a::int", finds nothing and stays as written. Surplus
  // positional values are dropped here, whereas Expr binds them.
  const ExprCase cases[] = {
      {"names from a map", "a = @a AND b = @b", {map}, false, "a = $1 AND b = $2", {1, 2}},
      {"delimiters end names", "(@a,@b)", {map}, false, "($1,$2)", {1, 2}},
      {"a name at the end", "x = @a", {map}, false, "x = $1", {1}},
      {"a cast joins the name", "x = @a::int", {map}, false, "x = @a::int", kNone},
      {"unknown name kept", "x = @missing;", {map}, false, "x = @missing;", kNone},
      {"later name wins", "@a", {named("a", 1), named("a", 9)}, false, "$1", {9}},
      {"positional and named", "a = ? AND b = @b", {1, named("b", 2)}, false, "a = $1 AND b = $2", {1, 2}},
      {"surplus positional not bound", "x", {1, 2}, false, "x", kNone},
      {"record fields", "n = @Name", {Record{}}, false, "n = $1", {"ann"}},
      {"list after ( spreads", "id IN (?)", {kiln::Values{1, 2}}, false, "id IN ($1,$2)", {1, 2}},
  };
  for (const ExprCase& c : cases) {
    SCOPED_TRACE(c.label);
    Built got = build(NamedExpr(c.sql, c.vars));
    EXPECT_EQ(got.sql, c.want);
    EXPECT_EQ(got.vars, c.want_vars);
  }
}

TEST(Clause, Build) {
  Clause c;
  c.Name = "SELECT";
  FakeBuilder empty;
  c.Build(empty);
  EXPECT_EQ(empty.sql, "") << "nothing without an expression";

  // From here each slot is filled, so the expected text fixes their order: before, name, after
  // name, expression, after expression, with a blank between them. The "*" comes from the empty
  // Select.
  c.Expression = Share(Select{});
  c.BeforeExpression = Share(Expr("/*b*/"));
  c.AfterNameExpression = Share(Expr("/*n*/"));
  c.AfterExpression = Share(Expr("/*a*/"));
  FakeBuilder full;
  c.Build(full);
  EXPECT_EQ(full.sql, "/*b*/ SELECT /*n*/ * /*a*/");

  // A custom builder function takes over the whole output. The name appears only because the
  // function writes it, and the three surrounding expressions set above are not written.
  c.Builder = [](const Clause& self, Builder& b) { b.WriteString("custom " + self.Name); };
  FakeBuilder custom;
  c.Build(custom);
  EXPECT_EQ(custom.sql, "custom SELECT");
}

// Registers `clauses` in order under their name, as the statement does, and builds the result.
Built merged(const std::vector<ExpressionPtr>& clauses) {
  Clause c;
  for (const ExpressionPtr& e : clauses) {
    const auto& clause = dynamic_cast<const Interface&>(*e);
    c.Name = clause.Name();
    clause.MergeClause(c);
  }
  FakeBuilder b;
  c.Build(b);
  return {b.sql, b.vars};
}

// The limit is optional so that the cases can tell an absent limit from an explicit 0.
ExpressionPtr limit(std::optional<int> n, int offset) {
  Limit l;
  l.Limit = n;
  l.Offset = offset;
  return Share(l);
}

// A limit of 0 is written when it stands alone, but in a merge it counts as unset: 10 then 0 stays
// 10. An offset of 0 likewise keeps the registered one, while a negative offset resets it, so (10,
// 5) then (3, -1) leaves just LIMIT 3.
TEST(Limit, MergeAndBuild) {
  struct Case {
    std::string_view label;
    std::vector<ExpressionPtr> clauses;
    std::string want;
    kiln::Values want_vars;
  } cases[] = {
      {"absent limit, no offset", {limit(std::nullopt, 0)}, "", kNone},
      {"limit 0 is written", {limit(0, 0)}, "LIMIT $1", {0}},
      {"offset only", {limit(std::nullopt, 3)}, "OFFSET $1", {3}},
      {"negative limit", {limit(-1, 2)}, "OFFSET $1", {2}},
      {"absent limit keeps registered", {limit(10, 5), limit(std::nullopt, 0)}, "LIMIT $1 OFFSET $2", {10, 5}},
      {"limit 0 keeps registered", {limit(10, 0), limit(0, 0)}, "LIMIT $1", {10}},
      {"new offset wins", {limit(10, 5), limit(std::nullopt, 7)}, "LIMIT $1 OFFSET $2", {10, 7}},
      {"negative offset becomes 0", {limit(10, 5), limit(3, -1)}, "LIMIT $1", {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Built got = merged(c.clauses);
    EXPECT_EQ(got.sql, c.want);
    EXPECT_EQ(got.vars, c.want_vars);
  }
}

// Merging differs by clause: WHERE conditions and RETURNING columns accumulate, FROM tables are
// replaced by the later ones, and INSERT and UPDATE fill fields the later clause left empty from
// the earlier one.
TEST(MergeClause, AppendReplaceAndKeep) {
  EXPECT_EQ(merged({Share(Where({Share(Expr("a"))})), Share(Where({Share(Expr("b"))}))}).sql, "WHERE a AND b");

  Returning r1, r2;
  r1.Columns = {ColumnNamed("id")};
  r2.Columns = {ColumnNamed("name")};
  EXPECT_EQ(merged({Share(r1), Share(r2)}).sql, R"(RETURNING "id","name")");

  From f1, f2;
  f1.Tables = {TableNamed("a")};
  f2.Tables = {TableNamed("b")};
  EXPECT_EQ(merged({Share(f1), Share(f2)}).sql, R"(FROM "b")");

  // The second insert is entirely empty, so both the modifier and the table in the result must
  // come from the first.
  Insert i1, i2;
  i1.Modifier = "IGNORE";
  i1.Table = TableNamed("t");
  EXPECT_EQ(merged({Share(i1), Share(i2)}).sql, R"(INSERT IGNORE INTO "t")");

  // Each update sets a different field, and the result has to combine the two.
  Update u1, u2;
  u1.Table = TableNamed("t");
  u2.Modifier = "ONLY";
  EXPECT_EQ(merged({Share(u1), Share(u2)}).sql, R"(UPDATE ONLY "t")");

  Delete d;
  d.Modifier = "LOW_PRIORITY";
  EXPECT_EQ(merged({Share(d)}).sql, "DELETE LOW_PRIORITY") << "the name is cleared";
  // Values is the clause type here, not the list type kiln::Values. Without columns its whole text
  // is DEFAULT VALUES.
  EXPECT_EQ(merged({Share(Values{})}).sql, "DEFAULT VALUES");
}

TEST(MergeClause, Select) {
  Select plain;
  plain.Columns = {ColumnNamed("a")};
  plain.Distinct = true;
  EXPECT_EQ(merged({Share(plain)}).sql, R"(SELECT DISTINCT "a")");

  // An expression takes the place of the column list, and DISTINCT is still written in front of it
  // although no columns are set.
  Select with_expr;
  with_expr.Distinct = true;
  with_expr.Expression = Share(Expr("count(*)"));
  EXPECT_EQ(merged({Share(with_expr)}).sql, "SELECT DISTINCT count(*)");

  with_expr.Distinct = false;
  EXPECT_EQ(merged({Share(with_expr)}).sql, "SELECT count(*)");

  Select star;
  star.Distinct = true;
  EXPECT_EQ(merged({Share(star)}).sql, "SELECT *") << "no DISTINCT without columns";
}

ExpressionPtr x(std::string sql) { return Share(Expr(std::move(sql))); }
// With one entry this is a lone OR, which puts OR instead of AND in front of itself: "c" followed
// by orOf({a}) gives "c OR a". With several entries it is a bracketed group joined by AND.
ExpressionPtr orOf(std::vector<ExpressionPtr> e) { return Share(OrConditions(std::move(e))); }
ExpressionPtr andOf(std::vector<ExpressionPtr> e) { return Share(AndConditions(std::move(e))); }

// When a lone OR leads, it swaps places with the first plain condition. For OR a, OR b, c, d the
// swap gives c, OR b, OR a, d, hence "c OR b OR a AND d". Conditions whose text contains AND or OR
// as a word are bracketed only when they stand beside others, since brackets then keep the
// precedence.
TEST(Where, Build) {
  struct Case {
    std::string_view label;
    std::vector<ExpressionPtr> exprs;
    std::string want;
  } cases[] = {
      {"a lone OR never comes first", {orOf({x("a")}), x("b")}, "b OR a"},
      {"swap with the first plain one", {orOf({x("a")}), orOf({x("b")}), x("c"), x("d")}, "c OR b OR a AND d"},
      {"all lone ORs", {orOf({x("a")}), orOf({x("b")})}, "a OR b"},
      {"OR text in parentheses among others", {x("a = 1 OR b = 2"), x("c = 3")}, "(a = 1 OR b = 2) AND c = 3"},
      {"AND text, any case", {x("a and b"), x("c")}, "(a and b) AND c"},
      {"a single condition is never wrapped", {x("a OR b")}, "a OR b"},
      {"a word is not a joiner", {x("ORDERED"), x("BRAND")}, "ORDERED AND BRAND"},
      {"lone OR holding AND text", {x("c"), orOf({x("a AND b")})}, "c OR (a AND b)"},
      {"single AND group is unwrapped", {andOf({x("a"), x("b OR c")})}, "a AND (b OR c)"},
      {"AND group among others", {andOf({x("a"), x("b")}), x("c")}, "(a AND b) AND c"},
      {"OR group of several", {x("a"), orOf({x("b"), x("c")})}, "a AND (b OR c)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(build(Where(c.exprs)).sql, c.want);
  }
}

// Eq picks its operator from the value: null in several forms gives IS NULL, a list gives IN. A
// converter is looked into to detect null, yet the object itself is bound, not the 4 inside it. IN
// with one plain value becomes "=", but with one list it keeps IN and nests the brackets.
TEST(EqAndIN, Build) {
  Column tc = ColumnNamed("c");
  tc.Table = "t";
  const kiln::Value conv = Converter(4);  // objects compare by identity
  struct Case {
    std::string_view label;
    ExpressionPtr expr;
    std::string want;
    kiln::Values want_vars;
  } cases[] = {
      {"eq value", Share(Eq("name", "x")), R"("name" = $1)", {"x"}},
      {"eq qualified column", Share(Eq(tc, 1)), R"("t"."c" = $1)", {1}},
      {"eq null", Share(Eq("name", nullptr)), R"("name" IS NULL)", kNone},
      {"eq absent reference", Share(Eq("name", std::optional<int>{})), R"("name" IS NULL)", kNone},
      {"eq converter to null", Share(Eq("name", Converter(nullptr))), R"("name" IS NULL)", kNone},
      {"eq converter to value", Share(Eq("name", conv)), R"("name" = $1)", {conv}},
      {"eq list", Share(Eq("id", std::vector<int>{1, 2})), R"("id" IN ($1,$2))", {1, 2}},
      {"eq empty list", Share(Eq("id", kiln::Values{})), R"("id" IN (NULL))", kNone},
      {"in none", Share(IN("id", {})), R"("id" IN (NULL))", kNone},
      {"in one", Share(IN("id", {1})), R"("id" = $1)", {1}},
      {"in several", Share(IN("id", {1, 2})), R"("id" IN ($1,$2))", {1, 2}},
      {"in one list", Share(IN("id", {kiln::Values{1, 2}})), R"("id" IN (($1,$2)))", {1, 2}},
      {"in primary column", Share(IN(PrimaryColumn(), {1})), R"("users"."id" = $1)", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Built got = build(*c.expr);
    EXPECT_EQ(got.sql, c.want);
    EXPECT_EQ(got.vars, c.want_vars);
  }
}

TEST(StatementClauses, Build) {
  Join on;
  on.Type = "LEFT";
  on.Table = TableNamed("companies");
  on.ON = Where({x("companies.id = users.company_id")});
  Join using_;
  using_.Table = TableNamed("roles");
  using_.Using = {"id", "name"};
  Join raw;
  // An expression replaces the generated join text, including the JOIN keyword.
  raw.Expression = x("NATURAL JOIN x");
  From from;
  // No tables are set, so the current table has to be filled in before the joins.
  from.Joins = {on, using_, raw};

  Values values;
  values.Columns = {ColumnNamed("a"), ColumnNamed("b")};
  values.Values = {{1, 2}, {3, nullptr}};

  Set set({{ColumnNamed("a"), 1}, {ColumnNamed("b"), "x"}});

  OnConflict nothing;
  nothing.Columns = {ColumnNamed("id")};
  nothing.TargetWhere = Where({x("t")});
  nothing.DoNothing = true;
  OnConflict update;
  update.OnConstraint = "uni_a";
  update.DoUpdates = set;
  update.Where = Where({x("w")});

  Insert insert;
  Update upd;
  upd.Table = TableNamed("t");

  // Blanks are compared exactly: two follow the conflict columns in the DO NOTHING case, and the
  // DO UPDATE case ends with one. An empty set assigns the key to itself, which keeps the
  // statement valid without changing a row's values.
  struct Case {
    std::string_view label;
    ExpressionPtr expr;
    std::string want;
  } cases[] = {
      {"from current table and joins", Share(from),
       R"("users" LEFT JOIN "companies" ON companies.id = users.company_id JOIN "roles" USING ("id","name") NATURAL JOIN x)"},
      {"values", Share(values), R"(("a","b") VALUES ($1,$2),($3,$4))"},
      {"set", Share(set), R"("a"=$1,"b"=$2)"},
      {"empty set", Share(Set{}), R"("id"="id")"},
      {"on conflict do nothing", Share(nothing), R"(("id")  WHERE t DO NOTHING)"},
      {"on conflict on constraint", Share(update), R"(ON CONSTRAINT uni_a DO UPDATE SET "a"=$1,"b"=$2 WHERE w )"},
      {"insert into current table", Share(insert), R"(INTO "users")"},
      {"update", Share(upd), R"("t")"},
      {"returning all", Share(Returning{}), "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(build(*c.expr).sql, c.want);
  }
}

// Passing clauses as values takes the clause branch of addOne, so the keywords appear. The
// separating blanks come from this loop, and the shared builder keeps one numbering across all
// clauses.
TEST(StatementClauses, AssembledQuery) {
  FakeBuilder b;
  const std::vector<ExpressionPtr> clauses = {Share(Select{}), Share(From{}), limit(1, 0)};
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) b.WriteByte(' ');
    b.AddVar(b, {kiln::Value(kiln::Value::ObjectPtr(clauses[i]))});
  }
  EXPECT_EQ(b.sql, R"(SELECT * FROM "users" LIMIT $1)");
  EXPECT_EQ(b.vars, (kiln::Values{1}));
}

}  // namespace
}  // namespace kiln::clause
