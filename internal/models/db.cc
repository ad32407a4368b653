#include "internal/models/db.h"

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

using kiln::schema::ModelRef;

platform::Error MigrateDB(const platform::Context& ctx) {
  std::shared_ptr<kiln::DB> session = db::GetEngine(ctx);
  if (!session) return platform::Error::New("database not initialized");
  platform::log::Printf("Starting database migration...");
  const kiln::Values entities = {
      ModelRef::New<Company>(), ModelRef::New<User>(),     ModelRef::New<Customer>(),
      ModelRef::New<Project>(), ModelRef::New<Activity>(), ModelRef::New<TimeEntry>(),
      ModelRef::New<permissions::Role>(), ModelRef::New<permissions::Policy>(),
  };
  if (platform::Error err = session->AutoMigrate(entities)) {
    return platform::Errorf("error migrating database: %w", err);
  }
  platform::log::Printf("Database migration completed successfully");
  return platform::Error();
}

}  // namespace internal::models
