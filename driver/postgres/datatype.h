#pragma once

// The PostgreSQL column type of a model field.

#include <cstdint>
#include <string>

namespace driver::postgres {

// The properties of a field that decide its column type.
struct ColumnTypeInput {
  std::string DataType;      // "bool", "int", "uint", "float", "string", "time", "bytes" or a custom type
  std::string KILNDataType;  // the layer's own kind, kept when the settings name another type
  std::int64_t Size = 0;     // bit width of a number, maximum length of a text
  std::int64_t Precision = 0;
  std::int64_t Scale = 0;
  bool AutoIncrement = false;
};

// The column type for `field`; a custom type is returned unchanged unless it must become a
// serial type, and an empty DataType gives "".
std::string DataTypeOf(const ColumnTypeInput& field);

}  // namespace driver::postgres
