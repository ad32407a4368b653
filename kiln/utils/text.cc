/*
 * Trims, changes case, compares and splits text without consulting a locale. The trimming and
 * splitting functions return views into the caller's characters, so their results last only as
 * long as that storage, while the case functions build new strings.
 */
#include "kiln/utils/text.h"

namespace kiln::utils {

namespace {

// Bytes of 0x80 and above fail the range test whether char is signed or unsigned, so they pass
// through unchanged.
char upperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimChar(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperChar(c);
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

std::string UpperTrimmed(std::string_view s) { return ToUpper(TrimSpace(s)); }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  // An empty separator would be found at `start` again and again without advancing it, and the
  // loop below would never end.
  if (sep.empty()) return {s};
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // For "a,,b," the last separator leaves `start` at 5, the size of the text, where substr is
      // still valid and yields the final empty part.
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::vector<std::string_view> Split(std::string_view s, char sep) { return Split(s, std::string_view(&sep, 1)); }

}  // namespace kiln::utils
