/*
 * Pins how environment variables become database settings and lock waits, and the exact text an
 * operator gets when a value is refused. FakeEnv supplies the variables from a map and logs each
 * lookup, so tests can check the order and number of reads as well as the result. Settings tests
 * start from DefaultDatabaseConfig, so an ignored variable shows up as an unchanged default. One
 * test sets a real process variable to cover the default lookup.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

namespace internal::config {
namespace {

// A fake environment that also records which variables were read, in order.
struct FakeEnv {
  // A name missing here reads as unset (nullptr), while a name mapped to "" reads as set but
  // empty.
  std::map<std::string, std::string> vars;
  std::vector<std::string> reads;
  Getenv Lookup() {
    // The lambda holds a pointer to this object, so the FakeEnv must outlive the returned function
    // and must not be moved meanwhile. The text it returns belongs to vars and stays valid only
    // while that entry is unchanged.
    return [this](const char* name) -> const char* {
      reads.emplace_back(name);
      const auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

// Starts from the defaults, then applies the given variables. The local environment may die on
// return because the config keeps its own copies of the text.
DatabaseConfig applied(std::map<std::string, std::string> vars) {
  FakeEnv env{std::move(vars), {}};
  DatabaseConfig config = DefaultDatabaseConfig();
  ApplyEnvironment(config, env.Lookup());
  return config;
}

TEST(DatabaseConfig, DefaultsWithoutEnvironment) {
  FakeEnv env;
  DatabaseConfig c = DefaultDatabaseConfig();
  ApplyEnvironment(c, env.Lookup());
  EXPECT_EQ(c.Host, "localhost");
  EXPECT_EQ(c.Port, 5432);
  EXPECT_EQ(c.User, "hourledger");
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.DBName, "hourledger");
  EXPECT_EQ(c.SSLMode, "disable");
  EXPECT_EQ(c.MaxIdleConns, 10);
  EXPECT_EQ(c.MaxOpenConns, 100);
  // One hour in nanoseconds: 3600 s times 1,000,000,000.
  EXPECT_EQ(c.MaxLifetime, 3600000000000);
  EXPECT_EQ(c.LogLevel, 4);
  // Comparing the whole list catches a variable that is skipped, read twice or read out of order.
  EXPECT_EQ(env.reads, (std::vector<std::string>{"DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME", "DB_SSLMODE"}));
}

TEST(DatabaseConfig, EnvironmentOverridesTextFieldsAsIs) {
  // Blanks, quotes and backslashes must survive, since nothing is trimmed or escaped at this
  // stage.
  const DatabaseConfig c = applied({{"DB_HOST", "db.local"}, {"DB_USER", " u "}, {"DB_PASSWORD", "p w'\\"},
                                    {"DB_NAME", "My\"Db"}, {"DB_SSLMODE", "require"}});
  EXPECT_EQ(c.Host, "db.local");
  EXPECT_EQ(c.User, " u ");
  EXPECT_EQ(c.Password, "p w'\\");
  EXPECT_EQ(c.DBName, "My\"Db");
  EXPECT_EQ(c.SSLMode, "require");
}

TEST(DatabaseConfig, EmptyVariablesKeepDefaults) {
  const DatabaseConfig c = applied({{"DB_HOST", ""}, {"DB_PORT", ""}, {"DB_USER", ""}, {"DB_PASSWORD", ""},
                                    {"DB_NAME", ""}, {"DB_SSLMODE", ""}});
  EXPECT_EQ(c.Host, "localhost");
  EXPECT_EQ(c.Port, 5432);
  EXPECT_EQ(c.User, "hourledger");
  EXPECT_EQ(c.DBName, "hourledger");
  EXPECT_EQ(c.SSLMode, "disable");
}

// A want of 5432 means the text was ignored and the default port stayed.
struct PortCase {
  std::string value;
  std::int64_t want;
};
// The largest 64-bit value is taken although no TCP port is that high: reading checks only that
// the number is positive, and the upper bound is left to Validate.
const PortCase kPortCases[] = {
    {"5433", 5433},
    {"0", 5432},
    {"-1", 5432},
    {"abc", 5432},
    {"", 5432},
    {"+6000", 6000},
    {" 6001", 6001},     // leading blanks are skipped
    {"6002abc", 6002},   // text after the digits is left alone
    {"\n6003", 5432},    // a line break is no blank
    {"60_04", 5432},     // digit separators make no decimal integer
    {"99999999999999999999", 5432},  // does not fit 64 bits
    {"9223372036854775807", 9223372036854775807},
};

TEST(DatabaseConfig, PortIsTakenOnlyWhenAPositiveInteger) {
  for (const PortCase& c : kPortCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(applied({{"DB_PORT", c.value}}).Port, c.want);
  }
}

TEST(DatabaseConfig, ValidateNamesAPortNoServerCanUse) {
  struct Case {
    std::string port;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"", ""},  // the default
      {"1", ""},
      {"65535", ""},
      {"65536", "port 65536 is out of range: a TCP port is 1 to 65535"},
      {"99999", "port 99999 is out of range: a TCP port is 1 to 65535"},
      {"9223372036854775807", "port 9223372036854775807 is out of range: a TCP port is 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // A valid port yields an error without text, which equals the empty want.
    EXPECT_EQ(Validate(applied({{"DB_PORT", c.port}})).Message(), c.want);
  }
  DatabaseConfig zero = DefaultDatabaseConfig();
  zero.Port = 0;  // not from the environment, which ignores it, but from a caller
  EXPECT_EQ(Validate(zero).Message(), "port 0 is out of range: a TCP port is 1 to 65535");
}

TEST(DatabaseConfig, ReadsTheProcessEnvironmentByDefault) {
  ASSERT_EQ(::setenv("DB_NAME", "from_process", 1), 0);
  DatabaseConfig c = DefaultDatabaseConfig();
  // Called without a lookup, so ProcessEnvironment is used. Other DB_ variables of the process
  // would be applied too, which is why only the name set here can be compared.
  ApplyEnvironment(c);
  ::unsetenv("DB_NAME");
  EXPECT_EQ(c.DBName, "from_process");
}

TEST(TableLockWait, ReadsEitherWaitAndRefusesWhatIsNoPositiveDuration) {
  constexpr platform::Duration kMs = platform::kMillisecond, kS = platform::kSecond;
  struct Case {
    std::string text;
    platform::Duration want;  // 0: refused
  };
  // The text must be digits followed directly by a known unit: "1.5s" leaves the unit ".5s", "1 s"
  // leaves " s", and " 1s" has no leading digit at all.
  const Case cases[] = {
      {"", kS},  // unset or empty: the default
      {"500ms", 500 * kMs},
      {"2", 2 * kS},  // no unit: seconds
      {"3s", 3 * kS},
      {"2m", 120 * kS},
      {"1h", 3600 * kS},
      {"2147483647ms", 2147483647 * kMs},
      {"2147483648ms", 0},  // more than the server's lock_timeout can hold
      {"0", 0},
      {"0ms", 0},
      {"-1s", 0},
      {"1.5s", 0},
      {" 1s", 0},
      {"1 s", 0},
      {"1sec", 0},
      {"s", 0},
      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeEnv env{{{"DB_MIGRATE_TABLE_LOCK_TIMEOUT", c.text}}, {}};
    auto [wait, err] = TableLockWaitFromEnvironment(env.Lookup());
    if (c.want == 0) {
      EXPECT_EQ(err.Message(), "DB_MIGRATE_TABLE_LOCK_TIMEOUT must be a duration greater than zero such as 1s or "
                               "500ms (at most 2147483647ms), not \"" + c.text + "\"");
    } else {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(wait.Attempt, c.want);
    }
    // Holds for refused texts too: the error returns before the deadline is read, and the wait
    // still carries its default of 10 minutes.
    EXPECT_EQ(wait.Deadline, 600 * kS);
  }
  FakeEnv deadline{{{"DB_MIGRATE_TABLE_LOCK_DEADLINE", "90s"}}, {}};
  auto [wait, err] = TableLockWaitFromEnvironment(deadline.Lookup());
  EXPECT_FALSE(err);
  EXPECT_EQ(wait.Deadline, 90 * kS);
  // Both names are looked up, the timeout first, even though only the deadline is set.
  EXPECT_EQ(deadline.reads, (std::vector<std::string>{"DB_MIGRATE_TABLE_LOCK_TIMEOUT", "DB_MIGRATE_TABLE_LOCK_DEADLINE"}));
  FakeEnv bad{{{"DB_MIGRATE_TABLE_LOCK_DEADLINE", "soon"}}, {}};
  EXPECT_TRUE(TableLockWaitFromEnvironment(bad.Lookup()).second.Message().starts_with("DB_MIGRATE_TABLE_LOCK_DEADLINE "));
}

}  // namespace
}  // namespace internal::config
