#pragma once

#include <string>
#include <vector>

#include "internal/permissions/policy.h"
#include "internal/types/ulid.h"
#include "kiln/schema/descriptor.h"

namespace internal::permissions {

// A named set of scope permissions belonging to one role; table "policies".
struct Policy {
  types::CodecULID ID;
  std::string Name;
  types::CodecULID RoleID;
  permissions::Scopes Scopes;
  static const kiln::schema::Descriptor& Describe();
};

// A role and its policies; table "roles".
struct Role {
  types::CodecULID ID;
  std::string Name;
  std::vector<Policy> Policies;  // relationship: the policies' role_id refers to the role
  static const kiln::schema::Descriptor& Describe();
};

}  // namespace internal::permissions
