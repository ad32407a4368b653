// The built migrate command and its migration lock through a connection pooler started by the
// test in front of the test server: lending server sessions per client session or per
// transaction, runs take turns as on a direct connection; a pooler that allows no transaction
// at all is refused before anything is made.

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/lock.h"
#include "tests/pg/command.h"

namespace {

using tests::pg::Outcome;
using tests::pg::doubleQuoted;
using tests::pg::env;
using tests::pg::kFullSchema;
using tests::pg::kSchemaCounts;
using tests::pg::runCommand;

constexpr const char* kPoolerBin = "/usr/sbin/pgbouncer";

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

Conn connect(const std::string& dsn) {
  Conn conn(PQconnectdb(dsn.c_str()), &PQfinish);
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

// The first value `sql` yields; the statement must succeed.
std::string value(PGconn* conn, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn, sql.c_str()), &PQclear);
  const ExecStatusType st = PQresultStatus(res.get());
  EXPECT_TRUE(st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn);
  return st == PGRES_TUPLES_OK && PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
}

// Runs `argv` with no open file but the standard streams, all three on /dev/null, and gives its
// exit status: a daemon started this way holds none of our pipes.
int runDetached(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(devnull, fd);
    close_range(3, ~0U, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return -1;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

constexpr const char* kNoSchema = "0 0 0 0 0";
// Advisory locks held on the test database by any session.
constexpr const char* kAdvisoryLocks =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
    "database = (SELECT oid FROM pg_database WHERE datname = current_database())";

class PoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("MIGRATE_BIN") == nullptr || env("KILN_TEST_PORT") == nullptr || env("KILN_TEST_DSN") == nullptr ||
        env("KILN_TEST_USER") == nullptr || env("KILN_TEST_PASSWORD") == nullptr) {
      GTEST_SKIP() << "MIGRATE_BIN or one of KILN_TEST_DSN, _PORT, _USER, _PASSWORD is not set";
    }
    if (access(kPoolerBin, X_OK) != 0) GTEST_SKIP() << kPoolerBin << " is not installed";
    admin_ = connect(env("KILN_TEST_DSN"));
    ASSERT_EQ(PQstatus(admin_.get()), CONNECTION_OK) << PQerrorMessage(admin_.get());
    db_name_ = "pooler_e2e_" + std::to_string(getpid());
    char dir[] = "/tmp/kiln-pooler.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const auto& handle : handles_) {
      if (auto [pool, err] = handle->SqlDB(); !err) (void)pool->Close();
    }
    stopPooler();
    if (admin_ && PQstatus(admin_.get()) == CONNECTION_OK) {
      value(admin_.get(), "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)");
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Starts the pooler in `mode` in front of the test server, with `pool_size` server sessions per
  // database and user and the settings `extra` (lines of its own), and waits until it accepts
  // connections; the role logs in with scram.
  void startPooler(const std::string& mode, int pool_size = 20, const std::string& extra = "") {
    stopPooler();
    port_ = tests::pg::freePort({"127.0.0.1"});
    ASSERT_NE(port_, 0);
    const std::string ini = dir_ + "/pooler.ini", users = dir_ + "/users.txt";
    std::ofstream(users) << doubleQuoted(env("KILN_TEST_USER")) << " " << doubleQuoted(env("KILN_TEST_PASSWORD")) << "\n";
    std::ofstream(ini) << "[databases]\n* = host=127.0.0.1 port=" << env("KILN_TEST_PORT") << "\n"
                       << "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port_ << "\n"
                       << "unix_socket_dir =\nauth_type = scram-sha-256\nauth_file = " << users << "\n"
                       << "pool_mode = " << mode << "\ndefault_pool_size = " << pool_size << "\n" << extra
                       << "logfile = " << dir_ << "/pooler.log\npidfile = " << dir_ << "/pooler.pid\n";
    std::vector<std::string> argv = {kPoolerBin, "-d", ini};
    if (getuid() == 0) {  // the pooler refuses to run as root
      const passwd* owner = getpwnam("postgres");
      ASSERT_NE(owner, nullptr) << "no OS user postgres to run the pooler as";
      for (const std::string& path : {dir_, ini, users}) ASSERT_EQ(chown(path.c_str(), owner->pw_uid, owner->pw_gid), 0);
      argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    }
    ASSERT_EQ(runDetached(argv), 0) << log();
    for (int i = 0; i < 100 && PQping(poolerDsn("postgres").c_str()) != PQPING_OK; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(PQping(poolerDsn("postgres").c_str()), PQPING_OK) << log();
  }
  // Ends the pooler at once (its server sessions with it) and waits a bounded while for it to go.
  void stopPooler() {
    std::ifstream pidfile(dir_ + "/pooler.pid");
    pid_t pid = 0;
    if (!(pidfile >> pid) || pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    std::filesystem::remove(dir_ + "/pooler.pid");
  }
  std::string log() const {
    std::ifstream in(dir_ + "/pooler.log");
    return "\npooler log:\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string poolerDsn(const std::string& db) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db + " user=" + env("KILN_TEST_USER") +
           " password='" + escaped(env("KILN_TEST_PASSWORD")) + "' sslmode=disable connect_timeout=10";
  }
  static std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return out;
  }

  void recreateDatabase() {
    value(admin_.get(), "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)");
    value(admin_.get(), "CREATE DATABASE " + db_name_);
  }
  // `sql` on the test database over a direct connection, past the pooler.
  std::string onDatabase(const std::string& sql) {
    Conn conn = connect(std::string(env("KILN_TEST_DSN")) + " dbname=" + db_name_);
    EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    return value(conn.get(), sql);
  }
  Outcome migrate(const std::vector<std::string>& args = {}) {
    return runCommand(env("MIGRATE_BIN"), args,
                      {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(port_)}, {"DB_NAME", db_name_},
                       {"DB_USER", env("KILN_TEST_USER")}, {"DB_PASSWORD", env("KILN_TEST_PASSWORD")},
                       {"DB_MIGRATE_LOCK_TIMEOUT", "60"}});
  }
  internal::config::DatabaseConfig lockConfig() const {
    internal::config::DatabaseConfig config = internal::config::DefaultDatabaseConfig();
    config.Host = "127.0.0.1";
    config.Port = port_;
    config.User = env("KILN_TEST_USER");
    config.Password = env("KILN_TEST_PASSWORD");
    config.DBName = db_name_;
    return config;
  }

  Conn admin_{nullptr, &PQfinish};
  std::vector<std::shared_ptr<kiln::DB>> handles_;  // closed with the pooler's sessions
  std::string db_name_, dir_;
  int port_ = 0;
};

