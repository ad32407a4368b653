#include "platform/sql/values.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform::sql::detail {
namespace {

// Stands in for the connection's literal quoting: doubles single quotes.
std::pair<std::string, Error> fakeQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return {out + "'", Error()};
}

struct TimeCase {
  Time time;
  std::string_view text;
};

// Each text is both the expected output and the input read back. The rows cover a positive, a
// negative and a seconds-long offset. The last lies one day before the zero time, 0001-01-01, and
// so falls in 1 BC.
const TimeCase kTimeCases[] = {
    {Time::FromUnix(0, 0), "1970-01-01 00:00:00.000000000+00:00"},
    {Time::FromUnix(1700000000, 123456789, 3600), "2023-11-14 23:13:20.123456789+01:00"},
    {Time::FromUnix(1700000000, 5, -(5 * 3600 + 30 * 60)), "2023-11-14 16:43:20.000000005-05:30"},
    {Time::FromUnix(-1, 0, 45), "1970-01-01 00:00:44.000000000+00:00:45"},
    {Time(), "0001-01-01 00:00:00.000000000+00:00"},
    {Time::FromUnix(Time::kZeroUnixSec - 86400, 0), "0001-12-31 00:00:00.000000000+00:00 BC"},
};

TEST(FormatTime, WritesTheTimeInItsZoneAndReadsBack) {
  for (const TimeCase& c : kTimeCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTime(c.time), c.text);
    auto [back, err] = ParseTime(c.text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(back, c.time);
    // Compared separately, so the zone is checked whatever the equality of two times takes into
    // account.
    EXPECT_EQ(back.offset, c.time.offset);
  }
}

