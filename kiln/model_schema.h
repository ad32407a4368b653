#pragma once

// The questions the core asks a parsed model schema, and the schema cache it parses with, kept
// in one place so that the rest of the core does not depend on the schema module's layout.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/clause/clause.h"
#include "kiln/clause/value.h"

namespace kiln {
class Config;
namespace schema {
struct Schema;
class CacheStore;
}  // namespace schema
}  // namespace kiln

namespace kiln::detail {

// An empty schema cache for a new configuration.
std::shared_ptr<schema::CacheStore> newCacheStore();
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
// True when the schema declares the hook `name`.
bool hasHook(const schema::Schema& s, std::string_view name);

}  // namespace kiln::detail
