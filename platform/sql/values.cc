/*
 * Converts between the server's text forms and C++ values in both directions, and writes values
 * into SQL text. Outgoing values become bound parameters or literals, and Interpolate scans a
 * query to put such literals in place of its placeholders. Incoming text goes through Assign,
 * which picks a parser by the destination's type, or by the column's OID when the destination
 * takes any kind of value. Parsers return a value and an error together, and the value counts only
 * when the error is empty. Column descriptions come from a fixed table that matches the kinds
 * those OID-driven conversions produce.
 */
#include "platform/sql/values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>

#include "platform/fmt.h"

namespace platform::sql::detail {
namespace {

// Inherits the call operator of each lambda it is built from, so std::visit can choose among them
// by ordinary overload resolution.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::int64_t kSecondsPerDay = 86400;

std::string twoDigits(std::int64_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(v));
  return buf;
}

// A cursor over a date/time text.
struct TextCursor {
  // A view, not a copy: the text must outlive the cursor.
  std::string_view s;
  std::size_t at = 0;
  bool done() const { return at >= s.size(); }
  bool take(char c) {
    // A mismatch leaves the cursor where it was, which lets callers try one character after
    // another, such as '+' and then '-'.
    if (done() || s[at] != c) return false;
    ++at;
    return true;
  }
  // Reads `min`..`max` decimal digits; -1 when there are fewer than `min`.
  std::int64_t digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    std::int64_t v = 0;
    std::size_t n = 0;
    // Stops after `max` digits and leaves the rest for the next read: with a `max` of 2, "123"
    // gives 12 and the cursor stays on "3". Digits read are consumed even when there are too few
    // of them.
    while (n < max && !done() && s[at] >= '0' && s[at] <= '9') {
      v = v * 10 + (s[at++] - '0');
      ++n;
    }
    if (count != nullptr) *count = n;
    return n < min ? -1 : v;
  }
};

// Reads "HH:MM:SS[.fffffffff]" into seconds and nanoseconds of the day.
bool parseClock(TextCursor& c, std::int64_t& secs, std::int32_t& nsec) {
  // The declarators run left to right, so the cursor moves through hours, minutes and seconds in
  // order. A missing colon gives -1, which the check below refuses; "12:34" fails this way.
  std::int64_t h = c.digits(2, 2), m = c.take(':') ? c.digits(2, 2) : -1, s = c.take(':') ? c.digits(2, 2) : -1;
  // Hour 24 and second 60 are let through and carry over in the sum: "24:00:00" gives 86400
  // seconds, the midnight that starts the next day.
  if (h < 0 || m < 0 || s < 0 || h > 24 || m > 59 || s > 60) return false;
  secs = h * 3600 + m * 60 + s;
  nsec = 0;
  if (c.take('.')) {
    std::size_t n = 0;
    std::int64_t frac = c.digits(1, 9, &n);
    if (frac < 0) return false;
    // Scales the fraction to nanoseconds by the digits it lacks: ".789" reads as 789 with n = 3,
    // and six more factors of ten make 789000000.
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
    c.digits(0, 64);  // digits beyond nanoseconds are dropped
    nsec = static_cast<std::int32_t>(frac);
  }
  return true;
}

// Reads "+HH[:MM[:SS]]" or "Z" into seconds east of UTC.
bool parseZone(TextCursor& c, std::int32_t& offset) {
  // Here, and when no sign follows, `offset` is not written, so the caller must set it to 0
  // beforehand. Other leftover text is not an error at this point; ParseTime refuses it when the
  // cursor has not reached the end.
  if (c.take('Z')) return true;
  int sign = c.take('+') ? 1 : (c.take('-') ? -1 : 0);
  if (sign == 0) return true;
  std::int64_t h = c.digits(2, 2), m = 0, s = 0;
  if (h < 0) return false;
  if (c.take(':') && (m = c.digits(2, 2)) < 0) return false;
  if (c.take(':') && (s = c.digits(2, 2)) < 0) return false;
  // The sign covers the whole sum, not just the hours: "-05:30" is -(18000 + 1800) = -19800.
  offset = static_cast<std::int32_t>(sign * (h * 3600 + m * 60 + s));
  return true;
}

