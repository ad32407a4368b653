#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace platform::pgclient {

// How the client sends statements: the extended protocol with bound parameters, or the simple
// query protocol (values are then written into the text as literals on the client).
enum class QueryExecMode { kExtended, kSimpleProtocol };

// A parsed connection string.
struct Config {
  std::string Host;
  std::uint16_t Port = 5432;
  std::string User;
  std::string Password;  // never printed or logged
  std::string Database;
  std::string SSLMode;
  // Every key/value setting as libpq keywords (host, port, user, password, dbname, sslmode, ...),
  // including those not mirrored above.
  std::map<std::string, std::string> Settings;
  // Run-time parameters sent at connection start-up (for instance "timezone").
  std::map<std::string, std::string> RuntimeParams;
  // The names of RuntimeParams in the order they first appear in the connection string.
  std::vector<std::string> RuntimeParamOrder;
  QueryExecMode DefaultQueryExecMode = QueryExecMode::kExtended;
};

// Parses a key/value ("host=h port=5432 password='a b'") or URL ("postgres://u:p@h:5432/db?x=y")
// connection string. Errors never contain the password.
std::pair<Config, Error> ParseConfig(std::string_view conn_string);

// A connect timeout written as a whole number of seconds: decimal digits only, at most INT_MAX.
// Nothing for any other text (a sign, a blank, a unit, an empty text).
std::optional<int> ParseConnectTimeout(std::string_view text);

// The connect timeout in force, in seconds: connect_timeout of the connection string, else the
// environment's PGCONNECT_TIMEOUT, else kDefaultConnectTimeout (an empty value counts as unset).
// Zero means no limit. A value ParseConnectTimeout refuses is an error naming it.
inline constexpr int kDefaultConnectTimeout = 10;
std::pair<int, Error> ConnectTimeoutSeconds(const Config& config);

// The run-time parameters a start-up options text sets, as the server reads it (the options
// setting or PGOPTIONS): words split at blanks, a backslash taking the next character as it is;
// "-c name=value", "-cname=value" and "--name=value" set `name`, which comes back in lower case
// with each '-' read as '_'. Other words are left out.
std::vector<std::string> OptionParameterNames(std::string_view options);

// Quotes a value for the key/value syntax: single quotes, with a backslash before each single
// quote and backslash inside.
std::string QuoteConnValue(std::string_view value);

// A server error: severity, SQLSTATE code and message (plus optional detail); carried by the error
// value that reports it. Its text is "SEVERITY: message (SQLSTATE code)", the message's controls
// escaped; the fields keep the server's text as it came.
struct PgError : ErrorDetail {
  std::string Severity;
  std::string Code;
  std::string Message;
  std::string Detail;
  std::string Hint;
  std::string Text() const;
};

// An error value carrying `e`, whose message is e.Text().
Error MakePgError(PgError e);

}  // namespace platform::pgclient
