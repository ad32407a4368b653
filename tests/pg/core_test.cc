/*
 * Runs the mapping layer's core against a live PostgreSQL server: opening handles, scanning rows
 * into scalars, maps, records and lists, raw statements with bound values, read scopes, and
 * transactions with nested savepoints. The fixture's handle logs into a CaptureWriter, so a test
 * can check both what the database holds and what was traced. SetUp empties the captured entries
 * as its last step, so a test counts from zero. The helper count() is itself a traced query, so
 * exact entry counts are checked before it is called. Without KILN_TEST_DSN the tests are skipped.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kiln/conn_pool.h"
#include "kiln/kiln.h"
#include "kiln/schema/descriptor.h"
#include "testing/capture.h"
#include "testing/dialect.h"

namespace kiln {
namespace {

using testing::CaptureLogger;
using testing::CaptureWriter;
using testing::CountContaining;
using testing::TestDialect;

// A small record of the test's own, for record scanning.
struct Item {
  std::int64_t ID = 0;
  std::string Name;
  // Optional, so that a NULL column has a state of its own, distinct from an empty string.
  std::optional<std::string> Note;
  static const schema::Descriptor& Describe() {
    // A function-local static: built on the first call, and the same descriptor is returned from
    // then on. The tests select lower-case columns, and id lands in the field described as ID.
    static const schema::Descriptor d = schema::Model<Item>("Item", "kiln/tests")
                                            .Field("ID", &Item::ID)
                                            .Field("Name", &Item::Name)
                                            .Field("Note", &Item::Note);
    return d;
  }
};

struct Owner {
  std::int64_t ID = 0;
  std::string Name;
  static const schema::Descriptor& Describe() {
    static const schema::Descriptor d =
        schema::Model<Owner>("Owner", "kiln/tests").Field("ID", &Owner::ID).Field("Name", &Owner::Name);
    return d;
  }
};

struct Pet {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t OwnerID = 0;
  // Stays empty when the joined columns are all NULL, which tells "no owner" from an owner with
  // default values.
  std::optional<kiln::Owner> Owner;  // a member named like its type: qualified
  static const schema::Descriptor& Describe() {
    static const schema::Descriptor d = schema::Model<Pet>("Pet", "kiln/tests")
                                            .Field("ID", &Pet::ID)
                                            .Field("Name", &Pet::Name)
                                            .Field("OwnerID", &Pet::OwnerID)
                                            .Field("Owner", &Pet::Owner);
    return d;
  }
};

NamedArg named(std::string name, Value v) { return NamedArg{std::move(name), std::make_shared<const Value>(std::move(v))}; }

// Each test gets a handle on the server KILN_TEST_DSN names and a fresh schema of its own.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("KILN_TEST_DSN");
    // A skip or a fatal failure in SetUp keeps the test body from running, but TearDown still
    // runs, which is why it checks db_ first.
    if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "KILN_TEST_DSN is not set";
    dsn_ = dsn;
    writer_ = std::make_shared<CaptureWriter>();
    auto [db, err] = Open(std::make_shared<TestDialect>(dsn_), testing::WithLogger(CaptureLogger(writer_)));
    ASSERT_FALSE(err) << err.Message();  // set but unreachable is a failure
    db_ = db;
    // The process id keeps test programs that run at the same time apart. Tests in one process
    // share the name one after the other, so the schema is dropped before it is created, which
    // also clears what a crashed run left.
    schema_ = "t_core_" + std::to_string(::getpid());
    exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    exec("CREATE SCHEMA " + schema_);
    exec("CREATE TABLE " + table() + " (id int, name text)");
    // The statements above were traced too; without this the tests that expect exactly one entry
    // would fail.
    writer_->entries.clear();
  }
  void TearDown() override {
    if (db_) {
      (void)db_->Exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
      // Closed explicitly, so that the server sessions of one test do not stay open during the
      // next.
      if (auto [pool, err] = db_->SqlDB(); pool) (void)pool->Close();
    }
  }

  void exec(const std::string& sql, const Values& vars = {}) {
    auto tx = db_->Exec(sql, vars);
    // A fatal assertion in a helper leaves only the helper: the failure is recorded, but the
    // calling test goes on with its next line.
    ASSERT_FALSE(tx->Error) << sql << ": " << tx->Error.Message();
  }
  std::string table() const { return schema_ + ".items"; }
  std::int64_t count() {
    // No count can be -1, so a scan that stored nothing is not mistaken for an empty table. The
    // query runs on db_, so it does not see the uncommitted rows of a transaction that a test
    // holds open.
    std::int64_t n = -1;
    auto tx = db_->Raw("SELECT count(*) FROM " + table())->Scan(&n);
    EXPECT_FALSE(tx->Error) << tx->Error.Message();
    return n;
  }

  std::string dsn_;
  std::shared_ptr<CaptureWriter> writer_;
  std::shared_ptr<DB> db_;
  std::string schema_;
};

TEST(CoreOpen, UnreachableServerGivesHandleAndErrorLoggedOnce) {
  // The variable is only a switch here: the connection string below is fixed and names port 1,
  // where no server is expected.
  if (std::getenv("KILN_TEST_DSN") == nullptr) GTEST_SKIP() << "KILN_TEST_DSN is not set";
  auto writer = std::make_shared<CaptureWriter>();
  auto [db, err] = Open(std::make_shared<TestDialect>("host=127.0.0.1 port=1 user=postgres dbname=kiln_test "
                                                      "sslmode=disable connect_timeout=2"),
                        testing::WithLogger(CaptureLogger(writer)));
  // The handle comes back together with the error, so a caller must look at the error and not at
  // the pointer.
  ASSERT_NE(db, nullptr);
  EXPECT_TRUE(err);
  EXPECT_EQ(CountContaining(writer->entries, "failed to initialize database, got error "), 1);
  EXPECT_EQ(writer->entries.size(), 1u);
}

// A dialect that opens a pool and then fails.
class FailingDialect : public TestDialect {
 public:
  using TestDialect::TestDialect;
  // The base class runs first so that there is a pool to be closed; its own result is dropped
  // because the error returned here has to be the one that Open reports.
  platform::Error Initialize(DB& db) override {
    (void)TestDialect::Initialize(db);
    return platform::Error::New("initialization failed");
  }
};

TEST(CoreOpen, FailedInitializeClosesThePoolAndSkipsThePing) {
  const char* dsn = std::getenv("KILN_TEST_DSN");
  if (dsn == nullptr) GTEST_SKIP() << "KILN_TEST_DSN is not set";
  auto writer = std::make_shared<CaptureWriter>();
  auto [db, err] = Open(std::make_shared<FailingDialect>(dsn), testing::WithLogger(CaptureLogger(writer)));
  ASSERT_NE(db, nullptr);
  // Exactly the dialect's own message: a ping of the closed pool would have brought an error of
  // its own.
  EXPECT_EQ(err.Message(), "initialization failed");
  auto [pool, pool_err] = db->SqlDB();
  ASSERT_NE(pool, nullptr);
  // The handle still gives out the pool after the failure. ErrConnDone is what a closed pool
  // answers, while an open one would reach the server.
  EXPECT_TRUE(pool->PingContext(platform::Context::Background()).Is(platform::sql::ErrConnDone));
}

TEST_F(CoreTest, ScanOfZeroRowsLeavesTheNumber) {
  // Any value but the default 0 would do: 7 afterwards shows that the destination was not touched,
  // not even reset. No rows is not an error for Scan; only RowsAffected tells.
  std::int64_t n = 7;
  auto tx = db_->Raw("SELECT id FROM " + table())->Scan(&n);
  EXPECT_FALSE(tx->Error);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(tx->RowsAffected, 0);
}

TEST_F(CoreTest, ScanKeepsTheLastRowAndTracesOnce) {
  std::int64_t n = 0;
  // All three rows are scanned into the same n, so the last one, 3, remains, and ORDER BY makes
  // sure which one that is. The bound 3 appears in the trace in place of its question mark.
  auto tx = db_->Raw("SELECT x FROM (VALUES (1), (2), (?)) v(x) ORDER BY x", {3})->Scan(&n);
  EXPECT_FALSE(tx->Error) << tx->Error.Message();
  EXPECT_EQ(n, 3);
  EXPECT_EQ(tx->RowsAffected, 3);
  ASSERT_EQ(writer_->entries.size(), 1u);
  EXPECT_NE(writer_->entries[0].find("[rows:3] SELECT x FROM (VALUES (1), (2), (3))"), std::string::npos)
      << writer_->entries[0];
  // The trace names the calling line, not a line of the mapping layer.
  EXPECT_EQ(writer_->entries[0].rfind(std::string(__FILE__) + ":", 0), 0u) << writer_->entries[0];
}

TEST_F(CoreTest, ScanIntoMapsAndNullableHolders) {
  RowMap row;
  auto tx = db_->Raw(R"(SELECT 1 AS a, NULL::text AS b, '\x6869'::bytea AS c)")->Scan(&row);
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  EXPECT_EQ(row["a"], Value(1));
  EXPECT_TRUE(row["b"].IsNull());
  // The bytea literal is the two bytes 0x68 and 0x69, which are the letters h and i; the map holds
  // them as a plain string value.
  EXPECT_EQ(row["c"], Value("hi"));

  std::vector<RowMap> rows;
  db_->Raw("SELECT x FROM (VALUES (1), (2)) v(x)")->Scan(&rows);
  EXPECT_EQ(rows.size(), 2u);

  platform::sql::NullString s;
  db_->Raw("SELECT NULL::text")->Scan(&s);
  EXPECT_FALSE(s.Valid);
}

TEST_F(CoreTest, ScanIntoRecordsAndListsOfRecords) {
  exec("INSERT INTO " + table() + " VALUES (1, 'a'), (2, 'b')");
  Item item;
  // Set beforehand to show that a NULL column clears the field instead of leaving the old value in
  // it.
  item.Note = "stale";
  auto tx = db_->Raw("SELECT id, name, NULL AS note FROM " + table() + " ORDER BY id")
                ->Scan(Value(schema::ModelRef::Of(&item)));
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  EXPECT_EQ(item.ID, 1);
  EXPECT_EQ(item.Name, "a");
  EXPECT_FALSE(item.Note.has_value());

  // Starts with more elements than there are rows: the two rows must leave a list of two, not
  // overwrite the first two of five.
  std::vector<Item> items(5);
  tx = db_->Raw("SELECT id, name FROM " + table() + " ORDER BY id")->Scan(Value(schema::ModelRef::OfList(&items)));
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  // Fatal, because the next lines index the second element.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].ID, 2);
  EXPECT_EQ(items[1].Name, "b");
  EXPECT_EQ(tx->RowsAffected, 2);

  // A repeated column without a second field of that name goes to the same field again.
  Item twice;
  tx = db_->Raw("SELECT 1 AS id, 'x' AS name, 'y' AS name")->Scan(Value(schema::ModelRef::Of(&twice)));
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  EXPECT_EQ(twice.Name, "y");
}

TEST_F(CoreTest, ScanIntoListsOfScalarsAnExistingMapAndANullDestination) {
  // A list whose elements have no schema takes the lone column of every row, also when the
  // query chain opens the cursor itself.
  std::vector<std::string> names{"stale"};
  auto tx = db_->Raw("SELECT x FROM (VALUES ('a'), ('b')) v(x) ORDER BY x")
                ->Scan(Value(schema::ModelRef::OfList(&names)));
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tx->RowsAffected, 2);

  exec("INSERT INTO " + table() + " VALUES (1, 'c'), (2, 'd')");
  std::vector<std::string> found;
  tx = db_->Table(table())->Select(Value("name"))->Find(Value(schema::ModelRef::OfList(&found)));
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  // The query has no ORDER BY, so the server may return the rows in either order.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"c", "d"}));

  // A map is filled, not replaced.
  RowMap row{{"kept", Value(1)}};
  tx = db_->Raw("SELECT 2 AS a")->Scan(&row);
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  EXPECT_EQ(row["kept"], Value(1));
  EXPECT_EQ(row["a"], Value(2));

  // A null destination has to come back as ErrInvalidValue on the result, both for a plain pointer
  // and, below, for a record reference made from a null pointer. Making that reference is allowed;
  // the error shows after Scan.
  std::int64_t* nowhere = nullptr;
  tx = db_->Raw("SELECT 1")->Scan(nowhere);
  EXPECT_TRUE(tx->Error.Is(ErrInvalidValue)) << tx->Error.Message();
  Item* no_item = nullptr;
  tx = db_->Raw("SELECT 1 AS id")->Scan(Value(schema::ModelRef::Of(no_item)));
  EXPECT_TRUE(tx->Error.Is(ErrInvalidValue)) << tx->Error.Message();
}

TEST_F(CoreTest, JoinedColumnsFillTheRelatedRecordOnlyWhenPresent) {
  std::vector<Pet> pets;
  // A column named Owner__name goes to the field Name of the member Owner. The names are quoted
  // because PostgreSQL folds unquoted ones to lower case. Row 1 brings 7 and 'ann', so its Owner
  // is made; row 2 has NULL in both columns, so its Owner stays empty, whatever its own owner_id
  // of 0 says.
  auto tx = db_->Raw(R"(SELECT * FROM (VALUES (1, 'rex', 7, 7, 'ann'), (2, 'tom', 0, NULL, NULL))
                        v(id, name, owner_id, "Owner__id", "Owner__name") ORDER BY id)")
                ->Scan(Value(schema::ModelRef::OfList(&pets)));
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  ASSERT_EQ(pets.size(), 2u);
  ASSERT_TRUE(pets[0].Owner.has_value());
  EXPECT_EQ(pets[0].Owner->ID, 7);
  EXPECT_EQ(pets[0].Owner->Name, "ann");
  EXPECT_FALSE(pets[1].Owner.has_value());
}

TEST_F(CoreTest, ExecBindsNamedParameters) {
  // @id is used twice but given once: both rows get 5, with the names 'a' and 'b'.
  auto tx = db_->Exec("INSERT INTO " + table() + " (id, name) VALUES (@id, @name), (@id, 'b')",
                      {named("id", 5), named("name", "a")});
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  EXPECT_EQ(tx->RowsAffected, 2);
  EXPECT_EQ(count(), 2);
}

TEST_F(CoreTest, SimpleProtocolWithABoundValue) {
  std::int64_t n = 0;
  // SimpleProtocol{} stands in the value list but takes no placeholder: the one question mark gets
  // 41. The cast gives the placeholder its type, and the sum is 42.
  auto tx = db_->Raw("SELECT ?::int + 1", {SimpleProtocol{}, 41})->Scan(&n);
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  EXPECT_EQ(n, 42);
}

TEST_F(CoreTest, ExecOnAnErroredInstanceSendsNothingButTraces) {
  auto tx = db_->Table("x");
  (void)tx->AddError(platform::Error::New("earlier failure"));
  tx->Exec("INSERT INTO " + table() + " VALUES (1, 'a')");
  // Checked before count() adds an entry of its own. The entry carries both the earlier error and
  // the statement that was held back.
  ASSERT_EQ(writer_->entries.size(), 1u);
  EXPECT_NE(writer_->entries[0].find("earlier failure"), std::string::npos);
  EXPECT_NE(writer_->entries[0].find("INSERT INTO " + table()), std::string::npos);
  // The error belongs to the instance that Table returned; db_ itself is still usable, so the
  // count can run and finds no row.
  EXPECT_EQ(count(), 0);
}

TEST_F(CoreTest, RowAndRowsReportUnknownRowCount) {
  auto row = db_->Raw("SELECT 1")->Row();
  ASSERT_NE(row, nullptr);
  std::int64_t n = 0;
  EXPECT_FALSE(row->Scan({&n}));
  EXPECT_EQ(n, 1);
  auto [rows, err] = db_->Raw("SELECT 1")->Rows();
  ASSERT_FALSE(err) << err.Message();
  (void)rows->Close();
  // Both calls hand the reading over to the caller, so the number of rows is not known when the
  // trace is written and a dash takes its place. One entry comes from Row and one from Rows.
  EXPECT_EQ(CountContaining(writer_->entries, "[rows:-] SELECT 1"), 2);
}

TEST_F(CoreTest, TableLimitRowsSelectsWithABoundLimit) {
  auto [rows, err] = db_->Table(table())->Limit(1)->Rows();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(rows, nullptr);
  // The column names are known although the table is empty, before Next has been called.
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"id", "name"}));
  EXPECT_FALSE(rows->Next());
  (void)rows->Close();
  // The dotted name is split, and schema and table are quoted separately; quoted as a whole it
  // would name a single table with a dot in it.
  const std::string want = "SELECT * FROM \"" + schema_ + "\".\"items\" LIMIT 1";
  EXPECT_EQ(CountContaining(writer_->entries, want), 1) << (writer_->entries.empty() ? "" : writer_->entries[0]);
}

TEST_F(CoreTest, AliasedTableTakesTheAliasAsName) {
  std::string name;
  // The text "pg_class c" goes into FROM unquoted, as the trace below shows, while the statement's
  // table name becomes the alias c.
  auto tx = db_->Table("pg_class c")->Select(Value("c.relname"))->Where("c.relname = ?", {"pg_class"})->Scan(&name);
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  EXPECT_EQ(name, "pg_class");
  EXPECT_EQ(tx->Statement->Table, "c");
  EXPECT_EQ(CountContaining(writer_->entries, "SELECT c.relname FROM pg_class c WHERE c.relname = 'pg_class'"), 1);
}

// Reads between two changes share one read transaction with generic plans; a change commits it
// first, so its locks are gone before the change runs; at the end nothing is left prepared. A read
// whose cached statement the server lost is sent again in a new transaction.
TEST_F(CoreTest, ReadsBetweenChangesShareOneTransaction) {
  // The read scope is built on the concrete pool type, so the configured pool is cast back to it;
  // a different pool there would give null and stop the test.
  auto base = std::dynamic_pointer_cast<SQLDBPool>(db_->Config->ConnPool);
  ASSERT_NE(base, nullptr);
  base->DB()->SetMaxOpenConns(1);  // one server session: what it keeps is what the scope left
  auto scope = std::make_shared<ReadScopePool>(base);
  const platform::Context ctx = platform::Context::Background();
  // Runs one read through the scope and returns its only column as text, which is why the counts
  // and transaction ids are cast to text. On failure it records the error and returns an empty
  // string.
  auto one = [&](const std::string& sql, const Values& vars = {}) {
    std::string out;
    platform::Error err = scope->QueryRowContext(ctx, sql, vars)->Scan({&out});
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return out;
  };
  // The function gives the same id throughout one transaction and a new one in the next, so equal
  // answers mean a shared transaction and different ones mean that a new one was begun.
  const std::string xact = "SELECT pg_current_xact_id()::text";
  const std::string first = one(xact);
  EXPECT_EQ(one(xact), first);
  EXPECT_EQ(one("SHOW plan_cache_mode"), "force_generic_plan");
  EXPECT_EQ(one("SELECT count(*)::text FROM " + table() + " WHERE id = $1", {std::int64_t{1}}), "0");

  // The read above holds a lock on the table until its transaction ends: the change would wait
  // for it, past the timeout, if the scope did not commit first.
  const platform::Context bounded =
      ctx.WithDeadline(platform::Time::FromUnixNano(platform::Time::Now().UnixNano() + 10 * platform::kSecond));
  // Two limits keep a failure from hanging the test: lock_timeout ends a wait for the table's lock
  // after 2 seconds, and the context's deadline of 10 seconds bounds the call as a whole.
  auto [res, err] =
      scope->ExecContext(bounded, "SET lock_timeout = '2s'; ALTER TABLE " + table() + " ADD COLUMN extra int", {});
  ASSERT_FALSE(err) << err.Message();
  // The change ended the earlier read transaction, so this read has begun another.
  EXPECT_NE(one(xact), first);
  EXPECT_EQ(one("SELECT count(*)::text FROM " + table() + " WHERE id = $1", {std::int64_t{1}}), "0");

  // What a reset under the session would do: the next cached read is lost, and sent again.
  const std::string lost = "SELECT count(*)::text FROM " + table() + " WHERE id = $1";
  // Sent as a query and not through ExecContext, so that the scope takes it for a read and keeps
  // its transaction open. The simple protocol keeps the statement from being prepared itself.
  auto [gone, gone_err] = scope->QueryContext(ctx, "DEALLOCATE ALL", {SimpleProtocol{}});
  ASSERT_FALSE(gone_err) << gone_err.Message();
  // The text is the same as in the counts above, so the scope still believes it is prepared while
  // the server has dropped it. The caller sees only the answer, not the failed first attempt.
  EXPECT_EQ(one(lost, {std::int64_t{2}}), "0");

  // The scope's transaction occupies the only connection, so it has to end before db_ can look at
  // the same session below.
  EXPECT_FALSE(scope->End());
  EXPECT_FALSE(scope->End());  // nothing open: nothing to do
  std::int64_t left = -1;
  // The view lists the prepared statements of the current session only, which is why the pool was
  // limited to one connection. The backslash makes the underscore a plain character; in LIKE it
  // would otherwise match any one.
  ASSERT_FALSE(db_->Raw("SELECT count(*) FROM pg_prepared_statements WHERE name LIKE 'kiln\\_%'")->Scan(&left)->Error);
  EXPECT_EQ(left, 0);
  std::string mode;
  ASSERT_FALSE(db_->Raw("SHOW plan_cache_mode")->Scan(&mode)->Error);
  // The server's default: the generic-plan setting seen inside the scope has not outlived it.
  EXPECT_EQ(mode, "auto");
}

TEST_F(CoreTest, CommitOutsideATransactionIsInvalid) {
  auto tx = db_->getInstance()->Commit();
  EXPECT_TRUE(tx->Error.Is(ErrInvalidTransaction));
  EXPECT_EQ(tx->Error.Message(), "invalid transaction");
}

TEST_F(CoreTest, FailingTransactionRollsBack) {
  platform::Error err = db_->Transaction([&](std::shared_ptr<DB> tx) {
    // A failing insert returns its own error, so the message checked below also proves that the
    // insert had succeeded before it was undone.
    if (auto r = tx->Exec("INSERT INTO " + table() + " VALUES (1, 'a')"); r->Error) return r->Error;
    return platform::Error::New("give up");
  });
  EXPECT_EQ(err.Message(), "give up");
  EXPECT_EQ(count(), 0);
}

TEST_F(CoreTest, NestedTransactionRollsBackToItsSavepointOnly) {
  platform::Error err = db_->Transaction([&](std::shared_ptr<DB> tx) {
    if (auto r = tx->Exec("INSERT INTO " + table() + " VALUES (1, 'outer')"); r->Error) return r->Error;
    platform::Error inner = tx->Transaction([&](std::shared_ptr<DB> nested) {
      (void)nested->Exec("INSERT INTO " + table() + " VALUES (2, 'inner')");
      return platform::Error::New("inner fails");
    });
    EXPECT_EQ(inner.Message(), "inner fails");
    // An empty error commits. The inner failure is not passed on, so it costs only the work done
    // since the savepoint.
    return platform::Error();
  });
  ASSERT_FALSE(err) << err.Message();
  std::string name;
  db_->Raw("SELECT string_agg(name, ',') FROM " + table())->Scan(&name);
  // Had the inner row survived, the joined names would hold both "outer" and "inner".
  EXPECT_EQ(name, "outer");
  EXPECT_EQ(CountContaining(writer_->entries, "SAVEPOINT sp0x"), 2);  // set, then rolled back to
}

TEST_F(CoreTest, ASavepointThatFailsIsReportedAndTheFunctionNotCalled) {
  bool inner_ran = false;
  platform::Error inner;
  platform::Error err = db_->Transaction([&](std::shared_ptr<DB> tx) {
    (void)tx->Exec("SELECT * FROM " + schema_ + ".no_such_table");  // aborts the transaction
    // After a failed statement PostgreSQL refuses further commands until a rollback, so the
    // savepoint itself cannot be set. The function must then not run, since there would be nothing
    // to roll back to.
    inner = tx->Transaction([&](std::shared_ptr<DB>) {
      inner_ran = true;
      return platform::Error();
    });
    return inner;
  });
  EXPECT_FALSE(inner_ran);
  ASSERT_TRUE(inner);
  EXPECT_NE(inner.Message().find("current transaction is aborted"), std::string::npos) << inner.Message();
  EXPECT_TRUE(err);
}

TEST_F(CoreTest, AnExceptionFromTheFunctionRollsBackAndGoesOn) {
  // Transaction rolls back and lets the exception pass on to its caller, where EXPECT_THROW takes
  // it; the count then finds no row.
  EXPECT_THROW((void)db_->Transaction([&](std::shared_ptr<DB> tx) -> platform::Error {
    (void)tx->Exec("INSERT INTO " + table() + " VALUES (1, 'a')");
    throw std::runtime_error("abort");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), 0);

  // Nested: only the savepoint's work is undone, the outer transaction still commits.
  platform::Error err = db_->Transaction([&](std::shared_ptr<DB> tx) {
    (void)tx->Exec("INSERT INTO " + table() + " VALUES (1, 'outer')");
    // Caught inside the outer function, so the outer transaction never sees the exception and ends
    // with an empty error, which commits row 1 without row 2.
    try {
      (void)tx->Transaction([&](std::shared_ptr<DB> nested) -> platform::Error {
        (void)nested->Exec("INSERT INTO " + table() + " VALUES (2, 'inner')");
        throw std::runtime_error("abort");
      });
    } catch (const std::runtime_error&) {
    }
    return platform::Error();
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(count(), 1);
}

TEST_F(CoreTest, BeginCommitAndDefaultChainTransactionsAreIndependent) {
  auto tx = db_->Begin();
  ASSERT_FALSE(tx->Error) << tx->Error.Message();
  // Runs on the transaction that Begin returned, while count() uses db_ and so another connection.
  tx->Exec("INSERT INTO " + table() + " VALUES (1, 'a')");
  EXPECT_EQ(count(), 0);  // not visible outside the transaction yet
  EXPECT_FALSE(tx->Commit()->Error);
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(tx->Commit()->Error);  // already done
}

}  // namespace
}  // namespace kiln
