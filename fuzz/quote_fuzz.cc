// Identifier quoting: any name is written without a crash; a dotted name free of quotes and of
// empty parts comes out as each part in double quotes, joined by dots.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/postgres/quote.h"
#include "fuzz/pieces.h"

namespace {

struct StringWriter : kiln::clause::Writer {
  std::string out;
  void WriteByte(char c) override { out += c; }
  void WriteString(std::string_view s) override { out += s; }
};

std::string quoted(std::string_view name, bool without_quoting_check) {
  StringWriter w;
  driver::postgres::QuoteTo(w, name, without_quoting_check);
  return w.out;
}

// The quoting expected of a name without double quotes and without empty parts.
bool plainParts(std::string_view name, std::string& want) {
  if (name.empty() || name.find('"') != std::string_view::npos) return false;
  want = "\"";
  for (char c : name) {
    if (c == '.' && want.back() == '"') return false;  // an empty part
    want += c == '.' ? std::string_view("\".\"") : std::string_view(&c, 1);
  }
  if (want.back() == '"') return false;
  want += '"';
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = fuzz::Text(data, size);
  fuzz::Check(quoted(name, true) == name);
  const std::string out = quoted(name, false);
  if (std::string want; plainParts(name, want)) fuzz::Check(out == want);
  return 0;
}
