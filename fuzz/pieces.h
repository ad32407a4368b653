#pragma once

// Shared by the fuzz targets: the input as text, and cut into pieces at a separator byte, so that
// one input can carry several strings (arguments, settings values, bound values).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of `text` between `sep` bytes; at most `limit` pieces, the last one takes the rest.
inline std::vector<std::string> Pieces(std::string_view text, char sep, std::size_t limit = 64) {
  std::vector<std::string> out;
  while (out.size() + 1 < limit) {
    const std::size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.emplace_back(text);
  return out;
}

// Ends the run with a crash the fuzzer records, when a property of the code does not hold.
inline void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzz
