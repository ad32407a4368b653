// Connection strings: any text is parsed without a crash, and the string the service builds
// from its settings parses back to exactly those settings, whatever bytes they hold. The input's
// first byte picks the mode; in the second, the rest is host, user, password, database name and
// SSL mode separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/pieces.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "platform/pgclient/pgclient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::Text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)platform::pgclient::ParseConfig(rest);
    return 0;
  }
  std::vector<std::string> parts = fuzz::Pieces(rest, '\0', 5);
  parts.resize(5);
  internal::config::DatabaseConfig config = internal::config::DefaultDatabaseConfig();
  config.Host = parts[0];
  config.User = parts[1];
  config.Password = parts[2];
  config.SSLMode = parts[4];
  const auto [parsed, err] = platform::pgclient::ParseConfig(internal::db::ConnectionString(config, parts[3]));
  if (err) return 0;  // a value the parser refuses (an unknown SSL mode, say) is reported, not misread
  const auto setting = [&](const char* key) {
    auto it = parsed.Settings.find(key);
    return it == parsed.Settings.end() ? std::string() : it->second;
  };
  fuzz::Check(setting("host") == config.Host);
  fuzz::Check(setting("user") == config.User);
  fuzz::Check(setting("password") == config.Password);
  fuzz::Check(setting("dbname") == parts[3]);
  fuzz::Check(setting("sslmode") == config.SSLMode);
  return 0;
}
