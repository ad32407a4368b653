/*
 * Checks the text helpers on literal inputs, with most of the splitting cases held in a table. The
 * inputs lean towards the edges: text that trims away to nothing, bytes outside ASCII, and empty
 * or multi-character separators.
 */
#include "kiln/utils/text.h"

#include <gtest/gtest.h>

namespace kiln::utils {
namespace {

TEST(Text, TrimAndCase) {
  EXPECT_EQ(TrimSpace(" \t\n\r\v\fa b\f\v\r\n\t "), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimChar("''a'b''", '\''), "a'b");
  EXPECT_EQ(TrimChar("''", '\''), "");
  EXPECT_EQ(ToUpper("abc_Zé1"), "ABC_Zé1");  // the bytes of é are not letters here
  EXPECT_EQ(ToLower("ABC_zÉ1"), "abc_zÉ1");
  EXPECT_EQ(UpperTrimmed("  concurrently\t"), "CONCURRENTLY");
  EXPECT_TRUE(EqualFold("FaLsE", "false"));
  EXPECT_FALSE(EqualFold("false", "falsy"));
  // A proper prefix must fail on the length comparison, since all of its characters match.
  EXPECT_FALSE(EqualFold("false", "fals"));
  for (char c : std::string_view("aZ09_")) EXPECT_TRUE(IsWordChar(c)) << c;
  // The last byte, 0xC3, is the lead byte of a two-byte UTF-8 character.
  for (char c : std::string_view(" .-$\"\xC3")) EXPECT_FALSE(IsWordChar(c)) << c;
}

TEST(Text, Split) {
  struct Case {
    std::string_view input, sep;
    std::vector<std::string_view> want;
  };
  // In the quoted-name row the three-character separator takes the inner quotes with it, so the
  // outer ones remain on the parts.
  const Case cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"\"sales\".\"orders\"", "\".\"", {"\"sales", "orders\""}},
      {"a.b.c", ".", {"a", "b", "c"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(Split(c.input, c.sep), c.want);
  }
  EXPECT_EQ(Split("x;y", ';'), (std::vector<std::string_view>{"x", "y"}));
}

}  // namespace
}  // namespace kiln::utils
