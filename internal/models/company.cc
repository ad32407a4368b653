/*
 * Describes Company to the ORM as the embedded base fields plus a name column, in a descriptor
 * built once and then shared.
 */
#include "internal/models/company.h"

namespace internal::models {

const kiln::schema::Descriptor& Company::Describe() {
  static const kiln::schema::Descriptor d = kiln::schema::Model<Company>("Company", kModelsPackage)
                                                .Embed("EntityBase", &Company::EntityBase)
                                                .Field("Name", &Company::Name, "column:name");
  return d;
}

}  // namespace internal::models
