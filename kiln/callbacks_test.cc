/*
 * Tests how a chain is compiled from its registrations and then executed, mostly by the order in
 * which recording handlers run. The fixture opens a database on a test dialect with a logger that
 * writes into memory, so warnings and traces can be counted. Ordering tests take an empty
 * processor from fresh(), register handlers made by record(), and call run(), which executes the
 * chain and returns the names that ran. The remaining tests look at the chains that Open sets up
 * or at what Execute does to a statement.
 */
#include "kiln/callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kiln/kiln.h"
#include "kiln/test_dialect.h"

namespace kiln {
namespace {

using testing::CaptureLogger;
using testing::CaptureWriter;
using testing::TestDialect;

int countContaining(const std::vector<std::string>& entries, std::string_view text) {
  return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                        [&](const std::string& e) { return e.find(text) != std::string::npos; }));
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writer_ = std::make_shared<CaptureWriter>();
    auto [db, err] = Open(std::make_shared<TestDialect>(), testing::WithLogger(CaptureLogger(writer_)));
    ASSERT_FALSE(err) << err.Message();
    db_ = db;
  }

  // A handler that appends `name` to the run log.
  Handler record(std::string name) {
    return [this, name](DB&) { ran_.push_back(name); };
  }

  // Runs the "create" chain (free of default handlers in these tests' own processor).
  std::vector<std::string> run(processor& p) {
    // Cleared first so that a second run in one test does not report the names of the one before.
    ran_.clear();
    p.Execute(db_->getInstance());
    return ran_;
  }

  // A processor bound to the root handle, with no handlers.
  processor& fresh() {
    auto p = std::make_shared<processor>();
    p->db = db_;
    // The map takes over ownership, which keeps the returned reference valid after p goes out of
    // scope. A second call in the same test replaces the entry, so the earlier reference must no
    // longer be used.
    db_->Callback().processors["test"] = p;
    return *p;
  }

  std::shared_ptr<CaptureWriter> writer_;
  std::shared_ptr<DB> db_;
  std::vector<std::string> ran_;
};

TEST_F(ChainTest, DefaultChainsHoldTheirHandlersAndClauses) {
  Callbacks& c = db_->Callback();
  EXPECT_EQ(c.Raw().fns.size(), 1u);
  EXPECT_EQ(c.Row().fns.size(), 1u);
  EXPECT_EQ(c.Create().fns.size(), 7u);
  EXPECT_EQ(c.Update().fns.size(), 8u);
  EXPECT_EQ(c.Delete().fns.size(), 6u);
  EXPECT_EQ(c.Query().fns.size(), 3u);
  EXPECT_EQ(c.Create().Clauses, (std::vector<std::string>{"INSERT", "VALUES", "ON CONFLICT"}));
  EXPECT_EQ(c.Raw().Clauses,
            (std::vector<std::string>{"SELECT", "FROM", "WHERE", "GROUP BY", "ORDER BY", "LIMIT", "FOR"}));
  EXPECT_TRUE(writer_->entries.empty());
}

TEST_F(ChainTest, TransactionPairIsLeftOutWhenDefaultTransactionsAreSkipped) {
  auto config = std::make_shared<Config>();
  config->SkipDefaultTransaction = true;
  auto [db, err] = Open(std::make_shared<TestDialect>(), {config});
  ASSERT_FALSE(err);
  // Seven create handlers less the begin and commit pair leave five, and six delete handlers leave
  // four.
  EXPECT_EQ(db->Callback().Create().fns.size(), 5u);
  EXPECT_EQ(db->Callback().Delete().fns.size(), 4u);
}

TEST_F(ChainTest, EmptyRawStatementWritesNoTrace) {
  auto tx = db_->getInstance();
  // Execute traces only when the statement holds SQL text, and here nothing has given it any.
  db_->Callback().Raw().Execute(tx);
  EXPECT_TRUE(writer_->entries.empty());
}

TEST_F(ChainTest, DuplicateNameWarnsOnceAndLaterHandlerRunsAtEarlierPlace) {
  processor& p = fresh();
  ASSERT_FALSE(p.Register("a", record("a1")));
  ASSERT_FALSE(p.Register("b", record("b")));
  ASSERT_FALSE(p.Register("a", record("a2")));
  EXPECT_EQ(countContaining(writer_->entries, "duplicated callback `a` from "), 1);
  // The names are a, b, a: the first a fixes the place, while the handler is taken from the last
  // entry of that name.
  EXPECT_EQ(run(p), (std::vector<std::string>{"a2", "b"}));
}

