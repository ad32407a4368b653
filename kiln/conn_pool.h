#pragma once

// What a statement is sent to: the platform pool or a platform transaction, seen through kiln
// values. A leading SimpleProtocol among the values is an option (simple query protocol), not a
// value; objects that convert themselves (Valuer) are sent as their converted value.

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "kiln/clause/value.h"
#include "platform/sql/sql.h"

namespace kiln {

class ConnPool {
 public:
  virtual ~ConnPool() = default;
  virtual std::pair<platform::sql::Result, Error> ExecContext(const Context& ctx, std::string_view sql,
                                                              const Values& args) = 0;
  virtual std::pair<std::unique_ptr<platform::sql::Stmt>, Error> PrepareContext(const Context& ctx,
                                                                                std::string_view sql) = 0;
  virtual std::pair<std::unique_ptr<platform::sql::Rows>, Error> QueryContext(const Context& ctx,
                                                                              std::string_view sql,
                                                                              const Values& args) = 0;
  // Never null; a failure is reported by the row's Err() and Scan().
  virtual std::unique_ptr<platform::sql::Row> QueryRowContext(const Context& ctx, std::string_view sql,
                                                              const Values& args) = 0;
};

// Optional capabilities of a pool, found with dynamic_cast.

// Begins a platform transaction.
class TxBeginner {
 public:
  virtual ~TxBeginner() = default;
  virtual std::pair<std::shared_ptr<platform::sql::Tx>, Error> BeginTx(const Context& ctx,
                                                                       const platform::sql::TxOptions& opts) = 0;
};

// Begins a transaction and gives it as a pool of its own.
class ConnPoolBeginner {
 public:
  virtual ~ConnPoolBeginner() = default;
  virtual std::pair<std::shared_ptr<ConnPool>, Error> BeginTx(const Context& ctx,
                                                              const platform::sql::TxOptions& opts) = 0;
};

// A running transaction.
class TxCommitter {
 public:
  virtual ~TxCommitter() = default;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

// A wrapper that knows the platform pool underneath it.
class GetDBConnector {
 public:
  virtual ~GetDBConnector() = default;
  virtual std::pair<std::shared_ptr<platform::sql::DB>, Error> GetDBConn() = 0;
};

// A pool that can check its connection.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual Error Ping(const Context& ctx) = 0;
};

// Statements of a ConnPool sent to a platform Queryer: the pool or a transaction.
class QueryerPool : public ConnPool {
 public:
  std::pair<platform::sql::Result, Error> ExecContext(const Context& ctx, std::string_view sql,
                                                      const Values& args) override;
  std::pair<std::unique_ptr<platform::sql::Stmt>, Error> PrepareContext(const Context& ctx,
                                                                        std::string_view sql) override;
  std::pair<std::unique_ptr<platform::sql::Rows>, Error> QueryContext(const Context& ctx, std::string_view sql,
                                                                      const Values& args) override;
  std::unique_ptr<platform::sql::Row> QueryRowContext(const Context& ctx, std::string_view sql,
                                                      const Values& args) override;

 protected:
  explicit QueryerPool(platform::sql::Queryer* queryer) : queryer_(queryer) {}

 private:
  platform::sql::Queryer* queryer_;  // owned by the derived adapter
};

// The platform pool as a ConnPool (also TxBeginner and Pinger).
class SQLDBPool final : public QueryerPool, public TxBeginner, public Pinger {
 public:
  explicit SQLDBPool(std::shared_ptr<platform::sql::DB> db) : QueryerPool(db.get()), db_(std::move(db)) {}
  const std::shared_ptr<platform::sql::DB>& DB() const { return db_; }

  std::pair<std::shared_ptr<platform::sql::Tx>, Error> BeginTx(const Context& ctx,
                                                               const platform::sql::TxOptions& opts) override;
  Error Ping(const Context& ctx) override;

 private:
  std::shared_ptr<platform::sql::DB> db_;
};

// A platform transaction as a ConnPool (also TxCommitter).
class SQLTxPool final : public QueryerPool, public TxCommitter {
 public:
  explicit SQLTxPool(std::shared_ptr<platform::sql::Tx> tx) : QueryerPool(tx.get()), tx_(std::move(tx)) {}
  const std::shared_ptr<platform::sql::Tx>& Tx() const { return tx_; }

  Error Commit() override;
  Error Rollback() override;

 private:
  std::shared_ptr<platform::sql::Tx> tx_;
};

// Reads that come one after another, as one transaction: queries go to a READ COMMITTED
// transaction of the pool (so each still sees every committed change), begun by the first of them,
// whose statements are prepared once and, on a small catalogue, planned once (generic plans;
// sql::PlanChoice::kGenericOnSmallCatalogue). The transaction is
// committed before anything else is sent (a command, a prepared statement, another transaction)
// and by End(), so no read holds its locks while a change runs. A read the server fails because
// it lost the cached statement or its plan is rolled back and sent again in a new transaction.
class ReadScopePool final : public ConnPool, public TxBeginner, public Pinger, public GetDBConnector {
 public:
  explicit ReadScopePool(std::shared_ptr<SQLDBPool> pool) : pool_(std::move(pool)) {}
  ~ReadScopePool() override { (void)End(); }

  std::pair<platform::sql::Result, Error> ExecContext(const Context& ctx, std::string_view sql,
                                                      const Values& args) override;
  std::pair<std::unique_ptr<platform::sql::Stmt>, Error> PrepareContext(const Context& ctx,
                                                                        std::string_view sql) override;
  std::pair<std::unique_ptr<platform::sql::Rows>, Error> QueryContext(const Context& ctx, std::string_view sql,
                                                                      const Values& args) override;
  std::unique_ptr<platform::sql::Row> QueryRowContext(const Context& ctx, std::string_view sql,
                                                      const Values& args) override;
  std::pair<std::shared_ptr<platform::sql::Tx>, Error> BeginTx(const Context& ctx,
                                                               const platform::sql::TxOptions& opts) override;
  Error Ping(const Context& ctx) override;
  std::pair<std::shared_ptr<platform::sql::DB>, Error> GetDBConn() override;
  // Commits the open read transaction, if any.
  Error End();

 private:
  // The open read transaction, begun when there is none.
  std::pair<std::shared_ptr<platform::sql::Tx>, Error> reads(const Context& ctx);
  // Runs `read` in the read transaction; once more in a new one when the server lost a statement.
  template <class Read>
  auto withReads(const Context& ctx, Read&& read);

  std::shared_ptr<SQLDBPool> pool_;
  std::mutex mu_;
  std::shared_ptr<platform::sql::Tx> tx_;
};

// The platform pool `db` as a ConnPool; null for a null pool.
std::shared_ptr<ConnPool> NewConnPool(std::shared_ptr<platform::sql::DB> db);

// Converts statement values for the platform pool: a leading SimpleProtocol becomes the option,
// Valuers are converted (recursively), named arguments give their value. Fails for values the
// database cannot take (lists, sub-queries, objects without a conversion).
std::pair<std::vector<platform::sql::Value>, Error> ToSQLValues(const Values& args,
                                                                platform::sql::QueryOptions& opts);

}  // namespace kiln
