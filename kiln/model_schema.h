#pragma once

// The few questions the core asks a parsed model schema, kept in one place so that the rest of
// the core does not depend on the schema module's layout.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/clause/clause.h"
#include "kiln/clause/value.h"

namespace kiln {
class Config;
class DB;
namespace schema {
struct Schema;
class CacheStore;
}  // namespace schema
}  // namespace kiln

namespace kiln::detail {

// Parses `model` with the configuration's schema cache and naming strategy.
std::pair<std::shared_ptr<schema::Schema>, Error> parseSchema(const Value& model, const Config& config,
                                                              std::string_view special_table);
// True when `err` is, or wraps, the schema parser's "unsupported data type".
bool isUnsupportedDataType(const Error& err);
std::string schemaTable(const schema::Schema& s);
// The column of the prioritized primary field, else the first column; ErrModelAccessibleFieldsRequired without one.
std::pair<std::string, Error> primaryColumnName(const schema::Schema& s);
// The schema's own query clauses (soft-delete conditions and the like).
std::vector<std::shared_ptr<const clause::Interface>> queryClauses(const schema::Schema& s);
// Every column of the schema in declaration order.
std::vector<std::string> columnNames(const schema::Schema& s);
// The column a field or column name stands for, when the schema has it.
std::pair<std::string, bool> lookUpColumn(const schema::Schema& s, std::string_view name);
// Relationship names, for the associations marker.
std::vector<std::string> relationshipNames(const schema::Schema& s);
// Columns that may not be created / updated.
std::vector<std::string> columnsNotCreatable(const schema::Schema& s);
std::vector<std::string> columnsNotUpdatable(const schema::Schema& s);

}  // namespace kiln::detail

namespace kiln::detail {
// An empty schema cache for a new configuration.
std::shared_ptr<schema::CacheStore> newCacheStore();
}  // namespace kiln::detail

namespace platform::sql {
class Rows;
}  // namespace platform::sql

namespace kiln::detail {
// Scans into a record or a list of records (the statement's reflected destination); false when
// an in-place update filled every element and the scan ended early.
bool scanRecords(platform::sql::Rows& rows, DB& db, int mode, const std::vector<std::string>& columns);
}  // namespace kiln::detail

namespace kiln::detail {
// Equalities of the non-zero primary keys of a record destination of the schema's own type.
std::vector<clause::ExpressionPtr> primaryKeyConditions(Statement& stmt);
// The columns to select for a destination of another record type (or with QueryFields on).
std::vector<std::string> queryFieldColumns(Statement& stmt);
// Calls the named model hooks on the destination (or each of its elements) with a new session;
// nothing when the schema declares none of them.
void callHooks(DB& db, const std::vector<std::string>& names);
// True when `v` is a reference that leads to nothing: a null model reference or a destination
// pointer that is null.
bool isNullReference(const Value& v);
// True when the schema declares the hook `name`.
bool hasHook(const schema::Schema& s, std::string_view name);
}  // namespace kiln::detail

namespace kiln::detail {
// Conditions from a model value (Where(record)): one equality per non-zero readable field, or
// per selected field; `selected` names the fields to use. False when `arg` is not a model.
bool modelConditions(Statement& stmt, const Value& arg, const std::vector<std::string>& selected,
                     std::vector<clause::ExpressionPtr>& conds);
// Sets the column `name` of a record destination (each element of a list with `from_callbacks`,
// else the current one); false when the destination is not a model.
bool setRecordColumn(Statement& stmt, std::string_view name, const Value& value, bool from_callbacks);
}  // namespace kiln::detail
