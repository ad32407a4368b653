/*
 * Runs the operations that end a chain, and the transaction calls around them. An operation takes
 * a working instance from getInstance, puts its target or conditions on that instance's Statement
 * and executes a callback chain, whose results are then read from Dest, RowsAffected and Error. A
 * transaction lives in the ConnPool of the statement on the handle that Begin returns, and Commit,
 * Rollback and Transaction recognise it by casting that pool to TxCommitter. Work in a transaction
 * must therefore start from that handle.
 */
#include <memory>

#include "kiln/kiln.h"
#include "kiln/model_schema.h"
#include "platform/fmt.h"

namespace kiln {

using platform::Error;

// ---- rows ----

std::unique_ptr<platform::sql::Row> DB::Row(Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance()->Set("rows", false);
  tx = tx->Callback().Row().Execute(tx);
  const auto* result = tx->Statement->Dest.Capability<RowResult>();
  // Row returns no error, so a dry run's refusal goes to the logger, whereas Rows puts it in the
  // instance's error.
  if (result == nullptr && tx->Config->DryRun) {
    Config->Logger->Error(tx->Statement->Context, "%s", {ErrDryRunModeUnsupported.text});
  }
  return result ? std::move(result->Row) : nullptr;
}

std::pair<std::unique_ptr<platform::sql::Rows>, platform::Error> DB::Rows(Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance()->Set("rows", true);
  tx = tx->Callback().Row().Execute(tx);
  const auto* result = tx->Statement->Dest.Capability<RowsResult>();
  if (result == nullptr && tx->Config->DryRun && !tx->Error) tx->Error = ErrDryRunModeUnsupported;
  if (result == nullptr) return {nullptr, tx->Error};
  return {std::move(result->Rows), tx->Error};
}

std::shared_ptr<DB> DB::Scan(Destination dest, Loc loc) {
  logger::CallerScope scope(loc);
  // The logger is swapped on a copy, because the configuration is shared with other instances and
  // changing it in place would redirect their logging too.
  auto config = std::make_shared<kiln::Config>(*Config);
  std::shared_ptr<logger::Interface> current = config->Logger;
  auto recorder = logger::NewRecorder(platform::Time::Now());
  config->Logger = recorder;
  auto tx = getInstance();
  tx->Config = config;
  // tx is a working instance, so the nested Rows and ScanRows act on tx itself and leave their
  // errors and row count there; that is why the result of ScanRows can be dropped.
  if (auto [rows, err] = tx->Rows(); !err && rows) {
    if (rows->Next()) {
      (void)tx->ScanRows(*rows, dest);
    } else {
      tx->RowsAffected = 0;
      tx->AddError(rows->Err());
    }
    tx->AddError(rows->Close());
  }
  if (current) {
    std::int64_t rows_affected = tx->RowsAffected;
    std::string sql = recorder->SQL;
    current->Trace(tx->Statement->Context, recorder->BeginAt,
                   [sql, rows_affected] { return std::pair<std::string, std::int64_t>{sql, rows_affected}; },
                   tx->Error);
  }
  // The returned tx keeps this copy, so later calls on it must find the real logger again.
  config->Logger = current;
  return tx;
}

platform::Error DB::ScanRows(platform::sql::Rows& rows, Destination dest, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  kiln::Statement& stmt = *tx->Statement;
  // An unsupported data type is passed over, so a destination without a schema can still be
  // scanned into; other parse errors are recorded.
  if (platform::Error err = stmt.Parse(dest.AsValue()); err && !detail::isUnsupportedDataType(err)) tx->AddError(err);
  stmt.Dest = dest.AsValue();
  stmt.ReflectValue = stmt.Dest;
  kiln::Scan(rows, *tx, ScanInitialized);
  return tx->Error;
}

// ---- record operations ----

namespace {

// The first value is the condition and the rest are its arguments: {"age > ?", 18} becomes the
// query "age > ?" with the one argument 18.
void addConditions(kiln::Statement& stmt, const Values& conds) {
  if (conds.empty()) return;
  Values rest(conds.begin() + 1, conds.end());
  if (auto exprs = stmt.BuildCondition(conds.front(), rest); !exprs.empty()) {
    stmt.AddClause(clause::Where(std::move(exprs)));
  }
}

}  // namespace

std::shared_ptr<DB> DB::Find(Destination dest, const Values& conds, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  addConditions(*tx->Statement, conds);
  tx->Statement->Dest = dest.AsValue();
  return tx->Callback().Query().Execute(tx);
}

std::shared_ptr<DB> DB::Create(const Value& value, Loc loc) {
  logger::CallerScope scope(loc);
  if (Config->CreateBatchSize > 0) return CreateInBatches(value, Config->CreateBatchSize);
  auto tx = getInstance();
  tx->Statement->Dest = value;
  return tx->Callback().Create().Execute(tx);
}

std::shared_ptr<DB> DB::CreateInBatches(const Value& value, int batch_size, Loc loc) {
  logger::CallerScope scope(loc);
  const Value::List* list = value.AsList();
  if (list == nullptr || batch_size <= 0) {
    auto tx = getInstance();
    tx->Statement->Dest = value;
    return tx->Callback().Create().Execute(tx);
  }
  auto tx = getInstance();
  std::int64_t rows_affected = 0;
  auto size = static_cast<std::ptrdiff_t>(list->size());
  // Creates the list in slices: 5 items with a batch_size of 2 give [0,2), [2,4) and [4,5),
  // stopping at the first slice that fails. `db` must be a session or root handle, not a working
  // instance, or the slices would share one statement.
  auto create_all = [&](std::shared_ptr<DB> db) -> platform::Error {
    for (std::ptrdiff_t i = 0; i < size; i += batch_size) {
      std::ptrdiff_t end = std::min(i + batch_size, size);
      auto sub = db->getInstance();
      sub->Statement->Dest = Value(Value::List(list->begin() + i, list->begin() + end));
      // Going through Create instead would lead back to CreateInBatches when a batch size is
      // configured.
      sub->Callback().Create().Execute(sub);
      if (sub->Error) return sub->Error;
      rows_affected += sub->RowsAffected;
    }
    return platform::Error();
  };
  // A single batch needs no transaction to hold several together. Session gives create_all the
  // deriving handle it needs; Transaction passes one by itself.
  if (tx->Config->SkipDefaultTransaction || size <= batch_size) {
    tx->AddError(create_all(tx->Session(kiln::Session{})));
  } else {
    tx->AddError(tx->Transaction(create_all));
  }
  tx->RowsAffected = rows_affected;
  return tx;
}

std::shared_ptr<DB> DB::Delete(const Value& value, const Values& conds, Loc loc) {
  logger::CallerScope scope(loc);
  auto tx = getInstance();
  addConditions(*tx->Statement, conds);
  tx->Statement->Dest = value;
  return tx->Callback().Delete().Execute(tx);
}

// ---- transactions ----

std::shared_ptr<DB> DB::Begin(std::optional<platform::sql::TxOptions> opts, Loc loc) {
  logger::CallerScope scope(loc);
  kiln::Session options;
  // A set Context makes Session clone the statement, so replacing its ConnPool below leaves the
  // original handle on its own pool.
  options.Context = Statement->Context;
  // This asks about the handle itself, not the working instance from getInstance: a transaction
  // begun on a session keeps the session's conditions, one begun on a root handle starts from new
  // statements.
  options.NewDB = clone == Clone::kNewStatement;
  auto tx = getInstance()->Session(options);
  platform::sql::TxOptions tx_options = opts.value_or(platform::sql::TxOptions{});
  kiln::Statement& stmt = *tx->Statement;
  platform::Error err;
  if (auto* beginner = dynamic_cast<TxBeginner*>(stmt.ConnPool.get())) {
    auto [sqltx, e] = beginner->BeginTx(stmt.Context, tx_options);
    if (!e && sqltx) stmt.ConnPool = std::make_shared<SQLTxPool>(sqltx);
    err = e;
  } else if (auto* pool_beginner = dynamic_cast<ConnPoolBeginner*>(stmt.ConnPool.get())) {
    auto [pool, e] = pool_beginner->BeginTx(stmt.Context, tx_options);
    if (!e && pool) stmt.ConnPool = pool;
    err = e;
  } else {
    err = ErrInvalidTransaction;
  }
  if (err) tx->AddError(err);
  return tx;
}

std::shared_ptr<DB> DB::Commit(Loc loc) {
  logger::CallerScope scope(loc);
  if (auto* committer = dynamic_cast<TxCommitter*>(Statement->ConnPool.get())) {
    AddError(committer->Commit());
  } else {
    AddError(ErrInvalidTransaction);
  }
  return shared_from_this();
}

std::shared_ptr<DB> DB::Rollback(Loc loc) {
  logger::CallerScope scope(loc);
  if (auto* committer = dynamic_cast<TxCommitter*>(Statement->ConnPool.get())) {
    AddError(committer->Rollback());
  } else {
    AddError(ErrInvalidTransaction);
  }
  return shared_from_this();
}

std::shared_ptr<DB> DB::SavePoint(std::string_view name, Loc loc) {
  logger::CallerScope scope(loc);
  if (auto* sp = dynamic_cast<SavePointerDialectorInterface*>(Config->Dialector.get())) {
    AddError(sp->SavePoint(*this, name));
  } else {
    AddError(ErrUnsupportedDriver);
  }
  return shared_from_this();
}

std::shared_ptr<DB> DB::RollbackTo(std::string_view name, Loc loc) {
  logger::CallerScope scope(loc);
  if (auto* sp = dynamic_cast<SavePointerDialectorInterface*>(Config->Dialector.get())) {
    AddError(sp->RollbackTo(*this, name));
  } else {
    AddError(ErrUnsupportedDriver);
  }
  return shared_from_this();
}

namespace {

// Runs `fn`; `undo` runs when it fails or throws (the exception goes on).
template <class Fn, class Undo>
platform::Error guarded(Fn&& fn, Undo&& undo) {
  platform::Error err;
  try {
    err = fn();
  } catch (...) {
    undo();
    throw;
  }
  if (err) undo();
  return err;
}

}  // namespace

platform::Error DB::Transaction(const std::function<platform::Error(Ptr tx)>& fn, std::optional<platform::sql::TxOptions> opts,
                      Loc loc) {
  logger::CallerScope scope(loc);
  if (dynamic_cast<TxCommitter*>(Statement->ConnPool.get()) != nullptr) {
    kiln::Session options;
    options.NewDB = clone == Clone::kNewStatement;
    if (Config->DisableNestedTransaction) return fn(Session(options));
    // The address of a live allocation names the savepoint. The marker lives until `fn` is done,
    // so nested levels that are open together get different names.
    auto marker = std::make_unique<char>();
    std::string savepoint = platform::Sprintf("sp%p", static_cast<const void*>(marker.get()));
    if (platform::Error err = SavePoint(savepoint)->Error) return err;
    return guarded([&] { return fn(Session(options)); }, [&] { RollbackTo(savepoint); });
  }
  auto tx = Begin(opts);
  if (tx->Error) return tx->Error;
  // Commit runs inside the guard, so a failed commit also leads to Rollback. Errors on instances
  // derived from tx do not reach tx; `fn` has to return them to prevent the commit.
  return guarded(
      [&]() -> platform::Error {
        if (platform::Error err = fn(tx)) return err;
        return tx->Commit()->Error;
      },
      [&] { tx->Rollback(); });
}

}  // namespace kiln
