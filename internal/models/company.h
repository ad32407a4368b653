#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/base.h"

namespace internal::models {

// A customer organisation of the service; table "companies".
struct Company {
  models::EntityBase EntityBase;
  std::string Name;
  static constexpr std::string_view TableName() { return "companies"; }
  // Applies EntityBase's hook to the embedded base.
  platform::Error BeforeCreate(kiln::DB& db) { return EntityBase.BeforeCreate(db); }
  static const kiln::schema::Descriptor& Describe();
};

}  // namespace internal::models
