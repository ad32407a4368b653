#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/db/lock.h"
#include "internal/models/plan.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/time.h"

namespace internal::models {

// Migrates every entity of the service on a session of the global handle bound to `ctx`, as one
// run with its migration lock (a MigrationRun with the default options): once `ctx` ends, no
// further statement is sent. Without a global handle this is the fatal abort "database not
// initialized".
platform::Error MigrateDB(const platform::Context& ctx = platform::Context::Background());

// One run of the migration on the global handle: the migration lock, the transaction the run may
// be in, and its plan, which records every change planned or sent. Every change the run sends is
// preceded by a check that the lock is still held; a lost lock stops the run before its next change.
class MigrationRun {
 public:
  struct Options {
    bool plan = false;                // print the schema changes instead of sending them
    bool single_transaction = false;  // every statement in one transaction on one connection
    bool online = false;              // tables that hold rows get the changes that keep them writable
    PlanFormat format = PlanFormat::kSql;
    std::FILE* plan_output = stdout;  // where a planning run writes its plan
    platform::Duration lock_timeout = db::kDefaultLockTimeout;
    config::TableLockWait table_lock_wait;  // each change's waits for its table's lock
    db::MigrationLock::Progress progress;  // lines of a long wait for the lock
    std::function<void()> locked;          // called once the lock is held, before the first statement
    bool show_values = false;              // notes and refusals may show stored values
  };

  explicit MigrationRun(Options options);
  ~MigrationRun();
  MigrationRun(const MigrationRun&) = delete;
  MigrationRun& operator=(const MigrationRun&) = delete;

  // Takes the lock, migrates or plans under it and releases it; with a single transaction, also
  // commits it, or rolls it back on any error. `config` names the target database.
  platform::Error Execute(const platform::Context& ctx, const config::DatabaseConfig& config);
  // The changes planned or sent, in order.
  const std::vector<PlannedChange>& Changes() const;
  // The run's plan: its changes, its JSON document and its counts.
  models::Plan& Plan();

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace internal::models
