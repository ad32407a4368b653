/*
 * Opens handles and derives the instances that operations run on. Open builds one Config from the
 * options, fills the gaps, initialises the dialect and returns a root handle. From there Session
 * copies the Config, and getInstance yields the working instance whose Statement gathers one
 * operation's state. A working instance gets itself from getInstance, so chained calls build up
 * one statement, while root handles and sessions yield a separate one. Errors are copied to a
 * derived instance and do not flow back.
 */
#include "kiln/kiln.h"

#include <algorithm>

#include "kiln/model_schema.h"
#include "kiln/schema/naming.h"
#include "platform/fmt.h"

namespace kiln {

using platform::Error;

// ---- options ----

platform::Error Config::Apply(kiln::Config& config) {
  // The whole configuration is copied, so whatever earlier options set is overwritten; Open
  // applies configurations first to avoid that.
  if (&config != this) config = *this;
  return platform::Error();
}

platform::Error Config::AfterInitialize(DB* db) {
  if (db == nullptr) return platform::Error();
  // The map runs in key order and stops at the first failure: if "a" and "b" would both fail, "b"
  // is not initialised.
  for (auto& [name, plugin] : Plugins) {
    if (!plugin) continue;
    if (platform::Error err = plugin->Initialize(*db)) return err;
  }
  return platform::Error();
}

platform::Error DB::Apply(kiln::Config& config) {
  if (!Config) return platform::Error();
  return Config->Apply(config);
}

platform::Error DB::AfterInitialize(DB* db) {
  if (!Config) return platform::Error();
  return Config->AfterInitialize(db);
}

// ---- Open ----

namespace {

bool isConfigOption(const std::shared_ptr<Option>& opt) {
  return dynamic_cast<const kiln::Config*>(opt.get()) != nullptr;
}

void fillDefaults(kiln::Config& config) {
  if (!config.NamingStrategy) {
    auto naming = std::make_shared<schema::NamingStrategy>();
    naming->IdentifierMaxLength = 64;
    config.NamingStrategy = naming;
  }
  if (!config.Logger) config.Logger = logger::Default();
  if (!config.NowFunc) config.NowFunc = [] { return platform::Time::Now(); };
}

// Runs the armed AfterInitialize calls, last armed first; an error they return replaces `err`.
void runAfterInitialize(const std::vector<Option*>& armed, DB* db, Error& err) {
  // The loop goes on after an error, so the error that stands is the one from the earliest armed
  // option: if a and b were armed in that order and both fail, b runs first and a's error is kept.
  for (auto it = armed.rbegin(); it != armed.rend(); ++it) {
    if (platform::Error e = (*it)->AfterInitialize(db)) err = e;
  }
}

platform::Error pingPool(const platform::Context& ctx, const std::shared_ptr<kiln::ConnPool>& pool) {
  // A null pool casts to null, so a handle without a pool passes, as does one whose pool cannot
  // ping.
  if (auto* pinger = dynamic_cast<Pinger*>(pool.get())) return pinger->Ping(ctx);
  return platform::Error();
}

}  // namespace

std::pair<std::shared_ptr<DB>, platform::Error> Open(std::shared_ptr<kiln::Dialector> dialector,
                                           std::vector<std::shared_ptr<Option>> options, std::source_location loc) {
  // `loc` is passed on because the default argument would name this line instead of the caller's.
  return Open(platform::Context::Background(), std::move(dialector), std::move(options), loc);
}

std::pair<std::shared_ptr<DB>, platform::Error> Open(const platform::Context& ctx,
                                                     std::shared_ptr<kiln::Dialector> dialector,
                                                     std::vector<std::shared_ptr<Option>> options,
                                                     std::source_location loc) {
  logger::CallerScope scope(loc);
  auto config = std::make_shared<kiln::Config>();
  // Stable, so the given order holds within the two groups: a, config, b is applied as config, a,
  // b. A null option counts as no configuration and is skipped below.
  std::stable_partition(options.begin(), options.end(), isConfigOption);
  std::vector<Option*> armed;
  platform::Error err;
  for (const auto& opt : options) {
    if (!opt) continue;
    if ((err = opt->Apply(*config))) {
      // Options applied so far still get their AfterInitialize, and an error from one of them
      // replaces the one returned here.
      runAfterInitialize(armed, nullptr, err);
      return {nullptr, err};
    }
    armed.push_back(opt.get());
  }
  if (auto* applier = dynamic_cast<Applier*>(dialector.get())) {
    if ((err = applier->Apply(*config))) {
      runAfterInitialize(armed, nullptr, err);
      return {nullptr, err};
    }
  }
  fillDefaults(*config);
  if (dialector) config->Dialector = dialector;
  if (!config->cacheStore) config->cacheStore = detail::newCacheStore();

  auto db = std::make_shared<DB>();
  db->Config = config;
  db->clone = Clone::kNewStatement;
  config->callbacks = initializeCallbacks(db);

  if (config->Dialector) {
    // The handle has no Statement yet, so during Initialize getInstance makes a bare one and SqlDB
    // looks at the configuration's pool. The statement is created afterwards to pick up a pool set
    // in this call.
    if ((err = config->Dialector->Initialize(*db))) {
      if (auto [pool, e] = db->SqlDB(); pool) (void)pool->Close();
    }
  }
  db->Statement = std::make_shared<kiln::Statement>();
  db->Statement->DB = db.get();
  db->Statement->ConnPool = config->ConnPool;
  // `ctx` bounds the ping alone; stored here, its deadline could also end later statements.
  db->Statement->Context = platform::Context::Background();

  if (!err && !config->DisableAutomaticPing) err = pingPool(ctx, config->ConnPool);
  if (err) {
    config->Logger->Error(platform::Context::Background(), "failed to initialize database, got error %v", {err});
  }
  runAfterInitialize(armed, db.get(), err);
  return {db, err};
}

// ---- sessions and working instances ----

std::shared_ptr<DB> DB::Session(const kiln::Session& options, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = std::make_shared<DB>();
  tx->Config = std::make_shared<kiln::Config>(*Config);
  tx->Statement = Statement;
  tx->Error = Error;
  tx->clone = Clone::kNewStatement;
  kiln::Config& c = *tx->Config;
  // Options can turn settings on but not off: false, or a batch size of 0, keeps what the handle
  // has, so a session of a dry-run handle stays in dry-run mode.
  if (options.CreateBatchSize > 0) c.CreateBatchSize = options.CreateBatchSize;
  if (options.SkipDefaultTransaction) c.SkipDefaultTransaction = true;
  if (options.AllowGlobalUpdate) c.AllowGlobalUpdate = true;
  if (options.FullSaveAssociations) c.FullSaveAssociations = true;
  if (options.PropagateUnscoped) c.PropagateUnscoped = true;
  if (options.DisableNestedTransaction) c.DisableNestedTransaction = true;
  if (options.DryRun) c.DryRun = true;
  if (options.QueryFields) c.QueryFields = true;
  // The statement is cloned when a session asks for changes to it and shared otherwise. Sharing
  // works because getInstance gives operations on the session a statement of their own.
  if ((options.Context || options.PrepareStmt || options.SkipHooks) && Statement) {
    tx->Statement = Statement->clone();
    tx->Statement->DB = tx.get();
    if (options.Context) tx->Statement->Context = *options.Context;
    if (options.SkipHooks) tx->Statement->SkipHooks = true;
  } else if (Statement && Statement->DB != nullptr) {
    // The shared statement points back to its handle by a raw pointer. Holding that handle keeps
    // the pointer valid when the session outlives it, as in db->Table("users")->Session({}), where
    // the middle instance is a temporary.
    tx->statement_owner_ = Statement->DB->weak_from_this().lock();
  }
  if (!options.NewDB) tx->clone = Clone::kCopiedStatement;
  if (options.Logger) c.Logger = options.Logger;
  if (options.NowFunc) c.NowFunc = options.NowFunc;
  if (options.Initialized) return tx->getInstance();
  return tx;
}

std::shared_ptr<DB> DB::WithContext(const platform::Context& ctx, Loc loc) {
  logger::CallerScope scope(loc);
  kiln::Session options;
  options.Context = ctx;
  return Session(options);
}

std::shared_ptr<DB> DB::getInstance() {
  if (clone == Clone::kWorkingInstance) return shared_from_this();
  auto tx = std::make_shared<DB>();
  tx->Config = Config;
  tx->Error = Error;
  if (clone == Clone::kNewStatement || !Statement) {
    auto st = std::make_shared<kiln::Statement>();
    // The pool, context and hook setting carry over, and Unscoped if configured; conditions and
    // stored settings stay behind.
    if (Statement) {
      st->ConnPool = Statement->ConnPool;
      st->Context = Statement->Context;
      st->SkipHooks = Statement->SkipHooks;
      if (Config->PropagateUnscoped) st->Unscoped = Statement->Unscoped;
    }
    st->Vars.reserve(8);
    tx->Statement = st;
  } else {
    tx->Statement = Statement->clone();
  }
  tx->Statement->DB = tx.get();
  return tx;
}

std::shared_ptr<DB> DB::executeScopes() {
  std::shared_ptr<DB> db = shared_from_this();
  while (db->Statement && !db->Statement->scopes.empty()) {
    // The list is taken off the statement before it runs, so a scope that chains on this instance
    // does not meet the list it came from. Scopes added meanwhile are picked up by the next round.
    std::vector<ScopeFunc> scopes = std::move(db->Statement->scopes);
    db->Statement->scopes.clear();
    for (const ScopeFunc& scope : scopes) {
      if (scope) db = scope(db);
    }
  }
  return db;
}

// ---- errors and the pool ----

const platform::Error& DB::AddError(const platform::Error& err) {
  if (!err) return Error;
  platform::Error e = err;
  // Translation comes before the join, so errors already accumulated are not translated again.
  if (Config && Config->TranslateError) {
    if (auto* translator = dynamic_cast<ErrorTranslator*>(Config->Dialector.get())) e = translator->Translate(e);
  }
  Error = platform::Error::Join(Error, e);
  return Error;
}

std::pair<std::shared_ptr<platform::sql::DB>, platform::Error> DB::SqlDB(Loc loc) {
  logger::CallerScope scope(loc);
  // The statement's pool goes before the configuration's, because that is where Begin puts a
  // transaction.
  std::shared_ptr<kiln::ConnPool> pool = Config ? Config->ConnPool : nullptr;
  if (Statement && Statement->ConnPool) pool = Statement->ConnPool;
  if (auto* tx = dynamic_cast<SQLTxPool*>(pool.get()); tx && tx->Tx()) return {tx->Tx()->Pool(), platform::Error()};
  if (auto* connector = dynamic_cast<GetDBConnector*>(pool.get())) {
    auto [sqldb, err] = connector->GetDBConn();
    if (sqldb || err) return {sqldb, err};
  }
  if (auto* sqldb = dynamic_cast<SQLDBPool*>(pool.get()); sqldb && sqldb->DB()) return {sqldb->DB(), platform::Error()};
  return {nullptr, ErrInvalidDB};
}

// ---- settings ----

namespace {

// The statement's address is part of the key. A clone has another address, so InstanceGet on it
// looks for a different key and misses the value, even where the settings were copied.
std::string instanceKey(const kiln::Statement* stmt, const std::string& key) {
  return platform::Sprintf("%p", static_cast<const void*>(stmt)) + key;
}

}  // namespace

std::shared_ptr<DB> DB::Set(const std::string& key, Value value, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  tx->Statement->Settings.Store(key, std::move(value));
  return tx;
}

std::pair<Value, bool> DB::Get(const std::string& key) const { return Statement->Settings.Load(key); }

std::shared_ptr<DB> DB::InstanceSet(const std::string& key, Value value, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  tx->Statement->Settings.Store(instanceKey(tx->Statement.get(), key), std::move(value));
  return tx;
}

std::pair<Value, bool> DB::InstanceGet(const std::string& key) const {
  return Statement->Settings.Load(instanceKey(Statement.get(), key));
}

// ---- migrator and chains ----

std::shared_ptr<kiln::Migrator> DB::Migrator(Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance()->executeScopes();
  return tx->Config->Dialector->Migrator(tx->Session(kiln::Session{}));
}

platform::Error DB::AutoMigrate(const Values& models, Loc loc) {
  logger::CallerScope scope(loc);
  return Migrator()->AutoMigrate(models);
}

// Session copies the pointer, not the chains behind it, so a change made through one handle also
// shows on the sessions derived from it.
Callbacks& DB::Callback() { return *Config->callbacks; }

// ---- dialect forwarders ----

std::string DB::Name() { return Config->Dialector->Name(); }
void DB::BindVarTo(clause::Writer& writer, kiln::Statement& stmt, const Value& value) {
  Config->Dialector->BindVarTo(writer, stmt, value);
}
void DB::QuoteTo(clause::Writer& writer, std::string_view name) { Config->Dialector->QuoteTo(writer, name); }
std::string DB::Explain(std::string_view sql, const Values& vars) { return Config->Dialector->Explain(sql, vars); }
std::string DB::DataTypeOf(const schema::Field& field) { return Config->Dialector->DataTypeOf(field); }
std::shared_ptr<const clause::Expression> DB::DefaultValueOf(const schema::Field& field) {
  return Config->Dialector->DefaultValueOf(field);
}

}  // namespace kiln
