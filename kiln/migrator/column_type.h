#pragma once

// A column as the catalogue reports it: the client's description of the column in a sample
// result, plus the values a dialect's catalogue queries fill in. A filled value wins over the
// description; an unfilled one falls back to it, and without a description it is unknown.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "kiln/migrator.h"
#include "platform/sql/sql.h"

namespace kiln::migrator {

struct ColumnType final : kiln::ColumnType {
  std::optional<platform::sql::ColumnType> SQLColumnType;
  std::optional<std::string> NameValue;
  std::optional<std::string> DataTypeValue;
  std::optional<std::string> ColumnTypeValue;
  std::optional<bool> PrimaryKeyValue;
  std::optional<bool> UniqueValue;
  std::optional<bool> AutoIncrementValue;
  std::optional<std::int64_t> LengthValue;
  std::optional<std::int64_t> DecimalSizeValue;
  std::optional<std::int64_t> ScaleValue;
  std::optional<bool> NullableValue;
  std::string ScanTypeValue;
  std::optional<std::string> CommentValue;
  std::optional<std::string> DefaultValueValue;

  std::string Name() const override;
  std::string DatabaseTypeName() const override;
  std::pair<std::string, bool> FormattedType() const override;
  std::pair<bool, bool> PrimaryKey() const override;
  std::pair<bool, bool> AutoIncrement() const override;
  std::pair<std::int64_t, bool> Length() const override;
  std::tuple<std::int64_t, std::int64_t, bool> DecimalSize() const override;
  std::pair<bool, bool> Nullable() const override;
  std::pair<bool, bool> Unique() const override;
  std::string ScanType() const override;
  std::pair<std::string, bool> Comment() const override;
  std::pair<std::string, bool> DefaultValue() const override;
};

}  // namespace kiln::migrator
