/*
 * Connects the library's dialect interface to the PostgreSQL driver's quoting and placeholder
 * writers, so tests build statements in that syntax. Initialize has to run before statements do,
 * since it installs the callback chains and, given a DSN, the pool that the savepoint methods
 * execute on.
 */
#include "testing/dialect.h"

#include "driver/postgres/quote.h"
#include "kiln/callbacks/callbacks.h"
#include "kiln/logger/logger.h"
#include "platform/sql/sql.h"

namespace kiln::testing {

void TestDialect::BindVarTo(clause::Writer& writer, Statement& stmt, const Value&) {
  driver::postgres::WriteBindVar(writer, stmt.Vars);
}

std::shared_ptr<const clause::Expression> TestDialect::DefaultValueOf(const schema::Field&) {
  return clause::Share(clause::Expr("DEFAULT"));
}

std::string TestDialect::Explain(std::string_view sql, const Values& vars) {
  Values values = vars;
  // A leading protocol option takes no placeholder; dropping it from the copy makes $1 in the text
  // match the first real value.
  if (!values.empty() && values.front().Holds<SimpleProtocol>()) values.erase(values.begin());
  return logger::ExplainSQL(sql, R"(\$(\d+))", "'", values);
}

platform::Error TestDialect::Initialize(DB& db) {
  callbacks::RegisterDefaultCallbacks(db, {});
  if (dsn_.empty()) return platform::Error();
  auto [pool, err] = platform::sql::Open("postgres", dsn_);
  db.Config->ConnPool = NewConnPool(pool);
  return err;
}

void TestDialect::QuoteTo(clause::Writer& writer, std::string_view name) {
  driver::postgres::QuoteTo(writer, name, false);
}

// The returned error stays empty even when the statement fails, so callers must look at the
// session's own error.
platform::Error TestDialect::SavePoint(DB& db, std::string_view name) {
  (void)db.AddError(db.Exec("SAVEPOINT " + std::string(name))->Error);
  return platform::Error();
}

platform::Error TestDialect::RollbackTo(DB& db, std::string_view name) {
  (void)db.AddError(db.Exec("ROLLBACK TO SAVEPOINT " + std::string(name))->Error);
  return platform::Error();
}

}  // namespace kiln::testing
