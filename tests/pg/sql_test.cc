// Tests of the pool against the PostgreSQL server that KILN_TEST_DSN names.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "platform/sql/sql.h"

namespace platform::sql {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh schema, which is the search_path of every connection of `db_`.
class PoolTest : public ::testing::Test {
 protected:
  // The order matters: admin_ is opened before search_path is set, the schema is made through it,
  // and db_ is opened last, when the schema exists. A skip or a fatal failure here leaves the
  // later members null, and TearDown still runs.
  void SetUp() override {
    const char* dsn = std::getenv("KILN_TEST_DSN");
    if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "KILN_TEST_DSN is not set";
    auto [cfg, err] = pgclient::ParseConfig(dsn);
    ASSERT_FALSE(err) << err.Message();
    config_ = cfg;
    // The process id keeps test processes that run at the same time on one server out of each
    // other's schema.
    schema_ = "t_sql_" + std::to_string(::getpid());
    admin_ = OpenDB(cfg);
    Error ping = admin_->PingContext(Context());  // set but unreachable is a failure
    ASSERT_FALSE(ping) << ping.Message();
    Exec(*admin_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
    config_.RuntimeParams["search_path"] = schema_;
    db_ = OpenDB(config_);
  }

  // The pool under test goes first, so its connections are gone before the schema is dropped. Null
  // pointers are expected here, after a SetUp that stopped early.
  void TearDown() override {
    if (db_) (void)db_->Close();
    if (!admin_) return;
    (void)admin_->ExecContext(Context(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", {});
    (void)admin_->Close();
  }

  // A failure is recorded with its SQL, but the calling test goes on.
  static void Exec(Queryer& q, const std::string& sql, const std::vector<Value>& args = {}, QueryOptions opts = {}) {
    Error err = q.ExecContext(Context(), sql, args, opts).second;
    EXPECT_FALSE(err) << sql << ": " << err.Message();
  }

  // Gives the first row's single column. When the query fails, the failure is recorded and a
  // value-initialized T comes back, which is 0 for a number, so a check against 0 rests on the
  // expectation in here.
  template <class T>
  static T One(Queryer& q, const std::string& sql, const std::vector<Value>& args = {}, QueryOptions opts = {}) {
    T out{};
    Error err = q.QueryRowContext(Context(), sql, args, opts)->Scan({&out});
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return out;
  }

  // After SetUp this includes the search_path, so a test that copies it to open another pool lands
  // in the same schema.
  pgclient::Config config_;
  std::string schema_;
  std::shared_ptr<DB> admin_, db_;
};

TEST_F(PoolTest, ValuesRoundTripInBothProtocols) {
  Exec(*db_, "CREATE TABLE vals (id int8, b bytea, t text, i int8, f float8, ok bool, ts timestamptz, n text)");
  // The zero byte would end a C string early and 255 is not valid UTF-8, so the value survives
  // only if it is handled as binary.
  const Bytes bytes = {1, 0, 255};
  const std::string text = "it's \"quoted\" \\ and\nnew";
  // The fraction is 123456 whole microseconds, the resolution of timestamptz, so nothing is
  // rounded away. The offset is 19800 seconds, or +05:30.
  const Time when = Time::FromUnix(1700000000, 123456000, 5 * 3600 + 30 * 60);
  for (bool simple : {false, true}) {
    SCOPED_TRACE(simple ? "simple" : "extended");
    QueryOptions opts{simple};
    const std::int64_t id = simple ? 2 : 1;
    // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit the
    // type as a literal. The monostate stands for NULL.
    Exec(*db_, "INSERT INTO vals VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
         {id, bytes, text, std::int64_t{-9223372036854775807 - 1}, 0.1, true, when, std::monostate{}}, opts);
    // The server does the counting here, so a value cut at its zero byte on the way there would
    // show as 1.
    EXPECT_EQ(One<std::int64_t>(*db_, "SELECT octet_length($1::bytea)", {bytes}, opts), 3);

    Bytes b;
    std::string t;
    std::int64_t i = 0;
    double f = 0;
    bool ok = false;
    Time ts;
    // Starts out valid and filled, so the check below fails if Scan leaves a NULL column's
    // destination untouched.
    NullString n{"stale", true};
    Error err = db_->QueryRowContext(Context(), "SELECT b, t, i, f, ok, ts, n FROM vals WHERE id = $1", {id}, opts)
                    ->Scan({&b, &t, &i, &f, &ok, &ts, &n});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(b, bytes);
    EXPECT_EQ(t, text);
    EXPECT_EQ(i, -9223372036854775807 - 1);
    EXPECT_EQ(f, 0.1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ts, when);
    EXPECT_FALSE(n.Valid);

    // A plain integer has no way to hold NULL, so Scan has to report it, with the column's index
    // and name.
    std::int64_t plain = 0;
    err = db_->QueryRowContext(Context(), "SELECT n FROM vals WHERE id = $1", {id}, opts)->Scan({&plain});
    EXPECT_EQ(err.Message(), "sql: Scan error on column index 0, name \"n\": converting NULL to int64 is unsupported");
  }
}

TEST_F(PoolTest, ValueDestinationsGetTheNaturalKindOfTheColumn) {
  // The destinations state no type of their own, so the column's type decides: the int2 arrives as
  // a 64-bit integer and the bytea as Bytes, not as text.
  std::vector<Value> got(5);
  Error err = db_->QueryRowContext(Context(),
                                   "SELECT 1::int2, 2.5::float8, 'x'::text, '\\x01'::bytea, "
                                   "'2024-01-02 00:00:00+00'::timestamptz",
                                   {})
                  ->Scan({&got[0], &got[1], &got[2], &got[3], &got[4]});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got[0], Value(std::int64_t{1}));
  EXPECT_EQ(got[1], Value(2.5));
  EXPECT_EQ(got[2], Value(std::string("x")));
  EXPECT_EQ(got[3], Value(Bytes{1}));
  // 1704153600 is midnight UTC on 2 January 2024 in Unix seconds.
  EXPECT_EQ(got[4], Value(Time::FromUnix(1704153600, 0)));
}

TEST_F(PoolTest, DescribesResultColumns) {
  Exec(*db_, "CREATE TABLE d (v varchar(64), n numeric(10,2), i int8, t text, a text[])");
  // The table is empty, so names and types must come from the result's description and not from a
  // row. The last argument asks for the simple protocol.
  auto [rows, err] = db_->QueryContext(Context(), "SELECT * FROM d LIMIT $1", {std::int64_t{1}}, {true});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"v", "n", "i", "t", "a"}));
  std::vector<ColumnType> types = rows->ColumnTypes();
  ASSERT_EQ(types.size(), 5u);
  EXPECT_EQ(types[0].DatabaseTypeName, "VARCHAR");
  // The second member says whether the type has a length at all: varchar(64) gives 64 and true,
  // while int8 below gives false.
  EXPECT_EQ(types[0].Length(), (std::pair<std::int64_t, bool>{64, true}));
  EXPECT_EQ(types[1].DatabaseTypeName, "NUMERIC");
  EXPECT_EQ(types[1].DecimalSize(), (std::tuple<std::int64_t, std::int64_t, bool>{10, 2, true}));
  EXPECT_EQ(types[2].DatabaseTypeName, "INT8");
  EXPECT_FALSE(types[2].Length().second);
  // Text has no declared limit, which is reported as the largest int64.
  EXPECT_EQ(types[3].Length().first, std::numeric_limits<std::int64_t>::max());
  // PostgreSQL names an array type after its element type with an underscore in front.
  EXPECT_EQ(types[4].DatabaseTypeName, "_TEXT");
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
  EXPECT_FALSE(rows->Close());
}

