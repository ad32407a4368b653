/*
 * Turns a settings string into a key/value map and edits such strings as plain text. The parser
 * cuts its input at the separator, joins pieces whose separator is escaped by a backslash, and
 * hands each finished element to addSetting, which splits it at the first colon. The editing
 * helpers work on the raw string without parsing it, so the order and spelling of the settings
 * they keep do not change.
 */
#include "kiln/schema/settings.h"

#include <utility>

#include "kiln/utils/text.h"

namespace kiln::schema {
namespace {

// The key is upper-cased and trimmed while the value stays untouched. A repeated key overwrites
// the earlier entry, and a blank element without a colon adds nothing.
void addSetting(TagSettings& settings, std::string_view element) {
  std::size_t colon = element.find(':');
  std::string key = utils::UpperTrimmed(element.substr(0, colon));
  if (colon != std::string_view::npos) {
    settings.insert_or_assign(std::move(key), std::string(element.substr(colon + 1)));
  } else if (!key.empty()) {
    // Copied first because the key itself is moved from in the same call.
    std::string flag = key;
    settings.insert_or_assign(std::move(key), std::move(flag));
  }
}

// The end of the setting `name` found at `at`, or npos when no ";" or end follows its value.
std::size_t settingEnd(std::string_view settings, std::size_t at, std::size_t name_size) {
  // In "index:idx;unique" the name "index" found at 0 gives after = 5, a ":", so the end is 10,
  // just past the ";" at 9.
  std::size_t after = at + name_size;
  if (after == settings.size()) return after;
  if (settings[after] == ';') return after + 1;
  if (settings[after] != ':') return std::string_view::npos;
  std::size_t semicolon = settings.find(';', after);
  return semicolon == std::string_view::npos ? settings.size() : semicolon + 1;
}

}  // namespace

TagSettings ParseTagSetting(std::string_view str, char sep) {
  TagSettings settings;
  std::string joined;
  // [start, end) is the element at hand; end is npos for the last one.
  auto elementEnd = [&](std::size_t start) { return str.find(sep, start); };
  auto elementAt = [&](std::size_t start, std::size_t end) {
    return str.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  };
  for (std::size_t start = 0;;) {
    std::size_t end = elementEnd(start);
    std::string_view element = elementAt(start, end);
    // A trailing backslash with no element after it is kept as an ordinary character.
    if (!element.empty() && element.back() == '\\' && end != std::string_view::npos) {
      joined.assign(element);
      // For "a\;b;c" the first piece "a\" loses its backslash, gains ";" and takes on "b". The
      // loop runs again while the joined text still ends in a backslash, so several escaped
      // separators can build one element.
      while (!joined.empty() && joined.back() == '\\' && end != std::string_view::npos) {
        joined.pop_back();
        joined += sep;
        start = end + 1;
        end = elementEnd(start);
        joined += elementAt(start, end);
      }
      element = joined;
    }
    addSetting(settings, element);
    if (end == std::string_view::npos) return settings;
    start = end + 1;
  }
}

bool CheckTruth(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!v.empty() && !utils::EqualFold(v, "false")) return true;
  }
  return false;
}

std::vector<std::string> toColumns(std::string_view val) {
  std::vector<std::string> columns;
  if (val.empty()) return columns;
  for (std::string_view piece : utils::Split(val, ',')) columns.emplace_back(utils::TrimSpace(piece));
  return columns;
}

std::string removeSettingFromTag(std::string_view settings, std::initializer_list<std::string_view> names) {
  std::string out(settings);
  for (std::string_view name : names) {
    if (name.empty()) continue;
    for (std::size_t at = 0; at + name.size() <= out.size(); ++at) {
      if (!utils::EqualFold(std::string_view(out).substr(at, name.size()), name)) continue;
      std::size_t end = settingEnd(out, at, name.size());
      // The name was only the start of a longer key here, so the scan moves on to a later match.
      if (end == std::string_view::npos) continue;
      out.erase(at, end - at);
      break;
    }
  }
  return out;
}

std::string appendSettingFromTag(std::string_view settings, std::string_view value) {
  if (settings.find(value) != std::string_view::npos) return std::string(settings);
  return std::string(value) + ";" + std::string(settings);
}

}  // namespace kiln::schema