TEST(ParseTime, ServerForms) {
  struct Case {
    std::string_view text;
    Time want;
  };
  // The rows with a clock share the local time 12:34:56, which is 1709210096 in UTC. East of UTC
  // the offset is subtracted, 1709210096 - 19800 = 1709190296, and west of it eight hours are
  // added.
  const Case cases[] = {
      {"2024-02-29 12:34:56.789+05:30", Time::FromUnix(1709190296, 789000000, 19800)},
      {"2024-02-29 12:34:56", Time::FromUnix(1709210096, 0)},  // timestamp: UTC
      {"2024-02-29", Time::FromUnix(1709164800, 0)},           // date: midnight UTC
      {"2024-02-29 12:34:56-08", Time::FromUnix(1709210096 + 8 * 3600, 0, -8 * 3600)},
      {"2024-02-29T12:34:56Z", Time::FromUnix(1709210096, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [t, err] = ParseTime(c.text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(t, c.want);
    EXPECT_EQ(t.offset, c.want.offset);
  }
  // Each text fails at a different step: no year at all, a word in place of digits, month 13, a
  // clock without seconds, and a suffix other than "BC".
  for (std::string_view bad : {"", "infinity", "2024-13-01", "2024-02-29 12:34", "2024-02-29 12:34:56 AD"}) {
    EXPECT_TRUE(ParseTime(bad).second) << bad;
  }
}

TEST(DecodeBytea, HexAndEscapeForms) {
  EXPECT_EQ(DecodeBytea("\\x00ff41").first, (Bytes{0, 0xff, 'A'}));
  // Covers both escapes of the older form: three octal digits for a zero byte, then a doubled
  // backslash for one.
  EXPECT_EQ(DecodeBytea("a\\000\\\\b").first, (Bytes{'a', 0, '\\', 'b'}));
  // The first text has half a byte, the second two characters that are not hex digits.
  EXPECT_TRUE(DecodeBytea("\\x0").second);
  EXPECT_TRUE(DecodeBytea("\\xzz").second);
}

TEST(Interpolate, ReplacesOnlyPlaceholdersOutsideQuotesAndComments) {
  // One argument of several kinds, in placeholder order: $1 is the negative number, $2 has a quote
  // to double, and $4 is NULL.
  const std::vector<Value> args = {std::int64_t{-5}, std::string("it's"), Bytes{1, 0, 255}, Value(), 1.5, true};
  struct Case {
    std::string_view query, want;
  };
  const Case cases[] = {
      {"SELECT $1, $2, $3, $4, $5, $6",
       "SELECT (-5), 'it''s', '\\x0100ff'::bytea, NULL, 1.5, true"},
      {"SELECT 1-$1", "SELECT 1-(-5)"},  // a negative number never starts a comment
      {"SELECT '$1', \"$1\", E'\\'$1', $$ $1 $$, $q$ $1 $q$, $2",
       "SELECT '$1', \"$1\", E'\\'$1', $$ $1 $$, $q$ $1 $q$, 'it''s'"},
      {"SELECT 'a''$1' -- $1\n, $2 /* $1 /* $1 */ $1 */", "SELECT 'a''$1' -- $1\n, 'it''s' /* $1 /* $1 */ $1 */"},
      {"SELECT a$1 FROM t", "SELECT a$1 FROM t"},  // "$" inside a name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto [text, err] = Interpolate(c.query, args, fakeQuote);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(text, c.want);
  }
  // There are six arguments and numbering starts at 1, so 7 and 0 are the nearest numbers out of
  // range on either side.
  EXPECT_TRUE(Interpolate("SELECT $7", args, fakeQuote).second);
  EXPECT_TRUE(Interpolate("SELECT $0", args, fakeQuote).second);
}

TEST(DescribeColumn, LengthsAndPrecisionFromTheModifier) {
  ColumnType varchar = DescribeColumn("v", kVarcharOid, 64 + 4);
  EXPECT_EQ(varchar.DatabaseTypeName, "VARCHAR");
  EXPECT_EQ(varchar.Length(), (std::pair<std::int64_t, bool>{64, true}));
  ColumnType numeric = DescribeColumn("n", kNumericOid, ((10 << 16) | 2) + 4);
  EXPECT_EQ(numeric.DecimalSize(), (std::tuple<std::int64_t, std::int64_t, bool>{10, 2, true}));
  // With a modifier of -1 no precision was declared, so the flag is false.
  EXPECT_FALSE(std::get<2>(DescribeColumn("n", kNumericOid, -1).DecimalSize()));
  EXPECT_EQ(DescribeColumn("t", kTextOid, -1).Length().first, std::numeric_limits<std::int64_t>::max());
  ColumnType int8 = DescribeColumn("i", kInt8Oid, -1);
  EXPECT_EQ(int8.DatabaseTypeName, "INT8");
  EXPECT_EQ(int8.ScanType, "int64");
  // An integer column has no length, and DescribeColumn sets nothing about nullability, so both
  // report that they do not know.
  EXPECT_FALSE(int8.Length().second);
  EXPECT_FALSE(int8.Nullable().second);
  EXPECT_EQ(DescribeColumn("a", 1009, -1).DatabaseTypeName, "_TEXT");
  // An OID missing from the type table is named by its digits.
  EXPECT_EQ(DescribeColumn("x", 424242, -1).DatabaseTypeName, "424242");
}

TEST(Assign, ConvertsTextToEachDestination) {
  bool b = false;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  std::int64_t i64 = 0;
  float f = 0;
  std::string s;
  Bytes bytes;
  Time t;
  EXPECT_FALSE(Assign("t", kBoolOid, &b));
  EXPECT_TRUE(b);
  // The destination sets the range, not the column: an INT2 column fits an int8 as long as the
  // value does, here at its lowest limit.
  EXPECT_FALSE(Assign("-128", kInt2Oid, &i8));
  EXPECT_EQ(i8, -128);
  EXPECT_FALSE(Assign("65535", kInt4Oid, &u16));
  EXPECT_EQ(u16, 65535);
  EXPECT_FALSE(Assign("-9223372036854775808", kInt8Oid, &i64));
  EXPECT_EQ(i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(Assign("1.5", kFloat4Oid, &f));
  EXPECT_EQ(f, 1.5f);
  EXPECT_FALSE(Assign("\\x6100", kByteaOid, &s));
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  EXPECT_EQ(s, std::string("a\0", 2));
  EXPECT_FALSE(Assign("\\x6100", kByteaOid, &bytes));
  EXPECT_EQ(bytes, (Bytes{'a', 0}));
  EXPECT_FALSE(Assign("2024-01-02 03:04:05+00", kTimestamptzOid, &t));
  EXPECT_EQ(t, Time::FromUnix(1704164645, 0));

  struct Bad {
    std::string_view text;
    Dest dest;
    std::string_view message;
  };
  // "-1" counts as bad syntax because an unsigned parse takes no minus sign, and "1.5" because an
  // integer parse stops at the dot. "128" and "1e39" parse well but do not fit.
  const Bad bad[] = {
      {"128", &i8, "converting \"128\" to int8: value out of range"},
      {"-1", &u16, "converting \"-1\" to uint16: invalid syntax"},
      {"1.5", &i64, "converting \"1.5\" to int64: invalid syntax"},
      {"1e39", &f, "converting \"1e39\" to float32: value out of range"},
      {"maybe", &b, "converting \"maybe\" to bool: invalid syntax"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.text);
    // The column type is text in each row, which shows that these destinations go by their own
    // type and ignore the OID.
    EXPECT_EQ(Assign(c.text, kTextOid, c.dest).Message(), c.message);
  }
}

TEST(Assign, NullGoesOnlyIntoNullableHolders) {
  std::int64_t i = 7;
  EXPECT_EQ(Assign(std::nullopt, kInt8Oid, &i).Message(), "converting NULL to int64 is unsupported");
  // A refused NULL leaves the destination as it was.
  EXPECT_EQ(i, 7);
  std::string s;
  EXPECT_EQ(Assign(std::nullopt, kTextOid, &s).Message(), "converting NULL to string is unsupported");
  // Starts out filled, so the checks show that NULL clears both the flag and the old number.
  NullInt64 n{5, true};
  EXPECT_FALSE(Assign(std::nullopt, kInt8Oid, &n));
  EXPECT_FALSE(n.Valid);
  EXPECT_EQ(n.Int64, 0);
  NullString ns;
  EXPECT_FALSE(Assign("x", kTextOid, &ns));
  EXPECT_TRUE(ns.Valid);
  EXPECT_EQ(ns.String, "x");
  Value v = std::string("old");
  EXPECT_FALSE(Assign(std::nullopt, kTextOid, &v));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(v));
  // A null destination discards the column, so even NULL is accepted.
  EXPECT_FALSE(Assign(std::nullopt, kTextOid, nullptr));
}

TEST(Assign, ValueAndScannerGetTheNaturalKind) {
  struct Case {
    std::string_view text;
    std::uint32_t oid;
    Value want;
  };
  // The expected kind follows from the OID alone. NUMERIC stays text and keeps its final zero, and
  // an INT4 widens to int64.
  const Case cases[] = {
      {"t", kBoolOid, true},
      {"42", kInt4Oid, std::int64_t{42}},
      {"2.5", kFloat8Oid, 2.5},
      {"12.50", kNumericOid, std::string("12.50")},
      {"\\x01", kByteaOid, Bytes{1}},
      {"2024-01-02", kDateOid, Time::FromUnix(1704153600, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v;
    EXPECT_FALSE(Assign(c.text, c.oid, &v));
    EXPECT_EQ(v, c.want);
  }
  // Keeps what Scan was given, to show that a scanner receives the same converted value as a Value
  // destination, not the raw text "9".
  struct Recorder : Scanner {
    Value got;
    Error Scan(const Value& source) override {
      got = source;
      return Error();
    }
  } recorder;
  EXPECT_FALSE(Assign("9", kInt8Oid, &recorder));
  EXPECT_EQ(recorder.got, Value(std::int64_t{9}));
}

}  // namespace
}  // namespace platform::sql::detail
