#pragma once

// Test support: a small PostgreSQL-flavoured dialect (quoting, "$n" placeholders, rendering for
// the trace, savepoints) and a logger that keeps what it prints. With a DSN, Initialize opens a
// platform pool on it; without one the handle has no pool, for text-building tests.

#include <memory>
#include <string>
#include <vector>

#include "driver/postgres/quote.h"
#include "kiln/callbacks/callbacks.h"
#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "platform/fmt.h"
#include "platform/sql/sql.h"

namespace kiln::testing {

class TestDialect : public Dialector, public SavePointerDialectorInterface {
 public:
  explicit TestDialect(std::string dsn = "") : dsn_(std::move(dsn)) {}

  void BindVarTo(clause::Writer& writer, Statement& stmt, const Value&) override {
    driver::postgres::WriteBindVar(writer, stmt.Vars);
  }
  std::string DataTypeOf(const schema::Field&) override { return ""; }
  std::shared_ptr<const clause::Expression> DefaultValueOf(const schema::Field&) override {
    return clause::Share(clause::Expr("DEFAULT"));
  }
  std::string Explain(std::string_view sql, const Values& vars) override {
    Values values = vars;
    if (!values.empty() && values.front().Holds<SimpleProtocol>()) values.erase(values.begin());
    return logger::ExplainSQL(sql, R"(\$(\d+))", "'", values);
  }
  platform::Error Initialize(DB& db) override {
    callbacks::RegisterDefaultCallbacks(db, {});
    if (dsn_.empty()) return platform::Error();
    auto [pool, err] = platform::sql::Open("postgres", dsn_);
    db.Config->ConnPool = NewConnPool(pool);
    return err;
  }
  std::shared_ptr<kiln::Migrator> Migrator(std::shared_ptr<DB>) override { return nullptr; }
  std::string Name() override { return "postgres"; }
  void QuoteTo(clause::Writer& writer, std::string_view name) override {
    driver::postgres::QuoteTo(writer, name, false);
  }
  // A failure of the statement is recorded on the session it was given.
  platform::Error SavePoint(DB& db, std::string_view name) override {
    (void)db.AddError(db.Exec("SAVEPOINT " + std::string(name))->Error);
    return platform::Error();
  }
  platform::Error RollbackTo(DB& db, std::string_view name) override {
    (void)db.AddError(db.Exec("ROLLBACK TO SAVEPOINT " + std::string(name))->Error);
    return platform::Error();
  }

 private:
  std::string dsn_;
};

// Keeps every printed entry.
class CaptureWriter : public logger::Writer {
 public:
  void Printf(std::string_view format, const platform::Args& args) override {
    entries.push_back(platform::Sprintf(format, args));
  }
  std::vector<std::string> entries;
};

// A plain (uncoloured) logger at `level` printing into `writer`.
inline std::shared_ptr<logger::Interface> CaptureLogger(const std::shared_ptr<CaptureWriter>& writer,
                                                        logger::LogLevel level = logger::LogLevel::Info) {
  logger::Config config;
  config.LogLevel = level;
  return logger::New(writer, config);
}

// Options for Open that set only the logger.
inline std::vector<std::shared_ptr<Option>> WithLogger(std::shared_ptr<logger::Interface> log) {
  auto config = std::make_shared<Config>();
  config->Logger = std::move(log);
  return {config};
}

}  // namespace kiln::testing
