/*
 * Pins the column type chosen for each kind of field and the table of type names. The DataTypeOf
 * tests build their input with number and then adjust single properties, so a failure points at
 * one rule. The TypeSpelling test checks both directions together: the spelling of a name, and the
 * aliases that must include that spelling but not the name asked for.
 */
#include "driver/postgres/datatype.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace driver::postgres {
namespace {

// KILNDataType starts equal to DataType, as for a field without a custom type. The custom type
// tests overwrite it, because customType reads the signedness from there.
ColumnTypeInput number(std::string type, std::int64_t size, bool auto_increment = false) {
  ColumnTypeInput f;
  f.DataType = std::move(type);
  f.KILNDataType = f.DataType;
  f.Size = size;
  f.AutoIncrement = auto_increment;
  return f;
}

struct IntCase {
  std::string_view type;
  std::int64_t size;
  bool auto_increment;
  std::string_view want;
};
// The rows sit on the width limits: uint 15 needs 16 bits and stays smallint, uint 16 needs 17 and
// moves to integer. Size 0 falls into the smallest type.
const IntCase kIntCases[] = {
    {"int", 16, false, "smallint"},  {"uint", 16, false, "integer"},  // unsigned takes one more bit
    {"int", 32, false, "integer"},   {"uint", 32, false, "bigint"},
    {"int", 64, false, "bigint"},    {"uint", 64, false, "bigint"},
    {"int", 0, false, "smallint"},   {"uint", 15, false, "smallint"},
    {"int", 16, true, "smallserial"}, {"uint", 16, true, "serial"},
    {"int", 32, true, "serial"},     {"int", 64, true, "bigserial"},
};

TEST(DataTypeOf, IntegersByWidth) {
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.size) + (c.auto_increment ? " auto" : ""));
    EXPECT_EQ(DataTypeOf(number(std::string(c.type), c.size, c.auto_increment)), c.want);
  }
}

TEST(DataTypeOf, CustomTypes) {
  ColumnTypeInput big = number("BigSerial", 64, true);
  big.KILNDataType = "int";
  EXPECT_EQ(DataTypeOf(big), "BigSerial");  // names a serial type already, in any letter case

  // "int8" does not contain "serial", so auto-increment replaces it by width: 64 gives bigserial.
  ColumnTypeInput int8 = number("int8", 64, true);
  int8.KILNDataType = "int";
  EXPECT_EQ(DataTypeOf(int8), "bigserial");

  // The type name says nothing of the sign; KILNDataType does, and 32 + 1 bits pass the limit of
  // serial.
  ColumnTypeInput unsigned32 = number("int4", 32, true);
  unsigned32.KILNDataType = "uint";
  EXPECT_EQ(DataTypeOf(unsigned32), "bigserial");

  // Without auto-increment the custom text comes back as written, size included.
  ColumnTypeInput plain = number("varchar(64)", 0);
  plain.KILNDataType = "string";
  EXPECT_EQ(DataTypeOf(plain), "varchar(64)");
}

TEST(DataTypeOf, OtherKinds) {
  // Sets size, precision and scale together, so a case can also show that a property is ignored:
  // the size 64 of a float leaves no trace in its type.
  auto with = [](std::string type, std::int64_t size, std::int64_t precision, std::int64_t scale) {
    ColumnTypeInput f = number(std::move(type), size);
    f.Precision = precision;
    f.Scale = scale;
    return DataTypeOf(f);
  };
  EXPECT_EQ(with("bool", 0, 0, 0), "boolean");
  EXPECT_EQ(with("float", 64, 0, 0), "decimal");
  EXPECT_EQ(with("float", 64, 10, 2), "numeric(10, 2)");
  EXPECT_EQ(with("float", 64, 10, 0), "numeric(10)");
  EXPECT_EQ(with("string", 0, 0, 0), "text");
  EXPECT_EQ(with("string", 255, 0, 0), "varchar(255)");
  EXPECT_EQ(with("time", 0, 0, 0), "timestamptz");
  EXPECT_EQ(with("time", 0, 3, 0), "timestamptz(3)");
  EXPECT_EQ(with("bytes", 0, 0, 0), "bytea");
  EXPECT_EQ(with("", 0, 0, 0), "");
}

// One table of spellings serves both the migrator's aliases and the reading of a type text; the
// rows that each of the two tables it replaces lacked are here.
TEST(TypeSpelling, EveryNameOfATypeHasOneSpelling) {
  struct Case {
    std::string_view name, spelling;
  };
  const Case cases[] = {
      {"int4", "integer"},     {"int", "integer"},       {"integer", "integer"},   {"int8", "bigint"},
      {"bpchar", "char"},      {"character", "char"},    {"serial4", "serial"},    {"serial8", "bigserial"},
      {"serial2", "smallserial"}, {"float8", "double precision"}, {"bit varying", "varbit"},
      {"timestamp with time zone", "timestamptz"},       {"text", "text"},         {"jsonb", "jsonb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeSpelling(c.name), c.spelling);
    const std::vector<std::string> aliases = TypeAliases(c.name);
    // A name that is its own spelling, such as "integer" or "text", has no separate spelling to
    // find among its aliases.
    if (c.name != c.spelling) {
      EXPECT_NE(std::find(aliases.begin(), aliases.end(), c.spelling), aliases.end());
    }
    EXPECT_EQ(std::find(aliases.begin(), aliases.end(), c.name), aliases.end());
  }
  const std::vector<std::string> of_char = TypeAliases("char");
  // Compared as sets because TypeAliases promises no order.
  EXPECT_EQ(std::set<std::string>(of_char.begin(), of_char.end()), (std::set<std::string>{"bpchar", "character"}));
  // A type missing from the table has no other names.
  EXPECT_TRUE(TypeAliases("text").empty());
}

}  // namespace
}  // namespace driver::postgres
