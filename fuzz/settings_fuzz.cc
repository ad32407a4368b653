// Settings strings as they arrive in field declarations: parsing, and the helpers that edit them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/pieces.h"
#include "kiln/schema/settings.h"
#include "kiln/utils/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  for (const char sep : {';', ','}) {
    const kiln::schema::TagSettings settings = kiln::schema::ParseTagSetting(text, sep);
    for (const auto& [key, value] : settings) {
      fuzz::Check(key == kiln::utils::UpperTrimmed(key));  // keys come upper-cased and trimmed
      (void)kiln::schema::toColumns(value);
    }
  }
  const std::string removed = kiln::schema::removeSettingFromTag(text, {"column", "index", "type"});
  fuzz::Check(removed.size() <= text.size());
  const std::string appended = kiln::schema::appendSettingFromTag(text, "not null");
  fuzz::Check(appended.find("not null") != std::string::npos);
  return 0;
}
