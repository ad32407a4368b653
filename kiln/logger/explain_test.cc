/*
 * Checks how ExplainSQL writes bound values into SQL text for the trace, comparing the whole
 * output string each time. One table of numbered-placeholder cases runs through two spellings of
 * the pattern, and separate tests cover a pattern that does not compile and question marks filled
 * in order. The small Valuer and Stringer types steer rendering into its object branches:
 * conversion, text form, and a conversion that has to be cut off.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "kiln/logger/logger.h"

namespace kiln::logger {
namespace {

// Must match kDollarNumbered in explain.cc character for character: ExplainSQL chooses the plain
// scan by comparing pattern text, so another spelling would send both runs of the table through
// the regex and leave the scan untested.
constexpr std::string_view kNumbered = R"(\$(\d+))";

// Converts to whatever value it was built with, so one type covers both a result that needs
// quoting and a NULL.
class FixedValuer : public Valuer {
 public:
  explicit FixedValuer(kiln::Value v) : v_(std::move(v)) {}
  std::string TypeName() const override { return "logger.FixedValuer"; }
  std::pair<kiln::Value, Error> Value() const override { return {v_, {}}; }

 private:
  kiln::Value v_;
};

// Both capabilities: the conversion must win over the text form.
class ValuerAndStringer : public Valuer, public Stringer {
 public:
  std::string TypeName() const override { return "logger.ValuerAndStringer"; }
  std::string String() const override { return "as text"; }
  // An integer renders without quotes, so the case expects a bare 9; a quoted 'as text' would mean
  // the Stringer form was taken first.
  std::pair<kiln::Value, Error> Value() const override { return {std::int64_t{9}, {}}; }
};

// Has no conversion, so renderObject quotes its text form; the default text holds a quote to show
// the doubling.
class Named : public Stringer {
 public:
  explicit Named(std::string text = "Bob's") : text_(std::move(text)) {}
  std::string TypeName() const override { return "logger.Named"; }
  std::string String() const override { return text_; }

 private:
  std::string text_;
};

// A conversion that never reaches a plain value.
class SelfValuer : public Valuer, public std::enable_shared_from_this<SelfValuer> {
 public:
  std::string TypeName() const override { return "logger.SelfValuer"; }
  std::string String() const override { return "self"; }
  // Each call yields another SelfValuer, so render recurses until its count reaches
  // kMaxConversions, then falls back to the text form, 'self'.
  std::pair<kiln::Value, Error> Value() const override {
    return {kiln::Value::ObjectPtr(std::make_shared<SelfValuer>()), {}};
  }
};

// `offset` is in seconds east of UTC and shifts only the printed fields, not the instant:
// 1709647629 prints 14:07:09 at 0 and 09:07:09 at -5 * 3600.
Time utc(std::int64_t sec, std::int32_t nsec, std::int32_t offset = 0) { return Time::FromUnix(sec, nsec, offset); }

struct ExplainCase {
  std::string_view name;
  std::string_view sql;
  Values values;
  std::string_view want;
};

// Fractions are cut to milliseconds and lose trailing zeros: 50000000 ns is 50 ms, which becomes 5
// at width 2, so ".05", while 999999 ns is 0 ms and prints none. A number without a value, or too
// large to parse, leaves its placeholder as written.
const ExplainCase kNumberedCases[] = {
    {"text and int", "SELECT * FROM t WHERE a = $1 AND b = $2", {"O'Hara", 7},
     "SELECT * FROM t WHERE a = 'O''Hara' AND b = 7"},
    {"too few values", "SELECT * FROM t WHERE a = $1 AND b = $2", {"O'Hara"},
     "SELECT * FROM t WHERE a = 'O''Hara' AND b = $2"},
    {"$10 is the tenth", "$1,$10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "1,10"},
    {"$0 and out of range", "$0 $3 $99999999999999999999", {1, 2}, "$0 $3 $99999999999999999999"},
    {"adjacent", "$2$1", {"a", "b"}, "'b''a'"},
    {"value text not rescanned", "$1 $2", {"$2", 5}, "'$2' 5"},
    {"null and absent optional", "$1 $2", {Value(), Value(std::optional<std::string>{})}, "NULL NULL"},
    {"bools", "$1 $2", {true, false}, "true false"},
    {"integers", "$1 $2", {std::int64_t{-5}, std::numeric_limits<std::uint64_t>::max()},
     "-5 18446744073709551615"},
    {"floats", "$1 $2 $3 $4", {0.1f, 0.1, 1e21, 1.5f}, "0.1 0.1 1000000000000000000000 1.5"},
    {"bytes", "$1 $2", {Bytes{'i', 't', '\'', 's'}, Bytes{'a', 0x01}}, "'it''s' '<binary>'"},
    {"bytes not UTF-8", "$1", {Bytes{0xFF, 0xFE}}, "'<binary>'"},
    {"zero time", "$1 $2", {Time{}, utc(Time::kZeroUnixSec, 0, 3600)}, "'0000-00-00 00:00:00' '0000-00-00 00:00:00'"},
    {"time fraction trimmed", "$1", {utc(1709647629, 120000000)}, "'2024-03-05 14:07:09.12'"},
    {"time without fraction", "$1 $2", {utc(1709647629, 0), utc(1709647629, 999999)},
     "'2024-03-05 14:07:09' '2024-03-05 14:07:09'"},
    {"time in its own zone", "$1", {utc(1709647629, 999999999, -5 * 3600)}, "'2024-03-05 09:07:09.999'"},
    {"time before 1970", "$1", {utc(-1, 0)}, "'1969-12-31 23:59:59'"},
    {"time fractions", "$1 $2 $3", {utc(0, 500000000), utc(0, 50000000), utc(0, 1000000)},
     "'1970-01-01 00:00:00.5' '1970-01-01 00:00:00.05' '1970-01-01 00:00:00.001'"},
    {"years outside four digits", "$1 $2 $3", {utc(253402300800, 0), utc(-62167219200, 0), utc(-62198755200, 0)},
     "'10000-01-01 00:00:00' '0000-01-01 00:00:00' '-001-01-01 00:00:00'"},
    {"valuer", "$1 $2", {FixedValuer("x'y"), FixedValuer(Value())}, "'x''y' NULL"},
    {"absent valuer", "$1", {Value::ObjectPtr(std::shared_ptr<const FixedValuer>())}, "NULL"},
    {"valuer before stringer", "$1", {ValuerAndStringer()}, "9"},
    {"stringer", "$1", {Named()}, "'Bob''s'"},
    {"endless conversion", "$1", {SelfValuer()}, "'self'"},
    {"column", "$1", {clause::Column{.Table = "t", .Name = "n'", .Alias = ""}}, "'{t n'' }'"},
    {"list", "$1", {Values{1, "a"}}, "'[1 a]'"},
    {"inside quoted text too", "a = '$1' AND b = \"$2\"", {"x", 2}, "a = ''x'' AND b = \"2\""},
    {"$10 without a tenth value", "$10 $1", {"a"}, "$10 'a'"},
    {"leading zeros", "$01 $002", {1, 2}, "1 2"},
    {"lone dollars", "$ $$ x$ $", {1}, "$ $$ x$ $"},
    {"dollar quoting", "$$a$1$$ $tag$ $1 $tag$", {"v"}, "$$a'v'$$ $tag$ 'v' $tag$"},
    {"dollar right before a placeholder", "$$1$", {7}, "$7$"},
    {"at the very end", "x=$1", {"end"}, "x='end'"},
    {"no placeholders", "SELECT 1", {1}, "SELECT 1"},
    // A value may come from a stored row: its controls are written as escapes, none raw.
    {"controls in a value", "$1", {"a\x1b[2K\x07\nb'\xc2\x9b"}, "'a\\x1b[2K\\x07\\nb''\\u009b'"},
    {"controls in a stringer's text", "$1", {Named("x\ry")}, "'x\\ry'"},
    {"UTF-8 text kept", "$1", {"caf\xc3\xa9"}, "'caf\xc3\xa9'"},
};

// The dialect's pattern takes a plain scan; any other pattern goes through the regex, and an
// equivalent one must place the values alike.
TEST(ExplainSQL, NumberedPlaceholders) {
  for (std::string_view pattern : {kNumbered, std::string_view(R"([$]([0-9]+))")}) {
    for (const ExplainCase& c : kNumberedCases) {
      // Each row runs once per pattern, so a failure has to name both.
      SCOPED_TRACE(std::string(c.name) + " with " + std::string(pattern));
      EXPECT_EQ(ExplainSQL(c.sql, pattern, "'", c.values), c.want);
    }
  }
}

// The failed compile is cached as a null pattern, and ExplainSQL then returns the SQL unchanged
// even though a value was given.
TEST(ExplainSQL, InvalidPatternLeavesTheText) { EXPECT_EQ(ExplainSQL("a = $1", "([", "'", {1}), "a = $1"); }

TEST(ExplainSQL, QuestionMarksInOrder) {
  // An empty pattern selects placeInOrder. The third mark has no value left and stays, and with a
  // double quote as escaper the quotes inside the text are doubled.
  EXPECT_EQ(ExplainSQL("a = ? AND b = ? AND c = ?", "", "\"", {"say \"hi\"", 2}),
            "a = \"say \"\"hi\"\"\" AND b = 2 AND c = ?");
  // A surplus value is dropped without a trace in the text.
  EXPECT_EQ(ExplainSQL("no marks", "", "'", {1}), "no marks");
}

}  // namespace
}  // namespace kiln::logger
