#pragma once

// The default handlers of the six chains and their registration.

#include <string>
#include <vector>

namespace kiln {
class DB;
}  // namespace kiln

namespace kiln::callbacks {

// The clause lists of the chains; an empty list takes the default.
struct Config {
  bool LastInsertIDReversed = false;
  std::vector<std::string> CreateClauses;
  std::vector<std::string> QueryClauses;
  std::vector<std::string> UpdateClauses;
  std::vector<std::string> DeleteClauses;
};

// Fills the six chains of `db` with the default handlers and clause lists.
void RegisterDefaultCallbacks(DB& db, Config config);

// The transaction pair of the create, update and delete chains.
void BeginTransaction(DB& db);
void CommitOrRollbackTransaction(DB& db);

// The handlers of the "raw", "row" and "query" chains.
void RawExec(DB& db);
// Hands a schema change of the raw chain, planned or sent without error, to the configuration's
// Plan: the statement's own description, else (a statement planned without one) kind "other".
void RecordChange(DB& db);
void RowQuery(DB& db);
void Query(DB& db);
// Builds the statement's SELECT text unless it already has SQL text.
void BuildQuerySQL(DB& db);

}  // namespace kiln::callbacks
