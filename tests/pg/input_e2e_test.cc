// End-to-end runs of the migrate command with bad settings and flags, and with a server that
// fails under it: the exit status, the message that names what failed, no password in the output
// and no database left behind that the run did not mean to create.

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pg/command.h"
#include "tests/pg/command_fixture.h"
#include "tests/pg/silent_relay.h"

namespace {

using tests::pg::Outcome;
using tests::pg::doubleQuoted;
using tests::pg::env;
using tests::pg::runCommand;
using tests::pg::serverEnv;
using Env = std::map<std::string, std::string>;

// The first line of the message a failed run ends with: for a fatal exit the last line on standard
// error that starts with the date and time (without them), for a command-line error the first line.
std::string message(const Outcome& run) {
  if (run.status == 2) return run.err.substr(0, run.err.find('\n'));
  static const std::regex dated("(?:^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ([^\n]*)");
  std::string last = "(no fatal line)";
  for (auto it = std::sregex_iterator(run.err.begin(), run.err.end(), dated); it != std::sregex_iterator(); ++it) {
    last = (*it)[1].str();
  }
  return last;
}

// A loopback port that nothing listens on: the kernel picks a free one, the socket is closed again.
std::string freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return "1";
  }
  close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

class MigrateInput : public tests::pg::CommandTest {
 protected:
  MigrateInput() : CommandTest("input") {}
  void SetUp() override {
    CommandTest::SetUp();
    tag_ = "_" + std::to_string(getpid()) + "_";
    db_name_ = "input" + tag_ + "db";
  }

  // The settings that reach the test server and its database db_name_.
  Env goodEnv() const {
    return serverEnv(db_name_);
  }
  Outcome migrate(const std::vector<std::string>& args, const Env& e) {
    return runCommand(env("MIGRATE_BIN"), args, e);
  }
  // The databases whose names carry this process's tag: other tests create theirs meanwhile.
  std::vector<std::string> databases() {
    return column(admin_.get(), "SELECT datname FROM pg_database WHERE strpos(datname, $1) > 0 ORDER BY 1", {tag_});
  }

  Outcome terminatedHalfway();
  static void expectNoPassword(const Outcome& run, const Env& e) {
    const auto it = e.find("DB_PASSWORD");
    if (it == e.end() || it->second.empty()) return;
    const std::string& password = it->second;
    EXPECT_EQ(run.out.find(password), std::string::npos) << "the password leaked: " << run.out;
    EXPECT_EQ(run.err.find(password), std::string::npos) << "the password leaked: " << run.err;
  }

  std::string tag_;  // in every database name a test here uses
};

// One bad setting or flag per row, each on top of settings that would otherwise succeed.
struct InputCase {
  std::string name;
  Env change;                      // over goodEnv(); an empty value removes the variable
  std::vector<std::string> args;
  int status;
  std::string message;             // how the message naming the failure starts
  std::string names = "";          // and what it says further on
  bool creates = false;            // the run means to create DB_NAME
  bool plans_too = false;          // -check and -dry_run fail alike on the database the run made
};

// A search path whose first schema the run may not act on: refused before any change, in every mode.
InputCase badSearchPath(const std::string& path, const std::string& message) {
  return {"search_path " + path, {{"PGOPTIONS", "-c search_path=" + path}}, {"-create_db"}, 1,
          "Error migrating database: error migrating database: " + message, "", true, true};
}

// A connect timeout the client library would refuse too, refused before connecting instead of
// meaning "no limit".
InputCase badConnectTimeout(const std::string& text) {
  return {"PGCONNECT_TIMEOUT \"" + text + "\"", {{"PGCONNECT_TIMEOUT", text}}, {"-create_db"}, 1,
          "Invalid configuration: PGCONNECT_TIMEOUT must be a whole number of seconds from 0 to 2147483647, not \"" +
              text + "\""};
}

// A wait for a table's lock that is no duration greater than zero, refused before connecting.
InputCase badTableLockWait(const std::string& name, const std::string& text) {
  return {name + " \"" + text + "\"", {{name, text}}, {"-create_db"}, 1,
          "Invalid configuration: " + name + " must be a duration greater than zero such as 1s or 500ms (at most "
          "2147483647ms), not \"" + text + "\""};
}

