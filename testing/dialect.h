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

// One traced statement: its text (values written in) and its row count as the trace prints them.
struct Traced {
  std::string sql;
  std::string rows;
};

// Keeps every trace apart from the other entries, whose text it keeps too.
class TraceCapture final : public logger::Writer {
 public:
  void Printf(std::string_view format, const platform::Args& args) override {
    if (format.find("[rows:") != std::string_view::npos && args.size() >= 2) {
      traced.push_back({args.back().DefaultText(), args[args.size() - 2].DefaultText()});
    } else {
      messages.push_back(platform::Sprintf(format, args));
    }
  }
  // The traced statement texts in order.
  std::vector<std::string> Statements() const {
    std::vector<std::string> out;
    for (const Traced& t : traced) out.push_back(t.sql);
    return out;
  }
  std::vector<Traced> traced;
  std::vector<std::string> messages;
};

// How many of `entries` contain `text`.
inline int CountContaining(const std::vector<std::string>& entries, std::string_view text) {
  int n = 0;
  for (const std::string& e : entries) n += e.find(text) != std::string::npos;
  return n;
}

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
