/*
 * Wraps a chain in a default transaction. The begin handler moves the statement onto the
 * transaction's pool and sets a flag, and the closing handler commits or rolls back only if it
 * finds that flag.
 */
#include "kiln/callbacks/callbacks.h"
#include "kiln/kiln.h"

namespace kiln::callbacks {

namespace {
constexpr const char* kStartedTransaction = "kiln:started_transaction";
}  // namespace

void BeginTransaction(DB& db) {
  if (db.Config->SkipDefaultTransaction || db.Error) return;
  auto tx = db.Begin();
  if (!tx->Error) {
    db.Statement->ConnPool = tx->Statement->ConnPool;
    db.InstanceSet(kStartedTransaction, true);
  } else if (tx->Error.Is(ErrInvalidTransaction)) {
    tx->Error = platform::Error();  // the pool cannot begin one: carry on without
  } else {
    db.Error = tx->Error;
  }
}

void CommitOrRollbackTransaction(DB& db) {
  if (db.Config->SkipDefaultTransaction) return;
  if (!db.InstanceGet(kStartedTransaction).second) return;
  if (db.Error) {
    db.Rollback();
  } else {
    db.Commit();
  }
  // Whatever uses this statement later must not run on the finished transaction.
  db.Statement->ConnPool = db.Config->ConnPool;
}

}  // namespace kiln::callbacks
