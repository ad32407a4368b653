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

}  // namespace internal::config
