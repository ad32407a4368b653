#include "internal/models/db.h"

#include <memory>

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

constexpr std::string_view kCountPlanned = "hourledger:count_planned";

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

// Counts, while it lives, the statements that reach the end of the raw chain on a dry-run
// session: the schema changes of a planned migration, each of which the migrator prints instead
// of sending. Its catalogue reads run on a session that is no dry run and are not counted.
class PlannedChangeCounter {
 public:
  explicit PlannedChangeCounter(kiln::DB& session) : raw_(session.Callback().Raw()) {
    platform::Error err = raw_.After("*").Register(kCountPlanned, [count = count_](kiln::DB& db) {
      if (db.Config->DryRun && !db.Statement->SQL.empty()) ++*count;
    });
    (void)err;  // an ordering conflict is impossible for the one callback pinned to the end
  }
  ~PlannedChangeCounter() { (void)raw_.Remove(kCountPlanned); }
  PlannedChangeCounter(const PlannedChangeCounter&) = delete;
  PlannedChangeCounter& operator=(const PlannedChangeCounter&) = delete;

  std::int64_t Count() const { return *count_; }

 private:
  kiln::Processor& raw_;
  std::shared_ptr<std::int64_t> count_ = std::make_shared<std::int64_t>(0);
};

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
  PlannedChangeCounter counter(*session);
  platform::Error err = migrate(*session);
  return {counter.Count(), err};
}

}  // namespace internal::models
