/*
 * Turns a PostgreSQL connection string, either a URL or key/value pairs, into a Config, and
 * handles the related texts around a connection. ParseConfig picks the syntax; both parsers
 * collect entries in Settings and RuntimeParams, and only then does mirrorSettings copy the common
 * ones into plain fields, so later duplicates win. A parse failure returns an empty Config with an
 * error whose reason is a fixed text, never a piece of the input. The remaining functions resolve
 * the connect timeout, list the parameters named in an options text, quote a value for the
 * key/value syntax and render server errors.
 */
#include "platform/pgclient/pgclient.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/fmt.h"

namespace platform::pgclient {
namespace {

// The connection keywords of libpq (the last four need version 16); every other key is a run-time parameter.
constexpr std::array<std::string_view, 40> kLibpqKeywords = {
    "application_name", "channel_binding", "client_encoding", "connect_timeout",
    "dbname", "fallback_application_name", "gssencmode", "gsslib",
    "host", "hostaddr", "keepalives", "keepalives_count",
    "keepalives_idle", "keepalives_interval", "krbsrvname", "options",
    "passfile", "password", "port", "replication",
    "requirepeer", "service", "ssl_max_protocol_version", "ssl_min_protocol_version",
    "sslcert", "sslcompression", "sslcrl", "sslcrldir",
    "sslkey", "sslmode", "sslpassword", "sslrootcert",
    "sslsni", "target_session_attrs", "tcp_user_timeout", "user",
    "load_balance_hosts", "require_auth", "sslcertmode", "gssdelegation",
};

bool isLibpqKeyword(std::string_view key) {
  for (std::string_view k : kLibpqKeywords) {
    if (k == key) return true;
  }
  return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A server setting name: letters, digits, underscores and dots (for custom settings).
bool isParamName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Callers pass literal reasons only; keep it so, because the input may contain a password.
Error parseError(std::string_view reason) {
  return Errorf("cannot parse connection string: %s", reason);
}

// Stores one setting; texts of the input appear in errors only when they are known keywords.
Error applySetting(Config& cfg, const std::string& key, std::string value) {
  if (isLibpqKeyword(key)) {
    cfg.Settings[key] = std::move(value);
    return Error();
  }
  if (!isParamName(key)) return parseError("invalid run-time parameter name");
  // The order list must be updated before the map, while the key still counts as new. A repeated
  // parameter thus keeps its first position and takes its last value.
  if (!cfg.RuntimeParams.contains(key)) cfg.RuntimeParamOrder.push_back(key);
  cfg.RuntimeParams[key] = std::move(value);
  return Error();
}

// Fills the mirrored fields from the settings.
Error mirrorSettings(Config& cfg) {
  // A missing setting reads as an empty string, so the mirrored fields do not tell "absent" from
  // "set to nothing"; Settings does.
  auto get = [&](const char* key) {
    auto it = cfg.Settings.find(key);
    return it == cfg.Settings.end() ? std::string() : it->second;
  };
  cfg.Host = get("host");
  cfg.User = get("user");
  cfg.Password = get("password");
  cfg.Database = get("dbname");
  cfg.SSLMode = get("sslmode");
  std::string port = get("port");
  // With several hosts the port is a list, and only its first entry is mirrored and checked:
  // "5432,5433" gives 5432. An empty first entry leaves cfg.Port untouched.
  port = port.substr(0, port.find(','));
  if (port.empty()) return Error();
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Comparing `end` with the end of the text refuses trailing characters such as "5432x", which
  // from_chars alone would accept as 5432. The range check must come before the narrowing to 16
  // bits.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    // The text is not shown: in a URL whose password holds an unencoded "/" or "?", what reads as
    // the port is part of the password.
    return parseError("invalid port");
  }
  cfg.Port = static_cast<std::uint16_t>(value);
  return Error();
}

// Reads one value of the key/value syntax at `at`: quoted, or up to the next blank.
std::pair<std::string, Error> readValue(std::string_view s, std::size_t& at) {
  // `at` is advanced past what was read, including the closing quote, so the caller goes on from
  // there.
  std::string value;
  const bool quoted = at < s.size() && s[at] == '\'';
  if (quoted) ++at;
  while (at < s.size()) {
    char c = s[at];
    if (quoted && c == '\'') {
      ++at;
      return {value, Error()};
    }
    if (!quoted && isBlank(c)) break;
    // A backslash makes the next character literal, with or without quotes: 'it\'s' reads as it's.
    // As the last character of the input it stands for itself.
    if (c == '\\' && at + 1 < s.size()) c = s[++at];
    value.push_back(c);
    ++at;
  }
  // The input ran out before the closing quote; an unquoted value may simply end there.
  if (quoted) return {"", parseError("unterminated quoted string")};
  return {value, Error()};
}

std::pair<Config, Error> parseKeyValue(std::string_view s) {
  Config cfg;
  std::size_t at = 0;
  while (true) {
    while (at < s.size() && isBlank(s[at])) ++at;
    if (at >= s.size()) break;
    std::size_t key_begin = at;
    while (at < s.size() && !isBlank(s[at]) && s[at] != '=') ++at;
    std::string key(s.substr(key_begin, at - key_begin));
    while (at < s.size() && isBlank(s[at])) ++at;
    // Blanks around "=" are allowed, so the check comes after skipping them. An empty value has to
    // be written as '' when another pair follows: in "host= user=x" the value of host is "user=x".
    if (at >= s.size() || s[at] != '=' || key.empty()) return {Config(), parseError("missing \"=\" after a key")};
    ++at;
    while (at < s.size() && isBlank(s[at])) ++at;
    auto [value, err] = readValue(s, at);
    if (err) return {Config(), err};
    if (Error e = applySetting(cfg, key, std::move(value))) return {Config(), e};
  }
  if (Error e = mirrorSettings(cfg)) return {Config(), e};
  return {cfg, Error()};
}

// Returns -1 for a character that is not a hex digit, which percentDecode also uses for a position
// past the end.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX sequences; the input is never echoed, for it may hold a password.
std::pair<std::string, Error> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A sequence cut short, such as "%4" at the end, gets -1 for the absent digit and fails like a
    // bad one. "%2F" gives 2 * 16 + 15 = 47, a slash. A "+" is not turned into a blank.
    int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return {"", parseError("invalid percent-encoded sequence in URL")};
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return {out, Error()};
}

// Sets `key` to the decoded `raw` text when the decoding succeeds.
Error setDecoded(Config& cfg, const std::string& key, std::string_view raw) {
  auto [value, err] = percentDecode(raw);
  if (err) return err;
  return applySetting(cfg, key, std::move(value));
}

Error parseUserInfo(Config& cfg, std::string_view info) {
  // The first colon separates the two, so a password may contain further colons. "bob:" sets an
  // empty password, while "bob" sets none.
  std::size_t colon = info.find(':');
  if (Error e = setDecoded(cfg, "user", info.substr(0, colon))) return e;
  if (colon == std::string_view::npos) return Error();
  return setDecoded(cfg, "password", info.substr(colon + 1));
}

// Splits "h1:p1,[::1]:p2" into the host and port lists.
Error parseHosts(Config& cfg, std::string_view list) {
  // The two lists run in parallel: entry n of `ports` belongs to entry n of `hosts`, so a comma is
  // added to both even if a port is absent. "h1,h2:6000" gives "h1,h2" and ",6000".
  std::string hosts, ports;
  bool any_port = false;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view host = item, port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port. In
    // "[::1]:5433" the bracket closes at index 4, so the host is "::1" and the port starts at
    // index 6.
    if (!item.empty() && item[0] == '[') {
      std::size_t close = item.find(']');
      if (close == std::string_view::npos) return parseError("unterminated IPv6 address in URL");
      host = item.substr(1, close - 1);
      if (close + 1 < item.size()) {
        if (item[close + 1] != ':') return parseError("unexpected text after IPv6 address in URL");
        port = item.substr(close + 2);
      }
    } else if (std::size_t colon = item.rfind(':'); colon != std::string_view::npos) {
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
    }
    // Decoding follows the splitting, so an encoded comma or colon in a host does not act as a
    // separator. Ports are taken as they are; mirrorSettings validates the first.
    auto [h, err] = percentDecode(host);
    if (err) return err;
    if (start > 0) {
      hosts += ',';
      ports += ',';
    }
    hosts += h;
    ports += port;
    any_port = any_port || !port.empty();
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A list with no host at all, empty or only commas, leaves the setting absent instead of storing
  // blank entries.
  if (!hosts.empty() && hosts != std::string(hosts.size(), ',')) cfg.Settings["host"] = hosts;
  if (any_port) cfg.Settings["port"] = ports;
  return Error();
}

Error parseQuery(Config& cfg, std::string_view query) {
  std::size_t start = 0;
  // `start` may equal the size after a trailing "&"; substr then gives an empty item, which is
  // skipped like the one in "a=1&&b=2".
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) return parseError("missing \"=\" in a URL query parameter");
      // The name is decoded here and the value in setDecoded, both after the split at "&" and "=",
      // so encoded separators remain data.
      auto [key, err] = percentDecode(item.substr(0, eq));
      if (err) return err;
      if (Error e = setDecoded(cfg, key, item.substr(eq + 1))) return e;
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return Error();
}