Error unsupportedNull(std::string_view kind) { return Errorf("converting NULL to %s is unsupported", kind); }

Error badText(std::string_view text, std::string_view kind, std::string_view why) {
  return Errorf("converting %q to %s: %s", text, kind, why);
}

// Compares whole words exactly, without folding case or trimming spaces: "yes" is true, while
// "Yes" is an error.
std::pair<bool, Error> parseBool(std::string_view t) {
  static const std::string_view kTrue[] = {"t", "true", "T", "TRUE", "True", "1", "y", "yes", "on"};
  static const std::string_view kFalse[] = {"f", "false", "F", "FALSE", "False", "0", "n", "no", "off"};
  for (std::string_view v : kTrue) {
    if (t == v) return {true, Error()};
  }
  for (std::string_view v : kFalse) {
    if (t == v) return {false, Error()};
  }
  return {false, badText(t, "bool", "invalid syntax")};
}

// Names the type by signedness and width, so distinct integer types of one size share a name in
// error messages.
template <class T>
const char* kindName() {
  if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

// Parses into the widest type of the same family and narrows afterwards, so a number that is well
// formed but too big is told apart from bad syntax. "128" for an int8 parses as 128, then fails
// the range check against 127.
template <class T>
std::pair<T, Error> parseNumber(std::string_view t) {
  using Wide = std::conditional_t<std::is_floating_point_v<T>, double,
                                  std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;
  Wide wide{};
  // from_chars skips no leading space and takes no '+', and for an unsigned type it takes no '-'
  // either, so "-1" for a uint16 is a syntax error and not a range error.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), wide);
  if (ec == std::errc::result_out_of_range) return {T{}, badText(t, kindName<T>(), "value out of range")};
  // A partial parse is refused too: "1.5" for an integer stops at the dot, short of the end.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) {
    return {T{}, badText(t, kindName<T>(), "invalid syntax")};
  }
  if constexpr (std::is_floating_point_v<T>) {
    // Only finite values are held to the float range. Infinity and NaN exist in float as well and
    // pass through, while 1e39 is above the largest float, about 3.4e38, and is refused.
    if (std::is_same_v<T, float> && std::isfinite(wide) && std::fabs(wide) > std::numeric_limits<float>::max()) {
      return {T{}, badText(t, kindName<T>(), "value out of range")};
    }
  } else if (wide < static_cast<Wide>(std::numeric_limits<T>::min()) ||
             wide > static_cast<Wide>(std::numeric_limits<T>::max())) {
    return {T{}, badText(t, kindName<T>(), "value out of range")};
  }
  return {static_cast<T>(wide), Error()};
}

// Chooses the kind by the column's type alone. The integer types widen to int64 and both float
// types to double. NUMERIC falls to the default and stays text, which keeps its exact digits:
// "12.50" does not become 12.5.
std::pair<Value, Error> naturalValue(std::string_view t, std::uint32_t oid) {
  switch (oid) {
    case kBoolOid: return parseBool(t);
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: return parseNumber<std::int64_t>(t);
    case kFloat4Oid:
    case kFloat8Oid: return parseNumber<double>(t);
    case kByteaOid: return DecodeBytea(t);
    case kDateOid:
    case kTimestampOid:
    case kTimestamptzOid: return ParseTime(t);
    default: return {std::string(t), Error()};
  }
}

// The column as text for a text destination: bytea is decoded, everything else kept.
std::pair<std::string, Error> asText(std::string_view t, std::uint32_t oid) {
  if (oid != kByteaOid) return {std::string(t), Error()};
  auto [bytes, err] = DecodeBytea(t);
  return {std::string(bytes.begin(), bytes.end()), err};
}

