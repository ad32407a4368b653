#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/fmt.h"
#include "platform/sql/conn.h"
#include "platform/sql/sql.h"

namespace platform::sql {
namespace {

using detail::Conn;
using detail::MakeResult;
using detail::MakeRows;

constexpr auto kWaitSlice = std::chrono::milliseconds(50);
constexpr int kDefaultMaxIdle = 2;

// Something that lends a connection for the length of one call: the pool or a transaction.
class ConnLender {
 public:
  virtual ~ConnLender() = default;
  virtual Error WithConn(const Context& ctx, const std::function<Error(Conn&)>& use) = 0;
};

std::pair<Result, Error> execVia(ConnLender& lender, const Context& ctx, std::string_view query,
                                 const std::vector<Value>& args, bool simple) {
  Result out;
  Error err = lender.WithConn(ctx, [&](Conn& c) {
    auto [res, e] = c.Exec(ctx, query, args, simple);
    if (!e) out = MakeResult(res.get());
    return e;
  });
  return {out, err};
}

std::pair<std::unique_ptr<Rows>, Error> queryVia(ConnLender& lender, const Context& ctx, std::string_view query,
                                                 const std::vector<Value>& args, bool simple) {
  std::unique_ptr<Rows> rows;
  Error err = lender.WithConn(ctx, [&](Conn& c) {
    auto [res, e] = c.Exec(ctx, query, args, simple);
    if (!e) rows = MakeRows(std::move(res));
    return e;
  });
  return {std::move(rows), err};
}

// A statement the server has checked once, run through the pool or transaction it was prepared
// on like any other text: no name of it outlives a call, and its Close leaves nothing behind.
class PreparedStmt final : public Stmt {
 public:
  PreparedStmt(std::shared_ptr<Queryer> owner, std::string query) : owner_(std::move(owner)), query_(std::move(query)) {}

  std::pair<Result, Error> ExecContext(const Context& ctx, const std::vector<Value>& args) override {
    if (closed_) return {Result{}, Error::New("sql: statement is closed")};
    return owner_->ExecContext(ctx, query_, args);
  }
  std::pair<std::unique_ptr<Rows>, Error> QueryContext(const Context& ctx, const std::vector<Value>& args) override {
    if (closed_) return {nullptr, Error::New("sql: statement is closed")};
    return owner_->QueryContext(ctx, query_, args);
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }

 private:
  std::shared_ptr<Queryer> owner_;
  std::string query_;
  std::atomic<bool> closed_ = false;
};

// The statements that open a transaction with `opts`, sent with the transaction's first statement.
std::pair<std::vector<std::string>, Error> beginStatements(const TxOptions& opts) {
  std::string text = "BEGIN";
  switch (opts.Isolation) {
    case kLevelDefault: break;
    case kLevelReadUncommitted: text += " ISOLATION LEVEL READ UNCOMMITTED"; break;
    case kLevelReadCommitted: text += " ISOLATION LEVEL READ COMMITTED"; break;
    case kLevelRepeatableRead: text += " ISOLATION LEVEL REPEATABLE READ"; break;
    case kLevelSerializable: text += " ISOLATION LEVEL SERIALIZABLE"; break;
    default: return {{}, Errorf("sql: isolation level %d is not supported", opts.Isolation)};
  }
  if (opts.ReadOnly) text += " READ ONLY";
  std::vector<std::string> statements = {text};
  if (opts.Plans == PlanChoice::kGeneric) statements.emplace_back("SET LOCAL plan_cache_mode = force_generic_plan");
  if (opts.Plans == PlanChoice::kGenericOnSmallCatalogue) {
    statements.push_back(
        "SELECT pg_catalog.set_config('plan_cache_mode', CASE WHEN reltuples > " + std::to_string(kSmallCatalogue) +
        " THEN 'auto' ELSE 'force_generic_plan' END, true) FROM pg_catalog.pg_class WHERE oid = "
        "'pg_catalog.pg_class'::pg_catalog.regclass");
  }
  statements.insert(statements.end(), opts.Prologue.begin(), opts.Prologue.end());
  return {statements, Error()};
}

class PgPool;

// A transaction on one connection of its pool, which gets the connection back at the end. BEGIN
// goes out with the first statement, in the same round trip. Statements with the extended
// protocol are prepared once and cached for the transaction's length; the end deallocates them
// in the round trip of its COMMIT or ROLLBACK, so none outlives the transaction on the server
// session, which a pooler may lend to another client next.
class Transaction final : public Tx, public ConnLender, public std::enable_shared_from_this<Transaction> {
 public:
  // `ctx`, the context of the BEGIN, is watched by the COMMIT or ROLLBACK too.
  Transaction(std::shared_ptr<PgPool> pool, std::unique_ptr<Conn> conn, bool simple, std::vector<std::string> begin,
              Context ctx)
      : pool_(std::move(pool)), conn_(std::move(conn)), simple_(simple), begin_(std::move(begin)),
        end_ctx_(Context().WithWatch(ctx.Watch())) {}
  ~Transaction() override { (void)finish("ROLLBACK"); }