TEST_F(PoolTest, RowsScanEveryRowAndCheckTheColumnCount) {
  auto [rows, err] = db_->QueryContext(Context(), "SELECT g, g * 2 FROM generate_series(1, 3) AS g", {});
  ASSERT_FALSE(err) << err.Message();
  std::int32_t a = 0;
  NullInt64 b;
  int count = 0;
  // The rows are (1, 2), (2, 4) and (3, 6), so the second column is twice the first throughout and
  // `a` is left at 3.
  while (rows->Next()) {
    ASSERT_FALSE(rows->Scan({&a, &b}));
    ++count;
    EXPECT_EQ(b.Int64, 2 * a);
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(a, 3);
  auto [again, err2] = db_->QueryContext(Context(), "SELECT 1, 2", {});
  ASSERT_TRUE(again->Next());
  // Two columns against one destination is an error of the call, reported with both counts.
  EXPECT_EQ(again->Scan({&a}).Message(), "sql: expected 2 destination arguments in Scan, not 1");
  EXPECT_TRUE(One<std::int64_t>(*db_, "SELECT 1") == 1);
  // A query without rows is told apart from one that returned a zero: the scan fails with
  // ErrNoRows.
  EXPECT_TRUE(db_->QueryRowContext(Context(), "SELECT 1 WHERE false", {})->Scan({&a}).Is(ErrNoRows));
}

TEST_F(PoolTest, SimpleProtocolKeepsHostileTextAValue) {
  Exec(*db_, "CREATE TABLE victims (id int8); CREATE TABLE notes (body text)");
  // The simple protocol has no separate parameters, so values become part of the SQL text. These
  // try to leave the literal by a quote, by a backslash before the quote, and by dollar quoting
  // with a placeholder inside.
  const std::vector<std::string> hostile = {
      "x'); DROP TABLE victims; --",
      "\\'); DROP TABLE victims; --",
      "$1 $$; DROP TABLE victims; $$",
  };
  pgclient::Config simple_config = config_;
  // Here the mode comes from the configuration; the read below asks for it per call on db_, so
  // both ways of choosing it are covered.
  simple_config.DefaultQueryExecMode = pgclient::QueryExecMode::kSimpleProtocol;
  std::shared_ptr<DB> simple_db = OpenDB(simple_config);
  for (const std::string& h : hostile) {
    SCOPED_TRACE(h);
    Exec(*simple_db, "INSERT INTO notes (body) VALUES ($1)", {h});
    // The text is used twice, as the value compared with and as the result, so it must match on
    // the server and come back unchanged.
    EXPECT_EQ(One<std::string>(*db_, "SELECT body FROM notes WHERE body = $1", {h}, {true}), h);
  }
  EXPECT_EQ(One<std::int64_t>(*db_, "SELECT count(*) FROM notes"), 3);
  // If the table had been dropped, the query would fail and One would record that, although it
  // would return 0 as well.
  EXPECT_EQ(One<std::int64_t>(*db_, "SELECT count(*) FROM victims"), 0);  // still there
  (void)simple_db->Close();
}

TEST_F(PoolTest, ServerErrorsCarryTheirSQLSTATE) {
  auto [rows, err] = db_->QueryContext(Context(), "SELECT * FROM missing_table", {});
  // On an error there is no row set to close, just the null pointer.
  EXPECT_EQ(rows, nullptr);
  ASSERT_NE(err.As<pgclient::PgError>(), nullptr) << err.Message();
  EXPECT_EQ(err.As<pgclient::PgError>()->Code, "42P01");
  EXPECT_EQ(err.Message(), "ERROR: relation \"missing_table\" does not exist (SQLSTATE 42P01)");

  Exec(*db_, "CREATE TABLE u (id int8 PRIMARY KEY)");
  Exec(*db_, "INSERT INTO u VALUES ($1)", {std::int64_t{1}});
  // The second insert of the same key breaks the primary key; the simple protocol must carry the
  // code and the detail as the extended one does.
  Error dup = db_->ExecContext(Context(), "INSERT INTO u VALUES ($1)", {std::int64_t{1}}, {true}).second;
  ASSERT_NE(dup.As<pgclient::PgError>(), nullptr) << dup.Message();
  EXPECT_EQ(dup.As<pgclient::PgError>()->Code, "23505");
  EXPECT_EQ(dup.As<pgclient::PgError>()->Detail, "Key (id)=(1) already exists.");

  // This call has no error result of its own, so the row holds the failure and returns it from
  // both Err and Scan.
  std::unique_ptr<Row> row = db_->QueryRowContext(Context(), "SELECT * FROM missing_table", {});
  std::int64_t n = 0;
  EXPECT_EQ(row->Err().Message(), err.Message());
  EXPECT_EQ(row->Scan({&n}).Message(), err.Message());
}

TEST_F(PoolTest, NoticesStaySilent) {
  // Dropping a table that does not exist raises a notice, and the block below adds a notice and a
  // warning. None of them may reach standard error.
  testing::internal::CaptureStderr();
  Exec(*db_, "DROP TABLE IF EXISTS no_such_table");
  Exec(*db_, "DO $$ BEGIN RAISE NOTICE 'hello'; RAISE WARNING 'careful'; END $$");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PoolTest, TransactionsCommitAndRollBack) {
  Exec(*db_, "CREATE TABLE tx (id int8)");
  auto [rolled, err] = db_->BeginTx(Context(), {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rolled->Pool(), db_);
  Exec(*rolled, "INSERT INTO tx VALUES ($1)", {std::int64_t{1}});
  // Read through the transaction itself, which sees its own uncommitted row; the pool finds none
  // after the rollback.
  EXPECT_EQ(One<std::int64_t>(*rolled, "SELECT count(*) FROM tx"), 1);
  EXPECT_FALSE(rolled->Rollback());
  EXPECT_EQ(One<std::int64_t>(*db_, "SELECT count(*) FROM tx"), 0);

  auto [committed, err2] = db_->BeginTx(Context(), {});
  ASSERT_FALSE(err2) << err2.Message();
  Exec(*committed, "INSERT INTO tx VALUES ($1)", {std::int64_t{2}});
  EXPECT_FALSE(committed->Commit());
  EXPECT_EQ(One<std::int64_t>(*db_, "SELECT count(*) FROM tx"), 1);

  // A finished transaction refuses statements, queries and a second end alike, whether it was
  // committed or rolled back.
  EXPECT_TRUE(committed->ExecContext(Context(), "SELECT 1", {}).second.Is(ErrTxDone));
  EXPECT_TRUE(committed->QueryRowContext(Context(), "SELECT 1", {})->Err().Is(ErrTxDone));
  EXPECT_TRUE(committed->Commit().Is(ErrTxDone));
  EXPECT_TRUE(rolled->Rollback().Is(ErrTxDone));
}

TEST_F(PoolTest, TransactionOptionsAndAFailedCommit) {
  // Asks for a serializable, read-only transaction, which is why the CREATE TABLE below fails with
  // 25006.
  auto [tx, err] = db_->BeginTx(Context(), {kLevelSerializable, true, PlanChoice::kServer, {}});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(One<std::string>(*tx, "SHOW transaction_isolation"), "serializable");
  Error write = tx->ExecContext(Context(), "CREATE TABLE nope (id int8)", {}).second;
  ASSERT_NE(write.As<pgclient::PgError>(), nullptr) << write.Message();
  EXPECT_EQ(write.As<pgclient::PgError>()->Code, "25006");
  EXPECT_EQ(write.Message().find("standby"), std::string::npos) << write.Message();  // a primary: no hint
  // The server answers COMMIT in a failed transaction by rolling back, without an error of its
  // own, so Commit has to turn that answer into one.
  EXPECT_EQ(tx->Commit().Message(), "sql: commit unexpectedly resulted in rollback");
  EXPECT_TRUE(db_->BeginTx(Context(), {3, false, PlanChoice::kServer, {}}).second);  // no such level here
  EXPECT_FALSE(db_->PingContext(Context()));  // the connection went back clean
}

// After a failed statement the server refuses the rest of the transaction; a rollback ends it
// and the connection goes back to the pool usable, in either protocol.
TEST_F(PoolTest, FailedStatementInsideATransaction) {
  Exec(*db_, "CREATE TABLE after_error (id int8)");
  // With a single connection, the backend's process id read here tells later whether it was kept
  // or replaced.
  db_->SetMaxOpenConns(1);  // the same connection every time
  const std::int64_t pid = One<std::int64_t>(*db_, "SELECT pg_backend_pid()");
  for (bool simple : {false, true}) {
    SCOPED_TRACE(simple ? "simple protocol" : "extended protocol");
    const QueryOptions opts{simple};
    auto [tx, err] = db_->BeginTx(Context(), {});
    ASSERT_FALSE(err) << err.Message();
    Exec(*tx, "INSERT INTO after_error VALUES ($1)", {std::int64_t{1}}, opts);
    // The text "x" is no int8, so the server fails it with 22P02 after a first insert that worked.
    Error failed = tx->ExecContext(Context(), "INSERT INTO after_error VALUES ($1)", {std::string("x")}, opts).second;
    ASSERT_NE(failed.As<pgclient::PgError>(), nullptr) << failed.Message();
    EXPECT_EQ(failed.As<pgclient::PgError>()->Code, "22P02");
    // The statement is valid by itself; 25P02 is the answer to anything but the end of the failed
    // transaction.
    Error refused = tx->ExecContext(Context(), "SELECT $1::int8", {std::int64_t{2}}, opts).second;
    ASSERT_NE(refused.As<pgclient::PgError>(), nullptr) << refused.Message();
    EXPECT_EQ(refused.As<pgclient::PgError>()->Code, "25P02");
    EXPECT_FALSE(tx->Rollback());

    // The same id means that the failure did not cost the connection, and the count of 0 that the
    // first insert was undone too.
    EXPECT_EQ(One<std::int64_t>(*db_, "SELECT pg_backend_pid()"), pid);
    EXPECT_EQ(One<std::int64_t>(*db_, "SELECT count(*) FROM after_error"), 0);
    auto [next, again] = db_->BeginTx(Context(), {});  // no transaction is left open on it
    ASSERT_FALSE(again) << again.Message();
    EXPECT_EQ(One<std::string>(*next, "SELECT 'fresh'"), "fresh");
    EXPECT_FALSE(next->Commit());
  }
}

// The statements this process has prepared on the connection `q` runs on.
std::int64_t preparedHere(Queryer& q) {
  // An underscore matches any character in LIKE, so both are escaped: process 1234 looks for names
  // that start with exactly "kiln_1234_".
  const std::string like = "kiln\\_" + std::to_string(::getpid()) + "\\_%";
  // Starts at -1, so a failed query cannot pass for a count of 0.
  std::int64_t n = -1;
  // The view lists the statements of the session that runs the query, so the answer holds for one
  // connection. The simple protocol keeps this query from preparing a statement that it would then
  // count.
  Error err = q.QueryRowContext(Context(), "SELECT count(*) FROM pg_prepared_statements WHERE name LIKE $1", {like},
                                {.simple_protocol = true})
                  ->Scan({&n});
  EXPECT_FALSE(err) << err.Message();
  return n;
}

TEST_F(PoolTest, PreparedStatementsRunOnPoolAndTransaction) {
  // The statement belongs to the pool here; the loop runs it twice with different arguments,
  // giving 2 and 42.
  auto [stmt, err] = db_->PrepareContext(Context(), "SELECT $1::int8 + 1");
  ASSERT_FALSE(err) << err.Message();
  for (std::int64_t v : {1, 41}) {
    auto [rows, qerr] = stmt->QueryContext(Context(), {v});
    ASSERT_FALSE(qerr) << qerr.Message();
    std::int64_t got = 0;
    ASSERT_TRUE(rows->Next());
    ASSERT_FALSE(rows->Scan({&got}));
    EXPECT_EQ(got, v + 1);
  }
  EXPECT_FALSE(stmt->Close());
  EXPECT_EQ(preparedHere(*db_), 0);  // no name of it stays on the session, which a pooler may lend on
  // A closed statement reports an error when it is used again.
  EXPECT_TRUE(stmt->ExecContext(Context(), {std::int64_t{1}}).second);
  EXPECT_TRUE(db_->PrepareContext(Context(), "SELEKT 1").second.As<pgclient::PgError>() != nullptr);

  auto [tx, terr] = db_->BeginTx(Context(), {});
  ASSERT_FALSE(terr);
  // Even a statement without parameters or rows can be prepared. It ends with its transaction, so
  // running it after the rollback gives ErrTxDone.
  auto [in_tx, perr] = tx->PrepareContext(Context(), "CREATE TABLE prepared_in_tx (id int8)");
  ASSERT_FALSE(perr) << perr.Message();
  EXPECT_FALSE(in_tx->ExecContext(Context(), {}).second);
  EXPECT_FALSE(tx->Rollback());
  EXPECT_TRUE(in_tx->ExecContext(Context(), {}).second.Is(ErrTxDone));
}


// An error that did not come from the server gives "none: " and its message, so a failed
// comparison shows what happened instead.
std::string sqlstate(const Error& err) {
  const auto* server = err.As<pgclient::PgError>();
  return server == nullptr ? std::string("none: ") + std::string(err.Message()) : server->Code;
}

// A transaction prepares each text once, plans generically when asked (on the test server's small
// catalogue, also when asked to only on a small one), and ends with nothing of it left on the server
// session; the pool outside a transaction prepares nothing.
TEST_F(PoolTest, TransactionsPrepareEachTextOnceAndLeaveNothing) {
  db_->SetMaxOpenConns(1);  // one server session, to look at afterwards
  for (PlanChoice plans : {PlanChoice::kGeneric, PlanChoice::kServer, PlanChoice::kGenericOnSmallCatalogue}) {
    // The server's own choice is the one case that should not plan generically, as the test
    // server's catalogue is small.
    const bool generic = plans != PlanChoice::kServer;
    SCOPED_TRACE(static_cast<int>(plans));
    TxOptions options;
    options.Plans = plans;
    auto [tx, err] = db_->BeginTx(Context(), options);
    ASSERT_FALSE(err) << err.Message();
    for (std::int64_t v : {1, 2, 3}) EXPECT_EQ(One<std::int64_t>(*tx, "SELECT $1::int8 + 1", {v}), v + 1);
    EXPECT_EQ(One<std::string>(*tx, "SELECT $1::text", {std::string("x")}), "x");
    // Two texts were sent, one of them three times, so the count is 2 and not 4.
    EXPECT_EQ(preparedHere(*tx), 2);
    auto [generic_plans, custom_plans] = std::pair<std::int64_t, std::int64_t>{};
    ASSERT_FALSE(tx->QueryRowContext(Context(),
                                     "SELECT generic_plans, custom_plans FROM pg_prepared_statements WHERE statement "
                                     "= 'SELECT $1::int8 + 1'",
                                     {}, {.simple_protocol = true})
                     ->Scan({&generic_plans, &custom_plans}));
    // Left to itself, PostgreSQL makes custom plans for the first five runs of a statement, so
    // three runs are either all generic or all custom.
    EXPECT_EQ(generic_plans, generic ? 3 : 0);
    EXPECT_EQ(custom_plans, generic ? 0 : 3);
    // The two generic choices end by commit and the server's by rollback, so the cleanup is
    // checked after both endings.
    EXPECT_FALSE(generic ? tx->Commit() : tx->Rollback());
    EXPECT_EQ(preparedHere(*db_), 0);
    EXPECT_EQ(One<std::string>(*db_, "SHOW plan_cache_mode"), "auto");  // the setting ended with it
  }
  // Outside a transaction the same text runs twice, and still no prepared statement is found on
  // the session.
  for (std::int64_t v : {1, 2}) EXPECT_EQ(One<std::int64_t>(*db_, "SELECT $1::int8 * 2", {v}), v * 2);
  EXPECT_EQ(preparedHere(*db_), 0);
  auto [idle, err] = db_->BeginTx(Context(), {});  // sends nothing, so nothing to end
  ASSERT_FALSE(err);
  EXPECT_FALSE(idle->Commit());
}

// On a catalogue the server estimates above the bound, a transaction that plans generically only on
// a small catalogue leaves the choice to the server. The estimate is set by hand in a database of
// the test's own, as a catalogue of thousands of tables would be slow to make.
TEST_F(PoolTest, ALargeCatalogueLeavesThePlansToTheServer) {
  const std::string name = "kiln_sql_plans_" + std::to_string(::getpid());
  // A run that stopped halfway may have left a database of this name.
  Exec(*admin_, "DROP DATABASE IF EXISTS " + name);
  Exec(*admin_, "CREATE DATABASE " + name);
  pgclient::Config cfg = config_;
  cfg.Database = name;
  // The test's schema exists in the other database, not in this one.
  cfg.RuntimeParams.erase("search_path");
  std::shared_ptr<DB> big = OpenDB(cfg);
  // One above the bound is the smallest estimate that should count as large.
  Exec(*big, "UPDATE pg_catalog.pg_class SET reltuples = " + std::to_string(kSmallCatalogue + 1) +
                 " WHERE oid = 'pg_catalog.pg_class'::regclass");
  // The second pair runs on the same large catalogue and still forces generic plans: the estimate
  // matters only to the choice that asks about it.
  for (auto [plans, mode] : {std::pair{PlanChoice::kGenericOnSmallCatalogue, "auto"},
                             std::pair{PlanChoice::kGeneric, "force_generic_plan"}}) {
    TxOptions options;
    options.Plans = plans;
    auto [tx, err] = big->BeginTx(Context(), options);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(One<std::string>(*tx, "SHOW plan_cache_mode"), mode);
    EXPECT_FALSE(tx->Rollback());
  }
  (void)big->Close();
  // The pool on it is closed first, since PostgreSQL refuses to drop a database that still has
  // connections.
  Exec(*admin_, "DROP DATABASE " + name);
}

// A statement sent with the commit ends its transaction in the same round trip and keeps its own
// result; one that fails leaves the transaction to be rolled back; a failed COMMIT ends it.
TEST_F(PoolTest, AStatementCommitsItsTransaction) {
  // The deferred constraint is checked at COMMIT and not at the INSERT, which lets the case with
  // two sixes run its statement and fail only as it commits.
  Exec(*db_, "CREATE TABLE with_commit (id int8 UNIQUE DEFERRABLE INITIALLY DEFERRED)");
  db_->SetMaxOpenConns(1);  // the same connection every time
  const std::int64_t pid = One<std::int64_t>(*db_, "SELECT pg_backend_pid()");
  // One way to arrive at the committing statement, with the result it should give and the state it
  // should leave.
  struct Case {
    const char* name;
    bool begun;   // a statement ran in the transaction before
    bool cached;  // it left a prepared statement in the transaction's cache
    std::string sql;
    std::int64_t rows;
    std::string failure;  // the SQLSTATE, or empty
    bool open_after;      // the failure left the transaction open
    std::string prologue = "";  // sent after the BEGIN, ahead of the statement
  };
  // The trailing comment in the second case would swallow a COMMIT written after it on the same
  // line. In the last case the prologue divides by zero (22012), so its failure is the one
  // reported and the insert of 10 must not happen.
  const Case cases[] = {
      {"first statement", false, false, "INSERT INTO with_commit SELECT generate_series(1, 3)", 3, "", false},
      {"after another", true, false, "INSERT INTO with_commit VALUES (4) -- a comment", 1, "", false},
      {"after a cached one", true, true, "INSERT INTO with_commit VALUES (5)", 1, "", false},
      {"several statements", false, false, "SELECT 1; INSERT INTO with_commit VALUES (8)", 1, "", false},
      {"a failing statement", true, false, "INSERT INTO with_commit VALUES ('x')", 0, "22P02", true},
      {"a failing commit", false, false, "INSERT INTO with_commit VALUES (6), (6)", 0, "23505", false},
      {"after a prologue", false, false, "INSERT INTO with_commit VALUES (9)", 1, "", false,
       "SET LOCAL lock_timeout = '5s'"},
      {"a failing prologue", false, false, "INSERT INTO with_commit VALUES (10)", 0, "22012", true, "SELECT 1/0"},
  };
  for (bool simple : {false, true}) {
    const QueryOptions commit{.simple_protocol = simple, .commit = true};
    // The second pass inserts the same unique values again, so the table is emptied first. The
    // cases that succeed add 3, 1, 1, 1 and 1 rows, making 7 per pass.
    Exec(*db_, "TRUNCATE with_commit");
    std::int64_t expected = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (simple ? ", simple protocol" : ""));
      TxOptions options;
      if (!c.prologue.empty()) options.Prologue = {c.prologue};
      auto [tx, err] = db_->BeginTx(Context(), options);
      ASSERT_FALSE(err) << err.Message();
      // Runs without arguments ahead of the commit, so the transaction has already begun on the
      // server when the tested statement arrives.
      if (c.begun) Exec(*tx, "SELECT 1");
      if (c.cached) {
        EXPECT_EQ(One<std::int64_t>(*tx, "SELECT $1::int8", {std::int64_t{7}}), 7);
      }
      auto [res, exec_err] = tx->ExecContext(Context(), c.sql, {}, commit);
      if (c.failure.empty()) {
        ASSERT_FALSE(exec_err) << exec_err.Message();
        EXPECT_EQ(res.rows_affected, c.rows);
        // A caller that commits as usual after the statement gets no error, though the transaction
        // has already ended.
        EXPECT_FALSE(tx->Commit());
        expected += c.rows;
      } else {
        EXPECT_EQ(sqlstate(exec_err), c.failure);
      }
      // Rollback has work to do just where the failure left the transaction open; in the other
      // cases it finds the transaction done.
      EXPECT_EQ(tx->Rollback().Is(ErrTxDone), !c.open_after);
      EXPECT_TRUE(tx->ExecContext(Context(), "SELECT 1", {}).second.Is(ErrTxDone));
      // Read through the pool, so it counts what was really committed, including nothing from the
      // failing cases.
      EXPECT_EQ(One<std::int64_t>(*db_, "SELECT count(*) FROM with_commit"), expected);
      EXPECT_EQ(One<std::int64_t>(*db_, "SELECT pg_backend_pid()"), pid);  // back in the pool, usable
      EXPECT_EQ(preparedHere(*db_), 0);
    }
  }
}

