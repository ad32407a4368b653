#pragma once

// Parsed model schemas: the table, its fields by name, bind name and column, the primary key,
// the hooks a model offers, the clauses its value types contribute, and its relationships.
// Schemas are cached per cache store; one Schema object per model per cache.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/clause/value.h"
#include "kiln/schema/descriptor.h"
#include "kiln/schema/field.h"
#include "kiln/schema/index.h"
#include "kiln/schema/naming.h"
#include "kiln/schema/relationship.h"
#include "platform/errors.h"

namespace kiln::schema {

inline constexpr platform::Sentinel ErrUnsupportedDataType{"unsupported data type"};

// The marker key that tells the parser it is working on an embedded record.
inline constexpr std::string_view kEmbeddedCacheStore = "embedded_cache_store";

struct Schema;

// A concurrent map from key to parsed schema, plus other shared entries (markers, caches).
class CacheStore {
 public:
  std::shared_ptr<Schema> Load(std::string_view key) const;
  // Stores `schema` unless the key is taken; returns the entry and whether it was already there.
  std::pair<std::shared_ptr<Schema>, bool> LoadOrStore(const std::string& key, std::shared_ptr<Schema> schema);
  void Delete(std::string_view key);
  // Other entries.
  std::shared_ptr<void> LoadValue(std::string_view key) const;
  void StoreValue(const std::string& key, std::shared_ptr<void> value);
  bool HasValue(std::string_view key) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Schema>, std::less<>> schemas_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> values_;
};

// A one-shot completion signal: Wait returns once Release has been called.
class CompletionSignal {
 public:
  void Release();
  void Wait() const;
  bool Released() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
};

struct Schema {
  std::string Name;
  const Descriptor* ModelType = nullptr;
  std::string Table;
  std::shared_ptr<Field> PrioritizedPrimaryField;
  std::vector<std::string> DBNames;
  std::vector<std::shared_ptr<Field>> PrimaryFields;
  std::vector<std::string> PrimaryFieldDBNames;
  std::vector<std::shared_ptr<Field>> Fields;
  std::map<std::string, std::shared_ptr<Field>> FieldsByName;
  std::map<std::string, std::shared_ptr<Field>> FieldsByBindName;
  std::map<std::string, std::shared_ptr<Field>> FieldsByDBName;
  std::vector<std::shared_ptr<Field>> FieldsWithDefaultDBValue;
  schema::Relationships Relationships;
  ClauseList CreateClauses;
  ClauseList QueryClauses;
  ClauseList UpdateClauses;
  ClauseList DeleteClauses;
  bool BeforeCreate = false;
  bool AfterCreate = false;
  bool BeforeUpdate = false;
  bool AfterUpdate = false;
  bool BeforeDelete = false;
  bool AfterDelete = false;
  bool BeforeSave = false;
  bool AfterSave = false;
  bool AfterFind = false;
  platform::Error err;
  CompletionSignal initialized;
  std::shared_ptr<const Namer> namer;
  std::weak_ptr<CacheStore> cacheStore;  // not owning: the cache owns its schemas
  // The parsed embedded records whose fields were spliced into Fields (their OwnerSchema).
  std::vector<std::shared_ptr<Schema>> embeddedSchemas;
  std::mutex indexesMu;
  std::shared_ptr<const std::map<std::string, Index>> parsedIndexes;  // guarded by indexesMu

  // The field whose column is `name`, else the field declared `name`, else null.
  std::shared_ptr<Field> LookUpField(std::string_view name) const;
  // Tries "A.B.name", "A.name", ".name" for bind names ["A", "B", "C"]; the first found, else null.
  std::shared_ptr<Field> LookUpFieldByBindName(const std::vector<std::string>& bind_names, std::string_view name) const;
  // "package/path.Name" for a declared type, else "Name(table)".
  std::string String() const;
  // A new empty list of shared references to model instances (capacity 20).
  ModelRef MakeSlice() const;
  // Builds one field from a member declaration.
  std::shared_ptr<Field> ParseField(const FieldDescriptor& member);

  // Relationships (relationship.cc).
  std::shared_ptr<Relationship> parseRelation(const std::shared_ptr<Field>& field);
  void guessRelation(Relationship& relation, const std::shared_ptr<Field>& field, GuessLevel level);
  void buildPolymorphicRelation(Relationship& relation, const std::shared_ptr<Field>& field);
  void buildMany2ManyRelation(Relationship& relation, const std::shared_ptr<Field>& field, const std::string& many2many);
  void setRelation(const std::shared_ptr<Relationship>& relation);

  // Indexes and constraints (index.cc), derived on demand. A parse without error is kept and
  // shared by later calls; after an error (see err) every call parses again.
  std::map<std::string, Index> ParseIndexes();
  std::shared_ptr<const std::map<std::string, Index>> Indexes();
  std::shared_ptr<Index> LookIndex(std::string_view name);
  std::map<std::string, UniqueConstraint> ParseUniqueConstraints() const;
  std::map<std::string, CheckConstraint> ParseCheckConstraints() const;
};

// The schema of `model` (a kiln::Value holding a ModelRef to an instance, a list, or a null
// reference) from `cache`, parsed and stored there when missing; waits for a schema another
// thread is parsing.
std::pair<std::shared_ptr<Schema>, platform::Error> Parse(const kiln::Value& model,
                                                          const std::shared_ptr<CacheStore>& cache,
                                                          const std::shared_ptr<const Namer>& namer);
// The same with a special table name, which gives the model its own cache entry.
std::pair<std::shared_ptr<Schema>, platform::Error> ParseWithSpecialTableName(const kiln::Value& model,
                                                                              const std::shared_ptr<CacheStore>& cache,
                                                                              const std::shared_ptr<const Namer>& namer,
                                                                              std::string_view table);
// Used while parsing: a cached schema is returned at once, finished or not, without waiting.
std::pair<std::shared_ptr<Schema>, platform::Error> getOrParse(const kiln::Value& model,
                                                               const std::shared_ptr<CacheStore>& cache,
                                                               const std::shared_ptr<const Namer>& namer);

// The record `type` parsed for an embedding in `owner`: it takes the owner's table and naming,
// and has no relationships of its own. The error, if any, is logged.
std::pair<std::shared_ptr<Schema>, platform::Error> parseEmbedded(const Descriptor& type, const Schema& owner);

}  // namespace kiln::schema
