#include "driver/postgres/quote.h"

#include <algorithm>
#include <charconv>
#include <cstddef>

namespace driver::postgres {

namespace {

// The state of the quoting procedure across the bytes of one name.
struct QuoteState {
  int pending = 0;     // double quotes read and not yet written
  int run = 0;         // bytes other than dots read in the current part
  bool open = false;   // a quote has been written for the current part
  bool given = false;  // the current part arrived with its own opening quote
};

void onQuote(kiln::clause::Writer& writer, QuoteState& s) {
  if (++s.pending == 2) {
    writer.WriteString("\"\"");
    s.pending = 0;
  }
  ++s.run;
}

void onDot(kiln::clause::Writer& writer, QuoteState& s) {
  if (s.pending > 0 || !s.given) {
    writer.WriteByte('"');
    s.pending = 0;
    s.run = 0;
    s.open = false;
  }
  writer.WriteByte('.');
}

void onOther(kiln::clause::Writer& writer, QuoteState& s, char b) {
  if (s.run - s.pending <= 0 && !s.open) {
    writer.WriteByte('"');
    s.open = true;
    s.given = s.pending > 0;
    if (s.given) --s.pending;  // that quote was the part's own opening quote
  }
  for (; s.pending > 0; --s.pending) writer.WriteString("\"\"");
  writer.WriteByte(b);
  ++s.run;
}

// Where the current part's plain bytes end: at the next quote or dot from `pos`, else at the end.
// (A loop over the bytes: find_first_of searches the two-byte set once per byte.)
std::size_t plainEnd(std::string_view name, std::size_t pos) {
  while (pos < name.size() && name[pos] != '"' && name[pos] != '.') ++pos;
  return pos;
}

// Once a part is open and nothing is pending, the bytes up to the next quote or dot are copied
// as they are; returns where they end.
std::size_t writeRest(kiln::clause::Writer& writer, QuoteState& s, std::string_view name, std::size_t pos) {
  const std::size_t end = plainEnd(name, pos);
  writer.WriteString(name.substr(pos, end - pos));
  s.run += static_cast<int>(end - pos);
  return end;
}

}  // namespace

void QuoteTo(kiln::clause::Writer& writer, std::string_view name, bool without_quoting_check) {
  if (without_quoting_check) {
    writer.WriteString(name);
    return;
  }
  // A name without quotes or dots is one part: it is written between quotes as it is, in one
  // piece when it has an identifier's length.
  if (!name.empty() && plainEnd(name, 0) == name.size()) {
    constexpr std::size_t kShortName = 64;
    if (name.size() > kShortName) {
      writer.WriteByte('"');
      writer.WriteString(name);
      writer.WriteByte('"');
      return;
    }
    char quoted[kShortName + 2];
    quoted[0] = '"';
    std::copy(name.begin(), name.end(), quoted + 1);
    quoted[name.size() + 1] = '"';
    writer.WriteString(std::string_view(quoted, name.size() + 2));
    return;
  }
  QuoteState s;
  for (std::size_t pos = 0; pos < name.size();) {
    const char b = name[pos];
    if (b == '"') {
      onQuote(writer, s);
      ++pos;
    } else if (b == '.') {
      onDot(writer, s);
      ++pos;
    } else {
      onOther(writer, s, b);
      pos = writeRest(writer, s, name, pos + 1);
    }
  }
  if (s.pending > 0 && !s.given) writer.WriteString("\"\"");
  writer.WriteByte('"');
}

void WriteBindVar(kiln::clause::Writer& writer, const kiln::Values& vars) {
  std::size_t n = vars.size();
  if (n > 0 && vars.front().Holds<kiln::SimpleProtocol>()) --n;
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // a size_t always fits
  writer.WriteByte('$');
  writer.WriteString(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

std::vector<std::string> SplitSearchPath(std::string_view setting) {
  std::vector<std::string> entries;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (true) {
    while (i < setting.size() && blank(setting[i])) ++i;
    if (i == setting.size()) break;
    std::string entry;
    if (setting[i] == '"') {
      for (++i; i < setting.size(); ++i) {
        if (setting[i] != '"') entry += setting[i];
        else if (i + 1 < setting.size() && setting[i + 1] == '"') entry += setting[++i];
        else break;
      }
      ++i;  // the closing quote
    } else {
      for (; i < setting.size() && setting[i] != ',' && !blank(setting[i]); ++i) {
        const char c = setting[i];
        entry += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
    entries.push_back(std::move(entry));
    while (i < setting.size() && setting[i] != ',') ++i;
    if (i == setting.size()) break;
    ++i;  // the comma
  }
  return entries;
}

}  // namespace driver::postgres