  std::pair<Result, Error> ExecContext(const Context& ctx, std::string_view query, const std::vector<Value>& args,
                                       QueryOptions opts) override {
    if (opts.commit && args.empty()) return execCommitting(ctx, query, simple_ || opts.simple_protocol);
    if (opts.commit) {
      opts.commit = false;
      auto [out, err] = ExecContext(ctx, query, args, opts);
      return {out, err ? err : Commit()};
    }
    Result out;
    Error err = send(ctx, query, args, simple_ || opts.simple_protocol || args.empty(), [&](detail::ResultPtr res) {
      out = MakeResult(res.get());
    });
    return {out, err};
  }
  std::pair<std::unique_ptr<Rows>, Error> QueryContext(const Context& ctx, std::string_view query,
                                                       const std::vector<Value>& args, QueryOptions opts) override {
    std::unique_ptr<Rows> rows;
    Error err = send(ctx, query, args, simple_ || opts.simple_protocol,
                     [&](detail::ResultPtr res) { rows = MakeRows(std::move(res)); });
    return {std::move(rows), err};
  }
  std::unique_ptr<Row> QueryRowContext(const Context& ctx, std::string_view query, const std::vector<Value>& args,
                                       QueryOptions opts) override {
    auto [rows, err] = QueryContext(ctx, query, args, opts);
    return detail::MakeRow(std::move(rows), err);
  }
  std::pair<std::unique_ptr<Stmt>, Error> PrepareContext(const Context& ctx, std::string_view query) override;

  Error Commit() override { return finish("COMMIT"); }
  Error Rollback() override { return finish("ROLLBACK"); }
  std::shared_ptr<DB> Pool() const override;
  int BackendPid() const override {
    std::lock_guard lock(mu_);
    return conn_ ? conn_->BackendPid() : 0;
  }

  // For statements prepared by name: the transaction is begun first.
  Error WithConn(const Context& ctx, const std::function<Error(Conn&)>& use) override {
    std::lock_guard lock(mu_);
    if (!conn_) return ErrTxDone;
    if (Error e = detail::ContextError(ctx)) return e;
    if (!begun_) {
      if (Error e = conn_->Exec(ctx, detail::Joined(begin_, ""), {}, true).second) return e;
      begun_ = true;
    }
    return use(*conn_);
  }

 private:
  // Sends one statement, with the BEGIN while it is still pending, and hands its result to `take`.
  Error send(const Context& ctx, std::string_view query, const std::vector<Value>& args, bool simple,
             const std::function<void(detail::ResultPtr)>& take) {
    std::lock_guard lock(mu_);
    if (!conn_) return ErrTxDone;
    if (Error e = detail::ContextError(ctx)) return e;
    const std::vector<std::string>& before = pendingBegin();
    auto [res, err] = simple ? conn_->Exec(ctx, detail::Joined(before, query), args, true, query)
                             : conn_->ExecCached(ctx, query, args, before);
    begun_ = begun_ || conn_->InBlock();
    if (err) return err;
    take(std::move(res));
    return Error();
  }
  // Sends `query` and the COMMIT, in one round trip unless `simple`; the connection goes back to
  // the pool once the block has ended (committed, or the COMMIT failed).
  std::pair<Result, Error> execCommitting(const Context& ctx, std::string_view query, bool simple);
  Error finish(const char* command);
  // What goes out ahead of the next statement: the BEGIN and its settings until the server has them.
  const std::vector<std::string>& pendingBegin() const {
    static const std::vector<std::string> kNone;
    return begun_ ? kNone : begin_;
  }