// Selects the conversion at compile time from the destination type; `oid` matters only to Bytes
// and string, where bytea needs decoding. `*out` is written only after a successful conversion, so
// a failed one leaves the caller's old value in place.
template <class T>
Error assignPlain(const std::optional<std::string_view>& text, std::uint32_t oid, T* out) {
  if constexpr (std::is_same_v<T, Bytes>) {
    // Bytes is the one plain destination that takes NULL. It becomes empty, so the caller cannot
    // tell it from an empty value.
    if (!text) {
      out->clear();
      return Error();
    }
    if (oid == kByteaOid) {
      auto [b, err] = DecodeBytea(*text);
      if (!err) *out = std::move(b);
      return err;
    }
    // Text of other column types is copied byte for byte, even when it looks like hex.
    out->assign(text->begin(), text->end());
    return Error();
  } else {
    if constexpr (std::is_same_v<T, bool>) {
      if (!text) return unsupportedNull("bool");
      auto [v, err] = parseBool(*text);
      if (!err) *out = v;
      return err;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!text) return unsupportedNull("string");
      auto [v, err] = asText(*text, oid);
      if (!err) *out = std::move(v);
      return err;
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!text) return unsupportedNull("time");
      auto [v, err] = ParseTime(*text);
      if (!err) *out = v;
      return err;
    } else {
      if (!text) return unsupportedNull(kindName<T>());
      auto [v, err] = parseNumber<T>(*text);
      if (!err) *out = v;
      return err;
    }
  }
}

// A nullable holder: Valid tells whether the column had a value.
template <class Holder, class T>
Error assignNullable(const std::optional<std::string_view>& text, std::uint32_t oid, Holder* h, T Holder::*member) {
  // Reset first, so that neither NULL nor a failed conversion leaves a value from an earlier row
  // in the holder.
  h->*member = T{};
  h->Valid = text.has_value();
  if (!text) return Error();
  Error err = assignPlain(text, oid, &(h->*member));
  // Valid was set from the column's presence alone, so a conversion error has to take it back.
  if (err) h->Valid = false;
  return err;
}

// NULL becomes the default Value, the empty alternative that ToParam and Literal turn back into
// NULL.
std::pair<Value, Error> naturalOrNull(const std::optional<std::string_view>& text, std::uint32_t oid) {
  if (!text) return {Value(), Error()};
  return naturalValue(*text, oid);
}

// The two strings DescribeColumn reports for a type: its database name and the kind of value it
// scans into.
struct TypeInfo {
  const char* name;
  const char* scan_type;
};

// Built once, on the first call. The scan types must stay in step with naturalValue: INT2 says
// int64 because that is what a Value destination receives, and NUMERIC says string for the same
// reason.
const std::map<std::uint32_t, TypeInfo>& typeTable() {
  static const std::map<std::uint32_t, TypeInfo> table = {
      {16, {"BOOL", "bool"}},          {17, {"BYTEA", "bytes"}},         {18, {"CHAR", "string"}},
      {19, {"NAME", "string"}},        {20, {"INT8", "int64"}},          {21, {"INT2", "int64"}},
      {23, {"INT4", "int64"}},         {25, {"TEXT", "string"}},         {26, {"OID", "int64"}},
      {114, {"JSON", "string"}},       {142, {"XML", "string"}},         {199, {"_JSON", "string"}},
      {650, {"CIDR", "string"}},       {700, {"FLOAT4", "float64"}},     {701, {"FLOAT8", "float64"}},
      {705, {"UNKNOWN", "string"}},    {790, {"MONEY", "string"}},       {829, {"MACADDR", "string"}},
      {869, {"INET", "string"}},       {1000, {"_BOOL", "string"}},      {1001, {"_BYTEA", "string"}},
      {1005, {"_INT2", "string"}},     {1007, {"_INT4", "string"}},      {1009, {"_TEXT", "string"}},
      {1014, {"_BPCHAR", "string"}},   {1015, {"_VARCHAR", "string"}},   {1016, {"_INT8", "string"}},
      {1021, {"_FLOAT4", "string"}},   {1022, {"_FLOAT8", "string"}},    {1042, {"BPCHAR", "string"}},
      {1043, {"VARCHAR", "string"}},   {1082, {"DATE", "time"}},         {1083, {"TIME", "string"}},
      {1114, {"TIMESTAMP", "time"}},   {1115, {"_TIMESTAMP", "string"}}, {1182, {"_DATE", "string"}},
      {1184, {"TIMESTAMPTZ", "time"}}, {1185, {"_TIMESTAMPTZ", "string"}}, {1186, {"INTERVAL", "string"}},
      {1231, {"_NUMERIC", "string"}},  {1266, {"TIMETZ", "string"}},     {1560, {"BIT", "string"}},
      {1562, {"VARBIT", "string"}},    {1700, {"NUMERIC", "string"}},    {2249, {"RECORD", "string"}},
      {2950, {"UUID", "string"}},      {2951, {"_UUID", "string"}},      {3802, {"JSONB", "string"}},
      {3807, {"_JSONB", "string"}},
  };
  return table;
}

}  // namespace

