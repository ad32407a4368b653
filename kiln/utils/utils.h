#pragma once

// Character classes of the mapping layer: name separators and printable UTF-8 text.

#include <string_view>

namespace kiln::utils {

// True when `c` separates names: it is neither a letter nor a number and none of ". * _ $ @".
// Beyond ASCII, letters and numbers are what the C.UTF-8 locale classifies as alphanumeric.
bool IsValidDBNameChar(char32_t c);

// True when `text` is valid UTF-8 and every character is printable: a letter, mark, number,
// punctuation or symbol, or the ASCII space (C.UTF-8 classification beyond ASCII).
bool IsPrintable(std::string_view text);

}  // namespace kiln::utils
