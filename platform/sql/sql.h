#pragma once

// The connection-pool interface the mapping layer sees, and its implementation over libpq
// (no header here includes libpq).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/pgclient/pgclient.h"
#include "platform/time.h"

namespace platform::sql {

inline constexpr Sentinel ErrNoRows{"sql: no rows in result set"};
inline constexpr Sentinel ErrTxDone{"sql: transaction has already been committed or rolled back"};
inline constexpr Sentinel ErrConnDone{"sql: database is closed"};
// A statement whose context's deadline passed before its answer came; its connection is not reused.
inline constexpr Sentinel ErrNoAnswer{"sql: no answer from the server before the deadline"};
// A COMMIT the server answered with ROLLBACK: the transaction ended without a change.
inline constexpr Sentinel ErrCommitRolledBack{"sql: commit unexpectedly resulted in rollback"};

using Bytes = std::vector<std::uint8_t>;

// A plain database value; std::monostate is NULL. Bytes are sent as binary parameters.
using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Time>;

// Nullable scan holders.
struct NullString { std::string String; bool Valid = false; };
struct NullInt64 { std::int64_t Int64 = 0; bool Valid = false; };
struct NullInt32 { std::int32_t Int32 = 0; bool Valid = false; };
struct NullFloat64 { double Float64 = 0; bool Valid = false; };
struct NullBool { bool Bool = false; bool Valid = false; };
struct NullTime { platform::Time Time; bool Valid = false; };

// A destination that reads itself from a database value.
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual Error Scan(const Value& source) = 0;
};

// Where Scan puts one column. `Value*` receives the column as its natural kind (by type OID:
// integers, floats, booleans, text, bytea as Bytes, timestamps as Time, NULL as monostate).
// nullptr discards the column.
using Dest = std::variant<std::nullptr_t, bool*, std::int8_t*, std::int16_t*, std::int32_t*, std::int64_t*,
                          std::uint8_t*, std::uint16_t*, std::uint32_t*, std::uint64_t*, float*, double*,
                          std::string*, Bytes*, Time*, NullString*, NullInt64*, NullInt32*, NullFloat64*,
                          NullBool*, NullTime*, Value*, Scanner*>;

// The client's description of one result column.
struct ColumnType {
  std::string Name;
  std::string DatabaseTypeName;  // upper case, e.g. "INT8", "VARCHAR", "TIMESTAMPTZ", "_TEXT"
  std::uint32_t Oid = 0;
  std::optional<std::int64_t> LengthValue;     // character length of varchar/char, when known
  std::optional<std::pair<std::int64_t, std::int64_t>> DecimalValue;  // numeric precision and scale
  std::optional<bool> NullableValue;           // unknown for query results
  std::string ScanType;                        // the natural kind ("int64", "string", ...)

  std::pair<std::int64_t, bool> Length() const { return {LengthValue.value_or(0), LengthValue.has_value()}; }
  std::tuple<std::int64_t, std::int64_t, bool> DecimalSize() const {
    if (!DecimalValue) return {0, 0, false};
    return {DecimalValue->first, DecimalValue->second, true};
  }
  std::pair<bool, bool> Nullable() const { return {NullableValue.value_or(false), NullableValue.has_value()}; }
};

// A row cursor. Next advances (false at the end or on an error, which Err reports).
class Rows {
 public:
  virtual ~Rows() = default;
  virtual std::vector<std::string> Columns() const = 0;
  virtual std::vector<ColumnType> ColumnTypes() const = 0;
  virtual bool Next() = 0;
  // Scans the current row: one destination per column.
  virtual Error Scan(const std::vector<Dest>& dests) = 0;
  virtual Error Err() const = 0;
  virtual Error Close() = 0;
};

// The result of a query expected to return one row; ErrNoRows when it returned none.
class Row {
 public:
  virtual ~Row() = default;
  virtual Error Scan(const std::vector<Dest>& dests) = 0;
  virtual Error Err() const = 0;
};

// The outcome of a command.
struct Result {
  std::int64_t rows_affected = 0;
  std::pair<std::int64_t, Error> RowsAffected() const { return {rows_affected, Error()}; }
};

// Per-statement options: send through the simple query protocol even when the pool's default is
// the extended one; in a transaction, commit it with the statement (ExecContext only): in the same
// round trip when the statement has no values, the transaction ending with the statement's success.
struct QueryOptions {
  bool simple_protocol = false;
  bool commit = false;
};

// The TCP limits of a connection whose connection string leaves them unset (and no service file
// may set them), so that one whose network goes silent fails within about 30 s instead of waiting
// for ever: an idle connection is probed after 15 s, every 5 s, and given up after 3 probes; data
// the other host does not acknowledge for 30 s ends it. A busy server still acknowledges, so a long
// statement or lock wait is never cut; an outage shorter than 30 s is survived. Each is named as
// the client's keyword and as the server's setting of the same meaning, for the server's end.
struct SilenceLimit {
  const char* client;
  const char* server;
  const char* value;
};
inline constexpr SilenceLimit kSilenceLimits[] = {
    {"keepalives_idle", "tcp_keepalives_idle", "15"},
    {"keepalives_interval", "tcp_keepalives_interval", "5"},
    {"keepalives_count", "tcp_keepalives_count", "3"},
    {"tcp_user_timeout", "tcp_user_timeout", "30000"},  // milliseconds at both ends
};

// A statement that gives the server's end of a connection of `config` the silence limits, for
// the transaction it runs in (set_config with is_local): each that the start-up options leave
// unset (the options setting, else PGOPTIONS, as the client reads them), none where a service file
// may set the connection's TCP settings. The server then ends a session whose client has gone
// silent about as soon as the client gives up, and releases its locks. Empty when there is none to
// set.
std::string ServerSilenceStatement(const pgclient::Config& config);

