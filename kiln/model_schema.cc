/*
 * Answers questions about a parsed schema in plain strings, flags and pairs, and forwards parsing
 * to the schema package with the cache and naming strategy from the configuration. The functions
 * are independent of each other and leave the schema they receive unchanged, so they need no call
 * order beyond having parsed it.
 */
#include "kiln/model_schema.h"

#include <map>

#include "kiln/errors.h"
#include "kiln/kiln.h"
#include "kiln/schema/schema.h"

namespace kiln::detail {

namespace sch = kiln::schema;

namespace {

// The fallback means the lists built from this can contain field names that are not columns.
std::string columnOf(const sch::Field& f) { return f.DBName.empty() ? f.Name : f.DBName; }

}  // namespace

std::shared_ptr<sch::CacheStore> newCacheStore() { return std::make_shared<sch::CacheStore>(); }

std::pair<std::shared_ptr<sch::Schema>, Error> parseSchema(const Value& model, const Config& config,
                                                           std::string_view special_table) {
  std::shared_ptr<const sch::Namer> namer = config.NamingStrategy;
  return sch::ParseWithSpecialTableName(model, config.cacheStore, namer, special_table);
}

bool isUnsupportedDataType(const Error& err) { return err.Is(sch::ErrUnsupportedDataType); }

std::string schemaTable(const sch::Schema& s) { return s.Table; }

std::pair<std::string, Error> primaryColumnName(const sch::Schema& s) {
  // Falls back to the first column when no primary field is prioritized: columns code and name
  // give code. Only a schema without columns yields the error.
  if (s.PrioritizedPrimaryField) return {s.PrioritizedPrimaryField->DBName, Error()};
  if (!s.DBNames.empty()) return {s.DBNames.front(), Error()};
  return {"", ErrModelAccessibleFieldsRequired};
}

std::vector<std::shared_ptr<const clause::Interface>> queryClauses(const sch::Schema& s) { return s.QueryClauses; }

std::vector<std::string> columnNames(const sch::Schema& s) { return s.DBNames; }

std::pair<std::string, bool> lookUpColumn(const sch::Schema& s, std::string_view name) {
  auto field = s.LookUpField(name);
  // A field that exists but has no column is reported as not found, so a true result comes with a
  // non-empty name.
  if (!field || field->DBName.empty()) return {"", false};
  return {field->DBName, true};
}

std::vector<std::string> relationshipNames(const sch::Schema& s) {
  std::vector<std::string> names;
  for (const auto& [name, rel] : s.Relationships.Relations) names.push_back(name);
  return names;
}

std::vector<std::string> columnsNotCreatable(const sch::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.Fields) {
    if (!f->Creatable) out.push_back(columnOf(*f));
  }
  return out;
}

std::vector<std::string> columnsNotUpdatable(const sch::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.Fields) {
    if (!f->Updatable) out.push_back(columnOf(*f));
  }
  return out;
}

bool hasHook(const sch::Schema& s, std::string_view name) {
  // Maps hook names to the schema's flags. A hook missing from this table counts as undeclared,
  // and callHooks then skips it without an error, so a new flag also needs a row here.
  static const std::map<std::string_view, bool sch::Schema::*> kFlags = {
      {"BeforeCreate", &sch::Schema::BeforeCreate}, {"AfterCreate", &sch::Schema::AfterCreate},
      {"BeforeUpdate", &sch::Schema::BeforeUpdate}, {"AfterUpdate", &sch::Schema::AfterUpdate},
      {"BeforeDelete", &sch::Schema::BeforeDelete}, {"AfterDelete", &sch::Schema::AfterDelete},
      {"BeforeSave", &sch::Schema::BeforeSave},     {"AfterSave", &sch::Schema::AfterSave},
      {"AfterFind", &sch::Schema::AfterFind}};
  auto it = kFlags.find(name);
  // The lookup is checked first because an unknown name has no member pointer to follow.
  return it != kFlags.end() && s.*(it->second);
}

}  // namespace kiln::detail
