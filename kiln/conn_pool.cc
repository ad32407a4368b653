/*
 * Turns kiln argument lists into platform values and sends statements with them to a platform pool
 * or transaction. Statements with arguments pass through ToSQLValues first, so a bad argument is
 * reported before the server sees the statement. The read scope keeps one shared transaction in
 * tx_, guarded by mu_: queries open or reuse it, while commands, prepares and new transactions
 * commit it first and stop if that commit fails.
 */
#include "kiln/conn_pool.h"

#include "platform/fmt.h"

namespace kiln {

namespace sql = platform::sql;

namespace {

// Bounds the recursion for a Valuer that keeps returning further Valuers. Depth starts at 0 and is
// checked before each conversion, so eight nested Valuers are converted and a ninth is refused as
// unsupported; a NamedArg wrapper uses up a level too.
constexpr int kMaxConversionDepth = 8;

std::pair<sql::Value, Error> toSQLValue(const Value& value, int position, int depth);

Error unsupported(const Value& value, int position) {
  return platform::Errorf("sql: converting argument $%d type: unsupported type %s", position, value.TypeName());
}

// Valuer is tried before Stringer, so an object offering both is sent as its converted value, not
// as its text. An error from the Valuer is passed on unchanged, without the argument position.
std::pair<sql::Value, Error> fromObject(const Value& value, int position, int depth) {
  if (const auto* valuer = value.Capability<Valuer>()) {
    if (depth >= kMaxConversionDepth) return {sql::Value{}, unsupported(value, position)};
    auto [converted, err] = valuer->Value();
    if (err) return {sql::Value{}, err};
    return toSQLValue(converted, position, depth + 1);
  }
  if (const auto* stringer = value.Capability<Stringer>()) return {sql::Value(stringer->String()), Error()};
  return {sql::Value{}, unsupported(value, position)};
}

std::pair<sql::Value, Error> toSQLValue(const Value& value, int position, int depth) {
  using R = std::pair<sql::Value, Error>;
  // The non-template lambdas win over the generic one at the end, which therefore catches just the
  // kinds not listed: tables, columns, lists, sub-queries and a SimpleProtocol that is not first.
  // A kind newly added to the variant would compile and fail here at run time. Floats are widened
  // to double, so 0.1f goes out as about 0.100000001.
  return std::visit(
      Overloaded{
          [](Null) -> R { return {sql::Value{}, Error()}; },
          [](bool b) -> R { return {sql::Value(b), Error()}; },
          [](std::int64_t i) -> R { return {sql::Value(i), Error()}; },
          [](std::uint64_t u) -> R { return {sql::Value(u), Error()}; },
          [](float f) -> R { return {sql::Value(static_cast<double>(f)), Error()}; },
          [](double d) -> R { return {sql::Value(d), Error()}; },
          [](const std::string& s) -> R { return {sql::Value(s), Error()}; },
          [](const Bytes& b) -> R { return {sql::Value(b), Error()}; },
          [](const Time& t) -> R { return {sql::Value(t), Error()}; },
          [&](const NamedArg& n) -> R {
            // A named argument without a value is sent as NULL; otherwise its value keeps the
            // position of the argument.
            if (!n.Val) return {sql::Value{}, Error()};
            return toSQLValue(*n.Val, position, depth + 1);
          },
          [&](const Value::ObjectPtr&) -> R { return fromObject(value, position, depth); },
          [&](const auto&) -> R { return {sql::Value{}, unsupported(value, position)}; },
      },
      value.variant());
}

}  // namespace

// Sets the option in opts but never clears it, so callers pass a fresh QueryOptions. On failure
// the list comes back empty, not partly filled.
std::pair<std::vector<sql::Value>, Error> ToSQLValues(const Values& args, sql::QueryOptions& opts) {
  std::vector<sql::Value> out;
  out.reserve(args.size());
  std::size_t first = 0;
  if (!args.empty() && args.front().Holds<SimpleProtocol>()) {
    opts.simple_protocol = true;
    first = 1;
  }
  for (std::size_t i = first; i < args.size(); ++i) {
    // The position counts values already converted, not the index in args. For {SimpleProtocol, 5,
    // list} the list has index 2 but is reported as $2, matching its placeholder.
    auto [v, err] = toSQLValue(args[i], static_cast<int>(out.size() + 1), 0);
    if (err) return {{}, err};
    out.push_back(std::move(v));
  }
  return {std::move(out), Error()};
}

namespace {

// Runs `fn(values, options)` after converting `args`; a conversion failure is returned as the
// call's error.
template <class Fn>
auto withValues(const Values& args, Fn&& fn) {
  sql::QueryOptions opts;
  auto [values, err] = ToSQLValues(args, opts);
  using R = decltype(fn(values, opts));
  if (err) {
    R r{};
    r.second = err;
    return r;
  }
  return fn(values, opts);
}

// The single-row result of a query whose values could not be converted.
class failedRow final : public sql::Row {
 public:
  explicit failedRow(Error err) : err_(std::move(err)) {}
  Error Scan(const std::vector<sql::Dest>&) override { return err_; }
  Error Err() const override { return err_; }

