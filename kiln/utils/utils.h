#pragma once

// Small text utilities of the mapping layer.

#include <string>
#include <string_view>

#include "kiln/clause/value.h"

namespace kiln::utils {

// An integer value in decimal; anything else gives "".
std::string ToString(const kiln::Value& value);

// The values (each first converted by its Valuer, if any) joined with "_" as a map key: text and
// bytes as they are, integers in decimal, other non-zero values in their default text form, and
// "nil" for NULL or a zero value.
std::string ToStringKey(const kiln::Values& values);

// True when `c` separates names: it is neither a letter nor a number and none of ". * _ $ @".
// Beyond ASCII, letters and numbers are what the C.UTF-8 locale classifies as alphanumeric.
bool IsValidDBNameChar(char32_t c);

// True when `text` is valid UTF-8 and every character is printable: a letter, mark, number,
// punctuation or symbol, or the ASCII space (C.UTF-8 classification beyond ASCII).
bool IsPrintable(std::string_view text);

}  // namespace kiln::utils
