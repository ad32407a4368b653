// migrate: brings the hourledger database schema in line with the service's entities.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/migrate/usage.h"
#include "cmd/migrate/version.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/db/lock.h"
#include "internal/db/watch.h"
#include "internal/models/db.h"
#include "kiln/fatal.h"
#include "platform/flag/flag.h"
#include "platform/fmt.h"
#include "platform/log/log.h"
#include "platform/sql/sql.h"

namespace {

// What the run does with the schema changes it finds.
enum class Mode {
  kMigrate,  // sends them
  kDryRun,   // prints them, with the progress lines
  kCheck,    // prints them and nothing else; the exit status tells whether there were any
};

// The exit status of a check that found schema changes to make.
constexpr int kExitPending = 3;

// Where progress lines go: standard output in a run; standard error in a dry run, whose standard
// output holds its plan only; nowhere in a check or a JSON plan.
std::FILE* progress = stdout;

// Writes a progress line at once, so that it keeps its place among the lines written to standard
// error.
template <class... A>
void say(std::string_view format, const A&... args) {
  if (progress == nullptr) return;
  const std::string line = platform::Sprintf(format, args...);
  std::fwrite(line.data(), 1, line.size(), progress);
  std::fflush(progress);
}

// Every statement of the run is sent under this context, which SIGINT and SIGTERM end.
const platform::Context kRun = platform::Context::WithCancel();
// The signal that interrupted the run (0: none), and whether a statement in progress was cancelled.
volatile std::sig_atomic_t interrupted_by = 0;
volatile std::sig_atomic_t statement_cancelled = 0;
// Set once a run in one transaction has begun: whatever ends it, the schema is left as it was.
bool all_or_nothing = false;

// The first SIGINT or SIGTERM: no new statement starts, the one in progress is cancelled on the
// server, and the run unwinds to exitInterrupted. The default action is back for a second one,
// which thus ends the process at once.
void onSignal(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGINT, &default_action, nullptr);
  sigaction(SIGTERM, &default_action, nullptr);
  interrupted_by = signal;
  kRun.Cancel();
  if (platform::sql::CancelStatements() > 0) statement_cancelled = 1;
}

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// A fatal exit; after a signal it reports the interruption instead, whatever failed because of it.
template <class... A>
[[noreturn]] void fatal(std::string_view format, const A&... args) {
  if (const int signal = interrupted_by) {
    const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    const char* outcome = all_or_nothing ? "; no change was made" : "";
    if (platform::sql::CancelWentUnanswered()) {
      platform::log::Fatalf("Interrupted: %s; the server did not answer the cancel request, and the connection was "
                            "given up%s",
                            name, outcome);
    }
    if (statement_cancelled) {
      platform::log::Fatalf("Interrupted: %s; the statement in progress was cancelled%s", name, outcome);
    }
    platform::log::Fatalf("Interrupted: %s%s", name, outcome);
  }
  platform::log::Fatalf(format, args...);
}

// The name as a quoted SQL identifier: in double quotes, with every double quote doubled.
std::string quoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool verboseRequested(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "-v" || arg == "--verbose") return true;
  }
  return false;
}

// Runs `fn` when the scope ends, also when it is left by an exception.
class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() { fn_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  std::function<void()> fn_;
};

void execOnMaintenance(platform::sql::DB& pool, const std::string& statement, const char* fatal_format,
                       const std::string& name) {
  auto [result, err] = pool.ExecContext(kRun, statement, {});
  if (err) fatal(fatal_format, name, err);
}

// A line that is told in every mode: the wait for the migration lock, or verbose mode. Where
// progress lines are not told (a check, a JSON plan) it goes to standard error.
void sayAlways(const std::string& line) {
  if (progress != nullptr) {
    say("%s", line);
  } else {
    std::fputs(line.c_str(), stderr);
  }
}

// What the command line asks of the run.
struct Request {
  bool drop_db = false;
  bool create_db = false;
  Mode mode = Mode::kMigrate;
  bool single_transaction = false;
  bool online = false;
  internal::models::PlanFormat format = internal::models::PlanFormat::kSql;
  platform::Duration lock_timeout = internal::db::kDefaultLockTimeout;
  platform::Duration stall_timeout = internal::db::kDefaultStallTimeout;
  internal::config::TableLockWait table_lock_wait;
  bool version = false;  // print the version and exit
  bool quiet = false;    // trace slow statements and errors only
  bool show_values = false;  // notes and refusals may show the stored values they speak of
};

