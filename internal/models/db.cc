#include "internal/models/db.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/db/db.h"
#include "internal/models/activity.h"
#include "internal/models/company.h"
#include "internal/models/customer.h"
#include "internal/models/project.h"
#include "internal/models/timeentry.h"
#include "internal/models/user.h"
#include "internal/permissions/roles.h"
#include "kiln/plan.h"
#include "kiln/schema/descriptor.h"
#include "platform/fmt.h"
#include "platform/log/log.h"
#include "platform/sql/sql.h"

namespace internal::models {

namespace {

using kiln::schema::ModelRef;

constexpr std::string_view kBeforeChange = "hourledger:before_change";
constexpr std::string_view kAfterChange = "hourledger:after_change";
// Makes the server end a statement whose client has gone (a killed run) within a second, instead
// of running it later, after the lock has passed on with the client's sessions. Sent as a statement:
// a pooler may refuse startup options.
constexpr std::string_view kCheckClient = "SET client_connection_check_interval = '1s'";
constexpr std::string_view kCheckClientLocal = "SET LOCAL client_connection_check_interval = '1s'";

platform::Error migrate(kiln::DB& session) {
  platform::log::Printf("Starting database migration...");
  const kiln::Values entities = {
      ModelRef::New<Company>(), ModelRef::New<User>(),     ModelRef::New<Customer>(),
      ModelRef::New<Project>(), ModelRef::New<Activity>(), ModelRef::New<TimeEntry>(),
      ModelRef::New<permissions::Role>(), ModelRef::New<permissions::Policy>(),
  };
  if (platform::Error err = session.AutoMigrate(entities)) {
    return platform::Errorf("error migrating database: %w", err);
  }
  platform::log::Printf("Database migration completed successfully");
  return platform::Error();
}

bool createsIndexConcurrently(const std::string& sql) {
  return sql.starts_with("CREATE ") && sql.find(" INDEX CONCURRENTLY ") != std::string::npos;
}

}  // namespace

platform::Error MigrateDB(const platform::Context& ctx) {
  std::shared_ptr<kiln::DB> session = db::GetEngine(ctx);
  if (!session) return platform::Error::New("database not initialized");
  return migrate(*session);
}

// The run's plan (the contract's Plan: the migrator's probes report to it), its lock, its
// transaction and the callbacks that see every change before and after it is sent or printed.
class MigrationRun::State final : public kiln::Plan {
 public:
  explicit State(Options options) : options_(std::move(options)) {}

