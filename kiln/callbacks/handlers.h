#pragma once

// The handlers of the default chains, beyond those callbacks.h exposes.

#include "kiln/callbacks/callbacks.h"
#include "kiln/chain.h"

namespace kiln::callbacks {

// Model hooks on the destination (or each of its elements).
void BeforeCreate(DB& db);
void AfterCreate(DB& db);
void BeforeUpdate(DB& db);
void AfterUpdate(DB& db);
void BeforeDelete(DB& db);
void AfterDelete(DB& db);

// Record-level work of the create, update, delete and query chains.
Handler Create(const Config& config, bool returning);
Handler Update(bool returning);
Handler Delete(bool returning);
Handler SaveBeforeAssociations(bool create);
Handler SaveAfterAssociations(bool create);
void DeleteBeforeAssociations(DB& db);
void SetupUpdateReflectValue(DB& db);
void Preload(DB& db);
void AfterQuery(DB& db);

}  // namespace kiln::callbacks