 private:
  Error err_;
};

// A row pointer has no slot for an error, so withValues does not fit here; the conversion error
// travels inside a failedRow and surfaces from Err() or Scan().
std::unique_ptr<sql::Row> queryRow(sql::Queryer& q, const Context& ctx, std::string_view query,
                                   const Values& args) {
  sql::QueryOptions opts;
  auto [values, err] = ToSQLValues(args, opts);
  if (err) return std::make_unique<failedRow>(err);
  return q.QueryRowContext(ctx, query, values, opts);
}

}  // namespace

std::pair<sql::Result, Error> QueryerPool::ExecContext(const Context& ctx, std::string_view query,
                                                       const Values& args) {
  return withValues(args, [&](const auto& values, const auto& opts) {
    return queryer_->ExecContext(ctx, query, values, opts);
  });
}

std::pair<std::unique_ptr<sql::Stmt>, Error> QueryerPool::PrepareContext(const Context& ctx, std::string_view query) {
  return queryer_->PrepareContext(ctx, query);
}

std::pair<std::unique_ptr<sql::Rows>, Error> QueryerPool::QueryContext(const Context& ctx, std::string_view query,
                                                                       const Values& args) {
  return withValues(args, [&](const auto& values, const auto& opts) {
    return queryer_->QueryContext(ctx, query, values, opts);
  });
}

std::unique_ptr<sql::Row> QueryerPool::QueryRowContext(const Context& ctx, std::string_view query,
                                                       const Values& args) {
  return queryRow(*queryer_, ctx, query, args);
}

std::pair<std::shared_ptr<sql::Tx>, Error> SQLDBPool::BeginTx(const Context& ctx, const sql::TxOptions& opts) {
  return db_->BeginTx(ctx, opts);
}

Error SQLDBPool::Ping(const Context& ctx) { return db_->PingContext(ctx); }

Error SQLTxPool::Commit() { return tx_->Commit(); }
Error SQLTxPool::Rollback() { return tx_->Rollback(); }

namespace {

// These overloads let withReads inspect either result type; a null row counts as no error.
Error errorOf(const std::pair<std::unique_ptr<sql::Rows>, Error>& result) { return result.second; }
Error errorOf(const std::unique_ptr<sql::Row>& row) { return row ? row->Err() : Error(); }

}  // namespace

// The lock is held while the transaction begins, so concurrent first reads share one instead of
// opening two. A failed begin leaves tx_ empty, and the next read tries again.
std::pair<std::shared_ptr<sql::Tx>, Error> ReadScopePool::reads(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (tx_) return {tx_, Error()};
  sql::TxOptions opts;
  opts.Isolation = sql::kLevelReadCommitted;
  opts.Plans = sql::PlanChoice::kGenericOnSmallCatalogue;
  auto [tx, err] = pool_->DB()->BeginTx(ctx, opts);
  if (!err) tx_ = tx;
  return {tx, err};
}

// The return type is deduced, so this definition must stand above the two query methods that use
// it. `read` gets either a transaction or an error with a null pointer, and turns the error into
// its own result type. It can run twice, so it must not consume what it captures.
template <class Read>
auto ReadScopePool::withReads(const Context& ctx, Read&& read) {
  auto [tx, err] = reads(ctx);
  if (err) return read(nullptr, err);
  auto result = read(tx.get(), Error());
  if (!sql::StatementLost(errorOf(result))) return result;
  {
    std::lock_guard lock(mu_);
    // Another thread may already have replaced the lost transaction; clearing tx_ unconditionally
    // would drop the new one.
    if (tx_ == tx) tx_.reset();
  }
  (void)tx->Rollback();
  auto [again, again_err] = reads(ctx);
  // The second result is returned whatever it is, so a read is sent at most twice.
  return read(again.get(), again_err);
}

std::pair<sql::Result, Error> ReadScopePool::ExecContext(const Context& ctx, std::string_view query,
                                                         const Values& args) {
  if (Error err = End()) return {sql::Result{}, err};
  return pool_->ExecContext(ctx, query, args);
}

std::pair<std::unique_ptr<sql::Stmt>, Error> ReadScopePool::PrepareContext(const Context& ctx,
                                                                           std::string_view query) {
  if (Error err = End()) return {nullptr, err};
  return pool_->PrepareContext(ctx, query);
}

std::pair<std::unique_ptr<sql::Rows>, Error> ReadScopePool::QueryContext(const Context& ctx, std::string_view query,
                                                                         const Values& args) {
  using R = std::pair<std::unique_ptr<sql::Rows>, Error>;
  return withReads(ctx, [&](sql::Tx* tx, const Error& err) -> R {
    if (err) return {nullptr, err};
    return withValues(args, [&](const auto& values, const auto& opts) {
      return tx->QueryContext(ctx, query, values, opts);
    });
  });
}

std::unique_ptr<sql::Row> ReadScopePool::QueryRowContext(const Context& ctx, std::string_view query,
                                                         const Values& args) {
  return withReads(ctx, [&](sql::Tx* tx, const Error& err) -> std::unique_ptr<sql::Row> {
    if (err) return std::make_unique<failedRow>(err);
    return queryRow(*tx, ctx, query, args);
  });
}

std::pair<std::shared_ptr<sql::Tx>, Error> ReadScopePool::BeginTx(const Context& ctx, const sql::TxOptions& opts) {
  if (Error err = End()) return {nullptr, err};
  return pool_->BeginTx(ctx, opts);
}

Error ReadScopePool::Ping(const Context& ctx) { return pool_->Ping(ctx); }

std::pair<std::shared_ptr<sql::DB>, Error> ReadScopePool::GetDBConn() { return {pool_->DB(), Error()}; }

// The transaction is taken out under the lock but committed outside it, so other threads do not
// wait for the commit. Since tx_ is empty from then on, a repeated call does nothing and returns
// no error, even if the first commit failed.
Error ReadScopePool::End() {
  std::shared_ptr<sql::Tx> tx;
  {
    std::lock_guard lock(mu_);
    tx = std::move(tx_);
  }
  return tx ? tx->Commit() : Error();
}

std::shared_ptr<ConnPool> NewConnPool(std::shared_ptr<sql::DB> db) {
  // The adapter calls through the raw pointer without checking it, so a null pool must be stopped
  // here.
  if (!db) return nullptr;
  return std::make_shared<SQLDBPool>(std::move(db));
}

}  // namespace kiln
