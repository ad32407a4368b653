/*
 * Pins the exact text that the formatting and escaping functions produce, so a change in a marker,
 * unit or escape shows up as a failed comparison. Sprintf, Errorf, FormatDuration and ShortestText
 * are called on literal inputs, partly through local case tables that name the failing row with
 * SCOPED_TRACE. EscapeControls runs over a table of single cases and then over one string holding
 * each byte value, which checks the output as a whole rather than by example.
 */
#include "platform/fmt.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform {
namespace {

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%s=%d %v", "a", 42, true), "a=42 true");
  EXPECT_EQ(Sprintf("%.3f", 1.23456), "1.235");
  // "%v" on a double moves to exponent form for large values, whereas ShortestText below writes
  // the same 1e21 out in digits.
  EXPECT_EQ(Sprintf("%v|%v|%v", 0.5, 100000.0, 1e21), "0.5|100000|1e+21");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  EXPECT_EQ(Sprintf("%v", Error::New("bad %d")), "bad %d");  // a "%" inside an argument is text
  EXPECT_EQ(Sprintf("%T %T %T", 1, std::string("x"), 2.0), "int32 string float64");
  EXPECT_EQ(Sprintf("%q %#v", "a\"b", "x"), "\"a\\\"b\" \"x\"");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // Mismatches between verbs and arguments are reported inside the result: a missing argument, a
  // wrong type with its type and value, and unused arguments each have their own marker.
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("a", 1), "a%!(EXTRA int32=1)");
  EXPECT_EQ(Sprintf("%5d|%-3s|%03d", 7, "a", 5), "    7|a  |005");
  // Four different texts, so that the result shows which form each verb picked.
  const Arg custom = Arg::Custom("t", "p", "s", "pkg.T");
  EXPECT_EQ(Sprintf("%v %+v %#v %T", Args{custom, custom, custom, custom}), "t p s pkg.T");
}

TEST(Sprintf, ErrorsAndIntegersUnderOtherVerbs) {
  const Error err = Error::New("no \"x\" here");
  struct Case {
    std::string_view format;
    Args args;
    std::string_view want;
  };
  // The smallest int64 is the edge case for "%x": its magnitude, 2^63, does not fit in an int64,
  // so the sign and the digits cannot come from a plain negation.
  const Case cases[] = {
      {"%s|%v|%+v", {err, err, err}, "no \"x\" here|no \"x\" here|no \"x\" here"},
      {"%q", {err}, "\"no \\\"x\\\" here\""},
      {"%T|%T", {err, Error()}, "error|<nil>"},
      {"%x|%X|%x", {255, std::uint64_t{0xABC}, std::int64_t{-255}}, "ff|ABC|-ff"},
      {"%x", {std::numeric_limits<std::int64_t>::min()}, "-8000000000000000"},
      {"%p", {42}, "%!p(int32=42)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Sprintf(c.format, c.args), c.want);
  }
}

TEST(Sprintf, PointerIsHex) {
  // An invented address that is only printed and never dereferenced; the "0x" in the result comes
  // from "%p" itself.
  const void* p = reinterpret_cast<const void*>(0xc000123);
  EXPECT_EQ(Sprintf("sp%p", p), "sp0xc000123");
}

TEST(Errorf, WrapKeepsCause) {
  Error cause = Error::New("refused");
  Error e = Errorf("error connecting to the database: %w", cause);
  EXPECT_EQ(e.Message(), "error connecting to the database: refused");
  EXPECT_TRUE(e.Is(cause));
  // "%v" yields the same kind of text as "%w" but does not link the cause, so Is must fail here.
  Error v = Errorf("x: %v", cause);
  EXPECT_FALSE(v.Is(cause));
}

TEST(FormatDuration, UnitNotation) {
  struct Case {
    std::int64_t ns;
    const char* want;
  };
  // Lower units stay once a higher one is present: 3600 s gives "1h0m0s", not "1h". The bytes C2
  // B5 are the UTF-8 micro sign.
  const Case cases[] = {{0, "0s"},           {200000000, "200ms"},       {1500000, "1.5ms"},
                        {999, "999ns"},      {1500, "1.5\xC2\xB5s"},     {1000000000, "1s"},
                        {1500000000, "1.5s"}, {3600000000000, "1h0m0s"}, {61000000000, "1m1s"},
                        {-200000000, "-200ms"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.ns), c.want);
  }
}

TEST(ShortestText, RoundTrips) {
  EXPECT_EQ(ShortestText(0.0), "0");
  EXPECT_EQ(ShortestText(0.1), "0.1");
  // The float overload matters: 3.14f widened to double would need more digits, 3.140000104904175,
  // to read back the same.
  EXPECT_EQ(ShortestText(3.14f), "3.14");
  EXPECT_EQ(ShortestText(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace platform

struct EscapeCase {
  std::string_view input;
  std::string_view want;
  platform::Backslash backslash = platform::Backslash::kKeep;
};
// Some literals are split, as in "\x9b" "2J", because a hex escape takes in every hex digit that
// follows and would swallow the 2. The input with a NUL needs an explicit length, since a view
// made from a plain literal would stop at it.
const EscapeCase kEscapeCases[] = {
    {"users", "users"},
    {"", ""},
    {"\x1b[1A\x1b[2K", "\\x1b[1A\\x1b[2K"},          // cursor up, erase line
    {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},      // a window title ended by BEL
    {"bob\n2027/01/04 12:00:00 ok", "bob\\n2027/01/04 12:00:00 ok"},  // a forged log line
    {"a\rb\tc", "a\\rb\\tc"},
    {std::string_view("a\0b", 3), "a\\x00b"},
    {"\x7f", "\\x7f"},
    {"\xc2\x85next \xc2\x9b" "2J", "\\u0085next \\u009b2J"},  // C1 as UTF-8: NEL and CSI
    {"\x9b" "2J", "\\x9b2J"},                        // C1 as a bare byte: not UTF-8
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"\xc2\xa0", "\xc2\xa0"},                        // U+00A0 is the first character past C1
    {"\xc3", "\\xc3"},                               // a sequence cut short at the end
    {"\xc0\xaf", "\\xc0\\xaf"},                      // an overlong "/"
    {"\xed\xa0\x80", "\\xed\\xa0\\x80"},             // a UTF-16 surrogate
    {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},    // past U+10FFFF
    {"\\x1b", "\\x1b"},                              // a typed backslash is kept by default
    {"\\x1b\x1b", "\\\\x1b\\x1b", platform::Backslash::kEscape},
};

TEST(EscapeControls, Cases) {
  for (const EscapeCase& c : kEscapeCases) {
    // The trace is quoted so that a failing case does not send raw control bytes to the terminal.
    SCOPED_TRACE(platform::Quote(c.input));
    EXPECT_EQ(platform::EscapeControls(c.input, c.backslash), c.want);
  }
}

TEST(EscapeControls, LeavesNoControlByteInAnyInput) {
  std::string every_byte;
  // An int counter is needed, as an unsigned char would wrap at 255 and never end the loop. In
  // ascending order no lead byte is followed by a continuation byte, so each byte from 0x80 up
  // counts as invalid UTF-8; the two valid C1 characters are appended separately.
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  every_byte += "\xc2\x80\xc2\x9f";
  // Unsigned, because a signed char would make high bytes negative and the upper bound
  // meaningless. No printable multibyte character is in the input, so the output must be plain
  // ASCII.
  for (unsigned char c : platform::EscapeControls(every_byte)) {
    EXPECT_TRUE(c >= 0x20 && c != 0x7f && c < 0x80) << static_cast<int>(c);
  }
}