// The cache keeps its bound on the server too: a statement it evicts is deallocated.
TEST_F(PoolTest, TheCacheIsBoundedOnTheServer) {
  auto [tx, err] = db_->BeginTx(Context(), {});
  ASSERT_FALSE(err) << err.Message();
  // Seventy different texts against a cache of 64 push six out. The number is part of the text and
  // not an argument, since equal texts would share one statement.
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(One<std::int64_t>(*tx, "SELECT $1::int8 + " + std::to_string(i), {std::int64_t{1}}), 1 + i);
  }
  EXPECT_EQ(preparedHere(*tx), 64);
  EXPECT_EQ(One<std::int64_t>(*tx, "SELECT $1::int8 + 69", {std::int64_t{1}}), 70);  // still cached
  EXPECT_EQ(One<std::int64_t>(*tx, "SELECT $1::int8 + 0", {std::int64_t{1}}), 1);    // evicted, prepared anew
  // Preparing the evicted text again pushed out another, so the count stays at the bound.
  EXPECT_EQ(preparedHere(*tx), 64);
  EXPECT_FALSE(tx->Commit());
}

// A statement the server lost (26000) or whose plan no longer fits (0A000) fails the transaction
// it was sent in, leaves the cache, and works again in the next one; nothing stays behind.
TEST_F(PoolTest, TheCacheRecoversFromLostStatementsAndChangedPlans) {
  db_->SetMaxOpenConns(1);
  Exec(*db_, "CREATE TABLE shapes (a int)");
  Exec(*db_, "INSERT INTO shapes VALUES (1)");
  // Both are cached in the first transaction, but just the first is run after the server forgot
  // them; the second is left for the cleanup to meet.
  const std::string lost = "SELECT $1::int8", kept = "SELECT $1::text";
  {
    auto [tx, err] = db_->BeginTx(Context(), {});
    ASSERT_FALSE(err);
    EXPECT_EQ(One<std::int64_t>(*tx, lost, {std::int64_t{7}}), 7);
    EXPECT_EQ(One<std::string>(*tx, kept, {std::string("k")}), "k");
    Exec(*tx, "DEALLOCATE ALL");  // what a pooler's reset would do to a session under us
    // The cache still holds the name, so the client runs a statement that the server no longer
    // knows.
    EXPECT_EQ(sqlstate(tx->QueryContext(Context(), lost, {std::int64_t{7}}).second), "26000");
    EXPECT_FALSE(tx->Rollback());  // its deallocation of `kept` fails too, and is made good
  }
  {
    auto [tx, err] = db_->BeginTx(Context(), {});
    ASSERT_FALSE(err);
    // The same texts work with new values, so no stale name was carried over from the failed
    // transaction.
    EXPECT_EQ(One<std::int64_t>(*tx, lost, {std::int64_t{8}}), 8);
    EXPECT_EQ(One<std::string>(*tx, kept, {std::string("j")}), "j");
    EXPECT_EQ(One<std::int64_t>(*tx, "SELECT * FROM shapes"), 1);
    // The cached statement returned one column and would now return two, which PostgreSQL refuses
    // for an existing plan.
    Exec(*tx, "ALTER TABLE shapes ADD COLUMN b int");
    EXPECT_EQ(sqlstate(tx->QueryContext(Context(), "SELECT * FROM shapes", {}).second), "0A000");
    EXPECT_FALSE(tx->Rollback());
  }
  EXPECT_EQ(preparedHere(*db_), 0);
  auto [tx, err] = db_->BeginTx(Context(), {});
  ASSERT_FALSE(err);
  // The rollback undid the new column as well, so the star gives one column again and fits the
  // single destination.
  EXPECT_EQ(One<std::int64_t>(*tx, "SELECT * FROM shapes"), 1);
  EXPECT_EQ(One<std::int64_t>(*tx, lost, {std::int64_t{9}}), 9);
  EXPECT_FALSE(tx->Commit());
  EXPECT_EQ(preparedHere(*db_), 0);
}

