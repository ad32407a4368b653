#pragma once

// Text forms of values as the server reads and writes them; private to the pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/sql/sql.h"

namespace platform::sql::detail {

// Type OIDs the pool tells apart.
inline constexpr std::uint32_t kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
                               kTextOid = 25, kOidOid = 26, kFloat4Oid = 700, kFloat8Oid = 701, kBpcharOid = 1042,
                               kVarcharOid = 1043, kDateOid = 1082, kTimestampOid = 1114, kTimestamptzOid = 1184,
                               kNumericOid = 1700;

// One bound parameter: no data means NULL; format 1 is binary.
struct Param {
  std::optional<std::string> data;
  int format = 0;
};
Param ToParam(const Value& value);

// "YYYY-MM-DD HH:MM:SS.fffffffff+HH:MM" in the time's own zone (" BC" for years before 1).
std::string FormatTime(const Time& t);
// Reads a timestamptz, timestamp or date as the server writes it in the ISO style.
std::pair<Time, Error> ParseTime(std::string_view text);
// Decodes the hex ("\x0102") or escape output form of bytea.
std::pair<Bytes, Error> DecodeBytea(std::string_view text);

// Writes `value` as an SQL literal; `quote` turns a text into a quoted string literal.
using QuoteText = std::function<std::pair<std::string, Error>(std::string_view)>;
std::pair<std::string, Error> Literal(const Value& value, const QuoteText& quote);
// Replaces each $n outside quotes and comments by the literal of args[n-1].
std::pair<std::string, Error> Interpolate(std::string_view query, const std::vector<Value>& args,
                                          const QuoteText& quote);

// The description of a result column from its type OID and modifier.
ColumnType DescribeColumn(std::string name, std::uint32_t oid, int fmod);

// Converts one column's text (absent for NULL) into `dest`.
Error Assign(const std::optional<std::string_view>& text, std::uint32_t oid, const Dest& dest);

}  // namespace platform::sql::detail