  void Note(std::string text) override {
    if (options_.format == PlanFormat::kSql) {
      const std::string line = "-- " + text + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    pending_note_ = std::move(text);
  }

  platform::Error Execute(const platform::Context& ctx, const config::DatabaseConfig& config);
  const std::vector<PlannedChange>& Changes() const { return changes_; }

 private:
  platform::Error registerCallbacks(kiln::DB& handle);
  void removeCallbacks(kiln::DB& handle);
  void beforeChange(kiln::DB& db);
  void afterChange(kiln::DB& db);
  platform::Error run(const std::shared_ptr<kiln::DB>& session);
  platform::Error inTransaction(const platform::Context& ctx, const std::shared_ptr<kiln::DB>& engine,
                                const config::DatabaseConfig& config);

  Options options_;
  std::vector<PlannedChange> changes_;
  std::optional<std::string> pending_note_;
  std::unique_ptr<db::MigrationLock> lock_;
  bool in_transaction_ = false;
  platform::Context ctx_ = platform::Context::Background();
};

platform::Error MigrationRun::State::registerCallbacks(kiln::DB& handle) {
  kiln::Processor& raw = handle.Callback().Raw();
  if (platform::Error err = raw.Before("kiln:raw").Register(kBeforeChange, [this](kiln::DB& db) { beforeChange(db); })) {
    return err;
  }
  return raw.After("*").Register(kAfterChange, [this](kiln::DB& db) { afterChange(db); });
}

void MigrationRun::State::removeCallbacks(kiln::DB& handle) {
  kiln::Processor& raw = handle.Callback().Raw();
  (void)raw.Remove(kBeforeChange);
  (void)raw.Remove(kAfterChange);
}

// A statement of the raw chain is a schema change: printed on a dry-run session, sent otherwise.
// One that is sent goes out only while the run still holds the lock.
void MigrationRun::State::beforeChange(kiln::DB& db) {
  if (db.Error || db.Statement->SQL.empty()) return;
  if (in_transaction_ && createsIndexConcurrently(db.Statement->SQL)) {
    db.AddError(platform::Errorf("%s: PostgreSQL cannot create an index concurrently inside a transaction; run "
                                 "without -single_transaction",
                                 db.Statement->SQL));
    return;
  }
  if (db.Config->DryRun || !db.Statement->ConnPool) return;
  if (platform::Error err = lock_->Check(ctx_)) {
    db.AddError(err);
    return;
  }
  // In a transaction the setting was made once, for the transaction alone.
  if (!in_transaction_) (void)db.Statement->ConnPool->ExecContext(ctx_, kCheckClient, {});
}

void MigrationRun::State::afterChange(kiln::DB& db) {
  if (!options_.plan || !db.Config->DryRun || db.Statement->SQL.empty()) return;
  const kiln::Statement& stmt = *db.Statement;
  changes_.push_back(PlannedChange{db.Config->Dialector->Explain(stmt.SQL, stmt.Vars), std::move(pending_note_)});
  pending_note_.reset();
}

platform::Error MigrationRun::State::run(const std::shared_ptr<kiln::DB>& session) {
  if (options_.locked) options_.locked();
  if (!options_.plan) return migrate(*session);
  kiln::Session plan_options;
  plan_options.DryRun = true;
  std::shared_ptr<kiln::DB> plan = session->Session(plan_options);
  // The session's configuration is its own copy: the plan goes with it to the migrator's sessions.
  plan->Config->Plan = std::shared_ptr<kiln::Plan>(this, [](kiln::Plan*) {});
  return migrate(*plan);
}

platform::Error MigrationRun::State::Execute(const platform::Context& ctx, const config::DatabaseConfig& config) {
  ctx_ = ctx;
  std::shared_ptr<kiln::DB> engine = db::GetEngine(ctx);
  if (platform::Error err = registerCallbacks(*db::Global())) return err;
  platform::Error err;
  if (options_.single_transaction) {
    err = inTransaction(ctx, engine, config);
  } else {
    auto [lock, lock_err] = db::MigrationLock::Acquire(ctx, config, options_.lock_timeout, options_.progress);
    lock_ = std::move(lock);
    err = lock_err ? lock_err : run(engine);
  }
  removeCallbacks(*db::Global());
  platform::Error release_err = lock_ ? lock_->Release() : platform::Error();
  lock_.reset();
  if (err) return err;
  if (release_err) platform::log::Printf("%v", release_err);
  return platform::Error();
}

// The whole run in one transaction of the global handle. A run that changes the schema takes the
// lock of that transaction; a plan is read in one snapshot, taken after the lock was granted on
// a connection of its own (the snapshot is taken by the first statement of the transaction).
platform::Error MigrationRun::State::inTransaction(const platform::Context& ctx,
                                                   const std::shared_ptr<kiln::DB>& engine,
                                                   const config::DatabaseConfig& config) {
  platform::sql::TxOptions tx_options;
  if (options_.plan) {
    tx_options.Isolation = platform::sql::kLevelRepeatableRead;
    tx_options.ReadOnly = true;
  }
  std::shared_ptr<kiln::DB> tx = engine->Begin(tx_options);
  if (tx->Error) return platform::Errorf("%w; no change was made", tx->Error);
  in_transaction_ = true;
  platform::Error err;
  if (options_.plan) {
    std::tie(lock_, err) = db::MigrationLock::Acquire(ctx, config, options_.lock_timeout, options_.progress);
  } else {
    std::tie(lock_, err) =
        db::MigrationLock::AcquireInTransaction(ctx, tx, config.DBName, options_.lock_timeout, options_.progress);
  }
  if (!err) err = tx->Statement->ConnPool->ExecContext(ctx, kCheckClientLocal, {}).second;
  if (!err) err = run(tx);
  if (!err && !options_.plan) err = tx->Commit()->Error;
  in_transaction_ = false;
  if (!err && options_.plan) return tx->Rollback()->Error;
  if (err) {
    (void)tx->Rollback();
    return platform::Errorf("%w; no change was made", err);
  }
  return platform::Error();
}

MigrationRun::MigrationRun(Options options) : state_(std::make_unique<State>(std::move(options))) {}
MigrationRun::~MigrationRun() = default;

platform::Error MigrationRun::Execute(const platform::Context& ctx, const config::DatabaseConfig& config) {
  return state_->Execute(ctx, config);
}
const std::vector<PlannedChange>& MigrationRun::Changes() const { return state_->Changes(); }

}  // namespace internal::models
