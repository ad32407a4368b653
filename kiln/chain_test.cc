/*
 * Tests the callback chains of a database handle and the session rules those chains depend on. The
 * fixture opens a root handle on a test dialect whose log output is captured in memory, so the
 * tests can check trace lines and warnings as well as results. Ordering tests take an empty
 * processor from the fixture, register handlers that append their names to a shared log, execute
 * the processor and compare the log with the expected order. Other tests go through the default
 * chains with a model that records its own hook calls. The last ones check which parts of a
 * configuration and statement a session shares with its source and which it copies.
 */
#include "kiln/chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "kiln/kiln.h"
#include "kiln/schema/descriptor.h"
#include "kiln/schema/schema.h"
#include "testing/capture.h"
#include "testing/dialect.h"

namespace kiln {
namespace {

using testing::CaptureLogger;
using testing::CaptureWriter;
using testing::CountContaining;
using testing::TestDialect;

// A model whose hooks note their calls, and the session each received, in the record itself.
struct HookedRecord {
  std::int64_t ID = 0;
  std::string Name;
  std::vector<std::string> calls;  // private: not a column
  std::vector<Clone> clones;
  std::string fail;  // the hook that returns an error

  // Records the call before deciding whether to fail, so a failing hook still appears in `calls`.
  // Both lists grow together: clones[i] is the session state seen by the hook named in calls[i].
  platform::Error note(std::string_view hook, kiln::DB& db) {
    calls.emplace_back(hook);
    clones.push_back(db.clone);
    if (fail == hook) return platform::Error::New(std::string(hook) + " failed");
    return platform::Error();
  }
  platform::Error BeforeSave(kiln::DB& db) { return note("BeforeSave", db); }
  platform::Error BeforeCreate(kiln::DB& db) { return note("BeforeCreate", db); }
  platform::Error AfterCreate(kiln::DB& db) { return note("AfterCreate", db); }
  platform::Error AfterSave(kiln::DB& db) { return note("AfterSave", db); }
  platform::Error BeforeDelete(kiln::DB& db) { return note("BeforeDelete", db); }

  // The descriptor is built on the first call and kept for the life of the program, so the
  // returned reference stays valid. Only ID and Name are given as fields; the bookkeeping members
  // stay out of it.
  static const schema::Descriptor& Describe() {
    static const schema::Descriptor d = schema::Model<HookedRecord>("HookedRecord", "kiln/tests")
                                            .Field("ID", &HookedRecord::ID)
                                            .Field("Name", &HookedRecord::Name);
    return d;
  }
};

class ChainTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns before db_ is set, and googletest then skips the test body, so
  // the tests can use db_ without a null check.
  void SetUp() override {
    writer_ = std::make_shared<CaptureWriter>();
    auto [db, err] = Open(std::make_shared<TestDialect>(), testing::WithLogger(CaptureLogger(writer_)));
    ASSERT_FALSE(err) << err.Message();
    db_ = db;
  }

  // A handler that appends `name` to the run log.
  Handler record(std::string name) {
    // `name` is copied because the handler runs after this function has returned. `this` is a
    // plain pointer, so the handler may run only while the fixture is alive.
    return [this, name](DB&) { ran_.push_back(name); };
  }

  // Runs the "create" chain (free of default handlers in these tests' own processor).
  std::vector<std::string> run(Processor& p) {
    // Emptying the log first makes the returned copy cover this one execution, whatever ran
    // earlier in the test.
    ran_.clear();
    p.Execute(db_->getInstance());
    return ran_;
  }

  // A processor bound to the root handle, with no handlers.
  Processor& fresh() {
    // The map entry keeps the processor alive once this function returns. A second call puts a new
    // processor under the same key, so a reference from an earlier call must not be used after it.
    auto p = std::make_shared<Processor>();
    p->db = db_;
    db_->Callback().processors["test"] = p;
    return *p;
  }

