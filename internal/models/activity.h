#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/base.h"

namespace internal::models {

// A kind of work, with its billing rate; table "activities".
struct Activity {
  models::EntityBase EntityBase;
  std::string Name;
  double BillingRate = 0;
  static constexpr std::string_view TableName() { return "activities"; }
  // Applies EntityBase's hook to the embedded base.
  platform::Error BeforeCreate(kiln::DB& db) { return EntityBase.BeforeCreate(db); }
  static const kiln::schema::Descriptor& Describe();
};

}  // namespace internal::models
