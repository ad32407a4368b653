// migrate: brings the hourledger database schema in line with the service's entities.

#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/models/db.h"
#include "kiln/fatal.h"
#include "platform/flag/flag.h"
#include "platform/fmt.h"
#include "platform/log/log.h"

namespace {

// Writes a progress line on standard output at once, so that it keeps its place among the
// lines written to standard error.
template <class... A>
void say(std::string_view format, const A&... args) {
  const std::string line = platform::Sprintf(format, args...);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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
  auto [result, err] = pool.ExecContext(platform::Context::Background(), statement, {});
  if (err) platform::log::Fatalf(fatal_format, name, err);
}

// Steps after the target handle is open; closing it is armed for every way out of here.
void migrateAndClose() {
  ScopeGuard close([] {
    if (platform::Error err = internal::db::CloseDB()) {
      platform::log::Printf("Error closing database connection: %v", err);
    }
  });
  say("✓ Database connection successful\n");
  say("Running database migrations...\n");
  if (platform::Error err = internal::models::MigrateDB()) platform::log::Fatalf("Error migrating database: %v", err);
  say("✓ Database migrations completed successfully\n");
}

int run(const std::vector<std::string>& args, const char* program) {
  platform::flag::FlagSet flags(program, platform::flag::ErrorHandling::kExitOnError);
  bool* drop_db = flags.Bool("drop_db", false, "Drop the database before migrating");
  bool* create_db = flags.Bool("create_db", false, "Create the database if it doesn't exist");
  (void)flags.Parse(args);  // exits on a bad command line
  if (verboseRequested(args)) say("Running in verbose mode\n");

  internal::config::DatabaseConfig config = internal::config::DefaultDatabaseConfig();
  internal::config::ApplyEnvironment(config);
  config.LogLevel = internal::config::kLogLevelInfo;
  if (platform::Error err = internal::db::ValidateConfig(config)) {
    platform::log::Fatalf("Invalid configuration: %v", err);
  }

  say("Connecting to database...\n");
  auto [maintenance, err] = internal::db::GetKilnDB("postgres", config);
  if (err) platform::log::Fatalf("Error getting kiln DB: %v", err);
  auto [pool, pool_err] = maintenance->SqlDB();
  if (pool_err) platform::log::Fatalf("Error getting sql DB: %v", pool_err);

  if (*drop_db) {
    say("Dropping database %s...\n", config.DBName);
    execOnMaintenance(*pool, "DROP DATABASE IF EXISTS " + quoteIdentifier(config.DBName),
                      "Error dropping database %s: %v", config.DBName);
    say("✓ Database %s dropped successfully\n", config.DBName);
  }
  if (*create_db) {
    say("Creating database %s...\n", config.DBName);
    execOnMaintenance(*pool, "CREATE DATABASE " + quoteIdentifier(config.DBName), "Error creating database %s: %v",
                      config.DBName);
    say("✓ Database %s created successfully\n", config.DBName);
  }

  if (platform::Error init_err = internal::db::InitDB(config)) {
    platform::log::Fatalf("Error initializing database: %v", init_err);
  }
  migrateAndClose();
  return 0;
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
