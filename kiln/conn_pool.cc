#include "kiln/conn_pool.h"

#include "platform/fmt.h"

namespace kiln {

namespace sql = platform::sql;

namespace {

constexpr int kMaxConversionDepth = 8;

std::pair<sql::Value, Error> toSQLValue(const Value& value, int position, int depth);

Error unsupported(const Value& value, int position) {
  return platform::Errorf("sql: converting argument $%d type: unsupported type %s", position, value.TypeName());
}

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
            if (!n.Val) return {sql::Value{}, Error()};
            return toSQLValue(*n.Val, position, depth + 1);
          },
          [&](const Value::ObjectPtr&) -> R { return fromObject(value, position, depth); },
          [&](const auto&) -> R { return {sql::Value{}, unsupported(value, position)}; },
      },
      value.variant());
}

}  // namespace

std::pair<std::vector<sql::Value>, Error> ToSQLValues(const Values& args, sql::QueryOptions& opts) {
  std::vector<sql::Value> out;
  out.reserve(args.size());
  std::size_t first = 0;
  if (!args.empty() && args.front().Holds<SimpleProtocol>()) {
    opts.simple_protocol = true;
    first = 1;
  }
  for (std::size_t i = first; i < args.size(); ++i) {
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

std::unique_ptr<sql::Row> queryRow(sql::Queryer& q, const Context& ctx, std::string_view query,
                                   const Values& args) {
  sql::QueryOptions opts;
  auto [values, err] = ToSQLValues(args, opts);
  if (err) return std::make_unique<failedRow>(err);
  return q.QueryRowContext(ctx, query, values, opts);
}

}  // namespace

std::pair<sql::Result, Error> SQLDBPool::ExecContext(const Context& ctx, std::string_view query,
                                                     const Values& args) {
  return withValues(args, [&](const auto& values, const auto& opts) {
    return db_->ExecContext(ctx, query, values, opts);
  });
}

std::pair<std::unique_ptr<sql::Stmt>, Error> SQLDBPool::PrepareContext(const Context& ctx, std::string_view query) {
  return db_->PrepareContext(ctx, query);
}

std::pair<std::unique_ptr<sql::Rows>, Error> SQLDBPool::QueryContext(const Context& ctx, std::string_view query,
                                                                     const Values& args) {
  return withValues(args, [&](const auto& values, const auto& opts) {
    return db_->QueryContext(ctx, query, values, opts);
  });
}

std::unique_ptr<sql::Row> SQLDBPool::QueryRowContext(const Context& ctx, std::string_view query,
                                                     const Values& args) {
  return queryRow(*db_, ctx, query, args);
}

std::pair<std::shared_ptr<sql::Tx>, Error> SQLDBPool::BeginTx(const Context& ctx, const sql::TxOptions& opts) {
  return db_->BeginTx(ctx, opts);
}

Error SQLDBPool::Ping(const Context& ctx) { return db_->PingContext(ctx); }

std::pair<sql::Result, Error> SQLTxPool::ExecContext(const Context& ctx, std::string_view query,
                                                     const Values& args) {
  return withValues(args, [&](const auto& values, const auto& opts) {
    return tx_->ExecContext(ctx, query, values, opts);
  });
}

std::pair<std::unique_ptr<sql::Stmt>, Error> SQLTxPool::PrepareContext(const Context& ctx, std::string_view query) {
  return tx_->PrepareContext(ctx, query);
}

std::pair<std::unique_ptr<sql::Rows>, Error> SQLTxPool::QueryContext(const Context& ctx, std::string_view query,
                                                                     const Values& args) {
  return withValues(args, [&](const auto& values, const auto& opts) {
    return tx_->QueryContext(ctx, query, values, opts);
  });
}

std::unique_ptr<sql::Row> SQLTxPool::QueryRowContext(const Context& ctx, std::string_view query,
                                                     const Values& args) {
  return queryRow(*tx_, ctx, query, args);
}

Error SQLTxPool::Commit() { return tx_->Commit(); }
Error SQLTxPool::Rollback() { return tx_->Rollback(); }

std::shared_ptr<ConnPool> NewConnPool(std::shared_ptr<sql::DB> db) {
  if (!db) return nullptr;
  return std::make_shared<SQLDBPool>(std::move(db));
}

}  // namespace kiln
