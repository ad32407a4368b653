#pragma once

#include "internal/types/ulid.h"
#include "kiln/schema/descriptor.h"
#include "kiln/soft_delete.h"
#include "platform/errors.h"
#include "platform/time.h"

namespace kiln {
class DB;
}

namespace internal::models {

// The common base record every business entity embeds as its first member.
struct EntityBase {
  types::ULID ID;  // all zero until BeforeCreate assigns one
  platform::Time CreatedAt;
  platform::Time UpdatedAt;
  kiln::DeletedAt DeletedAt;

  // Assigns a new identifier when ID is all zero; a failed generation is a fatal abort.
  platform::Error BeforeCreate(kiln::DB& db);
  static const kiln::schema::Descriptor& Describe();
};

// The package path the business entities are declared in.
inline constexpr const char* kModelsPackage = "hourledger/internal/models";

}  // namespace internal::models
