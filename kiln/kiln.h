#pragma once

// The kiln handle: configuration, sessions and working instances, the settings store, error
// accumulation, and the chainable and finishing operations that build and run statements.
//
// Every public entry point takes a trailing std::source_location so that traces name the
// caller's own line. Chained calls never change the handle they start from:
//   db->Table("users")->Limit(1)->Rows();

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/chain.h"
#include "kiln/clause/clause.h"
#include "kiln/clause/value.h"
#include "kiln/conn_pool.h"
#include "kiln/dialect.h"
#include "kiln/errors.h"
#include "kiln/logger/logger.h"
#include "kiln/migrator.h"
#include "kiln/plan.h"
#include "kiln/scan.h"
#include "kiln/statement.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/sql/sql.h"
#include "platform/time.h"

namespace kiln {

namespace schema {
class Namer;
class CacheStore;
}  // namespace schema

class Config;

// Anything that can configure Open.
class Option {
 public:
  virtual ~Option() = default;
  virtual platform::Error Apply(kiln::Config& config) = 0;
  // Runs at the end of Open; `db` is null when Open stopped before creating the handle.
  virtual platform::Error AfterInitialize(DB* db) = 0;
};

// A plugin initialised after Open.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string Name() const = 0;
  virtual platform::Error Initialize(DB& db) = 0;
};

// The configuration of a handle; derived instances share it, sessions get a copy.
class Config : public Option {
 public:
  bool SkipDefaultTransaction = false;
  std::shared_ptr<schema::Namer> NamingStrategy;
  bool FullSaveAssociations = false;
  std::shared_ptr<logger::Interface> Logger;
  std::function<platform::Time()> NowFunc;
  bool DryRun = false;
  bool PrepareStmt = false;
  bool DisableAutomaticPing = false;
  bool DisableForeignKeyConstraintWhenMigrating = false;
  bool IgnoreRelationshipsWhenMigrating = false;
  // Migrations change tables that hold rows in the forms that leave them readable and writable
  // (indexes built concurrently, constraints validated apart) and refuse what would rewrite them.
  bool MigrateOnline = false;
  bool DisableNestedTransaction = false;
  bool AllowGlobalUpdate = false;
  bool QueryFields = false;
  int CreateBatchSize = 0;
  bool TranslateError = false;
  bool PropagateUnscoped = false;
  std::map<std::string, clause::ClauseBuilder> ClauseBuilders;
  std::shared_ptr<kiln::ConnPool> ConnPool;
  std::shared_ptr<kiln::Dialector> Dialector;
  std::map<std::string, std::shared_ptr<Plugin>> Plugins;
  std::shared_ptr<Callbacks> callbacks;
  std::shared_ptr<schema::CacheStore> cacheStore;
  // Records every schema change planned or sent (see kiln/plan.h); null: none is recorded, and
  // a dry run's probes read no rows.
  std::shared_ptr<kiln::Plan> Plan;
  // Whether notes and refusals about stored rows may show the stored values themselves; without
  // it they name a row by its primary key and say what a change would lose.
  bool ShowStoredValues = false;
  // A read of the rows that the next schema change sent through a session with this configuration
  // depends on: run in the change's own transaction before the change, so that both see the same
  // rows; an error refuses the change. Empty: the change has none.
  std::function<platform::Error(platform::sql::Tx&)> ChangeGuard;
  // Set by a sender that runs ChangeGuard in the transaction of each change it sends. Without one,
  // the migrator makes a change that needs a guard in a transaction of its own.
  bool SendsChangeGuards = false;

  // Copies every field into `config` (unless it is this very object).
  platform::Error Apply(kiln::Config& config) override;
  // Initialises every plugin (none without a handle); the first error.
  platform::Error AfterInitialize(DB* db) override;
};

// Options for deriving a session.
struct Session {
  bool DryRun = false;
  bool PrepareStmt = false;
  bool NewDB = false;
  bool Initialized = false;
  bool SkipHooks = false;
  bool SkipDefaultTransaction = false;
  bool DisableNestedTransaction = false;
  bool AllowGlobalUpdate = false;
  bool FullSaveAssociations = false;
  bool PropagateUnscoped = false;
  bool QueryFields = false;
  std::optional<platform::Context> Context;
  std::shared_ptr<logger::Interface> Logger;
  std::function<platform::Time()> NowFunc;
  int CreateBatchSize = 0;
};

// What a handle's operations start from, which tells a root handle, a session and a working
// instance apart.
enum class Clone {
  kWorkingInstance,  // the handle itself: an operation adds to its statement
  kNewStatement,     // a derived working instance with a new statement (a root handle, a NewDB session)
  kCopiedStatement,  // a derived working instance with a copy of the handle's statement (a session)
};

// A kiln handle: a root handle, a session or a working instance (see Clone).
class DB : public Option, public std::enable_shared_from_this<DB> {
 public:
  using Ptr = std::shared_ptr<DB>;
  using Loc = std::source_location;

  std::shared_ptr<kiln::Config> Config;
  platform::Error Error;
  std::int64_t RowsAffected = 0;
  std::shared_ptr<kiln::Statement> Statement;
  Clone clone = Clone::kWorkingInstance;

  // A handle is an option through its configuration.
  platform::Error Apply(kiln::Config& config) override;
  platform::Error AfterInitialize(DB* db) override;

  Ptr Session(const kiln::Session& options, Loc loc = Loc::current());
  Ptr WithContext(const platform::Context& ctx, Loc loc = Loc::current());
  // The platform pool underneath (the pool a transaction was begun on); ErrInvalidDB without one.
  std::pair<std::shared_ptr<platform::sql::DB>, platform::Error> SqlDB(Loc loc = Loc::current());
  // Records `err` ("%v; %w" after an earlier one); returns the accumulated error.
  const platform::Error& AddError(const platform::Error& err);

