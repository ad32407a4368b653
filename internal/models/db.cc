#include "internal/models/db.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/db/db.h"
#include "internal/models/activity.h"
#include "internal/models/company.h"
#include "internal/models/customer.h"
#include "internal/models/project.h"
#include "internal/models/timeentry.h"
#include "internal/models/user.h"
#include "internal/permissions/roles.h"
#include "kiln/conn_pool.h"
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
// of running it later, after the lock has passed on with the client's sessions. Sent as a
// statement, since a pooler may refuse startup options, and for one transaction only: a pooler
// that lends server sessions per transaction would pass a session setting on to its next client.
constexpr std::string_view kCheckClient = "SET LOCAL client_connection_check_interval = '1s'";
constexpr std::string_view kRunPlugin = "hourledger:migration_run";

// Whether a COMMIT that failed surely changed nothing: the server refused it with an error (a
// deferred constraint, a serialization failure) or answered it with ROLLBACK. A COMMIT whose
// connection was lost may have been carried out before the connection went.
bool commitRefused(const platform::Error& err) {
  if (err.Is(platform::sql::ErrCommitRolledBack)) return true;
  const auto* server = err.As<platform::pgclient::PgError>();
  return server != nullptr && server->Severity == "ERROR";
}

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

// CREATE [UNIQUE] INDEX CONCURRENTLY and DROP INDEX CONCURRENTLY: the server refuses both inside
// a transaction block.
bool createsIndexConcurrently(const std::string& sql) {
  return (sql.starts_with("CREATE ") && sql.find(" INDEX CONCURRENTLY ") != std::string::npos) ||
         sql.starts_with("DROP INDEX CONCURRENTLY ");
}

}  // namespace

platform::Error MigrateDB(const platform::Context& ctx) {
  std::shared_ptr<kiln::DB> session = db::GetEngine(ctx);
  if (!session) return platform::Error::New("database not initialized");
  return migrate(*session);
}

// The transaction of one change as the pool it is sent to: a change without values goes out with
// the COMMIT, in the same round trip; any other statement runs in the transaction, committed by Commit.
// An error of a statement sent or prepared passes through `seen`, which may put another in its place
// (a row's error comes with its scan, and passes unseen).
class ChangeTxPool final : public kiln::ConnPool, public kiln::TxCommitter {
 public:
  using Seen = std::function<platform::Error(platform::Error)>;
  ChangeTxPool(std::shared_ptr<platform::sql::Tx> tx, Seen seen)
      : tx_(tx), statements_(std::make_shared<kiln::SQLTxPool>(std::move(tx))), seen_(std::move(seen)) {}

  std::pair<platform::sql::Result, platform::Error> ExecContext(const platform::Context& ctx, std::string_view sql,
                                                                const kiln::Values& args) override {
    if (!args.empty()) return seen(statements_->ExecContext(ctx, sql, args));
    platform::sql::QueryOptions with_commit;
    with_commit.commit = true;
    return seen(tx_->ExecContext(ctx, sql, {}, with_commit));
  }
  std::pair<std::unique_ptr<platform::sql::Stmt>, platform::Error> PrepareContext(const platform::Context& ctx,
                                                                                std::string_view sql) override {
    return seen(statements_->PrepareContext(ctx, sql));
  }
  std::pair<std::unique_ptr<platform::sql::Rows>, platform::Error> QueryContext(const platform::Context& ctx,
                                                                              std::string_view sql,
                                                                              const kiln::Values& args) override {
    return seen(statements_->QueryContext(ctx, sql, args));
  }
  std::unique_ptr<platform::sql::Row> QueryRowContext(const platform::Context& ctx, std::string_view sql,
                                                      const kiln::Values& args) override {
    return statements_->QueryRowContext(ctx, sql, args);
  }
  platform::Error Commit() override { return tx_->Commit(); }
  platform::Error Rollback() override { return tx_->Rollback(); }

 private:
  template <class T>
  std::pair<T, platform::Error> seen(std::pair<T, platform::Error> out) {
    if (out.second) out.second = seen_(std::move(out.second));
    return out;
  }

  std::shared_ptr<platform::sql::Tx> tx_;
  std::shared_ptr<kiln::SQLTxPool> statements_;
  Seen seen_;
};

// The run's plan (the contract's Plan: the migrator's probes report to it), its lock, its
// transaction and the callbacks that see every change before and after it is sent or printed.
class MigrationRun::State final : public kiln::Plan, public kiln::Plugin {
 public:
  explicit State(Options options) : options_(std::move(options)) {}