TEST_F(ChainTest, RemoveDropsEveryCallbackOfTheName) {
  processor& p = fresh();
  ASSERT_FALSE(p.Register("a", record("a")));
  ASSERT_FALSE(p.Register("b", record("b")));
  ASSERT_FALSE(p.Remove("a"));
  EXPECT_EQ(run(p), std::vector<std::string>{"b"});
  // The removal marker goes together with the callback it names, so only b is left.
  EXPECT_EQ(p.callbacks.size(), 1u);
}

TEST_F(ChainTest, ReplaceKeepsThePlaceWithoutWarning) {
  processor& p = fresh();
  ASSERT_FALSE(p.Register("a", record("a1")));
  ASSERT_FALSE(p.Register("b", record("b")));
  // The replacement is a further entry named a, and its replace flag is what keeps the duplicate
  // warning away.
  ASSERT_FALSE(p.Replace("a", record("a2")));
  EXPECT_EQ(countContaining(writer_->entries, "duplicated callback"), 0);
  EXPECT_EQ(run(p), (std::vector<std::string>{"a2", "b"}));
}

TEST_F(ChainTest, StarPinsToTheFrontAndTheEnd) {
  processor& p = fresh();
  ASSERT_FALSE(p.After("*").Register("last", record("last")));
  ASSERT_FALSE(p.Register("a", record("a")));
  ASSERT_FALSE(p.Register("b", record("b")));
  ASSERT_FALSE(p.Before("*").Register("first", record("first")));
  EXPECT_EQ(run(p), (std::vector<std::string>{"first", "a", "b", "last"}));
}

TEST_F(ChainTest, BeforeAndAfterNamedCallbacks) {
  processor& p = fresh();
  ASSERT_FALSE(p.Register("a", record("a")));
  ASSERT_FALSE(p.Register("c", record("c")));
  ASSERT_FALSE(p.Before("c").Register("b", record("b")));
  ASSERT_FALSE(p.After("x").Register("y", record("y")));  // x registered later pulls y behind it
  ASSERT_FALSE(p.Register("x", record("x")));
  EXPECT_EQ(run(p), (std::vector<std::string>{"a", "b", "c", "x", "y"}));
}

TEST_F(ChainTest, ConflictingBeforeFailsTheCompile) {
  processor& p = fresh();
  ASSERT_FALSE(p.Register("y", record("y")));
  ASSERT_FALSE(p.Register("x", record("x")));
  // y is at index 0 and x at index 1 by now, so x cannot also stand before y.
  platform::Error err = p.Before("y").Register("x", record("x2"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "conflicting callback x with before y");
  EXPECT_TRUE(p.fns.empty());
  EXPECT_EQ(countContaining(writer_->entries, "Got error when compile callbacks, got conflicting callback x"), 1);
}

TEST_F(ChainTest, MatchIsEvaluatedAgainstTheRootAtCompileTime) {
  processor& p = fresh();
  ASSERT_FALSE(p.Match([](DB& db) { return db.clone == 1; }).Register("kept", record("kept")));
  ASSERT_FALSE(p.Match([](DB&) { return false; }).Register("dropped", record("dropped")));
  EXPECT_EQ(run(p), std::vector<std::string>{"kept"});
  // Entries whose predicate returned false are dropped from the list itself, not only from the
  // compiled chain.
  EXPECT_EQ(p.callbacks.size(), 1u);
}

TEST_F(ChainTest, ExecuteTracesWithTheHeldErrorAndClearsTextAndBuildOrder) {
  processor& p = fresh();
  p.Clauses = {"SELECT"};
  std::vector<std::string> seen_order;
  ASSERT_FALSE(p.Register("look", [&](DB& db) { seen_order = db.Statement->BuildClauses; }));
  auto tx = db_->Raw("SELECT ?", {7});
  (void)tx->AddError(platform::Error::New("earlier failure"));
  p.Execute(tx);
  EXPECT_EQ(seen_order, std::vector<std::string>{"SELECT"});
  ASSERT_EQ(writer_->entries.size(), 1u);
  // The error set before Execute is passed on to the trace, next to the SQL with 7 filled in for
  // its placeholder.
  EXPECT_NE(writer_->entries[0].find("earlier failure"), std::string::npos);
  EXPECT_NE(writer_->entries[0].find("SELECT 7"), std::string::npos);
  EXPECT_TRUE(tx->Statement->SQL.empty());
  EXPECT_TRUE(tx->Statement->Vars.empty());
  EXPECT_TRUE(tx->Statement->BuildClauses.empty());
}

TEST_F(ChainTest, RecordOperationsReportThatTheyAreUnsupported) {
  // A value that is no record passes model parsing when a table is given, so the error comes from
  // the handler and not from the parser.
  auto tx = db_->Table("t")->Create(Value("anything"));
  ASSERT_TRUE(tx->Error);
  EXPECT_NE(tx->Error.Message().find("kiln:create"), std::string::npos) << tx->Error.Message();
}

}  // namespace
}  // namespace kiln