  // The settings store; the Instance forms are private to one statement.
  Ptr Set(const std::string& key, Value value, Loc loc = Loc::current());
  std::pair<Value, bool> Get(const std::string& key) const;
  Ptr InstanceSet(const std::string& key, Value value, Loc loc = Loc::current());
  std::pair<Value, bool> InstanceGet(const std::string& key) const;

  // The dialect's migrator over a new session; asked from that session, or from a session of it
  // with default options, the same migrator while someone holds it: one migrator serves a run.
  std::shared_ptr<kiln::Migrator> Migrator(Loc loc = Loc::current());
  platform::Error AutoMigrate(const Values& models, Loc loc = Loc::current());
  Callbacks& Callback();

  // Chainable operations: each derives the working instance and returns it.
  Ptr Model(Value model, Loc loc = Loc::current());
  Ptr Table(std::string_view name, const Values& args = {}, Loc loc = Loc::current());
  Ptr Where(const Value& query, const Values& args = {}, Loc loc = Loc::current());
  Ptr Limit(int limit, Loc loc = Loc::current());
  // Clause values are added as clauses, statement modifiers modify, the rest become conditions.
  Ptr Clauses(const Values& exprs, Loc loc = Loc::current());
  Ptr Select(const Value& query, const Values& args = {}, Loc loc = Loc::current());
  Ptr Omit(const std::vector<std::string>& columns, Loc loc = Loc::current());
  Ptr Raw(std::string_view sql, const Values& args = {}, Loc loc = Loc::current());
  Ptr Scopes(const std::vector<ScopeFunc>& funcs, Loc loc = Loc::current());
  // The next statement of the working instance makes the schema change `change` describes: the
  // configuration's Plan records it with its kind, table and notes once it is planned or sent.
  Ptr WithChange(kiln::Change change, Loc loc = Loc::current());

  // Finishing operations.
  Ptr Exec(std::string_view sql, const Values& args = {}, Loc loc = Loc::current());
  // Exec for a statement that `write` writes (its text and bound values) instead of a template.
  // `write` runs before the call returns, so a std::ref of a local writer saves copying it.
  Ptr ExecWritten(const std::function<void(kiln::Statement& stmt)>& write, Loc loc = Loc::current());
  // The single-row result (null in dry-run mode).
  std::unique_ptr<platform::sql::Row> Row(Loc loc = Loc::current());
  // The cursor, which the caller closes, and the instance's error.
  std::pair<std::unique_ptr<platform::sql::Rows>, platform::Error> Rows(Loc loc = Loc::current());
  Ptr Scan(Destination dest, Loc loc = Loc::current());
  platform::Error ScanRows(platform::sql::Rows& rows, Destination dest, Loc loc = Loc::current());
  Ptr Find(Destination dest, const Values& conds = {}, Loc loc = Loc::current());
  Ptr Create(const Value& value, Loc loc = Loc::current());
  Ptr CreateInBatches(const Value& value, int batch_size, Loc loc = Loc::current());
  Ptr Delete(const Value& value, const Values& conds = {}, Loc loc = Loc::current());

  // Transactions. Commit, Rollback, SavePoint and RollbackTo act on this instance itself.
  Ptr Begin(std::optional<platform::sql::TxOptions> opts = std::nullopt, Loc loc = Loc::current());
  Ptr Commit(Loc loc = Loc::current());
  Ptr Rollback(Loc loc = Loc::current());
  Ptr SavePoint(std::string_view name, Loc loc = Loc::current());
  Ptr RollbackTo(std::string_view name, Loc loc = Loc::current());
  // Runs `fn` in a transaction (a savepoint when one is running); rolls back when it fails.
  platform::Error Transaction(const std::function<platform::Error(Ptr tx)>& fn,
                              std::optional<platform::sql::TxOptions> opts = std::nullopt, Loc loc = Loc::current());

  // Forwarded to the configuration's dialect.
  std::string Name();
  void BindVarTo(clause::Writer& writer, kiln::Statement& stmt, const Value& value);
  void QuoteTo(clause::Writer& writer, std::string_view name);
  std::string Explain(std::string_view sql, const Values& vars);
  std::string DataTypeOf(const schema::Field& field);
  std::shared_ptr<const clause::Expression> DefaultValueOf(const schema::Field& field);

  // The working instance every operation starts from (this one for a working instance).
  Ptr getInstance();
  // Applies pending scopes until none are left; returns the resulting instance.
  Ptr executeScopes();

 private:
  std::shared_ptr<DB> statement_owner_;  // keeps alive the handle a shared statement points back to
  std::weak_ptr<kiln::Migrator> migrator_;  // the migrator whose session this is
};

// Opens a handle: applies the options and the dialect, fills defaults, installs the chains,
// initialises the dialect and pings the pool. The handle is returned even with an error, except
// when an option's or the dialect's Apply fails.
std::pair<std::shared_ptr<DB>, platform::Error> Open(std::shared_ptr<kiln::Dialector> dialector,
                                                     std::vector<std::shared_ptr<Option>> options = {},
                                                     std::source_location loc = std::source_location::current());
// The same, with the ping (the first connection) bounded by `ctx`: when it ends, so does the ping.
std::pair<std::shared_ptr<DB>, platform::Error> Open(const platform::Context& ctx,
                                                     std::shared_ptr<kiln::Dialector> dialector,
                                                     std::vector<std::shared_ptr<Option>> options = {},
                                                     std::source_location loc = std::source_location::current());

}  // namespace kiln