  // The run is carried by its sessions' configuration as a plugin, found there by its callbacks.
  std::string Name() const override { return std::string(kRunPlugin); }
  platform::Error Initialize(kiln::DB&) override { return platform::Error(); }
  static State* Of(const kiln::DB& db) {
    const auto it = db.Config->Plugins.find(std::string(kRunPlugin));
    return it == db.Config->Plugins.end() ? nullptr : dynamic_cast<State*>(it->second.get());
  }
  static platform::Error RegisterCallbacks(kiln::DB& handle);

  // Both notes wait for their change: printed above it (the cost first, the risk right above the
  // statement) or kept with it.
  void Note(std::string text) override { pending_note_ = std::move(text); }
  void Cost(std::string text) override { pending_cost_ = std::move(text); }

  platform::Error Execute(const platform::Context& ctx, const config::DatabaseConfig& config);
  const std::vector<PlannedChange>& Changes() const { return changes_; }

 private:
  std::shared_ptr<kiln::DB> carrying(const std::shared_ptr<kiln::DB>& session);
  // In a plan printed as SQL, the notes on the change about to be printed, as "-- " lines.
  void printNotes() const;
  void beforeChange(kiln::DB& db);
  platform::Error openChange(kiln::Statement& stmt);
  void afterSend(kiln::DB& db);
  void afterChange(kiln::DB& db);
  platform::Error run(const std::shared_ptr<kiln::DB>& session);
  platform::Error inTransaction(const platform::Context& ctx, const std::shared_ptr<kiln::DB>& engine,
                                const config::DatabaseConfig& config);

  Options options_;
  std::vector<PlannedChange> changes_;
  std::optional<std::string> pending_note_;
  std::optional<std::string> pending_cost_;
  std::unique_ptr<db::MigrationLock> lock_;
  bool in_transaction_ = false;
  // The pool a change sent in a transaction of its own was taken from, while it is sent.
  std::shared_ptr<kiln::ConnPool> change_pool_;
  platform::Error lost_;  // why the lock was lost, found before a change
  platform::Context ctx_ = platform::Context::Background();
};

namespace {

bool registered(const kiln::Processor& chain, std::string_view name) {
  for (const auto& callback : chain.callbacks) {
    if (callback->name == name) return true;
  }
  return false;
}

}  // namespace

// Registers the run's callbacks once on the handle; they act for the run a session carries.
platform::Error MigrationRun::State::RegisterCallbacks(kiln::DB& handle) {
  kiln::Processor& raw = handle.Callback().Raw();
  if (registered(raw, kBeforeChange)) return platform::Error();
  auto forRun = [](void (State::*step)(kiln::DB&)) {
    return [step](kiln::DB& db) {
      if (State* run = Of(db)) (run->*step)(db);
    };
  };
  // The raw chain holds the one handler that sends: the front of the chain is before it, the end after it.
  if (platform::Error err = raw.Before("*").Register(kBeforeChange, forRun(&State::beforeChange))) return err;
  return raw.After("*").Register(kAfterChange, forRun(&State::afterChange));
}

// A session of `session` that carries this run (and its plan, when it plans).
std::shared_ptr<kiln::DB> MigrationRun::State::carrying(const std::shared_ptr<kiln::DB>& session) {
  kiln::Session options;
  options.DryRun = options_.plan;
  std::shared_ptr<kiln::DB> carrier = session->Session(options);
  carrier->Config->MigrateOnline = options_.online;
  // The session's configuration is its own copy: the run goes with it to the migrator's sessions.
  const std::shared_ptr<State> self(this, [](State*) {});
  carrier->Config->Plugins[std::string(kRunPlugin)] = self;
  if (options_.plan) carrier->Config->Plan = self;
  return carrier;
}

// A statement of the raw chain is a schema change: printed on a dry-run session, sent otherwise.
// One that is sent goes out only while the run still holds the lock.
void MigrationRun::State::beforeChange(kiln::DB& db) {
  kiln::Statement& stmt = *db.Statement;
  if (db.Error || stmt.SQL.empty()) return;
  const bool concurrently = createsIndexConcurrently(stmt.SQL);
  if (in_transaction_ && concurrently) {
    db.AddError(platform::Errorf("%s: PostgreSQL cannot create an index concurrently inside a transaction; run "
                                 "without -single_transaction",
                                 stmt.SQL));
    return;
  }
  if (db.Config->DryRun) return printNotes();
  if (!stmt.ConnPool || in_transaction_) return;
  // One that cannot run in a transaction gets the check of the lock alone.
  platform::Error err = concurrently ? lock_->Check(ctx_) : openChange(stmt);
  if (err && err.Is(db::ErrLockLost)) lost_ = err;
  if (err) db.AddError(err);
}