TEST_F(MigrateInput, BadSettingsAndFlags) {
  // A label longer than 63 characters is refused by the resolver itself: no name server is asked.
  const std::string free_port = freeLoopbackPort();
  const std::string unknown_host = std::string(64, 'h') + ".invalid";
  const std::string long_name = ("input" + tag_ + std::string(70, 'n')).substr(0, 70);
  // A directory instead of a host name makes the port visible in the socket path without TCP.
  const std::string no_socket_dir = "/nonexistent-kiln-socket-dir";
  const std::string connect_failed = "Error getting kiln DB: error connecting to the database: ";
  const std::string port_kept = connect_failed + "connection to server on socket \"" + no_socket_dir +
                                "/.s.PGSQL.5432\" failed: No such file or directory";
  const std::string missing_schema = "schema tenant_missing of the search path does not exist: create it first";
  const InputCase cases[] = {
      {"port 0 keeps the default", {{"DB_HOST", no_socket_dir}, {"DB_PORT", "0"}}, {"-create_db"}, 1, port_kept},
      {"port -1 keeps the default", {{"DB_HOST", no_socket_dir}, {"DB_PORT", "-1"}}, {"-create_db"}, 1, port_kept},
      {"port abc keeps the default", {{"DB_HOST", no_socket_dir}, {"DB_PORT", "abc"}}, {"-create_db"}, 1, port_kept},
      {"port 99999", {{"DB_PORT", "99999"}}, {"-create_db"}, 1,
       "Invalid configuration: port 99999 is out of range: a TCP port is 1 to 65535"},
      {"nothing listens on the port", {{"DB_PORT", free_port}}, {"-create_db"}, 1, connect_failed,
       "port " + free_port + " failed: Connection refused"},
      {"host with a blank", {{"DB_HOST", "127.0.0.1 x"}}, {"-create_db"}, 1, connect_failed,
       "could not translate host name \"127.0.0.1 x\""},
      {"host with a quote", {{"DB_HOST", "127.0.0.1'"}}, {"-create_db"}, 1, connect_failed,
       "could not translate host name \"127.0.0.1'\""},
      {"host with a setting", {{"DB_HOST", "x host=evil"}}, {"-create_db"}, 1, connect_failed,
       "could not translate host name \"x host=evil\""},
      {"unknown host", {{"DB_HOST", unknown_host}}, {"-create_db"}, 1, connect_failed,
       "could not translate host name \"" + unknown_host + "\""},
      {"unknown user", {{"DB_USER", "no_such_role"}}, {"-create_db"}, 1, connect_failed,
       "password authentication failed for user \"no_such_role\""},
      {"wrong password", {{"DB_PASSWORD", "Wr0ng-pw-q8zx"}}, {"-create_db"}, 1, connect_failed,
       "password authentication failed for user"},
      {"name with a quote", {{"DB_NAME", "in\"put" + tag_}}, {"-drop_db", "-create_db"}, 0, "", "", true},
      {"name in upper case", {{"DB_NAME", "INPUT" + tag_ + "Upper"}}, {"-drop_db", "-create_db"}, 0, "", "", true},
      {"non-ASCII name", {{"DB_NAME", "input" + tag_ + "é_ß_ü"}}, {"-drop_db", "-create_db"}, 0, "", "", true},
      {"name of 70 bytes", {{"DB_NAME", long_name}}, {"-drop_db", "-create_db"}, 1,
       "Invalid configuration: database name is 70 bytes long; PostgreSQL allows at most 63"},
      {"missing database", {}, {}, 1, "Error initializing database: error connecting to the database: ",
       "database \"" + db_name_ + "\" does not exist"},
      {"sslmode bogus", {{"DB_SSLMODE", "bogus"}}, {"-create_db"}, 1, connect_failed + "invalid sslmode value: \"bogus\""},
      {"sslmode require without TLS", {{"DB_SSLMODE", "require"}}, {"-create_db"}, 1, connect_failed,
       "server does not support SSL, but SSL was required"},
      {"user of 64 bytes", {{"DB_USER", std::string(64, 'u')}}, {"-create_db"}, 1,
       "Invalid configuration: user name is 64 bytes long; PostgreSQL allows at most 63"},
      {"options too long for a start-up packet", {{"PGOPTIONS", "-c search_path=" + std::string(10000, 's')}},
       {"-create_db"}, 1, connect_failed + "the connection's start-up packet would be 100",
       " bytes, and the server accepts at most 10000: the options (PGOPTIONS and run-time parameters) take 10015 bytes"},
      badConnectTimeout("abc"), badConnectTimeout("10s"), badConnectTimeout(" 3"), badConnectTimeout("-5"),
      badConnectTimeout("2147483648"),
      badTableLockWait("DB_MIGRATE_TABLE_LOCK_TIMEOUT", "0"), badTableLockWait("DB_MIGRATE_TABLE_LOCK_TIMEOUT", "-1s"),
      badTableLockWait("DB_MIGRATE_TABLE_LOCK_TIMEOUT", "soon"),
      badTableLockWait("DB_MIGRATE_TABLE_LOCK_DEADLINE", "0ms"), badTableLockWait("DB_MIGRATE_TABLE_LOCK_DEADLINE", "1.5m"),
      {"bad boolean", {}, {"-drop_db=maybe"}, 2, "invalid boolean value \"maybe\" for -drop_db: parse error"},
      {"unknown flag", {}, {"-create_db", "-force"}, 2, "flag provided but not defined: -force"},
      // A flag of the command after the first argument would be an ignored argument: refused.
      {"flag after an argument", {}, {"plan", "-dry_run"}, 2,
       "flag -dry_run after the argument \"plan\": flags must come before arguments"},
      {"flag with two dashes and a value after an argument", {}, {"-create_db", "x", "-v", "--check=false"}, 2,
       "flag -check after the argument \"x\": flags must come before arguments"},
      {"string flag after an argument", {}, {"plan", "a", "-format", "json"}, 2,
       "flag -format after the argument \"plan\": flags must come before arguments"},
      {"flag after the terminator", {}, {"--", "-single_transaction"}, 2,
       "flag -single_transaction after the argument \"--\": flags must come before arguments"},
      // A help request after an argument would otherwise migrate for real.
      {"help after an argument", {}, {"plan", "-h"}, 2,
       "flag -h after the argument \"plan\": flags must come before arguments"},
      {"help with two dashes after an argument", {}, {"-create_db", "x", "--help"}, 2,
       "flag -help after the argument \"x\": flags must come before arguments"},
      {"verbose after an argument keeps its meaning", {{"DB_NAME", "input" + tag_ + "_verbose"}},
       {"-drop_db", "-create_db", "plan", "--verbose", "-v"}, 0, "", "", true},
      {"format other than sql or json", {}, {"-dry_run", "-format=xml"}, 2,
       "invalid value \"xml\" for flag -format: sql or json"},
      {"json without a plan", {}, {"-format", "json"}, 2,
       "-format=json needs -dry_run or -check: a migration prints no plan"},
      badSearchPath("tenant_missing,public", missing_schema), badSearchPath("tenant_missing", missing_schema),
      badSearchPath("pg_temp,public", "the search path starts with pg_temp: the tables would be temporary"),
      badSearchPath("pg_catalog,public", "the search path starts with pg_catalog: the tables would be system tables"),
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    Env e = goodEnv();
    for (const auto& [k, v] : c.change) e[k] = v;
    const std::vector<std::string> before = databases();

    const Outcome run = migrate(c.args, e);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.status != 0) {
      EXPECT_EQ(message(run).substr(0, c.message.size()), c.message) << run.err;
      EXPECT_NE(message(run).find(c.names), std::string::npos) << message(run);
    }
    if (c.status == 2 || c.message.starts_with("Invalid configuration")) {
      EXPECT_EQ(run.out, "");  // refused before anything is sent
    }
    expectNoPassword(run, e);

    std::vector<std::string> after = databases();
    for (const char* flag : {"-check", "-dry_run"}) {
      if (!c.plans_too) break;
      const Outcome plan = migrate({flag}, e);
      EXPECT_EQ(plan.status, c.status) << flag << plan.out << plan.err;
      EXPECT_EQ(message(plan).substr(0, c.message.size()), c.message) << flag << plan.err;
    }
    if (c.creates && c.status != 0) {
      Conn made = connect(e["DB_NAME"]);  // nothing was sent: the database the run made holds no table
      EXPECT_EQ(value(made.get(), "SELECT count(*) FROM pg_class WHERE relkind = 'r' AND relnamespace NOT IN "
                                  "('pg_catalog'::regnamespace, 'information_schema'::regnamespace)"),
                "0");
    }
    if (c.creates) {
      EXPECT_EQ(value(admin_.get(), "SELECT count(*) FROM pg_database WHERE datname = $1", {e["DB_NAME"]}), "1");
      dropDatabase(e["DB_NAME"]);
      after = databases();
    }
    EXPECT_EQ(after, before);
  }
}