  std::shared_ptr<PgPool> pool_;
  mutable std::mutex mu_;
  std::unique_ptr<Conn> conn_;  // null once committed or rolled back
  bool simple_;
  std::vector<std::string> begin_;  // sent ahead of the first statement
  bool begun_ = false;              // the server has the transaction block
  bool committed_ = false;          // committed with a statement
  Context end_ctx_;                 // the end's: never cancelled, watched as the BEGIN was
};

class PgPool final : public DB, public ConnLender {
 public:
  explicit PgPool(pgclient::Config config) : config_(std::move(config)) {}

  // A command without values goes through the simple protocol, so a script of several statements runs.
  std::pair<Result, Error> ExecContext(const Context& ctx, std::string_view query, const std::vector<Value>& args,
                                       QueryOptions opts) override {
    return execVia(*this, ctx, query, args, simple(opts) || args.empty());
  }
  std::pair<std::unique_ptr<Rows>, Error> QueryContext(const Context& ctx, std::string_view query,
                                                       const std::vector<Value>& args, QueryOptions opts) override {
    return queryVia(*this, ctx, query, args, simple(opts));
  }
  std::unique_ptr<Row> QueryRowContext(const Context& ctx, std::string_view query, const std::vector<Value>& args,
                                       QueryOptions opts) override {
    auto [rows, err] = QueryContext(ctx, query, args, opts);
    return detail::MakeRow(std::move(rows), err);
  }

  std::pair<std::unique_ptr<Stmt>, Error> PrepareContext(const Context& ctx, std::string_view query) override {
    return Prepare(ctx, query, *this, self());
  }

  // Has the server check `query` on a connection that `lender` gives; the statement then runs
  // through `owner`.
  std::pair<std::unique_ptr<Stmt>, Error> Prepare(const Context& ctx, std::string_view query, ConnLender& lender,
                                                  std::shared_ptr<Queryer> owner) {
    Error err = lender.WithConn(ctx, [&](Conn& c) { return c.Parse(ctx, query).second; });
    if (err) return {nullptr, err};
    return {std::make_unique<PreparedStmt>(std::move(owner), std::string(query)), Error()};
  }

  Error PingContext(const Context& ctx) override {
    return WithConn(ctx, [&](Conn& c) { return c.Exec(ctx, "", {}, true).second; });
  }

  std::pair<std::shared_ptr<Tx>, Error> BeginTx(const Context& ctx, const TxOptions& opts) override {
    auto [begin, bad] = beginStatements(opts);
    if (bad) return {nullptr, bad};
    auto [conn, err] = acquire(ctx);
    if (err) return {nullptr, err};
    return {std::make_shared<Transaction>(self(), std::move(conn), simple({}), std::move(begin), ctx), Error()};
  }

  void SetMaxIdleConns(int n) override {
    std::vector<std::unique_ptr<Conn>> drop;
    std::lock_guard lock(mu_);
    max_idle_ = std::max(n, 0);
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    trimLocked(drop);
  }
  void SetMaxOpenConns(int n) override {
    std::vector<std::unique_ptr<Conn>> drop;
    std::lock_guard lock(mu_);
    max_open_ = std::max(n, 0);
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    trimLocked(drop);
    cv_.notify_all();
  }
  void SetConnMaxLifetime(Duration d) override {
    std::vector<std::unique_ptr<Conn>> drop;
    std::lock_guard lock(mu_);
    lifetime_ = std::max<Duration>(d, 0);
    trimLocked(drop);
  }
  int MaxIdleConns() const override {
    std::lock_guard lock(mu_);
    return max_idle_;
  }
  int MaxOpenConns() const override {
    std::lock_guard lock(mu_);
    return max_open_;
  }
  Duration ConnMaxLifetime() const override {
    std::lock_guard lock(mu_);
    return lifetime_;
  }
  std::string ConnectedHost() const override {
    std::lock_guard lock(mu_);
    return idle_.empty() ? std::string() : idle_.back()->Host();
  }

  Error Close() override {
    std::vector<std::unique_ptr<Conn>> drop;
    std::lock_guard lock(mu_);
    closed_ = true;
    trimLocked(drop);
    cv_.notify_all();
    return Error();
  }

  Error WithConn(const Context& ctx, const std::function<Error(Conn&)>& use) override {
    auto [conn, err] = acquire(ctx);
    if (err) return err;
    err = use(*conn);
    release(std::move(conn));
    return err;
  }

