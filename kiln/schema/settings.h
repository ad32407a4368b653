#pragma once

// Settings strings: the compact "column:name;not null;default:'user'" lists that every declared
// field carries, their parsed maps, and the few helpers that read or edit them.

#include <concepts>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::schema {

// Upper-cased, trimmed keys to values kept exactly as written; a bare flag holds its own key.
using TagSettings = std::map<std::string, std::string, std::less<>>;

// Parses `str` into a settings map; a backslash directly before `sep` makes it a literal separator.
TagSettings ParseTagSetting(std::string_view str, char sep);

// The entry `settings` holds under `key`, or end(). A field has a handful of settings, so a small
// map is scanned in order: a test for equality turns most keys down by their length alone, where
// the tree compares the texts at every step.
inline TagSettings::const_iterator findSetting(const TagSettings& settings, std::string_view key) {
  if (settings.size() > 8) return settings.find(key);
  auto it = settings.begin();
  while (it != settings.end() && it->first != key) ++it;
  return it;
}

// The value `settings` holds under `key`, or an empty text when it holds none; the reference
// stays valid while `settings` lives and keeps the key.
inline const std::string& setting(const TagSettings& settings, std::string_view key) {
  static const std::string kNone;
  auto it = findSetting(settings, key);
  return it == settings.end() ? kNone : it->second;
}

// True when at least one value is non-empty and not "false" in any case.
bool CheckTruth(std::initializer_list<std::string_view> values);
template <class... S>
  requires(std::convertible_to<const S&, std::string_view> && ...)
bool CheckTruth(const S&... values) {
  return CheckTruth({std::string_view(values)...});
}

// The comma-separated names of `val`, each trimmed; empty pieces stay, an empty text gives none.
std::vector<std::string> toColumns(std::string_view val);

// `settings` without the first "name[:value]" setting of each name (case-insensitive) and its ";".
std::string removeSettingFromTag(std::string_view settings, std::initializer_list<std::string_view> names);

// `settings` unchanged when it already contains `value`, else `value` + ";" + `settings`.
std::string appendSettingFromTag(std::string_view settings, std::string_view value);

}  // namespace kiln::schema