std::pair<Config, Error> parseURL(std::string_view s) {
  Config cfg;
  // Relies on ParseConfig having matched the scheme: without "://" the find would return npos and
  // the sum would wrap.
  s.remove_prefix(s.find("://") + 3);
  // The query is cut off first, so that a "/" or "@" inside it cannot be mistaken for the path or
  // the user info.
  std::size_t query_at = s.find('?');
  std::string_view query = query_at == std::string_view::npos ? std::string_view() : s.substr(query_at + 1);
  s = s.substr(0, query_at);
  std::size_t slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  // The last "@" ends the user info, so one left unencoded in a password still works:
  // "u:p@ss@host" has the host "host".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (Error e = parseUserInfo(cfg, authority.substr(0, at))) return {Config(), e};
    authority.remove_prefix(at + 1);
  }
  if (Error e = parseHosts(cfg, authority)) return {Config(), e};
  if (slash != std::string_view::npos && slash + 1 < s.size()) {
    if (Error e = setDecoded(cfg, "dbname", s.substr(slash + 1))) return {Config(), e};
  }
  if (Error e = parseQuery(cfg, query)) return {Config(), e};
  if (Error e = mirrorSettings(cfg)) return {Config(), e};
  return {cfg, Error()};
}

}  // namespace

std::pair<Config, Error> ParseConfig(std::string_view conn_string) {
  // The scheme is matched in lower case only; any other text is read as key/value pairs, and an
  // empty one gives a Config without settings and no error.
  if (conn_string.starts_with("postgres://") || conn_string.starts_with("postgresql://")) {
    return parseURL(conn_string);
  }
  return parseKeyValue(conn_string);
}

