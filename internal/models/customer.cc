/*
 * Describes Customer to the ORM: the embedded base fields, a name and two optional references.
 */
#include "internal/models/customer.h"

namespace internal::models {

const kiln::schema::Descriptor& Customer::Describe() {
  // The optional IDs are declared bytea, as the base ID is; an unset one is distinct from an
  // all-zero ULID.
  static const kiln::schema::Descriptor d = kiln::schema::Model<Customer>("Customer", kModelsPackage)
                                                .Embed("EntityBase", &Customer::EntityBase)
                                                .Field("Name", &Customer::Name, "column:name")
                                                .Field("CompanyID", &Customer::CompanyID, "type:bytea;column:company_id")
                                                .Field("OwnerUserID", &Customer::OwnerUserID, "type:bytea;column:owner_user_id");
  return d;
}

}  // namespace internal::models
