#pragma once

// Reading and writing the records behind a statement's destination or a model value: their
// key conditions, the columns they select, their hooks, and setting one of their columns.

#include <string>
#include <string_view>
#include <vector>

#include "kiln/clause/clause.h"
#include "kiln/clause/value.h"

namespace kiln {
class DB;
class Statement;
namespace schema {
struct Descriptor;
class ModelRef;
}  // namespace schema
}  // namespace kiln

namespace kiln::detail {

// The model reference a value holds, or null.
const schema::ModelRef* modelRefOf(const Value& v);
// True for a list or a fixed array.
bool isList(const schema::Descriptor& d);
// The element record type of a destination: the type itself, or a list's element, one
// reference level removed.
const schema::Descriptor& elementType(const schema::Descriptor& d);
// The record instance stored at `location` (a record or a reference to one), created if needed.
void* recordAt(const schema::Descriptor& type, void* location);

// True when `v` is a reference that leads to nothing: a null model reference or a destination
// pointer that is null.
bool isNullReference(const Value& v);
// Equalities of the non-zero primary keys of a record destination of the schema's own type.
std::vector<clause::ExpressionPtr> primaryKeyConditions(Statement& stmt);
// The columns to select for a destination of another record type (or with QueryFields on).
std::vector<std::string> queryFieldColumns(Statement& stmt);
// Calls the named model hooks on the destination (or each of its elements) with a new session;
// nothing when the schema declares none of them.
void callHooks(DB& db, const std::vector<std::string>& names);
// Conditions from a model value (Where(record)): one equality per non-zero readable field, or
// per selected field; `selected` names the fields to use. False when `arg` is not a model.
bool modelConditions(Statement& stmt, const Value& arg, const std::vector<std::string>& selected,
                     std::vector<clause::ExpressionPtr>& conds);
// Sets the column `name` of a record destination (each element of a list with `from_callbacks`,
// else the current one); false when the destination is not a model.
bool setRecordColumn(Statement& stmt, std::string_view name, const Value& value, bool from_callbacks);

}  // namespace kiln::detail
