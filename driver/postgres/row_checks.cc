// The reads of stored rows that a change depends on, and how they are run: in a plan on the
// catalogue path, in a run after the lock of the table and in the same transaction as the change,
// so that no writer can store a value between the check and the change that then converts it.

#include "driver/postgres/row_checks.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/postgres/migrator.h"
#include "driver/postgres/postgres.h"
#include "kiln/kiln.h"
#include "kiln/logger/logger.h"
#include "kiln/schema/field.h"
#include "kiln/schema/schema.h"
#include "kiln/statement.h"
#include "platform/fmt.h"
#include "platform/pgclient/pgclient.h"
#include "platform/time.h"

namespace driver::postgres {

namespace {

// Set in a change's transaction before its checks, so that a check the server refuses leaves the
// transaction usable for the read that follows.
constexpr std::string_view kCheckSavepoint = "kiln_row_check";

// `name` as a double-quoted SQL identifier, each double quote doubled.
std::string quotedName(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// `text` as a single-quoted SQL literal, each single quote doubled.
std::string literal(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// The error a trace shows for a statement of a check: the server's kind, without a stored value.
platform::Error traced(const platform::Error& err, bool show_values) {
  // No error, or one that did not come from the server, passes through unchanged. A server error
  // is rebuilt from its ErrorKind text for the log, while the caller of tracedStatement still
  // receives the original with its SQLSTATE.
  if (!err || err.As<platform::pgclient::PgError>() == nullptr) return err;
  return platform::Error::New(ErrorKind(err, show_values));
}

// Runs `send` as a traced statement `sql` on `log`.
template <class Send>
kiln::Error tracedStatement(const std::shared_ptr<kiln::logger::Interface>& log, const platform::Context& ctx,
                            const std::string& sql, bool show_values, Send send) {
  // Taken before the statement is sent. Rows that readRows fetches later come after the trace has
  // been written.
  const platform::Time begin = platform::Time::Now();
  kiln::Error err = send();
  if (log) {
    // The closure is lent by reference and itself refers to `sql`, so both must stay alive until
    // Trace returns.
    auto source = [&sql]() { return std::pair<std::string, std::int64_t>(sql, -1); };
    log->Trace(ctx, begin, kiln::logger::TraceSource(std::ref(source)), traced(err, show_values));
  }
  return err;
}

// Whether a read of the stored values failed on a value (a data error) or on a conversion the
// server does not have, rather than on the connection, a timeout or a cancel.
bool failedOnValues(const kiln::Error& err) {
  const auto* server = err.As<platform::pgclient::PgError>();
  // Matches on the SQLSTATE class: "22P02" (a bad value) and "42846" (no such cast) both count. An
  // error without a PgError inside does not, so it is never taken as a verdict on the data.
  return server != nullptr && (server->Code.starts_with("22") || server->Code.starts_with("42"));
}

// Reads the rows of `found` into `read` and closes them; the first error.
kiln::Error readRows(std::pair<std::unique_ptr<platform::sql::Rows>, kiln::Error> found,
                     const std::function<kiln::Error(platform::sql::Rows&)>& read) {
  // The names refer into the by-value parameter, so the rows are owned here and end with this
  // call.
  auto& [rows, err] = found;
  if (err) return err;
  // An absent result must not look like an empty one, which would read as "no problem found".
  if (!rows) return platform::Error::New("no rows for a check of the stored rows");
  while (!err && rows->Next()) err = read(*rows);
  // Next() returns false at the end of the rows and also on a failure, so the failure has to be
  // asked for separately.
  if (!err) err = rows->Err();
  (void)rows->Close();
  return err;
}

}  // namespace

// Counts characters but cuts at a byte offset, so a multibyte character is never split. The scan
// stops at the first character past the limit, so a huge value costs no more than a short one.
std::string ShownValue(std::string_view text) {
  std::size_t end = 0;
  std::size_t characters = 0;
  // A character starts at every byte but a UTF-8 continuation byte.
  for (; end < text.size(); ++end) {
    const bool starts = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    // The counter is compared before it grows, so the break comes on the first byte of character
    // 65. With 70 two-byte letters `end` stops at 128, which keeps 64 whole letters.
    if (starts && characters++ == kShownCharacters) break;
  }
  // Escaping follows the cut, so the limit applies to stored characters; the result may be longer,
  // as one control byte can become four characters.
  std::string shown = platform::EscapeControls(text.substr(0, end));
  return end < text.size() ? shown + "…" : shown;
}

std::string ErrorKind(const platform::Error& err, bool show_values) {
  const auto* server = err.As<platform::pgclient::PgError>();
  if (server == nullptr) return platform::EscapeControls(err.Message());
  std::string message = server->Message;
  // The first and the last quote bound the value, because the value may contain quotes itself.
  // Stopping at the second quote would leave the rest of such a value in the message.
  const std::size_t open = message.find('"');
  const std::size_t close = message.rfind('"');
  // A data error's message quotes the value it failed on.
  if (server->Code.starts_with("22") && open != std::string::npos && close > open) {
    const std::string value = message.substr(open + 1, close - open - 1);
    std::string before = message.substr(0, open);
    const std::string after = message.substr(close + 1);
    if (show_values) {
      message = before + "\"" + ShownValue(value) + "\"" + after;
    } else {
      while (!before.empty() && (before.back() == ' ' || before.back() == ':')) before.pop_back();
      // The blanks and colons before the value went with it: `type bigint: "lots"` ends as `type
      // bigint`, and `value "999" is out of range` as `value is out of range`.
      message = before + after;
    }
  }
  return platform::EscapeControls(message) + " (" + server->Code + ")";
}

// Resolved on the first call and kept for the life of the Migrator, so a later change of the
// session's search_path is not noticed.
const std::string& Migrator::targetSchema() {
  if (!target_schema_) target_schema_ = TargetSchema(*CatalogueSession()).first;
  return *target_schema_;
}

// A schema that CurrentSchema gives as a string wins; otherwise the target schema is used. If that
// is empty too, the bare quoted name is left for the server to resolve. With schema `public`,
// `users` becomes `"public"."users"`.
std::string Migrator::qualifiedTable(const kiln::Statement& stmt, std::string_view table) {
  auto [schema, bare] = CurrentSchema(stmt, table);
  const std::string* named = schema.GetIf<std::string>();
  const std::string in = named != nullptr ? *named : targetSchema();
  return in.empty() ? quotedName(bare) : quotedName(in) + "." + quotedName(bare);
}

// Wrapped as an expression because the name is already quoted SQL text, not a string value to
// bind.
kiln::Value Migrator::probedTable(const kiln::Statement& stmt, std::string_view table) {
  return kiln::Value(kiln::clause::Expr(qualifiedTable(stmt, table)));
}

// Builds one aggregate query whose single row holds the number of matching rows, one example, and
// what is needed to judge row-level security. `condition` and `fields` are spliced in as SQL, so
// callers must pass finished, quoted expressions. Fields must also fit into an array whose first
// element is text.
Migrator::RowCheck Migrator::rowCheck(const kiln::Statement& stmt, const std::string& condition,
                                      const std::vector<std::string>& fields) {
  RowCheck check;
  // The bare name is for messages; `relation` below is the quoted form for SQL.
  check.table = CurrentSchema(stmt, stmt.Table).second;
  check.relation = qualifiedTable(stmt, stmt.Table);
  std::vector<std::string> keys;
  if (stmt.Schema) {
    for (const auto& field : stmt.Schema->PrimaryFields) keys.push_back(field->DBName);
  }
  // Without a primary key, the row's physical position identifies the example.
  std::string key = "ctid::text";
  check.key = "ctid";
  if (keys.size() == 1) {
    key = quotedName(keys.front()) + "::text";
    check.key = keys.front();
  } else if (keys.size() > 1) {
    key.clear();
    check.key.clear();
    for (const std::string& name : keys) {
      key += (key.empty() ? "" : ", ") + quotedName(name);
      check.key += (check.key.empty() ? "" : ", ") + name;
    }
    // For keys `a` and `b` the query reads `ROW("a", "b")::text`, while messages name the key as
    // `(a, b)`.
    key = "ROW(" + key + ")::text";
    check.key = "(" + check.key + ")";
  }
  // One example without gathering the others: min() keeps a single row value, whatever the count.
  std::string example = "ARRAY[" + key;
  for (const std::string& field : fields) example += ", " + field;
  // The key takes the first place in the array, before the requested fields.
  check.fields = fields.size() + 1;
  check.sql = "SELECT c.n";
  // PostgreSQL arrays count from 1, so `c.e[1]` is the key and `c.e[2]` the first field.
  for (std::size_t i = 1; i <= check.fields; ++i) check.sql += ", c.e[" + std::to_string(i) + "]";
  // The relation is quoted twice, as an identifier and then as a literal, because
  // row_security_active parses its text argument as a name. It stands outside the aggregate, so
  // the answer comes back even when no row matches.
  check.sql += ", row_security_active(" + literal(check.relation) + "::text), current_user FROM (SELECT count(*) " +
               "AS n, min(" + example + "]) AS e FROM " + check.relation + " WHERE " + condition + ") AS c";
  return check;
}

// Turns one check into a problem, an error, or an empty Found when nothing stands in the way.
// `content` tells refusal whether changing the data could help.
Migrator::Found Migrator::runCheck(const RowCheck& check, const CheckSession& session) const {
  std::int64_t count = 0;
  std::vector<std::string> example;
  bool hidden = false;
  std::string role;
  kiln::Error err = session.query(check.sql, [&](platform::sql::Rows& rows) {
    // Nullable, because min() over no rows is NULL and so is each element taken from it. The
    // destinations must follow the column order rowCheck writes: count, key and fields, hidden,
    // role.
    std::vector<platform::sql::NullString> fields(check.fields);
    std::vector<platform::sql::Dest> dests{&count};
    for (platform::sql::NullString& field : fields) dests.emplace_back(&field);
    dests.emplace_back(&hidden);
    dests.emplace_back(&role);
    if (kiln::Error e = rows.Scan(dests)) return e;
    for (const platform::sql::NullString& field : fields) example.push_back(field.String);
    return kiln::Error();
  });
  if (err) {
    // A lost connection, timeout or cancel says nothing about the data, so it goes back as an
    // error rather than a problem.
    if (!failedOnValues(err)) return {std::string(), true, err};
    // A check without a `failed` text does not treat such a failure as a problem and leaves the
    // decision to the change itself.
    if (!check.failed) return {};
    // Nothing stored: the server decides alone.
    std::int64_t rows = 1;
    (void)session.query("SELECT count(*) FROM (SELECT 1 FROM " + check.relation + " LIMIT 1) AS sample",
                        [&](platform::sql::Rows& r) { return r.Scan({&rows}); });
    // `rows` started at 1, so if the sample query fails too, the problem is still reported.
    return rows == 0 ? Found{} : Found{check.failed(err), true, kiln::Error()};
  }
  // A matching row that is visible is proof enough, whatever else is hidden. Hidden rows matter
  // below, where a count of zero may just mean that the role cannot see the offending ones.
  if (count > 0) return {check.describe(count, example), true, kiln::Error()};
  if (!hidden) return {};
  return {platform::Sprintf("table %s: row-level security hides rows from role %s, so its stored values cannot all "
                            "be checked: run as a role that sees every row (the owner without FORCE ROW LEVEL "
                            "SECURITY, a role with BYPASSRLS, or a superuser)",
                            check.table, platform::EscapeControls(role)),
          false, kiln::Error()};
}

// Stops at the first problem or error, so the order of `checks` decides which one is reported.
Migrator::Found Migrator::firstProblem(const std::vector<RowCheck>& checks, const CheckSession& session) const {
  for (const RowCheck& check : checks) {
    if (Found found = runCheck(check, session); !found.problem.empty() || found.error) return found;
  }
  return {};
}

// Statements go through catalogueRead. The closures hold `this`, so the session must not outlive
// the Migrator.
Migrator::CheckSession Migrator::catalogueChecks() {
  const bool show = config_.DB->Config->ShowStoredValues;
  CheckSession session;
  session.exec = [this, show](const std::string& sql) {
    return catalogueRead([&](kiln::DB& db) {
      const platform::Context ctx = db.Statement ? db.Statement->Context : platform::Context::Background();
      return tracedStatement(db.Config->Logger, ctx, sql, show,
                             [&] { return db.Statement->ConnPool->ExecContext(ctx, sql, {}).second; });
    });
  };
  session.query = [this, show](const std::string& sql, const RowReader& read) {
    return catalogueRead([&](kiln::DB& db) {
      const platform::Context ctx = db.Statement ? db.Statement->Context : platform::Context::Background();
      std::pair<std::unique_ptr<platform::sql::Rows>, kiln::Error> found;
      kiln::Error err = tracedStatement(db.Config->Logger, ctx, sql, show, [&] {
        found = db.Statement->ConnPool->QueryContext(ctx, sql, {});
        return found.second;
      });
      // The rows are read inside the catalogueRead callback, while the connection it handed over
      // is still in use.
      return err ? err : readRows(std::move(found), read);
    });
  };
  return session;
}

// Both closures copy `send`, but whatever its functions refer to must outlive the session. The
// query closure rolls back to kCheckSavepoint when a send fails, so that savepoint must already be
// set, as refusal does when called with `savepoint` true.
Migrator::CheckSession Migrator::transactionChecks(const TxStatements& send, bool show_values) {
  CheckSession session;
  session.exec = [send, show_values](const std::string& sql) {
    return tracedStatement(send.log, send.ctx, sql, show_values, [&] { return send.exec(sql); });
  };
  session.query = [send, show_values, exec = session.exec](const std::string& sql, const RowReader& read) {
    std::pair<std::unique_ptr<platform::sql::Rows>, kiln::Error> found;
    kiln::Error err = tracedStatement(send.log, send.ctx, sql, show_values, [&] {
      found = send.query(sql);
      return found.second;
    });
    if (!err) return readRows(std::move(found), read);
    (void)exec("ROLLBACK TO SAVEPOINT " + std::string(kCheckSavepoint));
    return err;
  };
  return session;
}

// Runs lock, savepoint, checks and release in that order. The lock comes before the savepoint
// because rolling back to a savepoint gives up locks taken after it, which would let writers in
// between check and change.
kiln::Error Migrator::refusal(const std::vector<RowCheck>& checks, const std::string& lock, const CheckSession& session,
                              bool savepoint) const {
  if (kiln::Error err = session.exec(lock)) return err;
  if (savepoint) {
    if (kiln::Error err = session.exec("SAVEPOINT " + std::string(kCheckSavepoint))) return err;
  }
  const Found found = firstProblem(checks, session);
  if (found.error) return found.error;
  if (found.problem.empty()) {
    // With nothing found the savepoint is dropped and the lock stays with the transaction for the
    // change that follows.
    return savepoint ? session.exec("RELEASE SAVEPOINT " + std::string(kCheckSavepoint)) : kiln::Error();
  }
  // Rows hidden from the role are not cured by editing data, so this message goes out without the
  // advice below.
  if (!found.content) return platform::Error::New(found.problem);
  return platform::Errorf("%s; change the data or the declaration first", found.problem);
}

// The logger and context are fixed now, but the statement functions are bound to the transaction
// on each call, which is why the lambda is mutable. It also holds `this`, so the Migrator must
// still exist when the guard runs.
std::function<platform::Error(platform::sql::Tx&)> Migrator::changeGuard(std::string lock,
                                                                          std::vector<RowCheck> checks) {
  TxStatements send;
  send.log = CatalogueSession()->Config->Logger;
  send.ctx = config_.DB->Statement ? config_.DB->Statement->Context : platform::Context::Background();
  const bool show = config_.DB->Config->ShowStoredValues;
  return [this, lock = std::move(lock), checks = std::move(checks), send, show](platform::sql::Tx& tx) mutable {
    send.exec = [&tx, ctx = send.ctx](const std::string& sql) { return tx.ExecContext(ctx, sql, {}).second; };
    send.query = [&tx, ctx = send.ctx](const std::string& sql) { return tx.QueryContext(ctx, sql, {}); };
    return refusal(checks, lock, transactionChecks(send, show), true);
  };
}

// Gives a dry run a text for its plan, without a lock or an error. A read that fails becomes a
// note too, so the plan does not pass over an unchecked table.
std::string Migrator::plannedProblem(const std::vector<RowCheck>& checks) {
  if (!config_.DB->Config->DryRun || checks.empty()) return std::string();
  const Found found = firstProblem(checks, catalogueChecks());
  if (!found.error) return found.problem;
  return platform::Sprintf("table %s: its stored values could not be checked (%s)", checks.front().table,
                           ErrorKind(found.error, config_.DB->Config->ShowStoredValues));
}

// Picks where the lock and checks run so that they share a transaction with the change: the run's
// own, the sender's through a guard, or a new one. A dry run skips them here; plannedProblem
// covers that case.
kiln::Error Migrator::execChecked(kiln::Change change, const std::vector<RowCheck>& checks, std::string_view sql,
                                  const kiln::Values& vars) {
  if (checks.empty() || config_.DB->Config->DryRun) return exec(std::move(change), sql, vars);
  // Just the first check's table is locked, so the checks passed together must concern one table.
  std::string lock = "LOCK TABLE " + checks.front().relation + " IN ACCESS EXCLUSIVE MODE";
  // The run's one transaction holds the lock until it ends.
  if (inTransaction()) {
    // No savepoint is set here, so this path uses the catalogue session rather than
    // transactionChecks, which would roll back to one.
    if (kiln::Error err = refusal(checks, lock, catalogueChecks(), false)) return err;
    return exec(std::move(change), sql, vars);
  }
  if (config_.DB->Config->SendsChangeGuards) {
    std::shared_ptr<kiln::DB> guarded = config_.DB->Session(kiln::Session{});
    guarded->Config->ChangeGuard = changeGuard(std::move(lock), checks);
    return guarded->WithChange(std::move(change))->Exec(sql, vars)->Error;
  }
  // No sender runs the guard: the checks and the change share a transaction of their own.
  return config_.DB->Transaction([&](const std::shared_ptr<kiln::DB>& tx) -> platform::Error {
    TxStatements send;
    send.log = tx->Config->Logger;
    send.ctx = tx->Statement->Context;
    kiln::ConnPool& pool = *tx->Statement->ConnPool;
    send.exec = [&pool, ctx = send.ctx](const std::string& sql) { return pool.ExecContext(ctx, sql, {}).second; };
    send.query = [&pool, ctx = send.ctx](const std::string& sql) { return pool.QueryContext(ctx, sql, {}); };
    if (kiln::Error err = refusal(checks, lock, transactionChecks(send, config_.DB->Config->ShowStoredValues), true)) {
      // Returning here leaves the callback before the change is sent.
      return err;
    }
    return tx->WithChange(std::move(change))->Exec(sql, vars)->Error;
  });
}

// Tells whether a zero from a probe can be trusted for this role. `hidden` stays false if the
// query yields no row, and the note is then empty.
std::string Migrator::hiddenRowsNote(const kiln::Statement& stmt, std::string_view table) {
  bool hidden = false;
  std::string role;
  (void)eachRow("SELECT row_security_active(?::text), current_user", {qualifiedTable(stmt, table)},
                [&](platform::sql::Rows& rows) { return rows.Scan({&hidden, &role}); });
  if (!hidden) return std::string();
  return platform::Sprintf("row-level security hides rows of %s from role %s: they were not probed",
                           std::string(table), platform::EscapeControls(role));
}

}  // namespace driver::postgres