struct ModeCase {
  const char* mode;
  int runs;                 // started at the same moment on an empty database
  int want_status;          // of every run
  const char* want_schema;  // kSchemaCounts afterwards
  std::vector<std::string> args = {};
};

TEST_F(PoolerTest, ConcurrentRunsInEachPoolMode) {
  const ModeCase cases[] = {
      {"session", 4, 0, kFullSchema},
      {"transaction", 4, 0, kFullSchema},
      {"statement", 1, 1, kNoSchema},  // no transaction, hence no lock: refused before any change
      // A whole run in one transaction keeps one server session in either mode.
      {"session", 4, 0, kFullSchema, {"-single_transaction"}},
      {"transaction", 4, 0, kFullSchema, {"-single_transaction"}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.args.empty() ? "" : " " + c.args.front()));
    startPooler(c.mode);
    recreateDatabase();
    std::vector<Outcome> outcomes(c.runs);
    std::vector<std::thread> threads;
    for (Outcome& o : outcomes) threads.emplace_back([&o, &c, this] { o = migrate(c.args); });
    for (std::thread& t : threads) t.join();
    for (const Outcome& o : outcomes) {
      EXPECT_EQ(o.status, c.want_status) << o.err;
      if (c.want_status == 0) {
        EXPECT_NE(o.out.find("✓ Database migrations completed successfully"), std::string::npos) << o.out;
        EXPECT_EQ(o.err.find("error releasing the migration lock"), std::string::npos) << o.err;
      } else {
        EXPECT_NE(o.err.find("Error migrating database: error taking the migration lock: "), std::string::npos)
            << o.err;
        EXPECT_EQ(o.out.find("Running database migrations"), std::string::npos) << o.out;
      }
    }
    EXPECT_EQ(onDatabase(kSchemaCounts), c.want_schema);
    // Every run unlocked before it ended: no server session the pooler keeps holds the lock.
    EXPECT_EQ(onDatabase(kAdvisoryLocks), "0");
    stopPooler();
  }
}

