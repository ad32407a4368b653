#pragma once

// One libpq connection and the result rows made from it; private to the pool.

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sql/sql.h"
#include "platform/sql/stmt_cache.h"

namespace platform::sql::detail {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

class Conn {
 public:
  // Connects with every setting of `config` and its run-time parameters. Notices are not printed;
  // a FATAL one is kept as the server's reason for ending the session.
  static std::pair<std::unique_ptr<Conn>, Error> Connect(const Context& ctx, const pgclient::Config& config);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs `query`: bound parameters, or with `simple` the values written into the text as literals.
  // `shown` is the statement a watch of the context is told of, when it is not the whole text.
  std::pair<ResultPtr, Error> Exec(const Context& ctx, std::string_view query, const std::vector<Value>& args,
                                   bool simple, std::string_view shown = {});
  // Parses `query` as the unnamed statement: the server checks it and keeps nothing by name.
  std::pair<ResultPtr, Error> Parse(const Context& ctx, std::string_view query);
  // Runs `query` as a statement of the connection's cache: a text seen before is only executed,
  // a new one is prepared and executed in the same round trip, after `before` (statements without
  // values, such as a deferred BEGIN). A cached statement the server does not know (SQLSTATE 26000)
  // or whose plan changed its result type (0A000) leaves the cache and the error is returned (the
  // block has failed: the read scope begins a new transaction and runs the text again).
  std::pair<ResultPtr, Error> ExecCached(const Context& ctx, std::string_view query, const std::vector<Value>& args,
                                         const std::vector<std::string>& before);
  // Ends the transaction block with `command` (COMMIT or ROLLBACK) and deallocates every statement
  // of the cache in the same round trip; the command's own result, or ErrCommitRolledBack when the
  // server answered a COMMIT with ROLLBACK (the block had failed).
  std::pair<ResultPtr, Error> EndBlock(const Context& ctx, const char* command);
  // Runs `query` (without values) after `before`, and ends the transaction block with COMMIT, all
  // in one pipeline: the result of `query`, or the first error. A failure before the COMMIT leaves
  // the block open (failed); one of the COMMIT ends it. With `simple`, or a text with a ";"
  // (perhaps several statements), the text goes through the simple protocol, and statements of the
  // cache are deallocated with the COMMIT: the text and the COMMIT then take a round trip each.
  std::pair<ResultPtr, Error> ExecCommitting(const Context& ctx, const std::vector<std::string>& before,
                                             const std::string& query, bool simple);

  // True while the connection is usable and outside a transaction block.
  bool Reusable() const;
  // True inside a transaction block, failed or not.
  bool InBlock() const;
  Time Created() const { return created_; }
  int BackendPid() const { return PQbackendPID(conn_); }
  // The host the connection reached (with several hosts, the one in use).
  std::string Host() const;

 private:
  explicit Conn(PGconn* conn) : conn_(conn), created_(Time::Now()) {}
  // One statement on its way: registered for a cancel request, told to the context's watch, and
  // waited for no longer than the context's deadline.
  class InFlight;
  static void onNotice(void* self, const PGresult* notice);
  std::pair<ResultPtr, Error> check(PGresult* result) const;
  // A refused write (SQLSTATE 25006) on a standby, with the hint that says how to reach the primary.
  Error withStandbyHint(const Error& server) const;
  // Waits for every result of the statement just sent (`sent` is what the PQsend call returned).
  std::pair<ResultPtr, Error> collect(int sent) const;
  // Waits until PQgetResult will not block; an error when the wait was given up: a cancel was
  // requested and its grace ran out, the watch abandoned the statement, or the deadline passed.
  Error awaitResult() const;
  // The client's error text, after the server's reason when the server ended the session.
  Error clientError() const;
  std::pair<std::string, Error> quoteLiteral(std::string_view text) const;
  struct Params;
  // Sends `before`, a Parse of `query` under `name` when `prepare`, and the execution of `name` in
  // one pipeline; the execution's result, or the first error. `prepared` tells whether the Parse
  // succeeded: a step before it that failed, or the Parse itself, leaves no statement of that name.
  std::pair<ResultPtr, Error> pipeline(const std::vector<std::string>& before, bool prepare, const std::string& name,
                                       std::string_view query, const Params& params, bool& prepared);
  // Reads the results of a pipeline of results.size() steps (`sent`: all went out) and its end;
  // each step's last result is kept. The first error.
  Error readPipeline(bool sent, std::vector<ResultPtr>& results);

  PGconn* conn_;
  Time created_;
  StmtCache cache_;
  std::vector<std::string> stale_;  // names left out of the cache that the server may still hold
  Error server_reason_;  // a FATAL notice, when the server sent one
  // While a statement is on its way: what its watch sees of it, and its context's deadline.
  std::shared_ptr<StatementInProgress> watched_;
  std::optional<Time> deadline_;
};

// `before` and `query` as one text of the simple protocol.
std::string Joined(const std::vector<std::string>& before, std::string_view query);
// Rows over a complete result.
std::unique_ptr<Rows> MakeRows(ResultPtr result);
// The first row of `rows`, or the error the query gave.
std::unique_ptr<Row> MakeRow(std::unique_ptr<Rows> rows, Error err);
// The affected-row count of a command's result.
Result MakeResult(const PGresult* result);
// Has a cancel request sent for every statement in progress (by a thread of its own, when it could
// be started) and gives their number; from then on every statement and connection attempt of the
// process waits at most a few seconds for the server. Async-signal-safe.
int CancelRunning() noexcept;
// Errors a cancelled or expired context gives.
Error ContextError(const Context& ctx);

}  // namespace platform::sql::detail
