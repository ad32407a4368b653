#pragma once

// A small PostgreSQL-flavoured dialect for tests (quoting, "$n" placeholders, rendering for the
// trace, savepoints). With a DSN, Initialize opens a platform pool on it; without one the handle
// has no pool, for text-building tests.

#include <memory>
#include <string>
#include <string_view>

#include "kiln/dialect.h"
#include "kiln/kiln.h"

namespace kiln::testing {

class TestDialect : public Dialector, public SavePointerDialectorInterface {
 public:
  explicit TestDialect(std::string dsn = "") : dsn_(std::move(dsn)) {}

  void BindVarTo(clause::Writer& writer, Statement& stmt, const Value&) override;
  std::string DataTypeOf(const schema::Field&) override { return ""; }
  std::shared_ptr<const clause::Expression> DefaultValueOf(const schema::Field&) override;
  std::string Explain(std::string_view sql, const Values& vars) override;
  // Installs the default chains, then opens the pool when a DSN was given.
  platform::Error Initialize(DB& db) override;
  std::shared_ptr<kiln::Migrator> Migrator(std::shared_ptr<DB>) override { return nullptr; }
  std::string Name() override { return "postgres"; }
  void QuoteTo(clause::Writer& writer, std::string_view name) override;
  // A failure of the statement is recorded on the session it was given.
  platform::Error SavePoint(DB& db, std::string_view name) override;
  platform::Error RollbackTo(DB& db, std::string_view name) override;

 private:
  std::string dsn_;
};

}  // namespace kiln::testing
