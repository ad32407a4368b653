#pragma once

// What the core asks the database product for: quoting, placeholders, rendering for the trace,
// column types, its migrator, and the set-up run by Open.

#include <memory>
#include <string>
#include <string_view>

#include "kiln/clause/value.h"

namespace kiln {

class Config;
class Migrator;
namespace schema {
struct Field;
}  // namespace schema

class Dialector {
 public:
  virtual ~Dialector() = default;
  // Writes the placeholder of `value`, which the caller has just appended to stmt.Vars.
  virtual void BindVarTo(clause::Writer& writer, Statement& stmt, const Value& value) = 0;
  virtual std::string DataTypeOf(const schema::Field& field) = 0;
  virtual std::shared_ptr<const clause::Expression> DefaultValueOf(const schema::Field& field) = 0;
  // `sql` with `vars` written in place of their placeholders, for the trace.
  virtual std::string Explain(std::string_view sql, const Values& vars) = 0;
  // Registers the callback chains and sets the configuration's pool.
  virtual Error Initialize(DB& db) = 0;
  // A migrator bound to the session `db`.
  virtual std::shared_ptr<kiln::Migrator> Migrator(std::shared_ptr<DB> db) = 0;
  virtual std::string Name() = 0;
  // Writes `name` as a quoted identifier.
  virtual void QuoteTo(clause::Writer& writer, std::string_view name) = 0;
};

// Optional capabilities of a dialect, found with dynamic_cast.

// Adjusts the core configuration before Open fills its defaults.
class Applier {
 public:
  virtual ~Applier() = default;
  virtual Error Apply(Config& config) = 0;
};

// Turns a driver error into one of the core's error values (when TranslateError is on).
class ErrorTranslator {
 public:
  virtual ~ErrorTranslator() = default;
  virtual Error Translate(const Error& err) = 0;
};

// Savepoints inside a running transaction.
class SavePointerDialectorInterface {
 public:
  virtual ~SavePointerDialectorInterface() = default;
  virtual Error SavePoint(DB& db, std::string_view name) = 0;
  virtual Error RollbackTo(DB& db, std::string_view name) = 0;
};

}  // namespace kiln