  // A connection from the idle list or a new one; waits while MaxOpenConns are in use.
  std::pair<std::unique_ptr<Conn>, Error> acquire(const Context& ctx) {
    std::vector<std::unique_ptr<Conn>> drop;  // closed after the lock is released
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return {nullptr, ErrConnDone};
      trimLocked(drop);
      if (!idle_.empty()) {
        std::unique_ptr<Conn> conn = std::move(idle_.back());
        idle_.pop_back();
        return {std::move(conn), Error()};
      }
      if (max_open_ == 0 || open_ < max_open_) break;
      if (Error e = detail::ContextError(ctx)) return {nullptr, e};
      cv_.wait_for(lock, kWaitSlice);
    }
    ++open_;
    lock.unlock();
    auto [conn, err] = Conn::Connect(ctx, config_);
    if (err) {
      lock.lock();
      --open_;
      cv_.notify_one();
    }
    return {std::move(conn), err};
  }

  // Takes back a connection: kept idle when it is healthy, young enough and there is room.
  void release(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(mu_);
    if (!closed_ && conn->Reusable() && !expiredLocked(*conn) && static_cast<int>(idle_.size()) < max_idle_) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
    cv_.notify_one();
  }  // a connection not kept closes here, after the lock is released

 private:
  bool simple(QueryOptions opts) const {
    return opts.simple_protocol || config_.DefaultQueryExecMode == pgclient::QueryExecMode::kSimpleProtocol;
  }
  std::shared_ptr<PgPool> self() { return std::static_pointer_cast<PgPool>(shared_from_this()); }

  bool expiredLocked(const Conn& c) const {
    return lifetime_ > 0 && Since(c.Created()) >= lifetime_;
  }

  // Moves into `drop` the idle connections that are stale, unusable or beyond the limits.
  void trimLocked(std::vector<std::unique_ptr<Conn>>& drop) {
    std::vector<std::unique_ptr<Conn>> keep;
    for (auto& c : idle_) {
      bool ok = !closed_ && c->Reusable() && !expiredLocked(*c) && static_cast<int>(keep.size()) < max_idle_;
      (ok ? keep : drop).push_back(std::move(c));
      if (!ok) --open_;
    }
    idle_ = std::move(keep);
  }

  const pgclient::Config config_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // the most recently returned last
  int open_ = 0;                             // idle, lent out, or being opened
  int max_idle_ = kDefaultMaxIdle;
  int max_open_ = 0;
  Duration lifetime_ = 0;
  bool closed_ = false;
};

std::pair<std::unique_ptr<Stmt>, Error> Transaction::PrepareContext(const Context& ctx, std::string_view query) {
  return pool_->Prepare(ctx, query, *this, shared_from_this());
}

std::shared_ptr<DB> Transaction::Pool() const { return pool_; }

std::pair<Result, Error> Transaction::execCommitting(const Context& ctx, std::string_view query, bool simple) {
  Result out;
  std::unique_ptr<Conn> ended;
  Error err;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return {out, ErrTxDone};
    if (Error e = detail::ContextError(ctx)) return {out, e};
    auto [res, e] = conn_->ExecCommitting(ctx, pendingBegin(), std::string(query), simple);
    err = e;
    if (!err) out = MakeResult(res.get());
    begun_ = true;
    if (!conn_->InBlock()) {
      ended = std::move(conn_);
      committed_ = !err;
    }
  }
  if (ended) pool_->release(std::move(ended));
  return {out, err};
}

Error Transaction::finish(const char* command) {
  std::unique_ptr<Conn> conn;
  bool begun = false;
  {
    std::lock_guard lock(mu_);
    if (!conn_) return committed_ && std::string_view(command) == "COMMIT" ? Error() : ErrTxDone;
    conn = std::move(conn_);
    begun = begun_;
  }
  Error err;
  if (begun) {  // a transaction that sent nothing has nothing to end
    err = conn->EndBlock(end_ctx_, command).second;
  }
  pool_->release(std::move(conn));
  return err;
}

}  // namespace

int ClientLibraryVersion() { return PQlibVersion(); }

std::shared_ptr<DB> OpenDB(const pgclient::Config& config) { return std::make_shared<PgPool>(config); }

std::pair<std::shared_ptr<DB>, Error> Open(std::string_view driver_name, std::string_view dsn) {
  if (driver_name != "postgres" && driver_name != "pgclient") {
    return {nullptr, Errorf("sql: unknown driver \"%s\"", driver_name)};
  }
  auto [config, err] = pgclient::ParseConfig(dsn);
  if (err) return {nullptr, err};
  return {OpenDB(config), Error()};
}

}  // namespace platform::sql
