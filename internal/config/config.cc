#include "internal/config/config.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/fmt.h"

namespace internal::config {
namespace {

constexpr std::int64_t kHourNanos = 3600LL * 1000 * 1000 * 1000;
constexpr std::int64_t kMaxPort = 65535;

// Reads one decimal integer the way a "%d" scan does: blanks (but no line break) may precede
// it, a sign may lead it, text after it is left alone. Digits joined by '_' are no integer.
std::optional<std::int64_t> scanDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if ((c != ' ' && c != '\t' && c != '\v' && c != '\f' && c != '\r') || crlf) break;
    ++i;
  }
  const std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '_')) ++i;
  if (i == digits || text.substr(digits, i - digits).find('_') != std::string_view::npos) return std::nullopt;
  // from_chars takes no '+'.
  const char* first = text.data() + (text[start] == '+' ? start + 1 : start);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(first, text.data() + i, value);
  if (ec != std::errc() || end != text.data() + i) return std::nullopt;
  return value;
}

// Copies the variable into `field` when it is set and not empty.
void takeText(const Getenv& getenv, const char* name, std::string& field) {
  const char* value = getenv(name);
  if (value != nullptr && *value != '\0') field = value;
}

// The longest wait the server takes as a lock_timeout: an int of milliseconds.
constexpr platform::Duration kMaxWait = 2147483647LL * platform::kMillisecond;

// A whole number and its unit as a duration; nothing when the text is not one or is not positive.
std::optional<platform::Duration> positiveDuration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::int64_t count = 0;
  if (std::from_chars(text.data(), text.data() + digits, count).ec != std::errc()) return std::nullopt;
  const std::string_view unit = text.substr(digits);
  platform::Duration scale = 0;
  if (unit.empty() || unit == "s") {
    scale = platform::kSecond;
  } else if (unit == "ms") {
    scale = platform::kMillisecond;
  } else if (unit == "m") {
    scale = 60 * platform::kSecond;
  } else if (unit == "h") {
    scale = 3600 * platform::kSecond;
  } else {
    return std::nullopt;
  }
  if (count <= 0 || count > kMaxWait / scale) return std::nullopt;
  return count * scale;
}

// Reads one wait of TableLockWait into `field` when the variable is set and not empty.
platform::Error takeWait(const Getenv& getenv, const char* name, platform::Duration& field) {
  const char* value = getenv(name);
  if (value == nullptr || *value == '\0') return platform::Error();
  const std::optional<platform::Duration> wait = positiveDuration(value);
  if (!wait) {
    return platform::Errorf("%s must be a duration greater than zero such as 1s or 500ms (at most 2147483647ms), "
                            "not %q",
                            name, std::string(value));
  }
  field = *wait;
  return platform::Error();
}

}  // namespace

DatabaseConfig DefaultDatabaseConfig() {
  return DatabaseConfig{
      .Host = "localhost",
      .Port = 5432,
      .User = "hourledger",
      .Password = "",
      .DBName = "hourledger",
      .SSLMode = "disable",
      .MaxIdleConns = 10,
      .MaxOpenConns = 100,
      .MaxLifetime = kHourNanos,
      .LogLevel = kLogLevelInfo,
  };
}

const char* ProcessEnvironment(const char* name) { return std::getenv(name); }

void ApplyEnvironment(DatabaseConfig& config, const Getenv& getenv) {
  takeText(getenv, "DB_HOST", config.Host);
  if (const char* port = getenv("DB_PORT"); port != nullptr && *port != '\0') {
    const std::optional<std::int64_t> value = scanDecimal(port);
    if (value && *value > 0) config.Port = *value;
  }
  takeText(getenv, "DB_USER", config.User);
  takeText(getenv, "DB_PASSWORD", config.Password);
  takeText(getenv, "DB_NAME", config.DBName);
  takeText(getenv, "DB_SSLMODE", config.SSLMode);
}

platform::Error Validate(const DatabaseConfig& config) {
  if (config.Port >= 1 && config.Port <= kMaxPort) return platform::Error();
  return platform::Errorf("port %d is out of range: a TCP port is 1 to %d", config.Port, kMaxPort);
}

std::pair<TableLockWait, platform::Error> TableLockWaitFromEnvironment(const Getenv& getenv) {
  TableLockWait wait;
  if (platform::Error err = takeWait(getenv, "DB_MIGRATE_TABLE_LOCK_TIMEOUT", wait.Attempt)) return {wait, err};
  return {wait, takeWait(getenv, "DB_MIGRATE_TABLE_LOCK_DEADLINE", wait.Deadline)};
}

}  // namespace internal::config
