#include "platform/pgclient/pgclient.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace platform::pgclient {
namespace {

using Map = std::map<std::string, std::string>;

// Both maps are compared whole, so an extra setting fails a case just as a missing one does. A key
// filed under the wrong map fails it too.
struct ParseCase {
  std::string_view input;
  Map settings;
  Map runtime;
};

const ParseCase kParseCases[] = {
    {"host=h port=5433 user=u dbname=d sslmode=disable",
     {{"host", "h"}, {"port", "5433"}, {"user", "u"}, {"dbname", "d"}, {"sslmode", "disable"}},
     {}},
    {"  host = h\tport=1  ", {{"host", "h"}, {"port", "1"}}, {}},  // blanks around "=" and the ends
    {"password='a b\\'c\\\\d' user=u", {{"password", "a b'c\\d"}, {"user", "u"}}, {}},
    {"password=a\\ b user=", {{"password", "a b"}, {"user", ""}}, {}},  // "\ " in a bare value; empty value
    {"password='' host=h", {{"password", ""}, {"host", "h"}}, {}},
    {"host=a host=b", {{"host", "b"}}, {}},  // the later one wins
    {"host=h TimeZone=Asia/Tokyo search_path='a, b'",
     {{"host", "h"}},
     {{"TimeZone", "Asia/Tokyo"}, {"search_path", "a, b"}}},
    {"application_name=x", {{"application_name", "x"}}, {}},
    {"", {}, {}},
    {"postgres://u:p%40ss%20w@h:5433/d%2Fb?sslmode=disable&time_zone=UTC&TimeZone=Asia%2FTokyo",
     {{"host", "h"}, {"port", "5433"}, {"user", "u"}, {"password", "p@ss w"}, {"dbname", "d/b"},
      {"sslmode", "disable"}},
     {{"time_zone", "UTC"}, {"TimeZone", "Asia/Tokyo"}}},
    {"postgresql://h1:1,[::1]:2/db", {{"host", "h1,::1"}, {"port", "1,2"}, {"dbname", "db"}}, {}},
    {"postgres://u@/db?host=%2Ftmp", {{"user", "u"}, {"host", "/tmp"}, {"dbname", "db"}}, {}},
    {"postgres://u:p@ss:w@h/", {{"user", "u"}, {"password", "p@ss:w"}, {"host", "h"}}, {}},  // the last "@" ends it
};

TEST(ParseConfig, Cases) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.input);
    auto [cfg, err] = ParseConfig(c.input);
    // This leaves the whole test, so later rows are not run after a parse failure; a mismatch in
    // the maps below is reported and the loop continues.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(cfg.Settings, c.settings);
    EXPECT_EQ(cfg.RuntimeParams, c.runtime);
  }
}

TEST(ParseConfig, MirrorsTheMainSettings) {
  auto [cfg, err] = ParseConfig("host=db port=6000,7000 user=u password=pw dbname=d sslmode=require");
  ASSERT_FALSE(err);
  EXPECT_EQ(cfg.Host, "db");
  EXPECT_EQ(cfg.Port, 6000);
  EXPECT_EQ(cfg.User, "u");
  EXPECT_EQ(cfg.Password, "pw");
  EXPECT_EQ(cfg.Database, "d");
  EXPECT_EQ(cfg.SSLMode, "require");
  EXPECT_EQ(cfg.DefaultQueryExecMode, QueryExecMode::kExtended);
  // With no port in the string, the field keeps its default.
  EXPECT_EQ(ParseConfig("host=h").first.Port, 5432);
}

// An input that must be refused, with a fragment of it that is, or could be, part of a password.
struct ErrorCase {
  std::string_view input;
  std::string_view secret;  // must not appear in the error
};

// The last two rows fail in different places. In the "xq/zz" row the authority is just "u:xq", so
// "u" reads as the host and "xq" as an invalid port. In the "kw?zz" row the text after "?" is a
// query item without "=", which is refused before the port is looked at.
const ErrorCase kErrorCases[] = {
    {"host=h password=se cret", "cret"},   // a blank in a bare value leaves a key without "="
    {"password='sec ret", "sec"},          // unterminated quote
    {"password=s3cr3t port=x", "s3cr3t"},  // invalid port
    {"postgres://u:s3c%zz@h/db", "s3c"},   // bad percent sequence in the password
    {"postgres://u:secret@h/db?flag", "secret"},
    {"password=secret x-y=1", "secret"},  // not a setting name
    {"=secret", "secret"},
    {"postgres://u:xq/zz@h/db", "xq"},  // an unencoded "/" ends the authority inside the password
    {"postgres://u:kw?zz@h/db", "kw"},
};

TEST(ParseConfig, ErrorsNeverShowThePassword) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.input);
    auto [cfg, err] = ParseConfig(c.input);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("cannot parse connection string: ")) << err.Message();
    EXPECT_EQ(err.Message().find(c.secret), std::string_view::npos) << err.Message();
  }
}

TEST(QuoteConnValue, ParsesBackToTheSameValue) {
  for (std::string_view value : {"", "plain", "a b'c", "back\\slash '' x"}) {
    SCOPED_TRACE(value);
    // The setting after the password shows that the quoted value ends where it should: a quote
    // left unescaped inside it would end it early and upset what follows.
    auto [cfg, err] = ParseConfig("password=" + QuoteConnValue(value) + " user=u");
    ASSERT_FALSE(err);
    EXPECT_EQ(cfg.Password, value);
    EXPECT_EQ(cfg.User, "u");
  }
  EXPECT_EQ(QuoteConnValue("a'b\\"), "'a\\'b\\\\'");
}

