#pragma once

// Indexes, unique constraints and check constraints derived from a schema's field settings.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiln/clause/value.h"
#include "kiln/schema/relationship.h"
#include "platform/errors.h"

namespace kiln::schema {

struct Field;

struct IndexOption {
  std::shared_ptr<schema::Field> Field;
  std::string Expression;
  std::string Sort;
  std::string Collate;
  std::int64_t Length = 0;
  std::int64_t priority = 10;
};

struct Index {
  std::string Name;
  std::string Class;  // "UNIQUE", or the "CLASS" option
  std::string Type;
  std::string Where;
  std::string Comment;
  std::string Option;
  std::vector<IndexOption> Fields;  // ordered by priority
};

struct CheckConstraint : ConstraintInterface {
  std::string Name;
  std::string Constraint;  // the SQL condition
  std::shared_ptr<schema::Field> Field;

  std::pair<std::string, kiln::Values> Build() const override;
  std::string GetName() const override { return Name; }
};

struct UniqueConstraint : ConstraintInterface {
  std::string Name;
  std::shared_ptr<schema::Field> Field;

  std::pair<std::string, kiln::Values> Build() const override;
  std::string GetName() const override { return Name; }
};

// The indexes one field declares, and an error for an empty "composite" option.
std::pair<std::vector<Index>, platform::Error> parseFieldIndexes(const std::shared_ptr<Field>& field);

}  // namespace kiln::schema
