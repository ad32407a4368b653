#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/base.h"
#include "internal/models/customer.h"

namespace internal::models {

// Work done for one customer; table "projects".
struct Project {
  models::EntityBase EntityBase;
  std::string Name;
  std::optional<types::ULID> CustomerID;
  std::optional<models::Customer> Customer;  // relationship: no column of its own
  static constexpr std::string_view TableName() { return "projects"; }
  // Applies EntityBase's hook to the embedded base.
  platform::Error BeforeCreate(kiln::DB& db) { return EntityBase.BeforeCreate(db); }
  static const kiln::schema::Descriptor& Describe();
};

}  // namespace internal::models
