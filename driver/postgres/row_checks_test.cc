/*
 * Checks the two text functions that decide how much of a stored value reaches a message.
 * ShownValue is run over a table of inputs around its length limit and with control characters.
 * ErrorKind gets server errors built by hand, each once with values hidden and once with them
 * shown, so no database is needed.
 */
#include "driver/postgres/row_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/pgclient/pgclient.h"

namespace driver::postgres {
namespace {

// Repeats a whole string, which the std::string fill constructor cannot do for a multibyte letter
// such as "é".
std::string repeated(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

TEST(ShownValue, CutsAtSixtyFourCharactersAndEscapesControls) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Sixty characters, just under the limit, so it has to come back whole.
  const std::string hash = "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW";
  const Case cases[] = {
      {"short text as it is", hash, hash},
      {"64 characters are not cut", std::string(64, 'a'), std::string(64, 'a')},
      {"65 are", std::string(65, 'a'), std::string(64, 'a') + "…"},
      {"a megabyte", std::string(1 << 20, 'x'), std::string(64, 'x') + "…"},
      // Characters, not bytes: 64 two-byte letters stay whole.
      {"multibyte", repeated("é", 70), repeated("é", 64) + "…"},
      {"terminal escapes", "a\x1b[1A\x1b[2K\x07" "b", "a\\x1b[1A\\x1b[2K\\x07b"},
      {"line break and fake log line", "x\n2027/01/04 12:00:00 ok", "x\\n2027/01/04 12:00:00 ok"},
  };
  // Each case is traced by name, since printing a megabyte input on failure would be no help.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownValue(c.text), c.want);
  }
}

// Wraps a real PgError, so ErrorKind finds it through As and takes its server branch; a plain
// error would skip the SQLSTATE handling.
platform::Error serverError(const std::string& code, const std::string& message) {
  platform::pgclient::PgError e;
  e.Severity = "ERROR";
  e.Code = code;
  e.Message = message;
  return platform::pgclient::MakePgError(e);
}

// The cases cover a value at the end of the message, one in the middle, one with a quote inside,
// one over the limit, a data error without quotes, and an error of another class.
TEST(ErrorKind, LeavesOutTheValueADataErrorQuotesUnlessAsked) {
  struct Case {
    std::string code;
    std::string message;
    std::string hidden;  // without -show_values
    std::string shown;   // with it
  };
  const Case cases[] = {
      {"22P02", "invalid input syntax for type bigint: \"lots\"", "invalid input syntax for type bigint (22P02)",
       "invalid input syntax for type bigint: \"lots\" (22P02)"},
      {"22003", "value \"99999999999\" is out of range for type integer",
       "value is out of range for type integer (22003)",
       "value \"99999999999\" is out of range for type integer (22003)"},
      // A quote inside the value does not end it early, and its controls are escaped.
      {"22P02", "invalid input syntax for type bigint: \"1\"\n\x1b]0;owned\x07\"",
       "invalid input syntax for type bigint (22P02)",
       "invalid input syntax for type bigint: \"1\"\\n\\x1b]0;owned\\x07\" (22P02)"},
      {"22P02", "invalid input syntax for type bigint: \"" + std::string(100, '9') + "\"",
       "invalid input syntax for type bigint (22P02)",
       "invalid input syntax for type bigint: \"" + std::string(64, '9') + "…\" (22P02)"},
      {"22003", "numeric field overflow", "numeric field overflow (22003)", "numeric field overflow (22003)"},
      // Outside the data errors a quoted text is a name, which stays.
      {"42846", "cannot cast type \"jsonb\" to bigint", "cannot cast type \"jsonb\" to bigint (42846)",
       "cannot cast type \"jsonb\" to bigint (42846)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The same error is rendered both ways. For messages that quote no value, and for class 42,
    // the two texts must be equal.
    EXPECT_EQ(ErrorKind(serverError(c.code, c.message), false), c.hidden);
    EXPECT_EQ(ErrorKind(serverError(c.code, c.message), true), c.shown);
  }
  // Without a PgError there is no code to append, and the message is just escaped.
  EXPECT_EQ(ErrorKind(platform::Error::New("connection lost\r\n"), false), "connection lost\\r\\n");
}

}  // namespace
}  // namespace driver::postgres