// A small session pool: the pooler ends a client that waits more than 10 s for a server session,
// while a report keeps one session and a table for 12 s, which the run holding the migration lock
// waits for. Waiting runs hold a server session only for the moment of each try, so the holder
// gets the session its change needs, every waiting try gets one in time, and all eight succeed.
TEST_F(PoolerTest, EightRunsShareASessionPoolOfFour) {
  startPooler("session", 4, "query_wait_timeout = 10\n");
  recreateDatabase();
  ASSERT_EQ(migrate().status, 0);
  onDatabase("DROP TABLE time_entries");  // its CREATE TABLE waits for the report's lock on activities
  Conn report = connect(poolerDsn(db_name_));
  ASSERT_EQ(PQstatus(report.get()), CONNECTION_OK) << PQerrorMessage(report.get()) << log();
  value(report.get(), "BEGIN");
  value(report.get(), "LOCK TABLE activities IN SHARE MODE");
  std::thread reporter([&report] {
    std::this_thread::sleep_for(std::chrono::seconds(12));
    value(report.get(), "ROLLBACK");
  });
  std::vector<Outcome> outcomes(8);
  std::vector<std::thread> runs;
  for (Outcome& o : outcomes) runs.emplace_back([&o, this] { o = migrate(); });
  for (std::thread& t : runs) t.join();
  reporter.join();
  for (const Outcome& o : outcomes) EXPECT_EQ(o.status, 0) << o.err << log();
  EXPECT_EQ(onDatabase(kSchemaCounts), kFullSchema);
  EXPECT_EQ(onDatabase(kAdvisoryLocks), "0");
}

// A pool whose only server session another client keeps: the pooler ends the run's wait for one,
// and the run says it was the pooler.
TEST_F(PoolerTest, APoolersEndOfTheRunIsNamed) {
  startPooler("session", 1, "query_wait_timeout = 1\n");
  recreateDatabase();
  Conn occupant = connect(poolerDsn(db_name_));
  ASSERT_EQ(value(occupant.get(), "SELECT 1"), "1") << log();
  const Outcome o = migrate();
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("Error initializing database: error connecting to the database: the connection pooler ended "
                       "the session: FATAL: query_wait_timeout (SQLSTATE 08P01)"),
            std::string::npos)
      << o.err;
}

// When the pooler lends server sessions per transaction, a session that took the lock must not be
// lent to the next client while the lock is held: that client would be granted the lock again.
TEST_F(PoolerTest, TransactionPoolingKeepsTheLockToItsHolder) {
  startPooler("transaction", 2);
  recreateDatabase();
  const auto ignore = [](const std::string&) {};
  const platform::Context ctx = platform::Context::Background();
  // Each lock is taken on a handle of its own, as by runs of their own.
  auto acquire = [&] {
    auto [handle, open_err] = internal::db::GetKilnDB(db_name_, lockConfig());
    EXPECT_FALSE(open_err) << open_err.Message();
    handles_.push_back(handle);
    return internal::db::MigrationLock::Acquire(ctx, handle, db_name_, 0, ignore);
  };
  auto [first, err] = acquire();
  ASSERT_FALSE(err) << err.Message();
  auto [second, second_err] = acquire();
  EXPECT_EQ(second, nullptr);
  ASSERT_TRUE(second_err);
  EXPECT_NE(second_err.Message().find("gave up waiting for the migration lock of database " + db_name_),
            std::string_view::npos)
      << second_err.Message();
  EXPECT_EQ(onDatabase(kAdvisoryLocks), "3");  // the database's key shared, the schema's and the run's own key
  EXPECT_FALSE(first->Release()) << "the holder lost its session";
  auto [third, third_err] = acquire();
  ASSERT_FALSE(third_err) << third_err.Message();
  EXPECT_FALSE(third->Release());
  EXPECT_EQ(onDatabase(kAdvisoryLocks), "0");
}

// A run's prepared statements live in its transactions and are deallocated as each ends: the server
// sessions a transaction pooler lends to the next client hold none of them. With two server
// sessions, two clients inside a transaction each hold one, so both are looked at.
TEST_F(PoolerTest, NoPreparedStatementOutlivesARun) {
  startPooler("transaction", 2);
  recreateDatabase();
  for (const char* run : {"cold", "warm"}) {
    SCOPED_TRACE(run);
    Outcome o = migrate();
    ASSERT_EQ(o.status, 0) << o.err;
  }
  EXPECT_EQ(onDatabase(kSchemaCounts), kFullSchema);
  Conn first = connect(poolerDsn(db_name_)), second = connect(poolerDsn(db_name_));
  std::set<std::string> sessions;
  for (PGconn* c : {first.get(), second.get()}) {
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c) << log();
    value(c, "BEGIN");
    sessions.insert(value(c, "SELECT pg_backend_pid()"));
    EXPECT_EQ(value(c, "SELECT count(*) FROM pg_prepared_statements"), "0");
  }
  EXPECT_EQ(sessions.size(), 2u);
  for (PGconn* c : {first.get(), second.get()}) value(c, "COMMIT");
}

}  // namespace
