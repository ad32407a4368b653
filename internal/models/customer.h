#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/base.h"

namespace internal::models {

// A client of a company; table "customers".
struct Customer {
  models::EntityBase EntityBase;
  std::string Name;
  std::optional<types::ULID> CompanyID;
  std::optional<types::ULID> OwnerUserID;
  static constexpr std::string_view TableName() { return "customers"; }
  // Applies EntityBase's hook to the embedded base.
  platform::Error BeforeCreate(kiln::DB& db) { return EntityBase.BeforeCreate(db); }
  static const kiln::schema::Descriptor& Describe();
};

}  // namespace internal::models
