/*
 * Describes Activity to the ORM: the embedded base fields, then the name and billing_rate columns,
 * in one descriptor that is built on first use and returned by reference afterwards.
 */
#include "internal/models/activity.h"

namespace internal::models {

const kiln::schema::Descriptor& Activity::Describe() {
  static const kiln::schema::Descriptor d = kiln::schema::Model<Activity>("Activity", kModelsPackage)
                                                .Embed("EntityBase", &Activity::EntityBase)
                                                .Field("Name", &Activity::Name, "column:name")
                                                .Field("BillingRate", &Activity::BillingRate, "column:billing_rate");
  return d;
}

}  // namespace internal::models
