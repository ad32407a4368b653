#pragma once

// The migrator interface: what a dialect's migrator offers. A model value is a text (a bare
// table name) or a schema::ModelRef object.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kiln/clause/value.h"

namespace kiln {

namespace schema {
struct Field;
struct IndexOption;
}  // namespace schema

// A column as the catalogue reports it; each (value, known) pair says whether the value is known.
class ColumnType {
 public:
  virtual ~ColumnType() = default;
  virtual std::string Name() const = 0;
  virtual std::string DatabaseTypeName() const = 0;
  // The formatted column type (e.g. "character varying(64)").
  virtual std::pair<std::string, bool> FormattedType() const = 0;
  virtual std::pair<bool, bool> PrimaryKey() const = 0;
  virtual std::pair<bool, bool> AutoIncrement() const = 0;
  virtual std::pair<std::int64_t, bool> Length() const = 0;
  // Precision, scale, known.
  virtual std::tuple<std::int64_t, std::int64_t, bool> DecimalSize() const = 0;
  virtual std::pair<bool, bool> Nullable() const = 0;
  virtual std::pair<bool, bool> Unique() const = 0;
  // The natural kind a scan yields ("int64", "string", ...).
  virtual std::string ScanType() const = 0;
  virtual std::pair<std::string, bool> Comment() const = 0;
  // Known means the column has a default.
  virtual std::pair<std::string, bool> DefaultValue() const = 0;
};

class Migrator {
 public:
  virtual ~Migrator() = default;
  virtual Error AutoMigrate(const Values& models) = 0;
  virtual Error CreateTable(const Values& models) = 0;
  virtual bool HasTable(const Value& model) = 0;
  virtual std::pair<std::vector<std::shared_ptr<kiln::ColumnType>>, Error> ColumnTypes(const Value& model) = 0;
  virtual Error AddColumn(const Value& model, std::string_view name) = 0;
  virtual Error AlterColumn(const Value& model, std::string_view field) = 0;
  virtual Error MigrateColumn(const Value& model, const schema::Field& field, const kiln::ColumnType& column) = 0;
  virtual Error MigrateColumnUnique(const Value& model, const schema::Field& field,
                                    const kiln::ColumnType& column) = 0;
  virtual bool HasConstraint(const Value& model, std::string_view name) = 0;
  virtual Error CreateConstraint(const Value& model, std::string_view name) = 0;
  virtual Error DropConstraint(const Value& model, std::string_view name) = 0;
  virtual bool HasIndex(const Value& model, std::string_view name) = 0;
  virtual Error CreateIndex(const Value& model, std::string_view name) = 0;
  virtual std::string CurrentDatabase() = 0;
  virtual clause::Expr FullDataTypeOf(const schema::Field& field) = 0;
  virtual std::vector<std::string> GetTypeAliases(std::string_view database_type_name) = 0;
  virtual Values BuildIndexOptions(const std::vector<schema::IndexOption>& options, Statement& stmt) = 0;
};

}  // namespace kiln
