#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/base.h"
#include <cstdint>

#include "internal/models/activity.h"
#include "internal/models/project.h"
#include "internal/models/user.h"

namespace internal::models {

// Time one user spent on one project and activity; table "time_entries".
struct TimeEntry {
  models::EntityBase EntityBase;
  types::ULID UserID;
  types::ULID ProjectID;
  types::ULID ActivityID;
  platform::Time Start;
  platform::Time End;
  std::string Description;
  std::int64_t Billable = 0;
  std::optional<models::User> User;  // relationships: no columns of their own
  std::optional<models::Project> Project;
  std::optional<models::Activity> Activity;
  static constexpr std::string_view TableName() { return "time_entries"; }
  // Applies EntityBase's hook to the embedded base.
  platform::Error BeforeCreate(kiln::DB& db) { return EntityBase.BeforeCreate(db); }
  static const kiln::schema::Descriptor& Describe();
};

}  // namespace internal::models
