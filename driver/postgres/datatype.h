#pragma once

// The PostgreSQL column type of a model field.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The one spelling of a type name for every name of the same type: "int4", "int" and "integer"
// are all "integer", "bpchar" and "character" "char", "serial4" "serial". `name` is in lower case,
// without sizes or brackets; a name of no other spelling is returned as it is.
std::string_view TypeSpelling(std::string_view name);

// The other names of the type `name` names (the one spelling among them), in no given order.
std::vector<std::string> TypeAliases(std::string_view name);

}  // namespace driver::postgres