// A text the server refuses to prepare (42846 at its Parse) or that fails as it runs (22P02) leaves
// the transaction usable after a savepoint: only a statement the server holds is deallocated.
TEST_F(PoolTest, AFailedPrepareLeavesNothingToDeallocate) {
  db_->SetMaxOpenConns(1);
  auto [tx, err] = db_->BeginTx(Context(), {});
  ASSERT_FALSE(err);
  struct Case {
    const char* query;
    const char* sqlstate;
  };
  const Case cases[] = {{"SELECT 1::bigint::jsonb", "42846"}, {"SELECT 'lots'::bigint", "22P02"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // An error makes the server refuse the rest of a transaction; going back to a savepoint is
    // what lets it continue after each case.
    Exec(*tx, "SAVEPOINT before_it");
    EXPECT_EQ(sqlstate(tx->QueryContext(Context(), c.query, {}).second), c.sqlstate);
    Exec(*tx, "ROLLBACK TO SAVEPOINT before_it");
    // Deallocating a name the server does not hold would be an error itself and fail the
    // transaction again, so this query shows that none was sent.
    EXPECT_EQ(One<std::int64_t>(*tx, "SELECT $1::int8", {std::int64_t{2}}), 2);
  }
  EXPECT_FALSE(tx->Commit());
  EXPECT_EQ(preparedHere(*db_), 0);
}

TEST_F(PoolTest, RunTimeParametersReachTheServer) {
  pgclient::Config cfg = config_;
  cfg.RuntimeParams["TimeZone"] = "Asia/Tokyo";
  // The space, the quote and the backslash each need care on the way into the connection's
  // settings. PostgreSQL accepts a parameter it does not know when its name has a dot.
  cfg.RuntimeParams["kiln.note"] = "it's a b\\c";
  std::shared_ptr<DB> db = OpenDB(cfg);
  EXPECT_EQ(One<std::string>(*db, "SHOW TimeZone"), "Asia/Tokyo");
  EXPECT_EQ(One<std::string>(*db, "SELECT current_setting('kiln.note')"), "it's a b\\c");
  // Tokyo is nine hours ahead of UTC all year, so the offset is 32400 seconds whatever the date of
  // the run.
  EXPECT_EQ(One<Time>(*db, "SELECT now()").offset, 9 * 3600);
  (void)db->Close();
}

TEST_F(PoolTest, ConnectionsAreReusedWithinTheLimits) {
  EXPECT_EQ(db_->MaxIdleConns(), 2);
  EXPECT_EQ(db_->MaxOpenConns(), 0);
  EXPECT_EQ(db_->ConnMaxLifetime(), 0);
  const std::int64_t pid = One<std::int64_t>(*db_, "SELECT pg_backend_pid()");
  EXPECT_EQ(One<std::int64_t>(*db_, "SELECT pg_backend_pid()"), pid);  // the idle one again

  // Any connection has outlived one nanosecond by the time it is returned, so it is closed instead
  // of kept.
  db_->SetConnMaxLifetime(kNanosecond);  // every connection is too old on return
  EXPECT_EQ(db_->ConnMaxLifetime(), kNanosecond);
  // Two queries in a row get two backends, the opposite of the check above. The limit is then
  // lifted again for the rest of the test.
  EXPECT_NE(One<std::int64_t>(*db_, "SELECT pg_backend_pid()"), One<std::int64_t>(*db_, "SELECT pg_backend_pid()"));
  db_->SetConnMaxLifetime(0);

  db_->SetMaxIdleConns(5);
  // Five idle connections were asked for just before; the lower limit on open ones brings that
  // down to 2.
  db_->SetMaxOpenConns(2);
  EXPECT_EQ(db_->MaxOpenConns(), 2);
  EXPECT_EQ(db_->MaxIdleConns(), 2);  // never more idle than open
  std::mutex mu;
  std::set<std::int64_t> pids;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      // The short sleep on the server makes the six queries overlap, so they compete for the two
      // connections instead of running one after another.
      std::int64_t p = One<std::int64_t>(*db_, "SELECT pg_backend_pid() FROM pg_sleep(0.05)");
      std::lock_guard lock(mu);
      pids.insert(p);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(pids.size(), 2u);
  // One returns 0 when its query fails, so a 0 in the set would mean a thread got no connection.
  EXPECT_EQ(pids.count(0), 0u);
}

TEST_F(PoolTest, MaxOpenConnsMakesCallersWait) {
  db_->SetMaxOpenConns(1);
  auto [tx, err] = db_->BeginTx(Context(), {});
  ASSERT_FALSE(err) << err.Message();
  // Atomic because the waiting thread sets it while this one reads it.
  std::atomic<bool> done = false;
  std::thread waiter([&] {
    EXPECT_EQ(One<std::int64_t>(*db_, "SELECT 7"), 7);
    done = true;
  });
  // Gives the thread time to reach the pool, and to finish wrongly if the limit did not hold.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done);  // the only connection is the transaction's

  // This thread holds the only connection through `tx`, so waiting for one here would not end. A
  // cancelled context has to return its error instead.
  Context cancelled = Context::WithCancel();
  cancelled.Cancel();
  EXPECT_EQ(db_->ExecContext(cancelled, "SELECT 1", {}).second.Message(), "context canceled");

  // The commit gives the connection back, which lets the waiting thread run its query; joining
  // before it would hang.
  EXPECT_FALSE(tx->Commit());
  waiter.join();
  EXPECT_TRUE(done);
}

TEST_F(PoolTest, KeyValueAndURLFormsCarryAnyPassword) {
  // The URL leaves host and path empty and carries all settings as query parameters, so both forms
  // hold the same pairs.
  std::string kv, url = "postgresql:///?";
  auto pct = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      char buf[4];
      // Two hex digits, the percent sign and the final zero fill the four bytes. A space becomes
      // %20, while letters and digits stay as they are.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
    }
    return out;
  };
  // Rebuilds the working configuration in both forms, with quoting in one and percent-encoding in
  // the other, so a value with spaces or signs has to survive either.
  for (const auto& [k, v] : config_.Settings) {
    kv += k + "=" + pgclient::QuoteConnValue(v) + " ";
    url += pct(k) + "=" + pct(v) + "&";
  }
  for (const std::string& dsn : {kv, url}) {
    auto [db, err] = Open("postgres", dsn);
    ASSERT_FALSE(err) << err.Message();
    // Opening is checked apart from connecting: the ping shows that the server accepts the
    // settings as they were read back.
    Error ping = db->PingContext(Context());
    EXPECT_FALSE(ping) << ping.Message();
    (void)db->Close();
  }
}

}  // namespace
}  // namespace platform::sql
