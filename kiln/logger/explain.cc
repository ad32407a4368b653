#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>

#include "kiln/logger/logger.h"
#include "kiln/utils/text.h"
#include "kiln/utils/utils.h"
#include "platform/fmt.h"

namespace kiln::logger {

namespace {

// How often a value that converts itself may yield another such value before rendering stops.
constexpr int kMaxConversions = 8;

// The pattern of the dialect's "$n" placeholders, placed by a plain scan instead of a regex.
constexpr std::string_view kDollarNumbered = R"(\$(\d+))";

// The numbered placeholder after its closing dollar sign has been added.
const std::regex& markerPattern() {
  static const std::regex pattern(R"(\$\d+\$)");
  return pattern;
}

// The compiled form of a numbered-placeholder pattern, compiled on first use; null when invalid.
const std::regex* numberedPattern(std::string_view pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<const std::regex>, std::less<>> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(pattern);
  if (it == cache.end()) {
    std::unique_ptr<const std::regex> compiled;
    try {
      compiled = std::make_unique<const std::regex>(std::string(pattern));
    } catch (const std::regex_error&) {
    }
    it = cache.emplace(std::string(pattern), std::move(compiled)).first;
  }
  return it->second.get();
}

// A value's text between escapers, the escaper doubled inside it; a value may come from a stored row
// or the catalogue, so its controls are escaped as well, and no value can break or forge a trace line.
std::string quoted(std::string_view raw, std::string_view escaper) {
  // Printable ASCII, the usual value, needs no escaping and no copy.
  const bool printable = std::all_of(raw.begin(), raw.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  const std::string safe = printable ? std::string() : platform::EscapeControls(raw);
  const std::string_view text = printable ? raw : std::string_view(safe);
  std::string out(escaper);
  if (escaper.empty()) return out.append(text);
  for (std::size_t pos = 0;;) {
    const std::size_t hit = text.find(escaper, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, hit + escaper.size() - pos)).append(escaper);
    pos = hit + escaper.size();
  }
  return out.append(escaper);
}

// Appends `v` with zeros in front up to `width` digits.
void appendPadded(std::string& out, unsigned v, int width) {
  char buf[16];
  char* p = buf + sizeof buf;
  for (int i = 0; i < width || v > 0; ++i, v /= 10) *--p = static_cast<char>('0' + v % 10);
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

// The year as four digits; a year outside 0..9999 as printf's "%04lld" writes it.
void appendYear(std::string& out, long long year) {
  if (year >= 0 && year <= 9999) return appendPadded(out, static_cast<unsigned>(year), 4);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04lld", year);
  out.append(buf, static_cast<std::size_t>(n));
}

std::string timeText(const Time& t, std::string_view escaper) {
  if (t.IsZero()) return quoted("0000-00-00 00:00:00", escaper);
  const platform::CivilTime c = platform::ToCivil(t);
  std::string text;
  text.reserve(24);
  appendYear(text, static_cast<long long>(c.year));
  const std::pair<char, int> parts[] = {{'-', c.month}, {'-', c.day}, {' ', c.hour}, {':', c.minute}, {':', c.second}};
  for (const auto& [sep, v] : parts) {
    text.push_back(sep);
    appendPadded(text, static_cast<unsigned>(v), 2);
  }
  if (int millis = t.nsec / 1000000; millis > 0) {
    int width = 3;
    for (; millis % 10 == 0; millis /= 10) --width;
    text.push_back('.');
    appendPadded(text, static_cast<unsigned>(millis), width);
  }
  return quoted(text, escaper);
}

std::string render(const Value& value, std::string_view escaper, int conversions);

std::string renderObject(const Value& value, const Object& object, std::string_view escaper, int conversions) {
  if (const auto* valuer = dynamic_cast<const Valuer*>(&object); valuer != nullptr && conversions < kMaxConversions) {
    return render(valuer->Value().first, escaper, conversions + 1);
  }
  return quoted(value.String(), escaper);  // a Stringer, or any other object: its text form
}

std::string render(const Value& value, std::string_view escaper, int conversions) {
  return std::visit(
      Overloaded{
          [](Null) -> std::string { return "NULL"; },
          [](bool b) -> std::string { return b ? "true" : "false"; },
          [](std::int64_t i) { return std::to_string(i); },
          [](std::uint64_t u) { return std::to_string(u); },
          [](float f) { return platform::ShortestText(f); },
          [](double d) { return platform::ShortestText(d); },
          [&](const std::string& s) { return quoted(s, escaper); },
          [&](const Bytes& b) {
            const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
            return utils::IsPrintable(text) ? quoted(text, escaper) : quoted("<binary>", escaper);
          },
          [&](const Time& t) { return timeText(t, escaper); },
          [&](const Value::ObjectPtr& o) { return renderObject(value, *o, escaper, conversions); },
          [&](const auto&) { return quoted(value.String(), escaper); },
      },
      value.variant());
}

// The text of placeholder number `digits` (the digits after "$"): its value's text, or the
// placeholder itself when no value has that number.
std::string_view placeholderText(std::string_view digits, const std::vector<std::string>& vars,
                                 std::string& own) {
  std::size_t n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc() && n >= 1 && n <= vars.size()) return vars[n - 1];
  own.assign("$").append(digits);
  return own;
}

// Writes each "$" and the whole run of digits after it as the value of that number; a plain
// scan, since the placeholders the dialect writes need nothing more.
std::string placeDollarNumbered(std::string_view sql, const std::vector<std::string>& vars) {
  std::string out;
  out.reserve(sql.size() + 16 * vars.size());
  std::string own;
  std::size_t done = 0;
  for (std::size_t dollar = sql.find('$'); dollar != std::string_view::npos; dollar = sql.find('$', done)) {
    std::size_t end = dollar + 1;
    while (end < sql.size() && utils::IsDigit(sql[end])) ++end;
    if (end == dollar + 1) {
      out.append(sql.substr(done, end - done));
    } else {
      out.append(sql.substr(done, dollar - done));
      out.append(placeholderText(sql.substr(dollar + 1, end - dollar - 1), vars, own));
    }
    done = end;
  }
  return out.append(sql.substr(done));
}

// Any other numbered pattern: each match gets a closing "$" first, so that the digits of
// every placeholder can be told from the text around them.
std::string placeNumbered(std::string_view sql, const std::regex& numbered, const std::vector<std::string>& vars) {
  const std::string marked = std::regex_replace(std::string(sql), numbered, "$&$$");
  std::string out;
  std::string own;
  auto last = marked.cbegin();
  for (std::sregex_iterator it(marked.begin(), marked.end(), markerPattern()), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(last, m[0].first);
    last = m[0].second;
    const std::string digits = m.str().substr(1, m.length() - 2);
    out.append(placeholderText(digits, vars, own));
  }
  out.append(last, marked.cend());
  return out;
}

std::string placeInOrder(std::string_view sql, const std::vector<std::string>& vars) {
  std::string out;
  out.reserve(sql.size());
  std::size_t next = 0;
  for (char c : sql) {
    if (c == '?' && next < vars.size()) {
      out += vars[next++];
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string ExplainSQL(std::string_view sql, std::string_view numbered_pattern, std::string_view escaper,
                       const kiln::Values& values) {
  std::vector<std::string> vars;
  vars.reserve(values.size());
  for (const Value& v : values) vars.push_back(render(v, escaper, 0));
  if (numbered_pattern.empty()) return placeInOrder(sql, vars);
  if (numbered_pattern == kDollarNumbered) return placeDollarNumbered(sql, vars);
  const std::regex* numbered = numberedPattern(numbered_pattern);
  if (numbered == nullptr) return std::string(sql);
  return placeNumbered(sql, *numbered, vars);
}

}  // namespace kiln::logger