// Isolation levels of TxOptions.
inline constexpr int kLevelDefault = 0, kLevelReadUncommitted = 1, kLevelReadCommitted = 2,
                     kLevelRepeatableRead = 4, kLevelSerializable = 6;

// How a transaction's statements are planned.
enum class PlanChoice {
  kServer,   // as the server's plan_cache_mode says
  kGeneric,  // once, for any values (SET LOCAL plan_cache_mode = force_generic_plan): a statement
             // run again skips planning
  // Generic while the database holds at most kSmallCatalogue relations (the server's estimate of
  // pg_class, read by the server in the transaction's first round trip), else the server's choice:
  // the generic plans of the information_schema views scan whole catalogue tables, which on a
  // catalogue of many schemas costs more than planning each read for its values.
  kGenericOnSmallCatalogue,
};
inline constexpr int kSmallCatalogue = 4000;

struct TxOptions {
  int Isolation = 0;  // 0: the server's default
  bool ReadOnly = false;
  // How the statements of the transaction are planned; kServer leaves it to the server's setting.
  PlanChoice Plans = PlanChoice::kServer;
  // Statements without values sent right after the BEGIN, ahead of the transaction's first
  // statement and in its round trip; one that fails fails that statement, which is not run.
  std::vector<std::string> Prologue;
};

// A prepared statement.
class Stmt {
 public:
  virtual ~Stmt() = default;
  virtual std::pair<Result, Error> ExecContext(const Context& ctx, const std::vector<Value>& args) = 0;
  virtual std::pair<std::unique_ptr<Rows>, Error> QueryContext(const Context& ctx, const std::vector<Value>& args) = 0;
  virtual Error Close() = 0;
};

// What statements are sent to: the pool itself or a transaction. Placeholders are $1, $2, ...
class Queryer {
 public:
  virtual ~Queryer() = default;
  virtual std::pair<Result, Error> ExecContext(const Context& ctx, std::string_view query,
                                               const std::vector<Value>& args, QueryOptions opts = {}) = 0;
  virtual std::pair<std::unique_ptr<Rows>, Error> QueryContext(const Context& ctx, std::string_view query,
                                                               const std::vector<Value>& args,
                                                               QueryOptions opts = {}) = 0;
  virtual std::unique_ptr<Row> QueryRowContext(const Context& ctx, std::string_view query,
                                               const std::vector<Value>& args, QueryOptions opts = {}) = 0;
  virtual std::pair<std::unique_ptr<Stmt>, Error> PrepareContext(const Context& ctx, std::string_view query) = 0;
};

class DB;

// A transaction; it holds one connection of its pool until Commit or Rollback. Its statements of
// the extended protocol are prepared once per text and deallocated when it ends.
class Tx : public Queryer {
 public:
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
  // The pool the transaction was begun on.
  virtual std::shared_ptr<DB> Pool() const = 0;
  // The server process of the transaction's session (0 once it has ended), for another session
  // to ask what the transaction waits for.
  virtual int BackendPid() const = 0;
};

// A pool of connections, safe for concurrent use. Connections open lazily: the first statement or
// Ping makes the first one. Every connection ignores server notices (nothing on stderr).
class DB : public Queryer, public std::enable_shared_from_this<DB> {
 public:
  virtual Error PingContext(const Context& ctx) = 0;
  virtual std::pair<std::shared_ptr<Tx>, Error> BeginTx(const Context& ctx, const TxOptions& opts) = 0;
  virtual void SetMaxIdleConns(int n) = 0;
  virtual void SetMaxOpenConns(int n) = 0;
  virtual void SetConnMaxLifetime(Duration d) = 0;
  // The limits in force (0 = unlimited for open connections and lifetime).
  virtual int MaxIdleConns() const = 0;
  virtual int MaxOpenConns() const = 0;
  virtual Duration ConnMaxLifetime() const = 0;
  // The host an idle connection of the pool reached; from a list of hosts, the one in use. Empty
  // when no connection is idle. Nothing is connected for it.
  virtual std::string ConnectedHost() const = 0;
  virtual Error Close() = 0;
};

// Asks the server to cancel every statement in progress on any connection of any pool of this
// process, and gives the number of statements it asks for. Async-signal-safe: meant for a signal
// handler, so that an interrupted run leaves no statement running; the requests go out on a thread
// of their own. A cancelled statement fails with the server's "canceling statement due to user
// request" (SQLSTATE 57014) and leaves nothing behind. From then on no statement or connection
// attempt of the process waits more than 5 s for its server: past that it fails, and the exit that
// follows a signal is never held up by a silent network.
int CancelStatements() noexcept;
// True once a statement or connection attempt of the process gave up waiting for its server after
// a cancel request: that statement's fate on the server is unknown.
bool CancelWentUnanswered() noexcept;
// True when `err` says the server no longer has a prepared statement (SQLSTATE 26000) or that its
// cached plan no longer fits (0A000, "cached plan must not change result type"): preparing the
// text anew recovers.
bool StatementLost(const Error& err);

// The version of the PostgreSQL client library the process runs with, as that library numbers it
// (150010 for 15.10; before version 10 three parts: 90624 for 9.6.24).
int ClientLibraryVersion();

// Wraps a parsed client configuration into a pool; nothing is connected yet.
std::shared_ptr<DB> OpenDB(const pgclient::Config& config);

// Opens a pool for a registered driver name ("postgres" and "pgclient" are known) and a connection
// string. An unknown name fails with "sql: unknown driver \"%s\"" and no pool.
std::pair<std::shared_ptr<DB>, Error> Open(std::string_view driver_name, std::string_view dsn);

}  // namespace platform::sql
