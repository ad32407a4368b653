/*
 * Chooses the PostgreSQL column type of a model field and reconciles the different names of one
 * type. DataTypeOf handles the built-in kinds itself and passes a custom type to customType, which
 * changes it only for an auto-increment field. TypeSpelling and TypeAliases share one static
 * table, read forwards for the single spelling and backwards for the other names.
 */
#include "driver/postgres/datatype.h"

#include <map>
#include <string_view>

#include "kiln/utils/text.h"
#include "platform/fmt.h"

namespace driver::postgres {

namespace {

std::string serialType(std::int64_t width) {
  if (width <= 16) return "smallserial";
  if (width <= 32) return "serial";
  return "bigserial";
}

std::string integerType(std::int64_t width) {
  if (width <= 16) return "smallint";
  if (width <= 32) return "integer";
  return "bigint";
}

// The scale counts only beside a precision: 10 and 2 give "numeric(10, 2)", 10 and 0 give
// "numeric(10)", and 0 and 2 give "decimal".
std::string floatType(const ColumnTypeInput& f) {
  if (f.Precision <= 0) return "decimal";
  if (f.Scale <= 0) return platform::Sprintf("numeric(%d)", f.Precision);
  return platform::Sprintf("numeric(%d, %d)", f.Precision, f.Scale);
}

bool mentionsSerial(std::string_view type) {
  return kiln::utils::ToLower(type).find("serial") != std::string::npos;
}

// An auto-increment custom type gives way to a serial of its width, unless its name already
// contains "serial" in any letter case.
std::string customType(const ColumnTypeInput& f) {
  if (!f.AutoIncrement || mentionsSerial(f.DataType)) return f.DataType;
  return serialType(f.Size + (std::string_view(f.KILNDataType) == "uint" ? 1 : 0));
}

}  // namespace

std::string DataTypeOf(const ColumnTypeInput& field) {
  const std::string_view t = field.DataType;  // compared with literals of known length
  if (t == "bool") return "boolean";
  if (t == "int" || t == "uint") {
    // PostgreSQL has no unsigned integers, so uint needs one more bit: 32 becomes 33 and selects
    // bigint. 64 becomes 65 and still ends at bigint, the widest choice.
    const std::int64_t width = field.Size + (t == "uint" ? 1 : 0);
    return field.AutoIncrement ? serialType(width) : integerType(width);
  }
  if (t == "float") return floatType(field);
  if (t == "string") return field.Size > 0 ? platform::Sprintf("varchar(%d)", field.Size) : "text";
  if (t == "time") return field.Precision > 0 ? platform::Sprintf("timestamptz(%d)", field.Precision) : "timestamptz";
  if (t == "bytes") return "bytea";
  // Must come before customType, which would turn an empty auto-increment type into a serial.
  if (t.empty()) return "";
  return customType(field);
}


namespace {

// Each other spelling of a type name and the one spelling it stands for.
const std::map<std::string_view, std::string_view, std::less<>>& spellings() {
  // The lookup takes a single step, so a spelling on the right must not also be a key on the left.
  static const std::map<std::string_view, std::string_view, std::less<>> table = {
      {"int2", "smallint"},
      {"int4", "integer"},
      {"int", "integer"},
      {"int8", "bigint"},
      {"serial2", "smallserial"},
      {"serial4", "serial"},
      {"serial8", "bigserial"},
      {"character varying", "varchar"},
      {"character", "char"},
      {"bpchar", "char"},
      {"decimal", "numeric"},
      {"float4", "real"},
      {"float8", "double precision"},
      {"bool", "boolean"},
      {"bit varying", "varbit"},
      {"timestamp with time zone", "timestamptz"},
      {"timestamp without time zone", "timestamp"},
      {"time with time zone", "timetz"},
      {"time without time zone", "time"},
  };
  return table;
}

}  // namespace

// The result views either the argument or a literal of the table; in the first case it lives only
// as long as the caller's text.
std::string_view TypeSpelling(std::string_view name) {
  const auto it = spellings().find(name);
  return it == spellings().end() ? name : it->second;
}

// For "int4" the spelling is "integer", which goes in first; the scan then adds "int" and leaves
// out "int4" itself.
std::vector<std::string> TypeAliases(std::string_view name) {
  const std::string_view one = TypeSpelling(name);
  std::vector<std::string> out;
  if (one != name) out.emplace_back(one);
  for (const auto& [other, spelling] : spellings()) {
    if (spelling == one && other != name) out.emplace_back(other);
  }
  return out;
}

}  // namespace driver::postgres
