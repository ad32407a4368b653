/*
 * Runs model hooks around create, update and delete by passing on the names to call. The general
 * save hook is outermost: BeforeSave is listed ahead of BeforeCreate, and AfterSave behind
 * AfterCreate.
 */
#include "kiln/callbacks/handlers.h"
#include "kiln/kiln.h"
#include "kiln/model_records.h"

namespace kiln::callbacks {

namespace {

void runHooks(DB& db, const std::vector<std::string>& names) {
  // An earlier error stops the hooks, and a statement without a schema has no model to call them
  // on.
  if (db.Error || !db.Statement->Schema || db.Statement->SkipHooks) return;
  detail::callHooks(db, names);
}

}  // namespace

void BeforeCreate(DB& db) { runHooks(db, {"BeforeSave", "BeforeCreate"}); }
void AfterCreate(DB& db) { runHooks(db, {"AfterCreate", "AfterSave"}); }
void BeforeUpdate(DB& db) { runHooks(db, {"BeforeSave", "BeforeUpdate"}); }
void AfterUpdate(DB& db) { runHooks(db, {"AfterUpdate", "AfterSave"}); }
void BeforeDelete(DB& db) { runHooks(db, {"BeforeDelete"}); }
void AfterDelete(DB& db) { runHooks(db, {"AfterDelete"}); }

}  // namespace kiln::callbacks
