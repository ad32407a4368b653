/*
 * Describes policies and roles to the ORM, so that a role's policies can be found by the role
 * identifier each policy holds.
 */
#include "internal/permissions/roles.h"

namespace internal::permissions {

namespace {
constexpr const char* kPackage = "hourledger/internal/permissions";
}  // namespace

const kiln::schema::Descriptor& Policy::Describe() {
  // The whole scope map sits in one jsonb column, converted by the Value and Scan methods of
  // Scopes.
  static const kiln::schema::Descriptor d = kiln::schema::Model<Policy>("Policy", kPackage)
                                                .Field("ID", &Policy::ID, "primaryKey;type:bytea")
                                                .Field("Name", &Policy::Name, "not null")
                                                .Field("RoleID", &Policy::RoleID, "type:bytea")
                                                .Field("Scopes", &Policy::Scopes, "type:jsonb;not null");
  return d;
}

const kiln::schema::Descriptor& Role::Describe() {
  // RoleID here names a member of Policy, not of Role: the many side of the relationship holds the
  // key.
  static const kiln::schema::Descriptor d = kiln::schema::Model<Role>("Role", kPackage)
                                                .Field("ID", &Role::ID, "primaryKey;type:bytea")
                                                .Field("Name", &Role::Name, "unique;not null")
                                                .Field("Policies", &Role::Policies, "foreignKey:RoleID");
  return d;
}

}  // namespace internal::permissions
