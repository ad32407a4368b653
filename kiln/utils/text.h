#pragma once

// Byte-wise text helpers of the mapping layer. Letter case and white space are ASCII only: bytes
// of multibyte UTF-8 characters are left as they are.

#include <string>
#include <string_view>
#include <vector>

namespace kiln::utils {

// True for an ASCII decimal digit.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True for an ASCII upper-case letter.
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// True for a blank, tab, line feed, carriage return, vertical tab or form feed.
bool IsSpace(char c);

// True for an ASCII letter, digit or underscore: a character of a plain SQL word.
bool IsWordChar(char c);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// `s` without every leading and trailing `c`.
std::string_view TrimChar(std::string_view s, char c);

// `s` with ASCII letters upper-cased.
std::string ToUpper(std::string_view s);

// `s` with ASCII letters lower-cased.
std::string ToLower(std::string_view s);

// ToUpper(TrimSpace(s)).
std::string UpperTrimmed(std::string_view s);

// True when `a` and `b` are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// The parts of `s` between the occurrences of `sep`, empty parts included; "" gives one empty
// part. An empty `sep` gives `s` whole.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Split by one character.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace kiln::utils
