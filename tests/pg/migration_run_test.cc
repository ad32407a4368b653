// A migration run through its own interface, on the test server: the risk notes a probe of the
// migrator gives land above their statement in the SQL plan and in the statement's entry of the
// plan as data, and a lock whose session is gone is told as lost.

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/db/db.h"
#include "internal/db/lock.h"
#include "internal/models/db.h"
#include "kiln/plan.h"

namespace internal::models {
namespace {

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// The probe attaches this text without reading a row, so the tests need no user with a missing
// company to see it in a plan.
constexpr const char* kNote = "will fail: 1 row of users has NULL in company_id";

// A variable set to the empty string counts as unset: an empty KILN_TEST_PORT gives "5432" instead
// of an empty text, on which std::stoll in SetUp would throw.
std::string getenvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Each test works on a database of its own, made and migrated in SetUp and dropped in TearDown.
// admin_ stays connected to the database of KILN_TEST_DSN, since PostgreSQL refuses to drop the
// database that the asking session is connected to.
class MigrationRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KILN_TEST_DSN") == nullptr) GTEST_SKIP() << "KILN_TEST_DSN is not set";
    admin_.reset(PQconnectdb(std::getenv("KILN_TEST_DSN")));
    ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK) << PQerrorMessage(admin_.get());
    PQsetNoticeProcessor(admin_.get(), [](void*, const char*) {}, nullptr);
    config_ = config::DefaultDatabaseConfig();
    config_.Host = getenvOr("KILN_TEST_HOST", "");
    config_.Port = std::stoll(getenvOr("KILN_TEST_PORT", "5432"));
    config_.User = getenvOr("KILN_TEST_USER", config_.User);
    config_.Password = getenvOr("KILN_TEST_PASSWORD", "");
    // The process id keeps test programs that run side by side apart. Tests of one process share
    // the name, so SetUp drops what may be left of it before creating the database.
    config_.DBName = "migration_run_" + std::to_string(getpid());
    config_.LogLevel = 1;  // silent
    exec(admin_.get(), "DROP DATABASE IF EXISTS " + config_.DBName + " WITH (FORCE)");
    exec(admin_.get(), "CREATE DATABASE " + config_.DBName);
    ASSERT_FALSE(db::InitDB(config_));
    // This run builds the whole schema, so a later run finds only the differences that a test
    // makes by hand.
    MigrationRun first({});
    ASSERT_FALSE(first.Execute(ctx_, config_));
  }
  // GoogleTest calls this after a skipped SetUp too, when admin_ is still null. The global handle
  // is closed before the drop, and FORCE ends sessions that remain.
  void TearDown() override {
    (void)db::CloseDB();
    db::ResetGlobal();
    if (admin_) exec(admin_.get(), "DROP DATABASE IF EXISTS " + config_.DBName + " WITH (FORCE)");
  }
  static void exec(PGconn* conn, const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn, sql.c_str()), &PQclear);
    EXPECT_TRUE(PQresultStatus(res.get()) == PGRES_COMMAND_OK || PQresultStatus(res.get()) == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(conn);
  }
  // libpq takes the last value when a keyword repeats, so the appended dbname replaces one in
  // KILN_TEST_DSN; that text must therefore have the keyword=value form, not that of a URI.
  // Statements sent together in one PQexec form one transaction: all take effect or none.
  void onDatabase(const std::string& sql) {
    Conn conn(PQconnectdb((std::string(std::getenv("KILN_TEST_DSN")) + " dbname=" + config_.DBName).c_str()),
              &PQfinish);
    exec(conn.get(), sql);
  }
  // A probe as the dialect's migrator makes one: a note added to the planned index's change.
  void probeIndexes() {
    (void)db::Global()->Callback().Raw().Before("*").Register("test:probe", [](kiln::DB& db) {
      kiln::Statement& stmt = *db.Statement;
      // Real runs and statements without a Change pass untouched. The Change is const and shared,
      // so a noted copy replaces the pointer instead of the object being edited.
      if (db.Config->DryRun && stmt.Change && stmt.SQL.starts_with("CREATE INDEX")) {
        kiln::Change noted = *stmt.Change;
        noted.Note(kiln::NoteKind::kRisk, kNote);
        stmt.Change = std::make_shared<const kiln::Change>(std::move(noted));
      }
    });
  }

  const platform::Context ctx_ = platform::Context::Background();
  Conn admin_{nullptr, &PQfinish};
  config::DatabaseConfig config_;
};

