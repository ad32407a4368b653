// Runs of the built migrate command against a primary and its hot standby, both started by the test
// on two loopback addresses with the same port. DB_HOST lists the standby first; libpq's
// PGTARGETSESSIONATTRS decides whether a run goes on to the primary or stays on the standby.

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pg/command.h"

namespace {

using tests::pg::Outcome;
using tests::pg::env;
using tests::pg::freePort;
using tests::pg::pgTool;
using tests::pg::runCommand;
using Env = std::map<std::string, std::string>;
using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

const std::string kPrimaryHost = "127.0.0.2";
const std::string kStandbyHost = "127.0.0.3";
const std::string kDatabase = "hourledger_ha";
const std::string kTableCount = "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'";

// The command that was built with this test, unless MIGRATE_BIN names another build of it.
std::string migrateBin() {
  const char* bin = env("MIGRATE_BIN");
  return bin != nullptr ? bin : KILN_MIGRATE_BIN;
}

// Each test starts its own primary and standby in a fresh directory and removes both afterwards.
// The clusters belong to the OS user postgres when the test runs as root (the server refuses
// root), otherwise to the current user.
class ReplicaPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(pgTool("initdb").c_str(), X_OK) != 0 || access(pgTool("pg_basebackup").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "the PostgreSQL server programs are not installed in " << pgTool("");
    }
    char dir[] = "/tmp/kiln_replica_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_NO_FATAL_FAILURE(giveToOwner(dir_));
    port_ = freePort({kPrimaryHost, kStandbyHost});  // the same port on both addresses
    ASSERT_NE(port_, 0) << "no port is free on both " << kPrimaryHost << " and " << kStandbyHost;
    ASSERT_NO_FATAL_FAILURE(startPrimary());
    ASSERT_NO_FATAL_FAILURE(startStandby());
    ASSERT_EQ(scalar(kStandbyHost, "postgres", "SELECT pg_is_in_recovery()"), "t");
  }

  // Stops at once whatever was started, also after a failure, and removes the directory.
  void TearDown() override {
    if (dir_.empty()) return;
    for (const char* data : {"standby", "primary"}) {
      if (std::filesystem::exists(dir_ + "/" + data + "/postmaster.pid")) {
        asOwner("pg_ctl", {"stop", "-D", dir_ + "/" + data, "-m", "immediate", "-w", "-t", "30"});
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Runs a server program as the clusters' owner, from the root directory, which that user may enter.
  Outcome asOwner(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"-C", "/"};
    if (geteuid() == 0) argv.insert(argv.end(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    argv.push_back(pgTool(tool));
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand("/usr/bin/env", argv, {});
  }

  void ownerRuns(const std::string& tool, const std::vector<std::string>& args) {
    const Outcome run = asOwner(tool, args);
    ASSERT_EQ(run.status, 0) << tool << " failed:\n" << run.out << run.err;
  }

  void giveToOwner(const std::string& path) {
    if (geteuid() != 0) return;
    const passwd* owner = getpwnam("postgres");
    ASSERT_NE(owner, nullptr) << "the OS user postgres is missing";
    ASSERT_EQ(chown(path.c_str(), owner->pw_uid, owner->pw_gid), 0) << path;
  }

  // Writes or (std::ios::app) adds to a file of a cluster; in postgresql.conf a later line wins.
  void writeFile(const std::string& path, const std::string& lines, std::ios::openmode mode) {
    std::ofstream file(path, mode);
    file << lines;
    ASSERT_TRUE(file.good()) << path;
  }

  // Lines that have the cluster in `data` listen on `host` only, with its socket in a directory of its
  // own beside `data` (two clusters on one port cannot share one, and a base backup would copy the
  // socket's lock file from the primary's data directory).
  void listenLines(const std::string& data, const std::string& host, std::string& lines) {
    const std::string sockets = data + ".sockets";
    ASSERT_TRUE(std::filesystem::create_directory(sockets)) << sockets;
    ASSERT_NO_FATAL_FAILURE(giveToOwner(sockets));
    lines += "listen_addresses = '" + host + "'\nunix_socket_directories = '" + sockets + "'\n";
  }

  // Starts the cluster in `data` on the pair's port; a failure shows the server's log.
  void start(const std::string& data) {
    const Outcome run = asOwner(
        "pg_ctl", {"start", "-D", data, "-l", data + ".log", "-w", "-t", "30", "-o", "-p " + std::to_string(port_)});
    std::ifstream log(data + ".log");
    ASSERT_EQ(run.status, 0) << run.out << run.err << std::string(std::istreambuf_iterator<char>(log), {});
  }

  // Trust over TCP from the loopback network, for sessions and for replication; the standby
  // copies these files.
  void startPrimary() {
    const std::string data = dir_ + "/primary";
    ASSERT_NO_FATAL_FAILURE(
        ownerRuns("initdb", {"-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C.UTF-8"}));
    ASSERT_NO_FATAL_FAILURE(writeFile(
        data + "/pg_hba.conf",
        "local all all trust\nhost all all 127.0.0.0/8 trust\nhost replication all 127.0.0.0/8 trust\n",
        std::ios::trunc));
    std::string lines = "fsync = off\n";
    ASSERT_NO_FATAL_FAILURE(listenLines(data, kPrimaryHost, lines));
    ASSERT_NO_FATAL_FAILURE(writeFile(data + "/postgresql.conf", lines, std::ios::app));
    start(data);
  }

  // A base backup of the primary that streams from it (-R writes the standby's connection to it).
  void startStandby() {
    const std::string data = dir_ + "/standby";
    ASSERT_NO_FATAL_FAILURE(ownerRuns("pg_basebackup", {"-h", kPrimaryHost, "-p", std::to_string(port_), "-U",
                                                        "postgres", "-D", data, "-R", "-X", "stream", "-c", "fast"}));
    std::string lines;
    ASSERT_NO_FATAL_FAILURE(listenLines(data, kStandbyHost, lines));
    ASSERT_NO_FATAL_FAILURE(writeFile(data + "/postgresql.conf", lines, std::ios::app));
    start(data);
  }

  Conn connect(const std::string& host, const std::string& db) {
    const std::string dsn = "host=" + host + " port=" + std::to_string(port_) + " user=postgres dbname=" + db +
                            " sslmode=disable connect_timeout=5";
    return Conn(PQconnectdb(dsn.c_str()), &PQfinish);
  }

  // The one value `sql` yields on `host`, or the error text in brackets.
  std::string scalar(const std::string& host, const std::string& db, const std::string& sql) {
    Conn conn = connect(host, db);
    if (PQstatus(conn.get()) != CONNECTION_OK) return "[" + std::string(PQerrorMessage(conn.get())) + "]";
    Result res(PQexec(conn.get(), sql.c_str()), &PQclear);
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return "[" + std::string(PQerrorMessage(conn.get())) + "]";
    const int rows = PQntuples(res.get());
    return rows == 1 ? PQgetvalue(res.get(), 0, 0) : "[" + std::to_string(rows) + " rows]";
  }

  // Asks the standby until replay has brought it `want`, for at most about 30 seconds; the last answer.
  std::string awaitOnStandby(const std::string& db, const std::string& sql, const std::string& want) {
    std::string have;
    for (int attempt = 0; attempt < 300; ++attempt) {
      have = scalar(kStandbyHost, db, sql);
      if (have == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return have;
  }

  // A run of migrate with the standby listed before the primary.
  Outcome migrate(const std::vector<std::string>& args, const Env& extra) {
    Env vars{{"DB_HOST", kStandbyHost + "," + kPrimaryHost},
             {"DB_PORT", std::to_string(port_)},
             {"DB_USER", "postgres"},
             {"DB_NAME", kDatabase},
             {"DB_SSLMODE", "disable"}};
    vars.insert(extra.begin(), extra.end());
    return runCommand(migrateBin(), args, vars);
  }

  // Creates the database on the primary and waits until the standby has it too.
  void createReplicatedDatabase() {
    Conn primary = connect(kPrimaryHost, "postgres");
    Result made(PQexec(primary.get(), ("CREATE DATABASE " + kDatabase).c_str()), &PQclear);
    ASSERT_EQ(PQresultStatus(made.get()), PGRES_COMMAND_OK) << PQerrorMessage(primary.get());
    ASSERT_EQ(awaitOnStandby(kDatabase, kTableCount, "0"), "0");
  }

  // Asks the standby to stop or go on replaying what the primary streams.
  void setReplay(const char* function) {
    ASSERT_EQ(scalar(kStandbyHost, "postgres", std::string("SELECT count(*) FROM ") + function + "()"), "1");
  }

  std::string dir_;
  int port_ = 0;
};

// The maintenance connection passes over the standby: the database is dropped and created again
// on the primary, and the target connection goes straight there, whatever the standby has replayed
// meanwhile. The eight tables are made on the primary and reach the standby by replay.
TEST_F(ReplicaPair, ReadWriteSessionsMigrateThePrimary) {
  ASSERT_NO_FATAL_FAILURE(createReplicatedDatabase());
  const Outcome run = migrate({"-drop_db", "-create_db"}, {{"PGTARGETSESSIONATTRS", "read-write"}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("✓ Database " + kDatabase + " created successfully"), std::string::npos) << run.out;
  EXPECT_EQ(scalar(kPrimaryHost, kDatabase, kTableCount), "8");
  EXPECT_EQ(awaitOnStandby(kDatabase, kTableCount, "8"), "8");
}

// A standby listed first that lacks the database just created refuses a session on it; the run
// does not ask it and migrates the primary. Replay is paused throughout, so the standby is sure to
// be behind; afterwards it catches up.
TEST_F(ReplicaPair, StandbyBehindTheNewDatabaseIsNotAsked) {
  ASSERT_NO_FATAL_FAILURE(setReplay("pg_wal_replay_pause"));
  const Outcome run = migrate({"-create_db"}, {{"PGTARGETSESSIONATTRS", "read-write"}});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(scalar(kPrimaryHost, kDatabase, kTableCount), "8");
  const std::string exists = "SELECT count(*) FROM pg_database WHERE datname = '" + kDatabase + "'";
  EXPECT_EQ(scalar(kStandbyHost, "postgres", exists), "0");
  ASSERT_NO_FATAL_FAILURE(setReplay("pg_wal_replay_resume"));
  EXPECT_EQ(awaitOnStandby(kDatabase, kTableCount, "8"), "8");
}

// Without the setting a run stays on the standby listed first and fails on its first change,
// whichever connection sends it, with the hint that names the way out; the primary is left as it was.
TEST_F(ReplicaPair, AnyRunOnTheStandbyFailsReadOnly) {
  const std::string hint = "the server is a standby: list the primary first or set PGTARGETSESSIONATTRS=read-write";
  const Outcome create = migrate({"-create_db"}, {});
  EXPECT_EQ(create.status, 1) << create.out << create.err;
  EXPECT_NE(create.err.find("cannot execute CREATE DATABASE in a read-only transaction"), std::string::npos)
      << create.err;
  EXPECT_NE(create.err.find(hint), std::string::npos) << create.err;
  EXPECT_EQ(scalar(kPrimaryHost, "postgres", "SELECT count(*) FROM pg_database WHERE datname = '" + kDatabase + "'"),
            "0");

  ASSERT_NO_FATAL_FAILURE(createReplicatedDatabase());

  const Outcome migrate_run = migrate({}, {});
  EXPECT_EQ(migrate_run.status, 1) << migrate_run.out << migrate_run.err;
  EXPECT_NE(migrate_run.err.find("cannot execute CREATE TABLE in a read-only transaction"), std::string::npos)
      << migrate_run.err;
  EXPECT_NE(migrate_run.err.find(hint), std::string::npos) << migrate_run.err;
  EXPECT_EQ(scalar(kPrimaryHost, kDatabase, kTableCount), "0");
}

}  // namespace
