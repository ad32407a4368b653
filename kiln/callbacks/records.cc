#include "kiln/callbacks/handlers.h"
#include "kiln/kiln.h"
#include "kiln/model_schema.h"
#include "platform/fmt.h"

// The record-level operations (inserting, updating and deleting records, saving and loading
// associations) are not part of this build. Their handlers hold their places in the chains and
// report that plainly, so that no such operation ever looks like it succeeded.

namespace kiln::callbacks {

namespace {

void unsupported(DB& db, std::string_view what) {
  if (db.Error) return;
  db.AddError(platform::Errorf("%s: record operations are not supported by this build", what));
}

bool hasRelationships(const DB& db) {
  return db.Statement->Schema && !detail::relationshipNames(*db.Statement->Schema).empty();
}

}  // namespace

Handler Create(const Config&, bool) {
  return [](DB& db) { unsupported(db, "kiln:create"); };
}

Handler Update(bool) {
  return [](DB& db) { unsupported(db, "kiln:update"); };
}

Handler Delete(bool) {
  return [](DB& db) { unsupported(db, "kiln:delete"); };
}

void SetupUpdateReflectValue(DB& db) { unsupported(db, "kiln:setup_reflect_value"); }

// Association handlers have work only when the model has relationships.
Handler SaveBeforeAssociations(bool) {
  return [](DB& db) {
    if (hasRelationships(db)) unsupported(db, "kiln:save_before_associations");
  };
}

Handler SaveAfterAssociations(bool) {
  return [](DB& db) {
    if (hasRelationships(db)) unsupported(db, "kiln:save_after_associations");
  };
}

void DeleteBeforeAssociations(DB& db) {
  if (hasRelationships(db) && !db.Statement->Selects.empty()) unsupported(db, "kiln:delete_before_associations");
}

// Preloading has work only when associations were asked for.
void Preload(DB& db) {
  if (!db.Statement->Preloads.empty()) unsupported(db, "kiln:preload");
}

// After a query, only a model's AfterFind hook has work to do.
void AfterQuery(DB& db) {
  const auto& schema = db.Statement->Schema;
  if (schema && !db.Statement->SkipHooks && detail::hasHook(*schema, "AfterFind")) {
    unsupported(db, "kiln:after_query");
  }
}

}  // namespace kiln::callbacks