TEST_F(MigrationRunTest, RiskNotesGoWithTheirStatement) {
  onDatabase("DROP INDEX idx_users_company_id; ALTER TABLE projects ALTER COLUMN name DROP NOT NULL");
  probeIndexes();
  const std::string index = "CREATE INDEX IF NOT EXISTS \"idx_users_company_id\" ON \"users\" (\"company_id\")";
  const std::string not_null = "ALTER TABLE \"projects\" ALTER COLUMN \"name\" SET NOT NULL";

  MigrationRun::Options as_json;
  as_json.plan = true;
  as_json.format = PlanFormat::kJson;
  MigrationRun json(as_json);
  ASSERT_FALSE(json.Execute(ctx_, config_));
  ASSERT_EQ(json.Changes().size(), 2u);
  EXPECT_EQ(json.Changes()[0].statement, index);
  EXPECT_EQ(json.Changes()[0].change.kind, "create index");
  EXPECT_EQ(json.Changes()[0].change.table, "users");
  // Each change of a table that exists carries its cost first; the probe's risk follows it.
  const std::string index_cost = "scans users under SHARE (blocks writes): rows not yet estimated, 8 kB";
  const std::string not_null_cost =
      "scans projects under ACCESS EXCLUSIVE (blocks reads and writes): rows not yet estimated, 8 kB";
  EXPECT_EQ(json.Changes()[0].change.notes,
            (std::vector<kiln::PlanNote>{{kiln::NoteKind::kCost, index_cost}, {kiln::NoteKind::kRisk, kNote}}));
  EXPECT_EQ(json.Changes()[1].statement, not_null);
  EXPECT_EQ(json.Changes()[1].change.kind, "set not null");
  // The probe looks only for CREATE INDEX, so this change keeps its cost as the single note.
  EXPECT_EQ(json.Changes()[1].change.notes, (std::vector<kiln::PlanNote>{{kiln::NoteKind::kCost, not_null_cost}}));

  // The SQL plan on standard output, caught in a file.
  const std::string path = testing::TempDir() + "plan.sql";
  std::fflush(stdout);
  // freopen closes the descriptor behind stdout, so a duplicate is kept to restore it from.
  const int saved = dup(STDOUT_FILENO);
  ASSERT_NE(std::freopen(path.c_str(), "w", stdout), nullptr);
  MigrationRun::Options as_sql;
  as_sql.plan = true;
  as_sql.single_transaction = true;
  // The JSON run only planned, so this one finds the same two differences still there.
  MigrationRun sql(as_sql);
  const platform::Error err = sql.Execute(ctx_, config_);
  // Text still in the stdio buffer would otherwise go to the restored output and be missing from
  // the file. The error is asserted only after the restore, so that a failed run does not leave
  // stdout redirected.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  ASSERT_FALSE(err) << err.Message();
  std::ifstream in(path);
  std::stringstream printed;
  printed << in.rdbuf();
  // Two settings open the script, then each statement follows its notes, written as SQL comments:
  // two lines above the index, one above the NOT NULL. No BEGIN or COMMIT appears, although
  // single_transaction is set.
  EXPECT_EQ(printed.str(), "SET search_path TO \"public\";\nSET lock_timeout = '1s';\n-- " + index_cost + "\n-- " +
                               std::string(kNote) + "\n" + index + ";\n-- " + not_null_cost + "\n" + not_null + ";\n");
}

// An index made concurrently cannot be made in a transaction block: the run in one transaction
// fails before sending it, naming the flag, and leaves the index missing.
TEST_F(MigrationRunTest, AConcurrentIndexFailsARunInOneTransaction) {
  onDatabase("DROP INDEX idx_users_company_id");
  (void)db::Global()->Callback().Raw().Before("*").Register("test:concurrently", [](kiln::DB& db) {
    std::string& sql = db.Statement->SQL;
    // The 12 characters replaced are "CREATE INDEX", so "CREATE INDEX IF NOT EXISTS" becomes
    // "CREATE INDEX CONCURRENTLY IF NOT EXISTS". The rewritten text no longer matches the prefix,
    // so a second pass would leave it alone.
    if (sql.starts_with("CREATE INDEX IF NOT EXISTS")) sql.replace(0, 12, "CREATE INDEX CONCURRENTLY");
  });
  MigrationRun::Options options;
  options.single_transaction = true;
  MigrationRun run(options);
  const platform::Error err = run.Execute(ctx_, config_);
  ASSERT_TRUE(err);
  // The message quotes the statement as the callback left it, so the refusal is decided on the
  // final text.
  EXPECT_NE(err.Message().find("CREATE INDEX CONCURRENTLY IF NOT EXISTS \"idx_users_company_id\" ON \"users\" "
                               "(\"company_id\"): PostgreSQL cannot create an index concurrently inside a "
                               "transaction; run without -single_transaction"),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(err.Message().ends_with("; no change was made")) << err.Message();
}

TEST_F(MigrationRunTest, ALockWhoseSessionEndedIsLost) {
  auto [lock, err] = db::MigrationLock::Acquire(ctx_, db::Global(), config_.DBName, 0, [](const std::string&) {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(lock->Check(ctx_));
  // The statement a change is sent after, in another session of the database.
  const std::string held = lock->HeldStatement();
  EXPECT_FALSE(db::Global()->Exec(held)->Error) << held;
  // The holder is found through its advisory lock. The filter on the database spares the sessions
  // of tests running beside this one.
  exec(admin_.get(),
       "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype = 'advisory' AND mode = 'ExclusiveLock' AND "
       "database = (SELECT oid FROM pg_database WHERE datname = '" + config_.DBName + "')");
  const platform::Error lost = lock->Check(ctx_);
  EXPECT_TRUE(lost.Is(db::ErrLockLost));
  const std::string of_lock = "lost the migration lock of database " + config_.DBName + ", schema public: ";
  EXPECT_EQ(lost.Message().rfind(of_lock, 0), 0u)
      << lost.Message();
  // Stays empty until the statement is refused; the wait is bounded at 100 tries of 20 ms, about
  // two seconds.
  platform::Error not_held;
  for (int tries = 0; tries < 100 && !not_held; ++tries) {  // the terminated session ends soon after
    not_held = db::Global()->Exec(held)->Error;
    if (!not_held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const platform::Error lost_in = lock->LostIn(not_held);
  EXPECT_TRUE(lost_in.Is(db::ErrLockLost)) << not_held.Message();
  EXPECT_EQ(lost_in.Message().rfind(of_lock + "the session ", 0), 0u)
      << lost_in.Message();
  // An error that has nothing to do with the lock must not be reported as its loss.
  EXPECT_FALSE(lock->LostIn(platform::Error::New("another failure")));
  EXPECT_TRUE(lock->Release());
}

}  // namespace
}  // namespace internal::models
