#pragma once

// How the reads of stored rows that a change depends on speak of those rows: a value or a key
// as a message may show it, and a server error on a value without the value.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace driver::postgres {

// The most of a stored value or a key that a message shows, in characters.
inline constexpr std::size_t kShownCharacters = 64;

// `text` as a message shows a stored value or a key: its first kShownCharacters characters, "…"
// after a cut, with every control character escaped.
std::string ShownValue(std::string_view text);

// A server error met on the stored values, as its kind and SQLSTATE: "invalid input syntax for
// type bigint (22P02)". The value a data error's message quotes is left out, or shown as
// ShownValue shows it when `show_values` is set. Another error is its escaped message.
std::string ErrorKind(const platform::Error& err, bool show_values);

}  // namespace driver::postgres
