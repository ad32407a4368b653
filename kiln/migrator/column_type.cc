/*
 * Answers the getters in two ways. Name, database type, length, decimal size, nullability and scan
 * type can fall back to the client's description; the others go through known and have the filled
 * values as their only source.
 */
#include "kiln/migrator/column_type.h"

namespace kiln::migrator {

namespace {

// An empty optional becomes a default value with false, so callers must test the flag first:
// {false, false} from Unique means unknown, not "not unique".
template <typename T>
std::pair<T, bool> known(const std::optional<T>& v) {
  return {v.value_or(T{}), v.has_value()};
}

}  // namespace

std::string ColumnType::Name() const {
  if (NameValue) return *NameValue;
  return SQLColumnType ? SQLColumnType->Name : std::string();
}

std::string ColumnType::DatabaseTypeName() const {
  if (DataTypeValue) return *DataTypeValue;
  return SQLColumnType ? SQLColumnType->DatabaseTypeName : std::string();
}

std::pair<std::string, bool> ColumnType::FormattedType() const { return known(ColumnTypeValue); }

std::pair<bool, bool> ColumnType::PrimaryKey() const { return known(PrimaryKeyValue); }

std::pair<bool, bool> ColumnType::AutoIncrement() const { return known(AutoIncrementValue); }

std::pair<std::int64_t, bool> ColumnType::Length() const {
  if (LengthValue) return {*LengthValue, true};
  return SQLColumnType ? SQLColumnType->Length() : std::pair<std::int64_t, bool>{0, false};
}

std::tuple<std::int64_t, std::int64_t, bool> ColumnType::DecimalSize() const {
  // The precision decides alone: a missing scale then reads as 0 without asking the description,
  // and a scale filled in without a precision is ignored.
  if (DecimalSizeValue) return {*DecimalSizeValue, ScaleValue.value_or(0), true};
  return SQLColumnType ? SQLColumnType->DecimalSize() : std::tuple<std::int64_t, std::int64_t, bool>{0, 0, false};
}

std::pair<bool, bool> ColumnType::Nullable() const {
  if (NullableValue) return {*NullableValue, true};
  return SQLColumnType ? SQLColumnType->Nullable() : std::pair<bool, bool>{false, false};
}

std::pair<bool, bool> ColumnType::Unique() const { return known(UniqueValue); }

std::string ColumnType::ScanType() const {
  // Here empty text, not an empty optional, means unfilled.
  if (!ScanTypeValue.empty()) return ScanTypeValue;
  return SQLColumnType ? SQLColumnType->ScanType : std::string();
}

std::pair<std::string, bool> ColumnType::Comment() const { return known(CommentValue); }

std::pair<std::string, bool> ColumnType::DefaultValue() const { return known(DefaultValueValue); }

}  // namespace kiln::migrator
