#pragma once

// The statement under construction: its target, registered clauses, SQL text and bound values.
// It is the one clause::Builder of the system: every SQL text is written through it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/clause/clause.h"
#include "kiln/clause/value.h"
#include "kiln/conn_pool.h"
#include "kiln/plan.h"
#include "platform/context.h"

namespace kiln {

namespace schema {
struct Schema;
struct Field;
}  // namespace schema

class DB;

// A pending scope: takes a handle and returns one.
using ScopeFunc = std::function<std::shared_ptr<kiln::DB>(std::shared_ptr<kiln::DB>)>;

// A join requested by name.
struct JoinRequest {
  std::string Name;
  Values Conds;
  std::string JoinType;  // "LEFT" unless set
};

// A settings map safe for concurrent use; copies copy every entry.
class SettingsMap {
 public:
  SettingsMap() = default;
  SettingsMap(const SettingsMap& other);
  SettingsMap& operator=(const SettingsMap& other);

  void Store(const std::string& key, Value value);
  std::pair<Value, bool> Load(const std::string& key) const;
  void Delete(const std::string& key);
  // Calls `fn` for each entry in key order until it returns false.
  void Range(const std::function<bool(const std::string&, const Value&)>& fn) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Value> entries_;
};

class Statement : public clause::Builder {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  kiln::DB* DB = nullptr;  // the session the statement belongs to (not owned)
  // The flags and the destination index sit together: a statement is allocated for every
  // operation, and without padding between them it stays within the allocator's small sizes.
  bool Unscoped = false;
  bool Distinct = false;
  bool RaiseErrorOnNotFound = false;
  bool SkipHooks = false;
  int CurDestIndex = 0;
  std::optional<clause::Expr> TableExpr;
  std::string Table;
  Value Model;
  Value Dest;
  Value ReflectValue;
  std::map<std::string, clause::Clause> Clauses;
  std::vector<std::string> BuildClauses;
  std::vector<std::string> Selects;
  std::vector<std::string> Omits;
  std::map<std::string, std::string> ColumnMapping;
  std::vector<JoinRequest> Joins;
  std::map<std::string, Values> Preloads;
  SettingsMap Settings;
  std::shared_ptr<kiln::ConnPool> ConnPool;
  std::shared_ptr<schema::Schema> Schema;
  platform::Context Context;
  std::string SQL;
  Values Vars;
  // The schema change this statement makes, as its maker describes it (DB::WithChange); not
  // copied into a clone, so it goes with one statement only.
  std::shared_ptr<const kiln::Change> Change;
  Values attrs;
  Values assigns;
  std::vector<ScopeFunc> scopes;

  // Writing text.
  void WriteString(std::string_view s) override;
  void WriteByte(char c) override;
  void WriteQuoted(const Value& value) override;
  // Writes `value` as a quoted name: a Table, a Column, a list of either, an Expr, a text.
  void QuoteTo(clause::Writer& writer, const Value& value);
  // QuoteTo into a fresh text.
  std::string Quote(const Value& value);
  // Writes each value by kind (names quoted, expressions built, lists parenthesised, plain
  // values bound as placeholders), "," between values.
  void AddVar(clause::Writer& writer, const Values& values) override;
  void AddOneVar(clause::Writer& writer, const Value& value) override { addVar(writer, value); }
  // Records `err` on the statement's handle; returns the accumulated error.
  Error AddError(const Error& err) override;

  // Registers a clause (a statement modifier modifies the statement instead).
  void AddClause(const clause::Interface& clause);
  // AddClause unless a clause of that name with an expression is registered.
  void AddClauseIfNotExists(const clause::Interface& clause);
  // Writes the registered clauses among `names`, in order, separated by " ".
  void Build(const std::vector<std::string>& names);

  // Parses `model` into Schema (and Table, when empty).
  Error Parse(const Value& model);
  Error ParseWithSpecialTableName(const Value& model, std::string_view special_table);
  // The conditions that `query` and `args` stand for.
  std::vector<clause::ExpressionPtr> BuildCondition(const Value& query, const Values& args);

  // A copy for a derived working instance; the caller sets DB.
  std::shared_ptr<Statement> clone() const;

 private:
  struct CloneTag {};

 public:
  // Only clone can name the tag: the copy it makes leaves DB unset, and SQL and Vars empty
  // unless there is SQL to keep.
  Statement(const Statement& from, CloneTag);

  // Sets a column's value in the destination (a map, a list of maps, a record or a list of them).
  void SetColumn(std::string_view name, const Value& value, bool from_callbacks = false);
  // The columns an insert or update may touch, and whether the selection is restricted.
  std::pair<std::map<std::string, bool>, bool> SelectAndOmitColumns(bool require_create, bool require_update);

  // Forwarded to the handle's dialect.
  void BindVarTo(clause::Writer& writer, const Value& value);
  std::string DataTypeOf(const schema::Field& field);
  std::shared_ptr<const clause::Expression> DefaultValueOf(const schema::Field& field);
  std::string Explain(std::string_view sql, const Values& vars);
  std::string Name();

 private:
  void addVar(clause::Writer& writer, const Value& value);
  void addSubQuery(clause::Writer& writer, kiln::DB& sub);
  void quoteTable(clause::Writer& writer, const clause::Table& table);
  void quoteColumn(clause::Writer& writer, const clause::Column& column);
  void quoteName(clause::Writer& writer, std::string_view name, bool raw);
};

}  // namespace kiln