std::optional<int> ParseConnectTimeout(std::string_view text) {
  // The digit check comes first because from_chars would accept a minus sign. A number too large
  // for int is caught by `ec` below.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return secs;
}

std::pair<int, Error> ConnectTimeoutSeconds(const Config& config) {
  auto it = config.Settings.find("connect_timeout");
  const char* from_env = std::getenv("PGCONNECT_TIMEOUT");
  // Precedence is connection string, then environment, then default. An empty text counts as
  // unset, so "connect_timeout=''" falls through to the environment; an invalid one is an error
  // and does not fall through.
  const bool in_string = it != config.Settings.end() && !it->second.empty();
  std::string_view text = in_string ? std::string_view(it->second)
                          : from_env != nullptr ? std::string_view(from_env)
                                                : std::string_view();
  if (text.empty()) return {kDefaultConnectTimeout, Error()};
  if (std::optional<int> secs = ParseConnectTimeout(text)) return {*secs, Error()};
  if (in_string) return {0, Errorf("invalid integer value %q for connection option \"connect_timeout\"", text)};
  return {0, Errorf("PGCONNECT_TIMEOUT must be a whole number of seconds from 0 to 2147483647, not %q", text)};
}

namespace {

// The words of a start-up options text.
std::vector<std::string> optionWords(std::string_view options) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const char c = options[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) words.push_back(std::exchange(word, std::string()));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\' && i + 1 < options.size()) {
      word += options[++i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace

std::vector<std::string> OptionParameterNames(std::string_view options) {
  const std::vector<std::string> words = optionWords(options);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string setting;
    // Three spellings are recognised: "-c name=v", "-cname=v" and "--name=v". The first consumes
    // the next word, so that word is not examined as an option itself. A final "-c" alone yields
    // an empty name, which is dropped below.
    if (words[i] == "-c" && i + 1 < words.size()) {
      setting = words[++i];
    } else if (words[i].starts_with("--") || words[i].starts_with("-c")) {
      setting = words[i].substr(2);
    } else {
      continue;
    }
    std::string name = setting.substr(0, setting.find('='));
    // Names are normalised for comparison, so "--Search-Path=x" is listed as "search_path"; the
    // value is discarded.
    for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// The counterpart of readValue: quotes are always added, so empty values and blanks survive, and
// the two characters special inside quotes get a backslash. it's becomes 'it\'s'.
std::string QuoteConnValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string PgError::Text() const {
  return EscapeControls(Severity) + ": " + EscapeControls(Message) + " (SQLSTATE " + EscapeControls(Code) + ")";
}

Error MakePgError(PgError e) {
  // The text has to be built before `e` is moved into the shared detail, which keeps the original
  // fields available to callers.
  std::string text = e.Text();
  return Error::WithDetail(std::move(text), std::make_shared<const PgError>(std::move(e)));
}

}  // namespace platform::pgclient