// An empty Param stands for NULL, which keeps it distinct from an empty string. Bytes go out raw
// in binary format, so zero bytes need no escaping; the other kinds go out as text.
Param ToParam(const Value& value) {
  return std::visit(Overloaded{
                        [](std::monostate) { return Param{}; },
                        [](bool b) { return Param{b ? "true" : "false"}; },
                        [](std::int64_t i) { return Param{std::to_string(i)}; },
                        [](std::uint64_t u) { return Param{std::to_string(u)}; },
                        [](double d) {
                          // NaN and the infinities are spelled out here, before ShortestText is
                          // asked for the digits of a finite number.
                          if (std::isnan(d)) return Param{"NaN"};
                          if (std::isinf(d)) return Param{d > 0 ? "Infinity" : "-Infinity"};
                          return Param{ShortestText(d)};
                        },
                        [](const std::string& s) { return Param{s}; },
                        [](const Bytes& b) { return Param{std::string(b.begin(), b.end()), 1}; },
                        [](const Time& t) { return Param{FormatTime(t)}; },
                    },
                    value);
}

std::string FormatTime(const Time& t) {
  const CivilTime c = ToCivil(t);
  // The civil count has a year 0 where the written form has 1 BC, so year 0 is written as 0001 and
  // year -1 as 0002, both with the " BC" suffix.
  const bool bc = c.year <= 0;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d.%09d", static_cast<long long>(bc ? 1 - c.year : c.year),
                c.month, c.day, c.hour, c.minute, c.second, static_cast<int>(t.nsec));
  std::string out = buf;
  // The sign is written separately so that the divisions work on a positive number: -19800 gives
  // '-', then 19800 / 3600 = 5 and 330 % 60 = 30, or "-05:30".
  const std::int32_t off = t.offset < 0 ? -t.offset : t.offset;
  out += t.offset < 0 ? '-' : '+';
  out += twoDigits(off / 3600) + ":" + twoDigits(off / 60 % 60);
  // Seconds appear only in offsets that have them, such as "+00:00:45"; leaving them out would
  // shift the time when it is read back.
  if (off % 60 != 0) out += ":" + twoDigits(off % 60);
  if (bc) out += " BC";
  return out;
}