// A port no server can listen on is named before connecting, not left to the client's parse
// error, which cannot show the value.
TEST_F(MigrateInput, PortOutOfRangeIsNamedBeforeConnecting) {
  Env e = goodEnv();
  e["DB_PORT"] = "99999";
  const Outcome run = migrate({"-create_db"}, e);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");  // refused before "Connecting to database..."
  EXPECT_EQ(message(run), "Invalid configuration: port 99999 is out of range: a TCP port is 1 to 65535");
}

// Runs migrate on db_name_ and terminates its backend once four tables are made. The fifth table,
// activities, exists as a stub that this connection holds locked, so the run waits on it with
// exactly four tables behind it, and the backend found waiting there is the run's.
Outcome MigrateInput::terminatedHalfway() {
  const std::vector<std::string> before = databases();
  EXPECT_TRUE(column(admin_.get(), "CREATE DATABASE " + doubleQuoted(db_name_)).empty());
  Conn target = connect(db_name_);
  EXPECT_TRUE(column(target.get(), "CREATE TABLE activities (id bytea PRIMARY KEY)").empty());
  EXPECT_TRUE(column(target.get(), "BEGIN").empty());
  EXPECT_TRUE(column(target.get(), "LOCK TABLE activities IN ACCESS EXCLUSIVE MODE").empty());

  std::atomic<bool> done{false};
  Outcome run;
  std::thread runner([&] {
    run = migrate({}, goodEnv());
    done = true;
  });
  std::string pid;
  for (int i = 0; i < 3000 && pid.empty() && !done; ++i) {  // a bound, no timing: the wait is on a lock
    pid = value(admin_.get(), "SELECT pid FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = 'Lock'",
              {db_name_});
    if (pid.empty()) usleep(10 * 1000);
  }
  EXPECT_FALSE(pid.empty()) << "the run never waited on activities";
  EXPECT_EQ(value(target.get(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename <> 'activities'"),
            "4");
  if (!pid.empty()) {
    EXPECT_EQ(value(admin_.get(), "SELECT pg_terminate_backend($1)", {pid}), "t");
  }
  EXPECT_TRUE(column(target.get(), "ROLLBACK").empty());
  runner.join();
  std::vector<std::string> after = databases();
  std::erase(after, db_name_);
  EXPECT_EQ(after, before);
  return run;
}

TEST_F(MigrateInput, BackendTerminatedHalfwayFailsAndTheNextRunCompletes) {
  Env e = goodEnv();
  const Outcome run = terminatedHalfway();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(message(run).rfind("Error migrating database: ", 0), 0u) << run.err;
  EXPECT_EQ(run.out.find("✓ Database migrations completed successfully"), std::string::npos);
  expectNoPassword(run, e);

  const Outcome again = migrate({}, e);
  ASSERT_EQ(again.status, 0) << again.err;
  Conn target = connect(db_name_);
  const std::string counts =
      "SELECT (SELECT count(*) FROM pg_tables WHERE schemaname = 'public') || ' ' ||"
      " (SELECT count(*) FROM pg_constraint WHERE connamespace = 'public'::regnamespace AND contype = 'f') || ' ' ||"
      " (SELECT count(*) FROM pg_constraint WHERE connamespace = 'public'::regnamespace AND contype = 'u') || ' ' ||"
      " (SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'idx\\_%')";
  EXPECT_EQ(value(target.get(), counts), "8 6 2 22");

  // Column by column the same as a database migrated in one go.
  const std::string columns =
      "SELECT string_agg(table_name || '.' || column_name || ' ' || data_type || ' ' || is_nullable || ' ' ||"
      " coalesce(column_default, '-'), ', ' ORDER BY table_name, column_name)"
      " FROM information_schema.columns WHERE table_schema = 'public'";
  const std::string reference = db_name_ + "_ref";
  Env ref_env = e;
  ref_env["DB_NAME"] = reference;
  ASSERT_EQ(migrate({"-create_db"}, ref_env).status, 0);
  Conn fresh = connect(reference);
  EXPECT_EQ(value(target.get(), columns), value(fresh.get(), columns));
  EXPECT_EQ(value(fresh.get(), counts), "8 6 2 22");
  fresh.reset();
  dropDatabase(reference);
}

// When the server ends the connection, its reason comes before the client's "server closed the
// connection unexpectedly".
TEST_F(MigrateInput, TerminatedBackendReportsTheServersReason) {
  const Outcome run = terminatedHalfway();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("terminating connection due to administrator command"), std::string::npos) << run.err;
}

// A server that falls silent: from the start (it accepts and never answers), or once the run sends
// its first CREATE TABLE while it holds the migration lock, with or without its packets dropped.
// Every run ends, with status 1 and the line that says why, within its bound of the signal, or of
// the silence when no signal is sent. Each row is a test of its own, so that ctest runs the rows side
// by side: the wait of one (up to a minute and a half for the keepalives) is not added to the others'.
struct SilenceCase {
  std::string name;
  std::string trigger;  // what the run sends when the server falls silent; empty: from the start
  bool drop;            // the packets of the server's port are dropped from then on
  Env change;
  int interrupt_ms;     // SIGINT this long after the silence; 0: none
  int within_ms;        // the bound
  std::string message;  // how the last line starts; $KILN_TEST_HOST stands for that variable's value
};

const SilenceCase kSilenceCases[] = {
    {"connecting without a limit, SIGINT", "", false, {{"PGCONNECT_TIMEOUT", "0"}}, 1000, 1000,
     "Interrupted: SIGINT"},
    {"connecting with a limit of 2 s", "", false, {{"PGCONNECT_TIMEOUT", "2"}}, 0, 4000,
     "Error getting kiln DB: error connecting to the database: connecting to $KILN_TEST_HOST:"},
    // The cancel request reaches a server that never answers it either.
    {"mid-run, SIGINT", "CREATE TABLE", false, {}, 1000, 8000,
     "Interrupted: SIGINT; the server did not answer the cancel request, and the connection was given up"},
    // The keepalives and the TCP user timeout end both connections of the run.
    {"mid-run, packets dropped", "CREATE TABLE", true, {}, 0, 90000, "Error migrating database: "},
    {"mid-run, packets dropped, SIGINT", "CREATE TABLE", true, {}, 1000, 8000,
     "Interrupted: SIGINT; the server did not answer the cancel request, and the connection was given up"},
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class SilentServer : public MigrateInput, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentServer, EndsTheRunWithinItsBound) {
  const SilenceCase& c = GetParam();
  using Clock = std::chrono::steady_clock;
  if (!c.trigger.empty()) {
    ASSERT_TRUE(column(admin_.get(), "CREATE DATABASE " + doubleQuoted(db_name_)).empty());
  }
  tests::pg::SilentRelay relay(env("KILN_TEST_HOST"), std::stoi(goodEnv()["DB_PORT"]), c.trigger);
  ASSERT_NE(relay.Port(), 0);
  Env e = goodEnv();
  e["DB_PORT"] = std::to_string(relay.Port());
  for (const auto& [k, v] : c.change) e[k] = v;

  std::atomic<bool> done{false};
  Clock::time_point from{};
  bool dropped = true;
  std::thread watcher([&] {
    // Bounded: the silence within a minute, the run's end within its bound and a margin, or SIGKILL.
    const Clock::time_point start = Clock::now();
    while (!done && !relay.WaitSilent(std::chrono::milliseconds(100)) && Clock::now() - start < std::chrono::minutes(1)) {
    }
    from = Clock::now();
    std::optional<tests::pg::PacketDrop> drop;
    if (c.drop) drop.emplace(relay.Port());
    dropped = !c.drop || drop->Active();
    pid_t child = 0;
    for (int i = 0; i < 200 && !done && child == 0; ++i) {
      child = tests::pg::childNamed("migrate");
      if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (c.interrupt_ms > 0 && dropped) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.interrupt_ms));
      from = Clock::now();
      if (!done && child != 0) kill(child, SIGINT);
    }
    const Clock::time_point end = from + std::chrono::milliseconds(dropped ? c.within_ms + 30000 : 0);
    while (!done && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done && child != 0) kill(child, SIGKILL);
  });
  const Outcome run = migrate({}, e);
  const Clock::time_point ended = Clock::now();
  done = true;
  watcher.join();
  if (!dropped) {
    std::printf("skipped \"%s\": nftables could not drop the packets of port %d\n", c.name.c_str(), relay.Port());
  } else {
    EXPECT_EQ(run.status, 1) << run.err;
    std::string want = c.message;
    if (const std::size_t at = want.find("$KILN_TEST_HOST"); at != std::string::npos) {
      want.replace(at, std::string_view("$KILN_TEST_HOST").size(), env("KILN_TEST_HOST"));
    }
    EXPECT_EQ(message(run).substr(0, want.size()), want) << run.err;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - from).count();
    EXPECT_LE(took, c.within_ms) << run.err;
    std::printf("%s: status %d after %lld ms, \"%s\"\n", c.name.c_str(), run.status,
                static_cast<long long>(took), message(run).c_str());
  }
  expectNoPassword(run, e);
  dropDatabase(db_name_);
}

INSTANTIATE_TEST_SUITE_P(Rows, SilentServer, ::testing::ValuesIn(kSilenceCases),
                         [](const ::testing::TestParamInfo<SilenceCase>& info) {
                           // "mid-run, SIGINT" becomes MidRunSIGINT.
                           std::string name;
                           bool word_start = true;
                           for (char ch : info.param.name) {
                             const bool alnum = std::isalnum(static_cast<unsigned char>(ch)) != 0;
                             if (alnum) name.push_back(word_start ? static_cast<char>(std::toupper(ch)) : ch);
                             word_start = !alnum;
                           }
                           return name;
                         });

}  // namespace