// Steps after the target handle is open; closing it is armed for every way out of here. The
// migration runs under the migration lock, which is released before any exit, also a fatal one.
// A dry run takes the lock as well: it changes nothing, but its plan must not be read while
// another run is changing the schema. Returns the exit status.
int migrateAndClose(const internal::config::DatabaseConfig& config, const Request& request) {
  ScopeGuard close([] {
    if (platform::Error err = internal::db::CloseDB()) {
      platform::log::Printf("Error closing database connection: %v", err);
    }
  });
  say("✓ Database connection successful\n");
  internal::models::MigrationRun::Options options;
  options.plan = request.mode != Mode::kMigrate;
  options.single_transaction = request.single_transaction;
  options.online = request.online;
  options.format = request.format;
  options.plan_output = stdout;
  options.lock_timeout = request.lock_timeout;
  options.show_values = request.show_values;
  options.table_lock_wait = request.table_lock_wait;
  options.progress = sayAlways;
  options.locked = [plan = options.plan] {
    say(plan ? "Planning database migrations (dry run)...\n" : "Running database migrations...\n");
  };
  internal::models::MigrationRun run(options);
  all_or_nothing = request.single_transaction;
  // Long statements get progress lines, and one whose connection stalls is given up.
  const platform::Context watched = kRun.WithWatch(internal::db::NewStatementWatch(config, request.stall_timeout));
  if (platform::Error err = run.Execute(watched, config)) fatal("Error migrating database: %v", err);
  run.Plan().Finish();
  if (request.mode == Mode::kMigrate) {
    say("✓ Database migrations completed successfully\n");
  } else {
    say("✓ %s\n", run.Plan().Summary());
  }
  return request.mode == Mode::kCheck && !run.Changes().empty() ? kExitPending : 0;
}

// With a list of hosts, every later connection of the run goes to the server the maintenance
// connection reached, given as the only host. The list would be tried afresh, and a server that
// refuses the session ends the attempt: a standby that has not yet replayed the database just
// created fails with "database ... does not exist" before the server after it is asked. A single
// host is left as given.
void keepReachedHost(const platform::sql::DB& maintenance, internal::config::DatabaseConfig& config) {
  if (config.Host.find(',') == std::string::npos) return;
  const std::string reached = maintenance.ConnectedHost();
  if (!reached.empty()) config.Host = reached;
}

Mode modeOf(bool dry_run, bool check) {
  if (check) return Mode::kCheck;
  return dry_run ? Mode::kDryRun : Mode::kMigrate;
}

// A help request after flag parsing stopped, refused like a flag: taken for an argument, it would
// let a migration run where the operator asked for the usage text.
bool isHelp(std::string_view name) { return name == "h" || name == "help"; }

// The refusal of a flag of this command given after flag parsing stopped (it would otherwise be
// taken for an argument and silently ignored); empty when there is none. -v and --verbose are
// no flags of the set and keep their meaning anywhere.
std::string misplacedFlag(const platform::flag::FlagSet& flags, const std::vector<std::string>& args) {
  const std::vector<std::string>& rest = flags.Args();
  const std::size_t stop = args.size() - rest.size();
  // Parsing ended at a "--" it consumed, or at the first argument that is no flag.
  const bool terminator = stop > 0 && args[stop - 1] == "--";
  const std::string argument = terminator ? "--" : (rest.empty() ? "" : rest.front());
  for (std::size_t i = terminator ? 0 : 1; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    if (arg.size() < 2 || arg[0] != '-') continue;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    name = name.substr(0, name.find('='));
    if (!name.empty() && (flags.Defined(name) || isHelp(name))) {
      return platform::Sprintf("flag -%s after the argument %q: flags must come before arguments", name, argument);
    }
  }
  return "";
}

// Reads -format into the request; a message for a value that cannot be used.
std::string parseFormat(const std::string& format, Request& request) {
  if (format == "sql") return "";
  if (format != "json") return platform::Sprintf("invalid value %q for flag -format: sql or json", format);
  if (request.mode == Mode::kMigrate) {
    return "-format=json needs -dry_run or -check: a migration prints no plan";
  }
  request.format = internal::models::PlanFormat::kJson;
  return "";
}