void MigrationRun::State::printNotes() const {
  if (options_.format != PlanFormat::kSql) return;
  for (const std::optional<std::string>* note : {&pending_cost_, &pending_note_}) {
    if (!*note) continue;
    const std::string line = "-- " + **note + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::fflush(stdout);
}

// Sends the change in a transaction of its own that holds the change key shared: a run that takes
// the migration lock next waits for it to end (MigrationLock::Acquire), so that a change of a run
// that lost its lock while the change waited on the server is complete before the next run reads
// the catalogue; and a change whose client is killed is rolled back, never committed later. After
// the key, the server checks that the run's lock session still holds the lock, so that no change
// starts once another run has the lock. The BEGIN, the key, the setting, the check, the change and
// its COMMIT go out in one round trip.
platform::Error MigrationRun::State::openChange(kiln::Statement& stmt) {
  auto* beginner = dynamic_cast<kiln::TxBeginner*>(stmt.ConnPool.get());
  if (beginner == nullptr) return lock_->Check(ctx_);
  platform::sql::TxOptions options;
  options.Prologue = {lock_->ChangeKeyStatement(), std::string(kCheckClient)};
  if (std::string held = lock_->HeldStatement(); !held.empty()) options.Prologue.push_back(std::move(held));
  auto [tx, err] = beginner->BeginTx(ctx_, options);
  if (err) return err;
  change_pool_ = stmt.ConnPool;
  stmt.ConnPool = std::make_shared<ChangeTxPool>(tx, [this](platform::Error sent_err) {
    if (platform::Error lost = lock_->LostIn(sent_err)) return lost_ = lost;
    return sent_err;
  });
  return platform::Error();
}

// Ends the transaction of a change sent by openChange: committed when the change succeeded.
void MigrationRun::State::afterSend(kiln::DB& db) {
  if (!change_pool_) return;
  const std::shared_ptr<kiln::ConnPool> sent = std::exchange(db.Statement->ConnPool, std::move(change_pool_));
  auto* tx = dynamic_cast<kiln::TxCommitter*>(sent.get());
  change_pool_.reset();
  if (tx == nullptr) return;
  if (db.Error) {
    (void)tx->Rollback();
  } else if (platform::Error err = tx->Commit()) {
    db.AddError(err);
  }
}

void MigrationRun::State::afterChange(kiln::DB& db) {
  afterSend(db);
  if (!options_.plan || !db.Config->DryRun || db.Statement->SQL.empty()) return;
  const kiln::Statement& stmt = *db.Statement;
  changes_.push_back(PlannedChange{db.Config->Dialector->Explain(stmt.SQL, stmt.Vars), std::move(pending_note_),
                                   std::move(pending_cost_)});
  pending_note_.reset();
  pending_cost_.reset();
}

platform::Error MigrationRun::State::run(const std::shared_ptr<kiln::DB>& session) {
  if (options_.locked) options_.locked();
  return migrate(*carrying(session));
}

platform::Error MigrationRun::State::Execute(const platform::Context& ctx, const config::DatabaseConfig& config) {
  ctx_ = ctx;
  std::shared_ptr<kiln::DB> engine = db::GetEngine(ctx);
  if (platform::Error err = RegisterCallbacks(*db::Global())) return err;
  platform::Error err;
  if (options_.single_transaction) {
    err = inTransaction(ctx, engine, config);
  } else {
    auto [lock, lock_err] = db::MigrationLock::Acquire(ctx, config, options_.lock_timeout, options_.progress);
    lock_ = std::move(lock);
    err = lock_err ? lock_err : run(engine);
  }
  // A lock lost after the last change still fails the run: no run that lost its lock reports success.
  platform::Error lost = err || !lock_ ? platform::Error() : lock_->Check(ctx);
  platform::Error release_err = lock_ ? lock_->Release() : platform::Error();
  lock_.reset();
  if (lost_) return lost_;  // the run's failure, whatever the migrator made of it
  if (err) return err;
  if (lost) return lost;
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
  if (!err) err = tx->Statement->ConnPool->ExecContext(ctx, kCheckClient, {}).second;
  if (!err) err = run(tx);
  in_transaction_ = false;
  if (!err && !options_.plan) {
    err = tx->Commit()->Error;
    if (err && !commitRefused(err)) {
      return platform::Errorf("%w; the connection was lost during the commit, so whether the changes were made is "
                              "unknown: look at the schema, then run again",
                              err);
    }
  }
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
