/*
 * Fills the chains of a handle with their default handlers and gives each chain the clause order
 * its statements are built in. Handlers are registered in the order they should run, so the
 * sequence of Register calls is the behaviour. In the create, update and delete chains the
 * transaction handlers enclose the hooks, associations and the operation itself. The raw chain
 * records a change only after the statement was handled, so that a failed one can be left out.
 */
#include "kiln/callbacks/callbacks.h"

#include <algorithm>

#include "kiln/callbacks/handlers.h"
#include "kiln/kiln.h"

namespace kiln::callbacks {

namespace {

// No default list names RETURNING, so the create, update and delete handlers are told to return
// rows only if the caller's own list has it.
const std::vector<std::string> kCreateClauses = {"INSERT", "VALUES", "ON CONFLICT"};
const std::vector<std::string> kQueryClauses = {"SELECT", "FROM", "WHERE", "GROUP BY", "ORDER BY", "LIMIT", "FOR"};
const std::vector<std::string> kUpdateClauses = {"UPDATE", "SET", "WHERE"};
const std::vector<std::string> kDeleteClauses = {"DELETE", "FROM", "WHERE"};

// Empty means "not given", so a caller cannot ask for a chain without clauses this way.
void orDefault(std::vector<std::string>& list, const std::vector<std::string>& fallback) {
  if (list.empty()) list = fallback;
}

bool hasReturning(const std::vector<std::string>& clauses) {
  return std::find(clauses.begin(), clauses.end(), "RETURNING") != clauses.end();
}

// The predicate is evaluated when the chain is compiled, against the root handle, not for each
// statement.
bool enableTransaction(DB& db) { return !db.Config->SkipDefaultTransaction; }

// Begin and commit share one predicate, so a chain holds both or neither. The flag true picks the
// create form of the association handlers; the update chain passes false.
void registerCreate(Processor& p, const Config& config) {
  (void)p.Match(enableTransaction).Register("kiln:begin_transaction", BeginTransaction);
  (void)p.Register("kiln:before_create", BeforeCreate);
  (void)p.Register("kiln:save_before_associations", SaveBeforeAssociations(true));
  (void)p.Register("kiln:create", Create(config, hasReturning(config.CreateClauses)));
  (void)p.Register("kiln:save_after_associations", SaveAfterAssociations(true));
  (void)p.Register("kiln:after_create", AfterCreate);
  (void)p.Match(enableTransaction).Register("kiln:commit_or_rollback_transaction", CommitOrRollbackTransaction);
  p.Clauses = config.CreateClauses;
}

void registerQuery(Processor& p, const Config& config) {
  (void)p.Register("kiln:query", Query);
  (void)p.Register("kiln:preload", Preload);
  (void)p.Register("kiln:after_query", AfterQuery);
  p.Clauses = config.QueryClauses;
}

void registerDelete(Processor& p, const Config& config) {
  (void)p.Match(enableTransaction).Register("kiln:begin_transaction", BeginTransaction);
  (void)p.Register("kiln:before_delete", BeforeDelete);
  (void)p.Register("kiln:delete_before_associations", DeleteBeforeAssociations);
  (void)p.Register("kiln:delete", Delete(hasReturning(config.DeleteClauses)));
  (void)p.Register("kiln:after_delete", AfterDelete);
  (void)p.Match(enableTransaction).Register("kiln:commit_or_rollback_transaction", CommitOrRollbackTransaction);
  p.Clauses = config.DeleteClauses;
}

// The reflect value is set up ahead of the before_update hook, so hooks and later handlers see the
// same destination.
void registerUpdate(Processor& p, const Config& config) {
  (void)p.Match(enableTransaction).Register("kiln:begin_transaction", BeginTransaction);
  (void)p.Register("kiln:setup_reflect_value", SetupUpdateReflectValue);
  (void)p.Register("kiln:before_update", BeforeUpdate);
  (void)p.Register("kiln:save_before_associations", SaveBeforeAssociations(false));
  (void)p.Register("kiln:update", Update(hasReturning(config.UpdateClauses)));
  (void)p.Register("kiln:save_after_associations", SaveAfterAssociations(false));
  (void)p.Register("kiln:after_update", AfterUpdate);
  (void)p.Match(enableTransaction).Register("kiln:commit_or_rollback_transaction", CommitOrRollbackTransaction);
  p.Clauses = config.UpdateClauses;
}

}  // namespace

// The configuration is taken by value and completed first, because the register functions read its
// lists both for RETURNING and for the build order.
void RegisterDefaultCallbacks(DB& db, Config config) {
  orDefault(config.CreateClauses, kCreateClauses);
  orDefault(config.QueryClauses, kQueryClauses);
  orDefault(config.UpdateClauses, kUpdateClauses);
  orDefault(config.DeleteClauses, kDeleteClauses);
  Callbacks& chains = db.Callback();
  registerCreate(chains.Create(), config);
  registerQuery(chains.Query(), config);
  registerDelete(chains.Delete(), config);
  registerUpdate(chains.Update(), config);
  (void)chains.Row().Register("kiln:row", RowQuery);
  // Row and raw have no lists of their own in the configuration and share the query chain's.
  chains.Row().Clauses = config.QueryClauses;
  (void)chains.Raw().Register("kiln:raw", RawExec);
  (void)chains.Raw().After("kiln:raw").Register("kiln:record_change", RecordChange);
  chains.Raw().Clauses = config.QueryClauses;
}

}  // namespace kiln::callbacks
