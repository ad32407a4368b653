/*
 * Tests the deletion time stamp by itself and then the clauses it contributes to a schema. The
 * value tests go through scanning and JSON in both directions. The clause tests parse small
 * models, apply a clause straight to a statement and inspect either its WHERE expressions or the
 * SQL text it rendered, with a fixed clock so that times can be compared exactly. No database is
 * needed.
 */
#include "kiln/soft_delete.h"

#include <gtest/gtest.h>

#include "kiln/kiln.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "testing/capture.h"
#include "testing/dialect.h"

namespace kiln {
namespace {

// Has a fraction of 120 ms on purpose: it must print as ".12", without trailing zeros, and survive
// the way through JSON.
const platform::Time kNoon = platform::Time::FromUnix(1700000000, 120000000);

// One object is reused, so the NULL step also proves that an earlier time is cleared and not
// merely marked invalid.
TEST(DeletedAt, ScanAndValue) {
  DeletedAt d;
  ASSERT_FALSE(d.Scan(kiln::Value(kNoon)));
  EXPECT_TRUE(d.Valid);
  EXPECT_EQ(d.Value().first, kiln::Value(kNoon));

  ASSERT_FALSE(d.Scan(kiln::Value()));
  EXPECT_FALSE(d.Valid);
  EXPECT_TRUE(d.Time.IsZero());
  EXPECT_TRUE(d.Value().first.IsNull());

  // The text is a readable date, yet it is refused: Scan takes a time value and does not parse
  // strings.
  Error err = d.Scan(kiln::Value("2024-01-01"));
  EXPECT_EQ(err.Message(), "unsupported Scan, storing string into a time stamp");
}

TEST(DeletedAt, JSONForms) {
  DeletedAt d;
  EXPECT_EQ(d.MarshalJSON().first, "null");
  d.Time = kNoon;
  d.Valid = true;
  EXPECT_EQ(d.MarshalJSON().first, "\"2023-11-14T22:13:20.12Z\"");

  DeletedAt back;
  // Feeds the marshalled text straight back, so both directions must agree on format and
  // precision.
  ASSERT_FALSE(back.UnmarshalJSON(d.MarshalJSON().first));
  EXPECT_TRUE(back.Valid);
  EXPECT_EQ(back.Time, kNoon);

  ASSERT_FALSE(back.UnmarshalJSON("null"));
  EXPECT_FALSE(back.Valid);
  EXPECT_EQ(back.Time, kNoon);  // null leaves the time alone

  // The previous step left the object invalid already; the point here is the returned error.
  EXPECT_TRUE(back.UnmarshalJSON("\"yesterday\""));
  EXPECT_FALSE(back.Valid);

  // Only the RFC 3339 form of a time stamp is read back.
  struct Case {
    std::string_view json;
    bool ok;
  };
  // The rejected texts each break one thing: no time, a blank for the "T", no seconds, no zone.
  // Month 13 has the right shape and is turned down by the time parser, and 17 is valid JSON but
  // no string.
  const Case cases[] = {
      {"\"2023-11-14T22:13:20+01:00\"", true}, {"\"2023-11-14T22:13:20.123456789Z\"", true},
      {"\"2023-11-14\"", false},                {"\"2023-11-14 22:13:20Z\"", false},
      {"\"2023-11-14T22:13Z\"", false},         {"\"2023-11-14T22:13:20\"", false},
      {"\"2023-13-14T22:13:20Z\"", false},      {"17", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A new object per case, so that Valid cannot carry over from the case before.
    DeletedAt d2;
    EXPECT_EQ(!d2.UnmarshalJSON(c.json), c.ok);
    EXPECT_EQ(d2.Valid, c.ok);
  }
}

// Carries two deletion stamps, one compared with NULL and one with a zero value. Archived names no
// column, so the naming strategy supplies "archived".
struct Note {
  std::string Title;
  kiln::DeletedAt Removed;
  kiln::DeletedAt Archived;
  static const schema::Descriptor& Describe() {
    static const schema::Descriptor d = schema::Model<Note>("Note", "kiln/test")
                                            .Field("Title", &Note::Title)
                                            .Field("Removed", &Note::Removed, "column:removed_at")
                                            .Field("Archived", &Note::Archived, "zeroValue:1970-01-01 00:00:00");
    return d;
  }
};

// A new cache on every call makes each test parse the model afresh. The clauses point to fields of
// the schema, so the returned pointer has to be held while they are used.
std::shared_ptr<schema::Schema> parseNote() {
  auto [s, err] = schema::Parse(kiln::Value(schema::ModelRef::New<Note>()), std::make_shared<schema::CacheStore>(),
                                std::make_shared<schema::NamingStrategy>());
  EXPECT_FALSE(err) << err.Message();
  return s;
}

// Two stamps in the model give two clauses in each of the query, update and delete lists; inserts
// need none.
TEST(SoftDelete, FieldsParseAsTimesAndContributeClauses) {
  std::shared_ptr<schema::Schema> s = parseNote();
  const schema::Field& removed = *s->LookUpField("removed_at");
  EXPECT_EQ(removed.DataType, "time");
  EXPECT_EQ(removed.KILNDataType, "time");
  EXPECT_EQ(s->QueryClauses.size(), 2u);
  EXPECT_EQ(s->UpdateClauses.size(), 2u);
  EXPECT_EQ(s->DeleteClauses.size(), 2u);
  EXPECT_TRUE(s->CreateClauses.empty());
}

// The WHERE clause's text and values after the query clause of the field `column` modified it.
std::pair<std::string, Values> whereAfterQueryClause(const std::string& column, Statement& stmt) {
  std::shared_ptr<schema::Schema> s = parseNote();
  // The clauses stand in the order the fields are declared: Removed first, then Archived.
  std::size_t at = column == "removed_at" ? 0 : 1;
  const auto* modifier = dynamic_cast<const StatementModifier*>(s->QueryClauses[at].get());
  modifier->ModifyStatement(stmt);
  modifier->ModifyStatement(stmt);  // the marker keeps it from adding a second condition
  const clause::Clause& where = stmt.Clauses.at("WHERE");
  const auto* w = dynamic_cast<const clause::Where*>(where.Expression.get());
  EXPECT_NE(w, nullptr);
  EXPECT_TRUE(stmt.Clauses.contains("soft_delete_enabled"));
  Values values;
  std::string text;
  // Flattens the conditions into a short text: an equality becomes its column name and an AND
  // group becomes "AND", so "AND;removed_at;" means a group followed by the new condition.
  for (const auto& e : w->Exprs) {
    if (const auto* eq = dynamic_cast<const clause::Eq*>(e.get())) {
      text += eq->Column.GetIf<clause::Column>()->Name + ";";
      values.push_back(eq->Value);
    } else if (dynamic_cast<const clause::AndConditions*>(e.get()) != nullptr) {
      text += "AND;";
    }
  }
  return {text, values};
}

// Each half starts from an empty statement, since the marker left by the first field would block
// the second one.
TEST(SoftDelete, QueryClauseAddsOneConditionWithTheZeroValue) {
  Statement plain;
  auto [text, values] = whereAfterQueryClause("removed_at", plain);
  EXPECT_EQ(text, "removed_at;");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_TRUE(values[0].IsNull());

  Statement zero;
  std::tie(text, values) = whereAfterQueryClause("archived", zero);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], kiln::Value("1970-01-01 00:00:00"));
}

TEST(SoftDelete, LoneOrGroupIsWrappedBeforeTheCondition) {
  Statement stmt;
  clause::OrConditions lone;
  // A group of exactly one expression is what triggers the wrapping; a larger group is left as it
  // is.
  lone.Exprs = {clause::Share(clause::Expr("a = 1"))};
  stmt.AddClause(clause::Where({clause::Share(clause::Expr("b = 2")), clause::Share(lone)}));
  auto [text, values] = whereAfterQueryClause("removed_at", stmt);
  // The two original expressions have moved into the AND group, with the new condition beside it.
  EXPECT_EQ(text, "AND;removed_at;");
}

TEST(SoftDelete, UnscopedStatementsAreLeftAlone) {
  std::shared_ptr<schema::Schema> s = parseNote();
  Statement stmt;
  stmt.Unscoped = true;
  // One statement serves all three kinds, so a change made by any of them would show in the final
  // check.
  for (const auto* list : {&s->QueryClauses, &s->UpdateClauses, &s->DeleteClauses}) {
    dynamic_cast<const StatementModifier*>((*list)[0].get())->ModifyStatement(stmt);
  }
  EXPECT_TRUE(stmt.Clauses.empty());
}

// Unlike Note it has an ID, which lets a delete be narrowed to the keys of its records.
struct Memo {
  std::int64_t ID = 0;
  std::string Title;
  kiln::DeletedAt Removed;
  static const schema::Descriptor& Describe() {
    static const schema::Descriptor d = schema::Model<Memo>("Memo", "kiln/test")
                                            .Field("ID", &Memo::ID)
                                            .Field("Title", &Memo::Title)
                                            .Field("Removed", &Memo::Removed, "column:removed_at");
    return d;
  }
};

// A working instance of a handle without a pool whose clock stands at kNoon.
std::shared_ptr<DB> textOnlyInstance() {
  // Opened without a connection pool, because these tests look at the generated text and never run
  // it.
  auto config = std::make_shared<Config>();
  config->Logger = testing::CaptureLogger(std::make_shared<testing::CaptureWriter>());
  config->NowFunc = [] { return kNoon; };
  auto [db, err] = Open(std::make_shared<testing::TestDialect>(), {config});
  EXPECT_FALSE(err) << err.Message();
  return db->getInstance();
}

// Applies the schema's delete clause to a delete of `dest` (with `model`, when not null).
std::shared_ptr<DB> softDelete(const Value& dest, const Value& model) {
  // The statement is reached through this handle, so the handle is returned for the caller to keep
  // and inspect.
  std::shared_ptr<DB> tx = textOnlyInstance();
  Statement& stmt = *tx->Statement;
  EXPECT_FALSE(stmt.Parse(dest));
  stmt.Dest = stmt.ReflectValue = dest;
  // With no separate model both point to the same value, which is the case where the key condition
  // must appear once.
  stmt.Model = model.IsNull() ? dest : model;
  dynamic_cast<const StatementModifier&>(*stmt.Schema->DeleteClauses.at(0)).ModifyStatement(stmt);
  return tx;
}

TEST(SoftDelete, DeleteClauseTurnsTheDeleteIntoAnUpdate) {
  struct Case {
    std::string name;
    std::string sql;
    std::size_t vars;
  };
  Memo memo;
  memo.ID = 7;
  Memo other;
  other.ID = 9;
  std::vector<Memo> memos(2);
  memos[0].ID = 1;
  memos[1].ID = 2;
  Memo unsaved;
  // The clock value takes $1 because SET is rendered before WHERE; key values therefore start at
  // $2.
  const std::string kSet = R"(UPDATE "memos" SET "removed_at"=$1 WHERE )";
  const std::string kNotDeleted = R"("memos"."removed_at" IS NULL)";
  // The variable count is one for the clock plus one per key: a list of two gives 3, and a record
  // without a key gives 1. The IS NULL test binds nothing.
  const std::pair<Case, std::pair<Value, Value>> cases[] = {
      {{"one record", kSet + R"("memos"."id" = $2 AND )" + kNotDeleted, 2},
       {Value(schema::ModelRef::Of(&memo)), Value()}},
      {{"a model other than the destination",
        kSet + R"("memos"."id" = $2 AND "memos"."id" = $3 AND )" + kNotDeleted, 3},
       {Value(schema::ModelRef::Of(&memo)), Value(schema::ModelRef::Of(&other))}},
      {{"a list", kSet + R"("memos"."id" IN ($2,$3) AND )" + kNotDeleted, 3},
       {Value(schema::ModelRef::OfList(&memos)), Value()}},
      {{"no key yet", kSet + kNotDeleted, 1}, {Value(schema::ModelRef::Of(&unsaved)), Value()}},
  };
  for (const auto& [c, values] : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<DB> tx = softDelete(values.first, values.second);
    EXPECT_FALSE(tx->Error) << tx->Error.Message();
    EXPECT_EQ(tx->Statement->SQL, c.sql);
    ASSERT_EQ(tx->Statement->Vars.size(), c.vars);
    // The first variable must be the fixed clock value, which shows that the configured clock was
    // used and not the system's.
    EXPECT_EQ(tx->Statement->Vars[0], Value(kNoon));
    EXPECT_TRUE(tx->Statement->Clauses.contains("soft_delete_enabled"));
  }
  // The clock value is also set on the destination.
  EXPECT_TRUE(memo.Removed.Valid);
  EXPECT_EQ(memo.Removed.Time, kNoon);
  // The last element is checked to show that the time reaches beyond the first record of a list.
  EXPECT_TRUE(memos[1].Removed.Valid);
  // This record served as the model alone: its key narrows the WHERE, but its time stamp stays
  // unset.
  EXPECT_FALSE(other.Removed.Valid);
}

TEST(SoftDelete, DeleteClauseLeavesRawAndUnscopedStatementsAlone) {
  Memo memo;
  memo.ID = 7;
  // Each round sets just one of the two conditions that stop the clause, so neither can hide a
  // failure of the other.
  for (bool unscoped : {false, true}) {
    SCOPED_TRACE(unscoped ? "unscoped" : "raw text");
    std::shared_ptr<DB> tx = textOnlyInstance();
    Statement& stmt = *tx->Statement;
    ASSERT_FALSE(stmt.Parse(Value(schema::ModelRef::Of(&memo))));
    stmt.Dest = stmt.ReflectValue = stmt.Model = Value(schema::ModelRef::Of(&memo));
    if (unscoped) {
      stmt.Unscoped = true;
    } else {
      stmt.SQL = "DELETE FROM memos";
    }
    // Empty in the unscoped round and the raw text in the other, so one comparison covers both.
    std::string before = stmt.SQL;
    dynamic_cast<const StatementModifier&>(*stmt.Schema->DeleteClauses.at(0)).ModifyStatement(stmt);
    EXPECT_EQ(stmt.SQL, before);
    EXPECT_TRUE(stmt.Clauses.empty());
    // The record must stay untouched as well, not just the statement.
    EXPECT_FALSE(memo.Removed.Valid);
  }
}

}  // namespace
}  // namespace kiln