  // Shared with the logger handed to Open, so whatever the handle logs can be read from its
  // entries.
  std::shared_ptr<CaptureWriter> writer_;
  std::shared_ptr<DB> db_;
  // Handler names in the order they ran; record() handlers append to it and run() empties it.
  std::vector<std::string> ran_;
};

TEST_F(ChainTest, DefaultChainsHoldTheirHandlersAndClauses) {
  Callbacks& c = db_->Callback();
  // `fns` is the compiled list that gets run, while `callbacks` holds the registrations. These
  // counts equal the lengths of the name lists in the next test, so a new default handler means
  // changing both.
  EXPECT_EQ(c.Raw().fns.size(), 2u);
  EXPECT_EQ(c.Row().fns.size(), 1u);
  EXPECT_EQ(c.Create().fns.size(), 7u);
  EXPECT_EQ(c.Update().fns.size(), 8u);
  EXPECT_EQ(c.Delete().fns.size(), 6u);
  EXPECT_EQ(c.Query().fns.size(), 3u);
  EXPECT_EQ(c.Create().Clauses, (std::vector<std::string>{"INSERT", "VALUES", "ON CONFLICT"}));
  EXPECT_EQ(c.Raw().Clauses,
            (std::vector<std::string>{"SELECT", "FROM", "WHERE", "GROUP BY", "ORDER BY", "LIMIT", "FOR"}));
  // Opening the handle must log nothing, which also rules out duplicate-name warnings from the
  // default registrations.
  EXPECT_TRUE(writer_->entries.empty());
}

TEST_F(ChainTest, DefaultChainsRegisterTheirNamesInOrder) {
  const std::map<std::string, std::vector<std::string>> want = {
      {"create",
       {"kiln:begin_transaction", "kiln:before_create", "kiln:save_before_associations", "kiln:create",
        "kiln:save_after_associations", "kiln:after_create", "kiln:commit_or_rollback_transaction"}},
      {"query", {"kiln:query", "kiln:preload", "kiln:after_query"}},
      {"delete",
       {"kiln:begin_transaction", "kiln:before_delete", "kiln:delete_before_associations", "kiln:delete",
        "kiln:after_delete", "kiln:commit_or_rollback_transaction"}},
      {"update",
       {"kiln:begin_transaction", "kiln:setup_reflect_value", "kiln:before_update", "kiln:save_before_associations",
        "kiln:update", "kiln:save_after_associations", "kiln:after_update", "kiln:commit_or_rollback_transaction"}},
      {"row", {"kiln:row"}},
      {"raw", {"kiln:raw", "kiln:record_change"}},
  };
  for (const auto& [chain, names] : want) {
    SCOPED_TRACE(chain);
    std::vector<std::string> got;
    // The names are read from the registrations in the order the processor holds them, so a
    // handler that moves fails here even when the count stays the same.
    for (const auto& c : db_->Callback().processors.at(chain)->callbacks) got.push_back(c->name);
    EXPECT_EQ(got, names);
  }
}

TEST_F(ChainTest, TransactionPairIsLeftOutWhenDefaultTransactionsAreSkipped) {
  auto config = std::make_shared<Config>();
  config->SkipDefaultTransaction = true;
  auto [db, err] = Open(std::make_shared<TestDialect>(), {config});
  ASSERT_FALSE(err);
  // The begin and commit handlers drop out as a pair: create goes from 7 to 5 and delete from 6 to
  // 4.
  EXPECT_EQ(db->Callback().Create().fns.size(), 5u);
  EXPECT_EQ(db->Callback().Delete().fns.size(), 4u);
}

TEST_F(ChainTest, EmptyRawStatementWritesNoTrace) {
  // An instance taken straight from the root has no SQL text, and without text there is nothing to
  // trace.
  auto tx = db_->getInstance();
  db_->Callback().Raw().Execute(tx);
  EXPECT_TRUE(writer_->entries.empty());
}

TEST_F(ChainTest, DuplicateNameWarnsOnceAndLaterHandlerRunsAtEarlierPlace) {
  Processor& p = fresh();
  ASSERT_FALSE(p.Register("a", record("a1")));
  ASSERT_FALSE(p.Register("b", record("b")));
  // The second `a` takes over the place of the first: a1, b, a2 runs as a2, b, and a1 does not run
  // at all.
  ASSERT_FALSE(p.Register("a", record("a2")));
  EXPECT_EQ(CountContaining(writer_->entries, "duplicated callback `a` from "), 1);
  EXPECT_EQ(run(p), (std::vector<std::string>{"a2", "b"}));
}

TEST_F(ChainTest, RemoveDropsEveryCallbackOfTheName) {
  Processor& p = fresh();
  ASSERT_FALSE(p.Register("a", record("a")));
  ASSERT_FALSE(p.Register("b", record("b")));
  ASSERT_FALSE(p.Remove("a"));
  EXPECT_EQ(run(p), std::vector<std::string>{"b"});
  // Removal shrinks the list of registrations too, not just the compiled one.
  EXPECT_EQ(p.callbacks.size(), 1u);
}

TEST_F(ChainTest, ReplaceKeepsThePlaceWithoutWarning) {
  Processor& p = fresh();
  ASSERT_FALSE(p.Register("a", record("a1")));
  ASSERT_FALSE(p.Register("b", record("b")));
  ASSERT_FALSE(p.Replace("a", record("a2")));
  // The run order is the same as when `a` is registered twice; the absent warning is what sets
  // Replace apart.
  EXPECT_EQ(CountContaining(writer_->entries, "duplicated callback"), 0);
  EXPECT_EQ(run(p), (std::vector<std::string>{"a2", "b"}));
}

TEST_F(ChainTest, StarPinsToTheFrontAndTheEnd) {
  Processor& p = fresh();
  // Registered first but expected to run last, and "first" the other way round, so plain
  // registration order could not pass this test.
  ASSERT_FALSE(p.After("*").Register("last", record("last")));
  ASSERT_FALSE(p.Register("a", record("a")));
  ASSERT_FALSE(p.Register("b", record("b")));
  ASSERT_FALSE(p.Before("*").Register("first", record("first")));
  EXPECT_EQ(run(p), (std::vector<std::string>{"first", "a", "b", "last"}));
}

TEST_F(ChainTest, BeforeAndAfterNamedCallbacks) {
  Processor& p = fresh();
  ASSERT_FALSE(p.Register("a", record("a")));
  ASSERT_FALSE(p.Register("c", record("c")));
  // `b` is registered after `c` yet lands ahead of it: a, c becomes a, b, c. The next registration
  // names a callback that does not exist yet, which is accepted without an error.
  ASSERT_FALSE(p.Before("c").Register("b", record("b")));
  ASSERT_FALSE(p.After("x").Register("y", record("y")));  // x registered later pulls y behind it
  ASSERT_FALSE(p.Register("x", record("x")));
  EXPECT_EQ(run(p), (std::vector<std::string>{"a", "b", "c", "x", "y"}));
}

TEST_F(ChainTest, ConflictingBeforeFailsTheCompile) {
  Processor& p = fresh();
  ASSERT_FALSE(p.Register("y", record("y")));
  ASSERT_FALSE(p.Register("x", record("x")));
  // `x` already stands behind `y`, so a second `x` that asks to come before `y` cannot be
  // satisfied. The error comes back from Register itself, because registering compiles the chain.
  platform::Error err = p.Before("y").Register("x", record("x2"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "conflicting callback x with before y");
  // After a failed compile nothing is left to run; the list from the last good compile is not
  // kept.
  EXPECT_TRUE(p.fns.empty());
  EXPECT_EQ(CountContaining(writer_->entries, "Got error when compile callbacks, got conflicting callback x"), 1);
}

TEST_F(ChainTest, MatchIsEvaluatedAgainstTheRootAtCompileTime) {
  Processor& p = fresh();
  // The root carries kNewStatement, so this predicate holds only if it is given the root and not a
  // working instance.
  ASSERT_FALSE(p.Match([](DB& db) { return db.clone == Clone::kNewStatement; }).Register("kept", record("kept")));
  ASSERT_FALSE(p.Match([](DB&) { return false; }).Register("dropped", record("dropped")));
  EXPECT_EQ(run(p), std::vector<std::string>{"kept"});
  // A rejected callback leaves the registrations as well, so a later compile will not bring it
  // back.
  EXPECT_EQ(p.callbacks.size(), 1u);
}

TEST_F(ChainTest, ExecuteTracesWithTheHeldErrorAndClearsTextAndBuildOrder) {
  Processor& p = fresh();
  p.Clauses = {"SELECT"};
  std::vector<std::string> seen_order;
  // The build order has to be captured while the chain runs, since Execute clears it before
  // returning.
  ASSERT_FALSE(p.Register("look", [&](DB& db) { seen_order = db.Statement->BuildClauses; }));
  // Raw only builds the text and its values; nothing is run or traced until Execute below.
  auto tx = db_->Raw("SELECT ?", {7});
  (void)tx->AddError(platform::Error::New("earlier failure"));
  p.Execute(tx);
  EXPECT_EQ(seen_order, std::vector<std::string>{"SELECT"});
  ASSERT_EQ(writer_->entries.size(), 1u);
  EXPECT_NE(writer_->entries[0].find("earlier failure"), std::string::npos);
  // The trace shows the value in place of its mark, so it must be written before the text and
  // values are cleared.
  EXPECT_NE(writer_->entries[0].find("SELECT 7"), std::string::npos);
  EXPECT_TRUE(tx->Statement->SQL.empty());
  EXPECT_TRUE(tx->Statement->Vars.empty());
  EXPECT_TRUE(tx->Statement->BuildClauses.empty());
}

TEST_F(ChainTest, RecordOperationsReportThatTheyAreUnsupported) {
  // Naming a table keeps a value that is no record from being refused as an unsupported model, so
  // the error checked here is the one from the create handler.
  auto tx = db_->Table("t")->Create(Value("anything"));
  ASSERT_TRUE(tx->Error);
  EXPECT_NE(tx->Error.Message().find("kiln:create"), std::string::npos) << tx->Error.Message();
}

TEST_F(ChainTest, HookHandlersCallTheModelHooksWithANewSession) {
  struct Case {
    std::string name;
    std::string fail;
    bool skip_hooks;
    std::vector<std::string> want_calls;
    std::string want_error;  // a part of the error text
  };
  const Case cases[] = {
      // The insert itself is not part of this build: the after hooks never run.
      {"create", "", false, {"BeforeSave", "BeforeCreate"}, "not supported by this build"},
      // A failing hook does not stop the next one; its error stops the insert.
      {"failing hooks accumulate", "BeforeSave", false, {"BeforeSave", "BeforeCreate"}, "BeforeSave failed"},
      {"skipped hooks", "", true, {}, "not supported by this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each case starts with empty lists. The name hides the
    // fixture's record() here.
    HookedRecord record;
    record.fail = c.fail;
    kiln::Session options;
    options.SkipHooks = c.skip_hooks;
    auto tx = db_->Session(options)->Create(Value(schema::ModelRef::Of(&record)));
    EXPECT_EQ(record.calls, c.want_calls);
    for (Clone clone : record.clones) EXPECT_EQ(clone, Clone::kNewStatement);  // a NewDB session, not the instance
    ASSERT_TRUE(tx->Error);
    EXPECT_NE(tx->Error.Message().find(c.want_error), std::string::npos) << tx->Error.Message();
    // With a failed hook the "not supported" text must be absent, which shows that the create
    // handler held back once an error was present.
    if (!c.fail.empty()) {
      EXPECT_EQ(tx->Error.Message().find("not supported"), std::string::npos);
    }
  }

  // Every element of a list gets its hooks; the delete chain calls BeforeDelete.
  std::vector<HookedRecord> records(2);
  (void)db_->Create(Value(schema::ModelRef::OfList(&records)));
  // Checking the second element shows that the hooks are not limited to the first one.
  EXPECT_EQ(records[1].calls, (std::vector<std::string>{"BeforeSave", "BeforeCreate"}));
  HookedRecord gone;
  (void)db_->Delete(Value(schema::ModelRef::Of(&gone)));
  EXPECT_EQ(gone.calls, std::vector<std::string>{"BeforeDelete"});
}

TEST_F(ChainTest, ModelThatIsNoRecordNeedsATableOrText) {
  struct Case {
    std::string name;
    // Prepares the handle before Model is set, so the cases differ only in what else the statement
    // knows.
    std::function<std::shared_ptr<DB>(const std::shared_ptr<DB>&)> start;
    bool want_error;
  };
  const Case cases[] = {
      {"nothing else", [](const std::shared_ptr<DB>& db) { return db->getInstance(); }, true},
      {"a table", [](const std::shared_ptr<DB>& db) { return db->Table("t"); }, false},
      {"a table expression", [](const std::shared_ptr<DB>& db) { return db->Table("s.t"); }, false},
      {"SQL text", [](const std::shared_ptr<DB>& db) { return db->Raw("SELECT 1"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = c.start(db_)->Model(Value(3));
    // The processor has no handlers, so the error can only come from Execute's own handling of the
    // model.
    fresh().Execute(tx);
    EXPECT_EQ(static_cast<bool>(tx->Error), c.want_error) << tx->Error.Message();
    if (c.want_error) {
      EXPECT_EQ(tx->Error.Message(), "unsupported data type: 3: Table not set, please set it like: "
                                     "db.Model(&user) or db.Table(\"users\")");
      // The longer message still matches the sentinel error, so callers can test for it without
      // comparing text.
      EXPECT_TRUE(tx->Error.Is(schema::ErrUnsupportedDataType));
    }
  }
}

TEST_F(ChainTest, TraceShowsWhatTheLoggersParameterFilterLeaves) {
  logger::Config config;
  config.LogLevel = logger::LogLevel::Info;
  // With this on, the trace keeps the placeholder: "SELECT ?" with 7 is logged as "SELECT $1",
  // whereas the fixture's logger writes "SELECT 7".
  config.ParameterizedQueries = true;
  kiln::Session options;
  options.Logger = logger::New(writer_, config);
  auto session = db_->Session(options);
  (void)session->Exec("SELECT ?", {7});
  ASSERT_EQ(writer_->entries.size(), 1u);
  EXPECT_NE(writer_->entries[0].find("SELECT $1"), std::string::npos) << writer_->entries[0];
}

TEST_F(ChainTest, SessionsCopyTheConfigurationAndInstancesStartFromTheirSource) {
  kiln::Session options;
  options.DryRun = true;
  auto session = db_->Session(options);
  // The session has its own configuration object, so turning on DryRun does not reach the root.
  // The pool and callbacks are carried over from the source.
  EXPECT_NE(session->Config, db_->Config);
  EXPECT_TRUE(session->Config->DryRun);
  EXPECT_FALSE(db_->Config->DryRun);
  EXPECT_EQ(session->Config->ConnPool, db_->Config->ConnPool);
  EXPECT_EQ(session->Config->callbacks, db_->Config->callbacks);
  EXPECT_EQ(session->Statement, db_->Statement);  // shared until something asks for a copy
  EXPECT_EQ(session->clone, Clone::kCopiedStatement);

  // A session's chains start from a copy of its statement, a root's from an empty one.
  auto scoped = db_->Table("t")->Session(kiln::Session{});
  auto from_session = scoped->Where("a = ?", {1});
  EXPECT_EQ(from_session->Statement->Table, "t");
  // The condition goes into a copy of the statement, so `scoped` can serve as the base of several
  // queries without collecting their conditions.
  EXPECT_NE(from_session->Statement, scoped->Statement);
  EXPECT_EQ(scoped->Statement->Clauses.count("WHERE"), 0u);
  kiln::Session new_db_options;
  new_db_options.NewDB = true;
  auto new_db = db_->Table("t")->Session(new_db_options);
  EXPECT_EQ(new_db->clone, Clone::kNewStatement);
  // NewDB drops what the source had gathered: the table "t" is gone, while the plain session above
  // kept it.
  EXPECT_EQ(new_db->Where("a = ?", {1})->Statement->Table, "");

  kiln::Session initialized;
  initialized.Initialized = true;
  auto instance = db_->Table("t")->Session(initialized);
  EXPECT_EQ(instance->clone, Clone::kWorkingInstance);
  EXPECT_EQ(instance->Statement->Table, "t");
  // An initialized session is already a working instance, so chained calls return the same handle
  // and their conditions pile up on it.
  EXPECT_EQ(instance->Where("a = ?", {1}), instance);  // changed in place

  kiln::Session skip;
  skip.SkipHooks = true;
  auto skipping = db_->Session(skip);
  // The skip flag lives on the statement, so this session needs its own copy at once; setting it
  // on the shared one would turn hooks off for the root too.
  EXPECT_NE(skipping->Statement, db_->Statement);
  EXPECT_TRUE(skipping->Statement->SkipHooks);
  EXPECT_FALSE(db_->Statement->SkipHooks);
  EXPECT_TRUE(skipping->getInstance()->Statement->SkipHooks);
}

TEST_F(ChainTest, DryRunKeepsTheTextAndHasNoRows) {
  kiln::Session options;
  options.DryRun = true;
  auto dry = db_->Session(options);
  auto tx = dry->Exec("DELETE FROM t WHERE a = ?", {1});
  EXPECT_FALSE(tx->Error);
  // In a dry run the text and values outlive the chain, unlike a normal Execute, so the caller can
  // inspect them.
  EXPECT_EQ(tx->Statement->SQL, "DELETE FROM t WHERE a = $1");
  EXPECT_EQ(tx->Statement->Vars.size(), 1u);

  auto [rows, err] = dry->Table("t")->Rows();
  EXPECT_EQ(rows, nullptr);
  EXPECT_TRUE(err.Is(ErrDryRunModeUnsupported));
  // Discards what the earlier calls logged, so the count below belongs to Row alone. Row returns
  // just a pointer, which leaves the log as the place to look for its error.
  writer_->entries.clear();
  EXPECT_EQ(dry->Table("t")->Row(), nullptr);
  EXPECT_EQ(CountContaining(writer_->entries, "dry run mode unsupported"), 1);
}

}  // namespace
}  // namespace kiln