TEST(MakePgError, CarriesTheServerFields) {
  PgError pg;
  pg.Severity = "ERROR";
  pg.Code = "42P01";
  pg.Message = "relation \"x\" does not exist";
  Error err = MakePgError(pg);
  EXPECT_EQ(err.Message(), "ERROR: relation \"x\" does not exist (SQLSTATE 42P01)");
  // The server fields must stay reachable through an outer error, so that callers can still test
  // the SQLSTATE code after context has been added.
  Error wrapped = Error::Wrap("query failed: %w", err);
  // A null result has to stop the test here, since the next line dereferences it.
  ASSERT_NE(wrapped.As<PgError>(), nullptr);
  EXPECT_EQ(wrapped.As<PgError>()->Code, "42P01");
}

// The server's message may quote a stored value: the error's text escapes its controls, the
// field keeps what the server sent.
TEST(MakePgError, EscapesTheControlsOfTheMessage) {
  PgError pg;
  pg.Severity = "ERROR";
  pg.Code = "22P02";
  pg.Message = "invalid input syntax for type bigint: \"\x1b[1A\n\xc2\x85\"";
  Error err = MakePgError(pg);
  EXPECT_EQ(err.Message(), "ERROR: invalid input syntax for type bigint: \"\\x1b[1A\\n\\u0085\" (SQLSTATE 22P02)");
  EXPECT_EQ(err.As<PgError>()->Message, pg.Message);
}

// The string's connect_timeout wins over PGCONNECT_TIMEOUT, which wins over the default of 10.
TEST(ConnectTimeoutSeconds, StringThenEnvironmentThenDefault) {
  struct Case {
    const char* conn_string;
    const char* env;  // nullptr: unset
    int want;
  };
  // "0" is a value in its own right and must not be mistaken for unset, while an empty variable
  // does fall through to the default. 2147483647 is the largest value accepted.
  const Case cases[] = {
      {"host=h", nullptr, kDefaultConnectTimeout}, {"host=h", "3", 3},   {"host=h connect_timeout=7", "3", 7},
      {"host=h connect_timeout=0", nullptr, 0},    {"host=h", "0", 0},   {"host=h", "", kDefaultConnectTimeout},
      {"host=h", "2147483647", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conn_string) + " / " + (c.env ? c.env : "unset"));
    // The final 1 makes setenv replace the value left by the previous row; for the same reason a
    // row without a value has to unset the variable.
    if (c.env) setenv("PGCONNECT_TIMEOUT", c.env, 1);
    else unsetenv("PGCONNECT_TIMEOUT");
    auto [config, err] = ParseConfig(c.conn_string);
    ASSERT_FALSE(err) << err.Message();
    auto [secs, bad] = ConnectTimeoutSeconds(config);
    EXPECT_FALSE(bad) << bad.Message();
    EXPECT_EQ(secs, c.want);
  }
  unsetenv("PGCONNECT_TIMEOUT");
}

// What is not a whole number of seconds is refused, as the client library refuses it, instead of
// meaning "no limit"; the error names the value and where it came from.
TEST(ConnectTimeoutSeconds, RefusesWhatIsNotAWholeNumberOfSeconds) {
  // Most of these contain a character that is not a digit, "10s" and "1e3" after a valid start.
  // "2147483648" is all digits and fails for being one above the largest int.
  for (const char* text : {"abc", "10s", " 3", "3 ", "-5", "+5", "2147483648", "1e3"}) {
    SCOPED_TRACE(text);
    setenv("PGCONNECT_TIMEOUT", text, 1);
    // A default Config has no connect_timeout setting, so the environment is what gets read.
    auto [secs, err] = ConnectTimeoutSeconds(Config());
    EXPECT_EQ(err.Message(), "PGCONNECT_TIMEOUT must be a whole number of seconds from 0 to 2147483647, not \"" +
                                 std::string(text) + "\"");
  }
  unsetenv("PGCONNECT_TIMEOUT");
  auto [config, parse_err] = ParseConfig("host=h connect_timeout=x");
  // Parsing accepts any text for connect_timeout; the number is checked when ConnectTimeoutSeconds
  // is called, so the error is expected there and not here.
  ASSERT_FALSE(parse_err);
  EXPECT_EQ(ConnectTimeoutSeconds(config).second.Message(),
            "invalid integer value \"x\" for connection option \"connect_timeout\"");
}

// The server reads its start-up options as command-line words; only the settings count.
TEST(OptionParameterNames, Cases) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"", {}},
      {"-c tcp_keepalives_idle=5", {"tcp_keepalives_idle"}},
      {"  -ctcp_user_timeout=100\t--lock-timeout=1s ", {"tcp_user_timeout", "lock_timeout"}},
      {"-c TCP_Keepalives_Count=2 -c", {"tcp_keepalives_count"}},  // case; a "-c" with nothing after
      {"-c search_path=a\\ -c y=1", {"search_path"}},  // an escaped blank keeps "-c" in the value
      {"-B 100 -e -c x=1", {"x"}},  // other switches are no settings
  };
  for (const auto& [options, want] : cases) {
    SCOPED_TRACE(std::string(options));
    EXPECT_EQ(OptionParameterNames(options), want);
  }
}

}  // namespace
}  // namespace platform::pgclient