// Reads the parts in a fixed order: date, optional clock, optional zone, optional " BC". What is
// absent keeps its zero, so a date alone is midnight and a text without a zone is UTC.
std::pair<Time, Error> ParseTime(std::string_view text) {
  auto fail = [&] { return std::pair{Time(), Errorf("cannot parse %q as a time", text)}; };
  TextCursor c{text};
  // A year takes four to nine digits. Text such as "infinity" has none, gives -1 and fails the
  // check below.
  std::int64_t year = c.digits(4, 9), month = c.take('-') ? c.digits(2, 2) : -1, day = c.take('-') ? c.digits(2, 2) : -1;
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31) return fail();
  std::int64_t secs = 0;
  std::int32_t nsec = 0, offset = 0;
  // Once a space or 'T' has been taken, a full clock must follow.
  if ((c.take(' ') || c.take('T')) && !parseClock(c, secs, nsec)) return fail();
  if (!parseZone(c, offset)) return fail();
  if (c.take(' ')) {
    // The suffix must be all that is left. The comparison does not move the cursor, so it is set
    // to the end by hand for the final check.
    if (c.s.substr(c.at) != "BC") return fail();
    // The inverse of the step in FormatTime: 1 BC is year 0 and 2 BC is year -1.
    year = 1 - year;
    c.at = c.s.size();
  }
  if (!c.done()) return fail();
  const std::int64_t days = DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
  // The clock read is local, so the offset is subtracted to reach UTC: "1970-01-01
  // 00:00:44+00:00:45" is 44 - 45 = -1. The offset is also passed on, so formatting the result
  // gives the same local time.
  return {Time::FromUnix(days * kSecondsPerDay + secs - offset, nsec, offset), Error()};
}

// The prefix decides the form: text that starts with "\x" is hex, and other text is read as the
// escape form. Empty text and a bare "\x" both give empty bytes.
std::pair<Bytes, Error> DecodeBytea(std::string_view text) {
  Bytes out;
  if (text.starts_with("\\x")) {
    // The prefix takes two characters, so the whole length is even exactly when the hex digits
    // come in pairs.
    if (text.size() % 2 != 0) return {Bytes(), Error::New("invalid bytea hex text: odd length")};
    out.reserve((text.size() - 2) / 2);
    for (std::size_t i = 2; i < text.size(); i += 2) {
      std::uint8_t b = 0;
      auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
      // The end check catches a pair with one good digit: "0g" parses as 0 but stops at the 'g'.
      if (ec != std::errc() || end != text.data() + i + 2) return {Bytes(), Error::New("invalid bytea hex text")};
      out.push_back(b);
    }
    return {out, Error()};
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(static_cast<std::uint8_t>(text[i]));
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else {
      unsigned v = 0;
      // The bound keeps the parse inside the text when an escape is cut short at its end.
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + std::min(text.size(), i + 4), v, 8);
      // An escape is exactly three octal digits, as in "\000". Three digits can reach 511
      // ("\777"), hence the check that the value fits a byte.
      if (ec != std::errc() || end != text.data() + i + 4 || v > 255) return {Bytes(), Error::New("invalid bytea escape text")};
      out.push_back(static_cast<std::uint8_t>(v));
      // Three digits here and the loop's own step over the backslash make four characters.
      i += 3;
    }
  }
  return {out, Error()};
}

// The result stands on its own in a larger expression. When `quote` fails, its error is returned
// beside an unusable text, so the error must be checked first, as Interpolate does.
std::pair<std::string, Error> Literal(const Value& value, const QuoteText& quote) {
  // Without the parentheses, -5 put after "1-" would give "1--5", where "--" starts a comment.
  // They also make a cast that follows apply to the signed number as a whole.
  auto number = [](std::string s) { return s.starts_with('-') ? "(" + s + ")" : s; };
  return std::visit(Overloaded{
                        [](std::monostate) { return std::pair{std::string("NULL"), Error()}; },
                        [](bool b) { return std::pair{std::string(b ? "true" : "false"), Error()}; },
                        [&](std::int64_t i) { return std::pair{number(std::to_string(i)), Error()}; },
                        [](std::uint64_t u) { return std::pair{std::to_string(u), Error()}; },
                        [&](double d) {
                          // SQL has no bare number for these, so they are written as a quoted text
                          // with a cast, such as 'NaN'::float8. ToParam sets data for a double, so
                          // it can be read directly.
                          if (!std::isfinite(d)) return std::pair{"'" + *ToParam(d).data + "'::float8", Error()};
                          return std::pair{number(ShortestText(d)), Error()};
                        },
                        [&](const std::string& s) { return quote(s); },
                        [&](const Bytes& b) {
                          // Each byte gives its high four bits and then its low four: 1, 0, 255
                          // become "0100ff".
                          static const char kHex[] = "0123456789abcdef";
                          std::string hex = "\\x";
                          for (std::uint8_t c : b) {
                            hex += kHex[c >> 4];
                            hex += kHex[c & 15];
                          }
                          auto [lit, err] = quote(hex);
                          return std::pair{lit + "::bytea", err};
                        },
                        [&](const Time& t) { return quote(FormatTime(t)); },
                    },
                    value);
}

