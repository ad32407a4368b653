#include "internal/db/blockers.h"

#include <gtest/gtest.h>

namespace internal::db {
namespace {

TEST(ShortQuery, FoldsBlanksCutsByCharacterAndEscapes) {
  struct Case {
    std::string name, query, want;
  };
  const std::string eighty(80, 'a');
  const Case cases[] = {
      {"blanks and line breaks fold", "  SELECT 1\n\n\tFROM t \r\n", "SELECT 1 FROM t"},
      {"exactly the limit is kept whole", eighty, eighty},
      {"one more is cut", eighty + "b", eighty + "…"},
      // A cut never splits a character of several bytes: é is two bytes, one character.
      {"cut by characters", std::string(79, 'a') + "éé", std::string(79, 'a') + "é…"},
      {"a blank at the cut is dropped", std::string(80, 'a') + " b", std::string(80, 'a') + "…"},
      {"controls escaped", "SELECT '\x1b]0;title\a'", "SELECT '\\x1b]0;title\\x07'"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortQuery(c.query), c.want);
  }
}

}  // namespace
}  // namespace internal::db
