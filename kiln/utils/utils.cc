#include "kiln/utils/utils.h"

#include <locale.h>
#include <wctype.h>

#include <optional>

namespace kiln::utils {

namespace {

// The C.UTF-8 character classes, opened once; null when the locale is missing.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool isAlnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (locale_t loc = utf8Locale()) return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
  return c >= 0xC0;  // without the locale: treat what lies beyond Latin-1's symbols as letters
}

// Spaces other than ' ', format characters and private-use characters, which the locale counts
// as graphic but which do not show as themselves.
bool isInvisible(char32_t c) {
  return c == 0xA0 || c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
         c == 0x180E || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xE0000 && c <= 0xE007F) || c >= 0xF0000;
}

bool isPrintableChar(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c < 0xA0 || isInvisible(c)) return false;
  if (locale_t loc = utf8Locale()) return iswgraph_l(static_cast<wint_t>(c), loc) != 0;
  return true;
}

// Decodes the character at text[pos] and advances pos; nullopt for an invalid sequence.
std::optional<char32_t> decodeUTF8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  int extra = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + extra >= text.size()) return std::nullopt;
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += extra + 1;
  return c;
}

}  // namespace

bool IsValidDBNameChar(char32_t c) {
  switch (c) {
    case '.':
    case '*':
    case '_':
    case '$':
    case '@':
      return false;
    default:
      return !isAlnum(c);
  }
}

bool IsPrintable(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<char32_t> c = decodeUTF8(text, pos);
    if (!c || !isPrintableChar(*c)) return false;
  }
  return true;
}

}  // namespace kiln::utils