// Reads the command line into `request`; 0, or the exit status of a command line refused with a
// message on standard error (a parse error or -h ends the process in Parse).
int readCommandLine(const std::vector<std::string>& args, const char* program, Request& request) {
  platform::flag::FlagSet flags(program, platform::flag::ErrorHandling::kExitOnError);
  bool* drop_db = flags.Bool("drop_db", false, "Drop the database before migrating");
  bool* create_db = flags.Bool("create_db", false, "Create the database if it doesn't exist");
  bool* dry_run = flags.Bool("dry_run", false, "Print the schema changes without executing them");
  bool* check = flags.Bool("check", false, "Exit with status 3 when the schema is not up to date");
  bool* single_transaction = flags.Bool("single_transaction", false, "Run the whole migration in one transaction");
  bool* online = flags.Bool("online", false, "Change tables that hold rows without blocking their writes");
  std::string* format = flags.String("format", "sql", "Print the plan of -dry_run or -check as sql or json");
  bool* version = flags.Bool("version", false, "Print the version and exit");
  bool* quiet = flags.Bool("quiet", false, "Print only warnings and errors");
  bool* show_values =
      flags.Bool("show_values", false, "Show the stored values a refusal or a risk note speaks of (cut and escaped)");
  flags.SetUsageFooter(cmd::migrate::UsageFooter());
  flags.StopAt("version");  // -version prints and exits: nothing after it is looked at
  (void)flags.Parse(args);  // exits on a bad command line
  request.version = *version;
  if (request.version) return 0;
  std::string problem = misplacedFlag(flags, args);
  request.drop_db = *drop_db;
  request.create_db = *create_db;
  request.mode = modeOf(*dry_run, *check);
  request.single_transaction = *single_transaction;
  request.online = *online;
  request.quiet = *quiet;
  request.show_values = *show_values;
  // A run that changes nothing cannot drop or create the database: refused before anything is done.
  if (problem.empty() && request.mode != Mode::kMigrate && (*drop_db || *create_db)) {
    problem = platform::Sprintf("%s cannot be combined with -drop_db or -create_db: it changes nothing on the server",
                                request.mode == Mode::kCheck ? "-check" : "-dry_run");
  }
  // A concurrent index build cannot run inside a transaction block.
  if (problem.empty() && request.online && request.single_transaction) {
    problem = "-online cannot be combined with -single_transaction: an index is built concurrently outside any "
              "transaction";
  }
  if (problem.empty()) problem = parseFormat(*format, request);
  if (problem.empty()) return 0;
  std::fprintf(stderr, "%s\n", problem.c_str());
  return 2;
}

int run(const std::vector<std::string>& args, const char* program) {
  Request request;
  if (const int status = readCommandLine(args, program, request)) return status;
  if (request.version) return std::fputs(cmd::migrate::VersionText().c_str(), stdout) < 0 ? 1 : 0;
  // A plan's standard output holds the plan only: a dry run tells its progress on standard error, a
  // check or a JSON plan tells none.
  if (request.mode == Mode::kDryRun) progress = stderr;
  if (request.mode == Mode::kCheck || request.format == internal::models::PlanFormat::kJson) progress = nullptr;
  if (verboseRequested(args)) sayAlways("Running in verbose mode\n");

  internal::config::DatabaseConfig config = internal::config::DefaultDatabaseConfig();
  internal::config::ApplyEnvironment(config);
  config.LogLevel = request.quiet ? internal::config::kLogLevelWarn : internal::config::kLogLevelInfo;
  if (platform::Error err = internal::db::ValidateConfig(config)) {
    platform::log::Fatalf("Invalid configuration: %v", err);
  }
  const char* lock_timeout_text = std::getenv("DB_MIGRATE_LOCK_TIMEOUT");
  auto [lock_timeout, timeout_err] = internal::db::ParseLockTimeout(lock_timeout_text ? lock_timeout_text : "");
  if (timeout_err) platform::log::Fatalf("Invalid configuration: %v", timeout_err);
  request.lock_timeout = lock_timeout;
  const char* stall_timeout_text = std::getenv("DB_MIGRATE_STALL_TIMEOUT");
  auto [stall_timeout, stall_err] = internal::db::ParseStallTimeout(stall_timeout_text ? stall_timeout_text : "");
  if (stall_err) platform::log::Fatalf("Invalid configuration: %v", stall_err);
  request.stall_timeout = stall_timeout;
  auto [table_lock_wait, wait_err] = internal::config::TableLockWaitFromEnvironment();
  if (wait_err) platform::log::Fatalf("Invalid configuration: %v", wait_err);
  request.table_lock_wait = table_lock_wait;
  installSignalHandlers();

  say("Connecting to database...\n");
  auto [maintenance, err] = internal::db::GetKilnDB("postgres", config, kRun);
  if (err) fatal("Error getting kiln DB: %v", err);
  auto [pool, pool_err] = maintenance->SqlDB();
  if (pool_err) fatal("Error getting sql DB: %v", pool_err);
  keepReachedHost(*pool, config);

  if (request.drop_db) {
    say("Dropping database %s...\n", config.DBName);
    execOnMaintenance(*pool, "DROP DATABASE IF EXISTS " + quoteIdentifier(config.DBName),
                      "Error dropping database %s: %v", config.DBName);
    say("✓ Database %s dropped successfully\n", config.DBName);
  }
  if (request.create_db) {
    say("Creating database %s...\n", config.DBName);
    execOnMaintenance(*pool, "CREATE DATABASE " + quoteIdentifier(config.DBName), "Error creating database %s: %v",
                      config.DBName);
    say("✓ Database %s created successfully\n", config.DBName);
  }

  // The maintenance handle has served: it stays open, but keeps no server session (one of a
  // connection pooler's small pool) for the rest of the run.
  pool->SetMaxIdleConns(0);

  if (platform::Error init_err = internal::db::InitDB(config, kRun)) {
    fatal("Error initializing database: %v", init_err);
  }
  return migrateAndClose(config, request);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args, argv[0]);
  } catch (const kiln::FatalAbort& abort) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", abort.what());
    return 2;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}
