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

#include "driver/postgres/postgres.h"
#include "internal/db/change.h"
#include "internal/db/db.h"
#include "internal/models/activity.h"
#include "internal/models/company.h"
#include "internal/models/customer.h"
#include "internal/models/project.h"
#include "internal/models/timeentry.h"
#include "internal/models/user.h"
#include "internal/permissions/roles.h"
#include "kiln/callbacks/callbacks.h"
#include "kiln/conn_pool.h"
#include "kiln/schema/descriptor.h"
#include "platform/fmt.h"
#include "platform/log/log.h"
#include "platform/sql/sql.h"

namespace internal::models {

namespace {

using kiln::schema::ModelRef;

constexpr std::string_view kBeforeChange = "hourledger:before_change";
constexpr std::string_view kSend = "kiln:raw";  // the raw chain's one handler that sends
constexpr std::string_view kRunPlugin = "hourledger:migration_run";
// Ends every failure of a run in one transaction that surely left the database as it was.
constexpr std::string_view kNothingChanged = "%w; no change was made";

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

}  // namespace

platform::Error MigrateDB(const platform::Context& ctx) {
  (void)db::GetEngine(ctx);  // the fatal abort without a global handle
  MigrationRun run{MigrationRun::Options{}};
  return run.Execute(ctx, db::GlobalConfig());
}

// The run's plan, its lock, its transaction and the callbacks that see every change before it is
// sent and send it (kiln records it on the plan after that).
class MigrationRun::State final : public kiln::Plugin {
 public:
  explicit State(Options options)
      : options_(std::move(options)),
        plan_(std::make_shared<models::Plan>(options_.format, options_.plan ? options_.plan_output : nullptr)) {}

  // The run is carried by its sessions' configuration as a plugin, found there by its callbacks.
  std::string Name() const override { return std::string(kRunPlugin); }
  platform::Error Initialize(kiln::DB&) override { return platform::Error(); }
  static State* Of(const kiln::DB& db) {
    const auto it = db.Config->Plugins.find(std::string(kRunPlugin));
    return it == db.Config->Plugins.end() ? nullptr : dynamic_cast<State*>(it->second.get());
  }
  static platform::Error RegisterCallbacks(kiln::DB& handle);

  platform::Error Execute(const platform::Context& ctx, const config::DatabaseConfig& config);
  models::Plan& plan() { return *plan_; }

 private:
  std::shared_ptr<kiln::DB> carrying(const std::shared_ptr<kiln::DB>& session);
  void beforeChange(kiln::DB& db);
  void send(kiln::DB& db);
  platform::Error sendChange(kiln::DB& db);
  void readScript(kiln::DB& session);
  platform::Error run(const std::shared_ptr<kiln::DB>& session);
  platform::Error inTransaction(const platform::Context& ctx, const std::shared_ptr<kiln::DB>& engine,
                                const config::DatabaseConfig& config);
  platform::Error tryTransaction(const platform::Context& ctx, const std::shared_ptr<kiln::DB>& engine,
                                 const config::DatabaseConfig& config, const std::function<void(int)>& waits_in);
  platform::Error commit(const std::shared_ptr<kiln::DB>& tx, std::int64_t xid, const config::DatabaseConfig& config);

