/*
 * Runs two tables through the character classifiers, one of single code points and one of byte
 * strings. The expectations beyond ASCII depend on the C.UTF-8 locale being installed.
 */
#include "kiln/utils/utils.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kiln::utils {
namespace {

struct NameCharCase {
  char32_t c;
  bool want;
};
// U+00D7, the multiplication sign, lies among Latin-1's accented letters, and U+3000 is a wide
// space. Without the locale both would count as letters, being at or above 0xC0, and their rows
// would fail.
const NameCharCase kNameCharCases[] = {
    {U',', true},  {U' ', true},  {U'(', true},  {U')', true},      {U'-', true},      {U'\t', true},
    {U'a', false}, {U'Z', false}, {U'0', false}, {U'_', false},     {U'.', false},     {U'@', false},
    {U'*', false}, {U'$', false}, {U'é', false}, {U'\u4E2D', false}, {U'\u00D7', true}, {U'\u3000', true},
};

TEST(IsValidDBNameChar, Cases) {
  for (const NameCharCase& c : kNameCharCases) {
    // The cast makes a failure show the code point as a number.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(IsValidDBNameChar(c.c), c.want);
  }
}

struct PrintableCase {
  std::string_view text;
  bool want;
};
// The row with a NUL passes its length explicitly, because a view built from the bare literal
// would end after "a".
const PrintableCase kPrintableCases[] = {
    {"", true},
    {"it's a plain line", true},
    {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},  // é and an emoji
    {"a\tb", false},
    {"a\nb", false},
    {"\x7F", false},
    {"\xC2\xA0", false},      // no-break space
    {"\xC2\x85", false},      // a C1 control
    {"\xFF", false},          // not UTF-8
    {"\xC3", false},          // truncated sequence
    {"\xC0\xAF", false},      // overlong "/"
    {"\xED\xA0\x80", false},  // a surrogate
    {std::string_view("a\0b", 3), false},
};

TEST(IsPrintable, Cases) {
  for (const PrintableCase& c : kPrintableCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsPrintable(c.text), c.want);
  }
}

}  // namespace
}  // namespace kiln::utils
