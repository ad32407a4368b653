/*
 * Maps the time entry struct onto its table for the ORM: stored members are paired with their
 * column settings, and the user, project and activity records are tied to the identifiers that
 * reach them.
 */
#include "internal/models/timeentry.h"

namespace internal::models {

const kiln::schema::Descriptor& TimeEntry::Describe() {
  // Built on the first call and shared by later ones; C++ makes that initialization thread-safe.
  // The foreignKey settings name members of this struct, such as UserID, not columns such as
  // user_id, so renaming a registered field means changing both.
  static const kiln::schema::Descriptor d = kiln::schema::Model<TimeEntry>("TimeEntry", kModelsPackage)
                                                .Embed("EntityBase", &TimeEntry::EntityBase)
                                                .Field("UserID", &TimeEntry::UserID, "column:user_id;type:bytea;not null;index")
                                                .Field("ProjectID", &TimeEntry::ProjectID, "column:project_id;type:bytea;not null;index")
                                                .Field("ActivityID", &TimeEntry::ActivityID, "column:activity_id;type:bytea;not null;index")
                                                .Field("Start", &TimeEntry::Start, "column:start;not null")
                                                .Field("End", &TimeEntry::End, "column:end;not null")
                                                .Field("Description", &TimeEntry::Description, "column:description")
                                                .Field("Billable", &TimeEntry::Billable, "column:billable")
                                                .Field("User", &TimeEntry::User, "foreignKey:UserID")
                                                .Field("Project", &TimeEntry::Project, "foreignKey:ProjectID")
                                                .Field("Activity", &TimeEntry::Activity, "foreignKey:ActivityID");
  return d;
}

}  // namespace internal::models