  Options options_;
  std::shared_ptr<models::Plan> plan_;  // every change planned or sent (kiln records them)
  std::unique_ptr<db::MigrationLock> lock_;
  std::unique_ptr<db::ChangeSender> sender_;  // null in a planning run
  bool commit_unknown_ = false;  // a COMMIT lost with its connection whose outcome no server told
  platform::Error lost_;         // why the lock was lost, found before a change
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
  // The raw chain holds the one handler that sends: the front of the chain is before it. A run
  // sends through its sender; a session of no run as before.
  if (platform::Error err = raw.Before("*").Register(kBeforeChange, forRun(&State::beforeChange))) return err;
  // Replaced without the chain's note on the trace, which holds the run's statements alone.
  const std::shared_ptr<kiln::logger::Interface> trace = std::exchange(handle.Config->Logger, nullptr);
  platform::Error err = raw.Replace(kSend, [](kiln::DB& db) {
    if (State* run = Of(db)) return run->send(db);
    kiln::callbacks::RawExec(db);
  });
  handle.Config->Logger = trace;
  return err;
}

// A session of `session` that carries this run and its plan.
std::shared_ptr<kiln::DB> MigrationRun::State::carrying(const std::shared_ptr<kiln::DB>& session) {
  kiln::Session options;
  options.DryRun = options_.plan;
  std::shared_ptr<kiln::DB> carrier = session->Session(options);
  carrier->Config->ShowStoredValues = options_.show_values;
  carrier->Config->SendsChangeGuards = true;
  // The session's configuration is its own copy: the run goes with it to the migrator's sessions.
  const std::shared_ptr<State> self(this, [](State*) {});
  carrier->Config->Plugins[std::string(kRunPlugin)] = self;
  carrier->Config->Plan = plan_;
  carrier->Config->MigrateOnline = options_.online;
  return carrier;
}

// A statement of the raw chain is a schema change: printed on a dry-run session, sent otherwise.
void MigrationRun::State::beforeChange(kiln::DB& db) {
  kiln::Statement& stmt = *db.Statement;
  if (db.Error || stmt.SQL.empty()) return;
  if (options_.single_transaction && RunsOutsideATransaction(stmt.SQL)) {
    db.AddError(platform::Errorf("%s: PostgreSQL cannot create an index concurrently inside a transaction; run "
                                 "without -single_transaction",
                                 stmt.SQL));
  }
}

namespace {

// Traces an attempt of `db`'s statement that was sent and failed with `err`.
void traceAttempt(kiln::DB& db, platform::Time begin, const platform::Error& err) {
  const auto& log = db.Config->Logger;
  if (!log) return;
  const kiln::Statement& stmt = *db.Statement;
  auto render = [&]() -> std::pair<std::string, std::int64_t> {
    return {db.Config->Dialector->Explain(stmt.SQL, stmt.Vars), 0};
  };
  log->Trace(stmt.Context, begin, kiln::logger::TraceSource(std::ref(render)), err);
}

}  // namespace

// Sends a change of the run. One that cannot run in a transaction gets the check of the lock alone,
// just before and just after it; in one transaction, the change goes into it.
void MigrationRun::State::send(kiln::DB& db) {
  kiln::Statement& stmt = *db.Statement;
  if (db.Error || db.Config->DryRun || !stmt.ConnPool) return kiln::callbacks::RawExec(db);
  platform::Error err;
  if (options_.single_transaction) {
    kiln::callbacks::RawExec(db);  // the checks of the rows ran in the run's transaction already
  } else if (RunsOutsideATransaction(stmt.SQL) || !dynamic_cast<kiln::TxBeginner*>(stmt.ConnPool.get())) {
    err = lock_->Check(ctx_);
    if (!err) kiln::callbacks::RawExec(db);
    if (!err && !db.Error) err = lock_->Check(ctx_);
  } else {
    err = sendChange(db);
  }
  if (err && err.Is(db::ErrLockLost)) lost_ = err;
  if (err) db.AddError(err);
}

// Sends the change in a transaction of its own that holds the change key shared: a run that takes
// the migration lock next waits for it to end (MigrationLock::Acquire), so that a change of a run
// that lost its lock while the change waited on the server is complete before the next run reads
// the catalogue; and a change whose client is killed is rolled back, never committed later. After
// the key, the server checks that the run's lock session still holds the lock, so that no change
// starts once another run has the lock. The reads the change depends on (its configuration's
// guard) run in its transaction, so that they and the change see the same rows.
platform::Error MigrationRun::State::sendChange(kiln::DB& db) {
  kiln::Statement& stmt = *db.Statement;
  auto& beginner = dynamic_cast<kiln::TxBeginner&>(*stmt.ConnPool);
  auto [result, err] = sender_->Send(stmt.Context, *lock_, beginner, stmt.SQL, stmt.Vars, db.Config->ChangeGuard,
                                     [&db](platform::Time begin, const platform::Error& e) { traceAttempt(db, begin, e); });
  if (!err) db.RowsAffected = result.RowsAffected().first;
  return err;
}

// What the script of a plan sets first, as the run's session has it: the target schema, which the
// unqualified names of the statements resolve to, and the wait for a table lock per attempt. A
// schema the run may not act on is the migrator's to refuse, before its first change.
void MigrationRun::State::readScript(kiln::DB& session) {
  ScriptSettings settings;
  settings.lock_timeout = options_.table_lock_wait.Attempt;
  auto [schema, err] = driver::postgres::TargetSchema(session);
  if (!err) {
    kiln::Statement quoted;
    quoted.DB = &session;
    session.QuoteTo(quoted, schema);
    settings.schema = std::move(schema);
    settings.quoted_schema = std::move(quoted.SQL);
  }
  plan_->SetScript(std::move(settings));
}

platform::Error MigrationRun::State::run(const std::shared_ptr<kiln::DB>& session) {
  if (options_.locked) std::exchange(options_.locked, nullptr)();  // told once, also when tried again
  if (options_.plan) readScript(*session);
  return migrate(*carrying(session));
}

platform::Error MigrationRun::State::Execute(const platform::Context& ctx, const config::DatabaseConfig& config) {
  ctx_ = ctx;
  std::shared_ptr<kiln::DB> engine = db::GetEngine(ctx);
  if (platform::Error err = RegisterCallbacks(*db::Global())) return err;
  if (!options_.plan) sender_ = std::make_unique<db::ChangeSender>(config, options_.table_lock_wait);
  platform::Error err;
  if (options_.single_transaction) {
    err = inTransaction(ctx, engine, config);
  } else {
    auto [lock, lock_err] =
        db::MigrationLock::Acquire(ctx, db::Global(), config.DBName, options_.lock_timeout, options_.progress);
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
// lock of that transaction, and is tried again as a whole while a table it changes is held by
// another session; a plan is read in one snapshot, taken after the lock was granted on a
// connection of its own (the snapshot is taken by the first statement of the transaction).
platform::Error MigrationRun::State::inTransaction(const platform::Context& ctx,
                                                   const std::shared_ptr<kiln::DB>& engine,
                                                   const config::DatabaseConfig& config) {
  if (!options_.plan) {
    platform::Error err = sender_->Retrying(
        ctx, [&](const std::function<void(int)>& waits_in) { return tryTransaction(ctx, engine, config, waits_in); });
    return err && !commit_unknown_ ? platform::Errorf(kNothingChanged, err) : err;
  }
  platform::sql::TxOptions tx_options;
  tx_options.Plans = platform::sql::PlanChoice::kGenericOnSmallCatalogue;  // as the default mode's reads
  tx_options.Isolation = platform::sql::kLevelRepeatableRead;
  tx_options.ReadOnly = true;
  std::shared_ptr<kiln::DB> tx = engine->Begin(tx_options);
  if (tx->Error) return platform::Errorf(kNothingChanged, tx->Error);
  platform::Error err;
  std::tie(lock_, err) =
      db::MigrationLock::Acquire(ctx, db::Global(), config.DBName, options_.lock_timeout, options_.progress);
  if (!err) err = tx->Statement->ConnPool->ExecContext(ctx, db::kCheckClient, {}).second;
  // The locks a plan's reads take last as long as its transaction, which gets the server-side TCP
  // limits of the lock's session too.
  if (!err && !lock_->KeepaliveStatement().empty()) {
    err = tx->Statement->ConnPool->ExecContext(ctx, lock_->KeepaliveStatement(), {}).second;
  }
  if (!err) err = run(tx);
  if (!err) return tx->Rollback()->Error;
  (void)tx->Rollback();
  return platform::Errorf(kNothingChanged, err);
}

// One try of a run in one transaction. The transaction's settings, its id and its session's
// process are sent and read in one round trip after the lock.
platform::Error MigrationRun::State::tryTransaction(const platform::Context& ctx,
                                                    const std::shared_ptr<kiln::DB>& engine,
                                                    const config::DatabaseConfig& config,
                                                    const std::function<void(int)>& waits_in) {
  plan_->Clear();  // what a try that was rolled back sent is no change of the run
  platform::sql::TxOptions tx_options;
  tx_options.Plans = platform::sql::PlanChoice::kGenericOnSmallCatalogue;  // as the default mode's reads
  std::shared_ptr<kiln::DB> tx = engine->Begin(tx_options);
  if (tx->Error) return tx->Error;
  platform::Error err;
  std::tie(lock_, err) =
      db::MigrationLock::AcquireInTransaction(ctx, tx, config.DBName, options_.lock_timeout, options_.progress);
  std::int64_t xid = 0;
  int pid = 0;
  if (!err) {
    std::string begun;
    for (const std::string& setting : sender_->Settings()) begun += setting + "; ";
    begun += "SELECT txid_current(), pg_backend_pid()";
    err = tx->Statement->ConnPool->QueryRowContext(ctx, begun, {kiln::SimpleProtocol{}})->Scan({&xid, &pid});
  }
  if (!err) {
    waits_in(pid);
    err = run(tx);
  }
  if (!err) return commit(tx, xid, config);
  (void)tx->Rollback();
  return err;
}

// Commits a run in one transaction. A COMMIT whose connection was lost is resolved by asking the
// server, on a new connection, what became of the transaction `xid`.
platform::Error MigrationRun::State::commit(const std::shared_ptr<kiln::DB>& tx, std::int64_t xid,
                                            const config::DatabaseConfig& config) {
  platform::Error err = tx->Commit()->Error;
  if (!err || commitRefused(err)) return err;
  switch (db::TransactionOutcome(ctx_, config, xid)) {
    case db::Outcome::kCommitted:
      platform::log::Printf("%v; the connection was lost during the commit, but the server says the changes were "
                            "committed",
                            err);
      return platform::Error();
    case db::Outcome::kRolledBack:
      return platform::Errorf("%w; the connection was lost during the commit, and the server says it rolled the "
                              "transaction back",
                              err);
    case db::Outcome::kUnknown: break;
  }
  commit_unknown_ = true;
  return platform::Errorf("%w; the connection was lost during the commit, so whether the changes were made is "
                          "unknown: look at the schema, then run again",
                          err);
}

MigrationRun::MigrationRun(Options options) : state_(std::make_unique<State>(std::move(options))) {}
MigrationRun::~MigrationRun() = default;

platform::Error MigrationRun::Execute(const platform::Context& ctx, const config::DatabaseConfig& config) {
  return state_->Execute(ctx, config);
}
const std::vector<PlannedChange>& MigrationRun::Changes() const { return state_->plan().Changes(); }
models::Plan& MigrationRun::Plan() { return state_->plan(); }

}  // namespace internal::models
