#include "internal/models/db.h"

#include <memory>
#include <string_view>

#include "internal/db/db.h"
#include "internal/models/activity.h"
#include "internal/models/company.h"
#include "internal/models/customer.h"
#include "internal/models/project.h"
#include "internal/models/timeentry.h"
#include "internal/models/user.h"
#include "internal/permissions/roles.h"
#include "kiln/schema/descriptor.h"
#include "platform/fmt.h"
#include "platform/log/log.h"

namespace internal::models {

namespace {

using kiln::schema::ModelRef;

constexpr std::string_view kCountChange = "hourledger:count_planned_change";

// The plan being made, if any; the callback below does nothing outside PlanMigration.
struct Plan {
  std::int64_t changes = 0;
};
Plan* current_plan = nullptr;

// A statement that ends the raw chain on a dry-run session is a schema change, which the migrator
// prints instead of sending. Catalogue reads run on sessions that are no dry run.
void countChange(kiln::DB& db) {
  if (current_plan != nullptr && db.Config->DryRun && !db.Statement->SQL.empty()) ++current_plan->changes;
}

bool registered(const kiln::Processor& chain, std::string_view name) {
  for (const auto& callback : chain.callbacks) {
    if (callback->name == name) return true;
  }
  return false;
}

// Registers the callback of a plan once on the handle behind `session`.
platform::Error registerPlanCallbacks(kiln::DB& session) {
  kiln::Callbacks& chains = session.Callback();
  if (registered(chains.Raw(), kCountChange)) return platform::Error();
  return chains.Raw().After("*").Register(kCountChange, countChange);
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
  std::shared_ptr<kiln::DB> session = db::GetEngine(ctx);
  if (!session) return platform::Error::New("database not initialized");
  return migrate(*session);
}

std::pair<std::int64_t, platform::Error> PlanMigration(const platform::Context& ctx) {
  std::shared_ptr<kiln::DB> engine = db::GetEngine(ctx);
  if (!engine) return {0, platform::Error::New("database not initialized")};
  kiln::Session options;
  options.DryRun = true;
  std::shared_ptr<kiln::DB> session = engine->Session(options);
  if (platform::Error err = registerPlanCallbacks(*session)) return {0, err};
  Plan plan;
  current_plan = &plan;
  platform::Error err = migrate(*session);
  current_plan = nullptr;
  return {plan.changes, err};
}

}  // namespace internal::models
