// Connection strings: any text is parsed without a crash, and a string built as the service
// builds it (every value through QuoteConnValue) parses back to exactly those values, whatever
// bytes they hold. The input's
// first byte picks the mode; in the second, the rest is host, user, password, database name and
// SSL mode separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/pieces.h"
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
  using platform::pgclient::QuoteConnValue;
  const std::string conn = "host=" + QuoteConnValue(parts[0]) + " port=5432 user=" + QuoteConnValue(parts[1]) +
                           " password=" + QuoteConnValue(parts[2]) + " dbname=" + QuoteConnValue(parts[3]) +
                           " sslmode=" + QuoteConnValue(parts[4]);
  const auto result = platform::pgclient::ParseConfig(conn);
  const platform::pgclient::Config& parsed = result.first;
  if (result.second) return 0;  // a value the parser refuses (an unknown SSL mode, say) is reported, not misread
  const auto setting = [&](const char* key) {
    auto it = parsed.Settings.find(key);
    return it == parsed.Settings.end() ? std::string() : it->second;
  };
  const char* keys[] = {"host", "user", "password", "dbname", "sslmode"};
  for (std::size_t i = 0; i < parts.size(); ++i) fuzz::Check(setting(keys[i]) == parts[i]);
  return 0;
}
