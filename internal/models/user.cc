/*
 * Maps the user struct onto its table for the ORM, with the embedded base's fields, the login data
 * and the link to a company.
 */
#include "internal/models/user.h"

namespace internal::models {

const kiln::schema::Descriptor& User::Describe() {
  // company_id has no "not null" setting because the member is optional: a user may belong to no
  // company. Companies is a text[] column on the user's own row, whereas Company is reached
  // through CompanyID and stores nothing here.
  static const kiln::schema::Descriptor d = kiln::schema::Model<User>("User", kModelsPackage)
                                                .Embed("EntityBase", &User::EntityBase)
                                                .Field("Email", &User::Email, "column:email;unique;not null")
                                                .Field("Salt", &User::Salt, "column:salt;not null;type:varchar(64)")
                                                .Field("Hash", &User::Hash, "column:hash;not null;type:varchar(128)")
                                                .Field("Role", &User::Role, "column:role;not null;default:'user'")
                                                .Field("CompanyID", &User::CompanyID, "column:company_id;type:bytea;index")
                                                .Field("HourlyRate", &User::HourlyRate, "column:hourly_rate;not null;default:0")
                                                .Field("Companies", &User::Companies, "type:text[]")
                                                .Field("Company", &User::Company, "foreignKey:CompanyID");
  return d;
}

}  // namespace internal::models
