#pragma once

// Relationships between models and the foreign-key constraints derived from them. Keyed tables
// are ordered maps, so that the statements built from them repeat exactly.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/clause/value.h"
#include "platform/context.h"

namespace kiln::schema {

struct Field;
struct Schema;

// "has_one", "has_many", "belongs_to", "many_to_many"; "has" only while a relationship is built.
using RelationshipType = std::string;
inline constexpr std::string_view HasOne = "has_one";
inline constexpr std::string_view HasMany = "has_many";
inline constexpr std::string_view BelongsTo = "belongs_to";
inline constexpr std::string_view Many2Many = "many_to_many";
inline constexpr std::string_view has = "has";

// The guessing levels of guessRelation, in the order failures move on.
enum class GuessLevel { guessGuess, guessBelongs, guessEmbeddedBelongs, guessHas, guessEmbeddedHas };

// One key pair of a relationship.
struct Reference {
  std::shared_ptr<schema::Field> PrimaryKey;  // the referenced key, or null
  std::string PrimaryValue;                   // a fixed value instead of a key (polymorphic type)
  std::shared_ptr<schema::Field> ForeignKey;  // the column that holds the key
  bool OwnPrimaryKey = false;                 // the key belongs to the relationship's own schema

  // Same key fields (by identity) and same fixed value.
  bool Equals(const Reference& other) const;
};

struct Polymorphic {
  std::shared_ptr<schema::Field> PolymorphicID;
  std::shared_ptr<schema::Field> PolymorphicType;
  std::string Value;
};

struct Constraint;

struct Relationship {
  std::string Name;
  RelationshipType Type;
  std::shared_ptr<schema::Field> Field;
  std::shared_ptr<schema::Polymorphic> Polymorphic;
  std::vector<std::shared_ptr<Reference>> References;
  schema::Schema* Schema = nullptr;       // the declaring schema; lives in the same cache
  schema::Schema* FieldSchema = nullptr;  // the related schema; lives in the same cache
  std::shared_ptr<schema::Schema> JoinTable;
  std::vector<std::string> foreignKeys;
  std::vector<std::string> primaryKeys;

  // The foreign-key constraint, or null.
  std::shared_ptr<Constraint> ParseConstraint() const;
  // Conditions selecting the related rows of `records` (a ModelRef to one record or a list).
  std::vector<std::shared_ptr<const clause::Expression>> ToQueryConditions(const platform::Context& ctx,
                                                                         const kiln::Value& records) const;
};

struct Relationships {
  std::vector<std::shared_ptr<Relationship>> HasOne;
  std::vector<std::shared_ptr<Relationship>> BelongsTo;
  std::vector<std::shared_ptr<Relationship>> HasMany;
  std::vector<std::shared_ptr<Relationship>> Many2Many;
  std::map<std::string, std::shared_ptr<Relationship>> Relations;
  std::map<std::string, std::shared_ptr<Relationships>> EmbeddedRelations;
};

// What every constraint kind offers: its SQL with "?" marks plus the values for them, and its name.
class ConstraintInterface {
 public:
  virtual ~ConstraintInterface() = default;
  virtual std::pair<std::string, kiln::Values> Build() const = 0;
  virtual std::string GetName() const = 0;
};

struct Constraint : ConstraintInterface {
  std::string Name;
  std::shared_ptr<schema::Field> Field;
  schema::Schema* Schema = nullptr;  // the table that gets the constraint
  std::vector<std::shared_ptr<schema::Field>> ForeignKeys;
  schema::Schema* ReferenceSchema = nullptr;
  std::vector<std::shared_ptr<schema::Field>> References;
  std::string OnDelete;
  std::string OnUpdate;

  std::pair<std::string, kiln::Values> Build() const override;
  std::string GetName() const override;
};

// The records (model instances) grouped by the text key of their values of `fields`, and the
// distinct value tuples; duplicate and all-zero records are skipped.
std::pair<std::map<std::string, std::vector<void*>>, std::vector<kiln::Values>> GetIdentityFieldValuesMap(
    const platform::Context& ctx, const kiln::Value& records, const std::vector<std::shared_ptr<Field>>& fields);
// The column (or column list) of `table` and the values for an IN condition over `values`.
std::pair<kiln::Value, kiln::Values> ToQueryValues(std::string_view table, const std::vector<std::string>& columns,
                                                   const std::vector<kiln::Values>& values);
// False when the lower-cased type contains "auto_increment" or "primary key".
bool copyableDataType(std::string_view data_type);

}  // namespace kiln::schema
