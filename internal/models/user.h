#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/base.h"
#include "internal/models/company.h"

namespace internal::models {

// A person who logs in, with credentials and an hourly rate; table "users".
struct User {
  models::EntityBase EntityBase;
  std::string Email;
  std::string Salt;
  std::string Hash;
  std::string Role;
  std::optional<types::ULID> CompanyID;
  double HourlyRate = 0;
  std::vector<std::string> Companies;
  std::optional<models::Company> Company;  // relationship: no column of its own
  static constexpr std::string_view TableName() { return "users"; }
  // Applies EntityBase's hook to the embedded base.
  platform::Error BeforeCreate(kiln::DB& db) { return EntityBase.BeforeCreate(db); }
  static const kiln::schema::Descriptor& Describe();
};

}  // namespace internal::models