namespace {

// Bytes from 0x80 up count as part of a name, so names in UTF-8 stay whole; the cast is needed
// because plain char may be signed. '$' counts too, which makes "a$1" one name.
bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The end of the quoted run that starts at `at` ('...', E'...' or "...").
std::size_t skipQuoted(std::string_view q, std::size_t at, bool backslash_escapes) {
  // The opening character also closes the run, so the caller must pass the position of a quote.
  const char close = q[at];
  for (std::size_t i = at + 1; i < q.size(); ++i) {
    // Steps over the escaped character, so the quote in E'\'$1' does not end the string.
    if (backslash_escapes && q[i] == '\\') {
      ++i;
    } else if (q[i] == close) {
      // A doubled quote is a quote inside the string, not its end.
      if (i + 1 < q.size() && q[i + 1] == close) {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  // A run that is never closed reaches to the end of the query, so nothing after it is replaced.
  return q.size();
}

std::size_t skipBlockComment(std::string_view q, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i + 1 < q.size(); ++i) {
    if (q[i] == '/' && q[i + 1] == '*') {
      ++depth;
      ++i;
    } else if (q[i] == '*' && q[i + 1] == '/') {
      ++i;
      if (--depth == 0) return i + 1;
    }
  }
  return q.size();
}

// The end of a dollar-quoted string at `at`, or `at` itself when none starts there.
std::size_t skipDollarQuoted(std::string_view q, std::size_t at) {
  std::size_t i = at + 1;
  if (i < q.size() && q[i] >= '0' && q[i] <= '9') return at;
  while (i < q.size() && isIdentChar(q[i]) && q[i] != '$') ++i;
  if (i >= q.size() || q[i] != '$') return at;
  // The tag includes both dollar signs, so "$q$" is closed only by another "$q$", and a "$$" in
  // between belongs to the string.
  const std::string_view tag = q.substr(at, i - at + 1);
  std::size_t end = q.find(tag, i + 1);
  return end == std::string_view::npos ? q.size() : end + tag.size();
}

}  // namespace

// Walks the query once, taking a quoted string, a comment or a placeholder as one piece and other
// text one character at a time. `i` advances in each round, so the loop ends. A failure returns an
// empty text with the error, not a half-filled query.
std::pair<std::string, Error> Interpolate(std::string_view q, const std::vector<Value>& args,
                                          const QuoteText& quote) {
  std::string out;
  std::size_t i = 0;
  while (i < q.size()) {
    const char c = q[i];
    const char next = i + 1 < q.size() ? q[i + 1] : '\0';
    const bool after_ident = i > 0 && isIdentChar(q[i - 1]);
    std::size_t end = i + 1;
    if (c == '\'') {
      // The letter before the quote makes an escape string only when it stands alone: in
      // "nameE'x'" it is the tail of a longer word, and backslashes stay ordinary.
      const bool e_string = i > 0 && (q[i - 1] == 'E' || q[i - 1] == 'e') && !(i > 1 && isIdentChar(q[i - 2]));
      end = skipQuoted(q, i, e_string);
    } else if (c == '"') {
      end = skipQuoted(q, i, false);
    } else if (c == '-' && next == '-') {
      // The line comment includes its newline, or runs to the end of the query when there is none.
      end = std::min(q.size(), q.find('\n', i) == std::string_view::npos ? q.size() : q.find('\n', i) + 1);
    } else if (c == '/' && next == '*') {
      end = skipBlockComment(q, i);
    } else if (c == '$' && !after_ident && next >= '0' && next <= '9') {
      // Digits are gathered only until n passes the argument count, so a very long number cannot
      // overflow: with 6 arguments, "$700" stops at n = 7 and is refused.
      std::size_t n = 0;
      end = i + 1;
      while (end < q.size() && q[end] >= '0' && q[end] <= '9' && n <= args.size()) n = n * 10 + (q[end++] - '0');
      if (n == 0 || n > args.size()) {
        return {"", Errorf("sql: the query refers to a placeholder beyond its %d arguments", args.size())};
      }
      // The literal goes straight to the output and is never scanned, so a "$2" inside an argument
      // stays text. A placeholder may occur more than once.
      auto [lit, err] = Literal(args[n - 1], quote);
      if (err) return {"", err};
      out += lit;
      i = end;
      continue;
    } else if (c == '$' && !after_ident) {
      // skipDollarQuoted returns its start when no string begins there; the maximum then copies
      // the lone '$' and moves on.
      end = std::max(i + 1, skipDollarQuoted(q, i));
    }
    out.append(q.substr(i, end - i));
    i = end;
  }
  return {out, Error()};
}

ColumnType DescribeColumn(std::string name, std::uint32_t oid, int fmod) {
  ColumnType ct;
  ct.Name = std::move(name);
  ct.Oid = oid;
  const auto& table = typeTable();
  auto it = table.find(oid);
  // A type outside the table is reported by its number, with string as its scan type, which agrees
  // with naturalValue's default.
  ct.DatabaseTypeName = it != table.end() ? it->second.name : std::to_string(oid);
  ct.ScanType = it != table.end() ? it->second.scan_type : "string";
  constexpr std::int64_t kUnlimited = std::numeric_limits<std::int64_t>::max();
  if (oid == kTextOid || oid == kByteaOid) ct.LengthValue = kUnlimited;
  // The modifier is the declared length plus 4: 68 means 64 characters. A smaller one, such as -1,
  // means no declared limit.
  if (oid == kVarcharOid || oid == kBpcharOid) ct.LengthValue = fmod >= 4 ? fmod - 4 : kUnlimited;
  // After taking off 4, the upper 16 bits are the precision and the lower 16 the scale: (10 << 16
  // | 2) + 4 gives 10 and 2. Without a modifier the size stays unset.
  if (oid == kNumericOid && fmod >= 4) ct.DecimalValue = std::pair{((fmod - 4) >> 16) & 0xffff, (fmod - 4) & 0xffff};
  return ct;
}

// The overloads for named types win over the generic one, which takes the remaining plain
// pointers. A null destination skips the column without parsing it, so bad text or NULL raises no
// error there.
Error Assign(const std::optional<std::string_view>& text, std::uint32_t oid, const Dest& dest) {
  return std::visit(Overloaded{
                        [](std::nullptr_t) { return Error(); },
                        [&](NullString* h) { return assignNullable(text, oid, h, &NullString::String); },
                        [&](NullInt64* h) { return assignNullable(text, oid, h, &NullInt64::Int64); },
                        [&](NullInt32* h) { return assignNullable(text, oid, h, &NullInt32::Int32); },
                        [&](NullFloat64* h) { return assignNullable(text, oid, h, &NullFloat64::Float64); },
                        [&](NullBool* h) { return assignNullable(text, oid, h, &NullBool::Bool); },
                        [&](NullTime* h) { return assignNullable(text, oid, h, &NullTime::Time); },
                        [&](Value* v) {
                          auto [value, err] = naturalOrNull(text, oid);
                          if (!err) *v = std::move(value);
                          return err;
                        },
                        [&](Scanner* s) {
                          auto [value, err] = naturalOrNull(text, oid);
                          // Scan is called only with a converted value, and its own error is
                          // passed on as the result.
                          return err ? err : s->Scan(value);
                        },
                        [&](auto* out) { return assignPlain(text, oid, out); },
                    },
                    dest);
}

}  // namespace platform::sql::detail
