/*
 * Maps Project to its table columns: the embedded base record comes first, then its own two
 * columns, and last the customer relationship, which uses CustomerID as its foreign key.
 */
#include "internal/models/project.h"

namespace internal::models {

const kiln::schema::Descriptor& Project::Describe() {
  // Built on the first call; later calls return the same object.
  static const kiln::schema::Descriptor d = kiln::schema::Model<Project>("Project", kModelsPackage)
                                                .Embed("EntityBase", &Project::EntityBase)
                                                .Field("Name", &Project::Name, "column:name;not null")
                                                .Field("CustomerID", &Project::CustomerID, "column:customer_id;type:bytea;not null")
                                                .Field("Customer", &Project::Customer, "foreignKey:CustomerID");
  return d;
}

}  // namespace internal::models
