/*
 * Builds text from a format string with percent verbs and a list of typed arguments, and holds
 * helpers for quoting, escaping, floats and durations. Sprintf and Errorf share formatImpl, which
 * reads flags, width and precision, lets ArgFormatter render the argument by its kind, and then
 * pads the result. Errorf also takes the first wrapped error as its cause. A verb that does not
 * fit its argument, or a wrong number of arguments, shows up as "%!" text in the result. Quote and
 * EscapeControls share escapeOne.
 */
#include "platform/fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform {

namespace {

std::string hexText(std::uint64_t v, bool upper) {
  char buf[32];
  std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The %v form of a float: shortest text, exponent only for very large or small magnitudes.
std::string floatDefault(double v, bool is32) {
  // NaN, infinities and zero must leave before the logarithm below: it has no finite value for
  // them, and the conversion to int needs one.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const double mag = std::fabs(v);
  // The decimal exponent picks the form: 0.0005 has -4 and stays "0.0005", 0.00005 has -5 and
  // becomes "5e-05".
  const int exp10 = static_cast<int>(std::floor(std::log10(mag)));
  if (exp10 < -4 || exp10 >= 21) {
    char buf[64];
    // Narrowing back to float gives the shortest digits that identify the float; as a double, the
    // same value would show the extra digits of its widening.
    auto res = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // The exponent has at least two digits: 1e+06, 1e-05.
    const std::size_t e = s.find('e');
    if (e != std::string::npos) {
      std::string mant = s.substr(0, e);
      std::string ex = s.substr(e + 1);
      char sign = '+';
      if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
        sign = ex[0];
        ex = ex.substr(1);
      }
      if (ex.size() < 2) ex = "0" + ex;
      s = mant + "e" + sign + ex;
    }
    return s;
  }
  return is32 ? ShortestText(static_cast<float>(v)) : ShortestText(v);
}

// Widths count bytes, not characters. Left alignment wins over zero filling, and a text already
// wide enough is returned whole, never cut.
std::string pad(std::string s, int width, bool left, bool zero) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  const std::size_t n = static_cast<std::size_t>(width) - s.size();
  if (left) return s + std::string(n, ' ');
  if (zero) {
    // Zeros go behind a sign: "-5" at width 4 becomes "-005".
    std::size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(at, std::string(n, '0'));
  }
  return std::string(n, ' ') + s;
}

}  // namespace

// Renders one argument for one verb; width and padding are left to formatImpl. A verb that does
// not suit the argument's kind yields a marker with type and text: an error "boom" under %d gives
// "%!d(error=boom)".
struct ArgFormatter {
  static std::string bad(char verb, const Arg& a) {
    return std::string("%!") + verb + "(" + a.type_ + "=" + a.DefaultText() + ")";
  }

  static std::string format(char verb, bool plus, bool sharp, int precision, const Arg& a) {
    using K = Arg::Kind;
    switch (verb) {
      case 'v':
      case 'w':
        // "#" wins when both flags are given. Only %v and %w look at these two flags. %w prints
        // like %v; formatImpl records the cause.
        if (sharp) return a.SharpText();
        if (plus) return a.PlusText();
        return a.DefaultText();
      case 's':
        return a.DefaultText();
      case 'T':
        return a.type_;
      case 'q':
        if (a.kind_ == K::kString || a.kind_ == K::kCustom) return Quote(a.DefaultText());
        if (a.kind_ == K::kError) return Quote(a.DefaultText());
        return bad(verb, a);
      case 'd':
        if (a.kind_ == K::kInt) return std::to_string(a.int_);
        if (a.kind_ == K::kUint) return std::to_string(a.uint_);
        return bad(verb, a);
      case 'x':
      case 'X':
        if (a.kind_ == K::kInt) {
          // The magnitude in unsigned arithmetic, so that the most negative value has one too.
          return a.int_ < 0 ? "-" + hexText(0 - static_cast<std::uint64_t>(a.int_), verb == 'X')
                            : hexText(static_cast<std::uint64_t>(a.int_), verb == 'X');
        }
        if (a.kind_ == K::kUint || a.kind_ == K::kPointer) return hexText(a.uint_, verb == 'X');
        if (a.kind_ == K::kString) {
          std::string out;
          // The unsigned type matters: a byte from 0x80 up would otherwise be widened as a
          // negative number and print more than two digits.
          for (unsigned char c : a.text_) {
            char b[3];
            std::snprintf(b, sizeof b, verb == 'X' ? "%02X" : "%02x", c);
            out += b;
          }
          return out;
        }
        return bad(verb, a);
      case 'f':
      case 'F':
      case 'e':
      case 'g': {
        double v = 0;
        if (a.kind_ == K::kFloat) v = a.float_;
        else return bad(verb, a);
        char spec[16];
        // Builds the C format at run time: precision 2 with verb "f" gives "%.2f". Without a
        // precision, 6 is used.
        std::snprintf(spec, sizeof spec, "%%.%d%c", precision < 0 ? 6 : precision, verb == 'F' ? 'f' : verb);
        // %g without a precision means the shortest text here, not six significant digits as in C.
        if (verb == 'g' && precision < 0) return floatDefault(v, a.float32_);
        // At the default precision the largest double takes 309 digits, a point and six decimals,
        // which fits with a sign.
        char buf[512];
        std::snprintf(buf, sizeof buf, spec, v);
        return buf;
      }
      case 'p':
        if (a.kind_ == K::kPointer) return "0x" + hexText(a.uint_, false);
        return bad(verb, a);
      case 't':
        if (a.kind_ == K::kBool) return a.int_ ? "true" : "false";
        return bad(verb, a);
      default:
        return std::string("%!") + verb + "(" + a.type_ + "=" + a.DefaultText() + ")";
    }
  }
};

// An empty error turns into nil: it prints as "<nil>" and can never become a cause. Otherwise the
// handle is kept beside the text, so that Errorf can wrap the error itself.
Arg::Arg(const Error& e) : kind_(e ? Kind::kError : Kind::kNil), type_(e ? "error" : "<nil>"), error_(e) {
  if (e) text_ = std::string(e.Message());
}

// All three renderings are made by the caller beforehand; the verb and its flags only select one:
// text_ by default, plus_ for %+v, sharp_ for %#v.
Arg Arg::Custom(std::string text, std::string plus, std::string sharp, std::string type) {
  Arg a;
  a.kind_ = Kind::kCustom;
  a.text_ = std::move(text);
  a.plus_ = std::move(plus);
  a.sharp_ = std::move(sharp);
  a.type_ = std::move(type);
  return a;
}

std::string Arg::DefaultText() const {
  switch (kind_) {
    case Kind::kNil: return "<nil>";
    case Kind::kBool: return int_ ? "true" : "false";
    case Kind::kInt: return std::to_string(int_);
    case Kind::kUint: return std::to_string(uint_);
    case Kind::kFloat: return floatDefault(float_, float32_);
    case Kind::kString:
    case Kind::kError:
    case Kind::kCustom: return text_;
    case Kind::kPointer: return "0x" + hexText(uint_, false);
  }
  return text_;
}

std::string Arg::PlusText() const { return kind_ == Kind::kCustom ? plus_ : DefaultText(); }

// Plain strings are quoted here, while errors fall to the default branch and stay unquoted.
std::string Arg::SharpText() const {
  switch (kind_) {
    case Kind::kCustom: return sharp_;
    case Kind::kString: return Quote(text_);
    case Kind::kNil: return "<nil>";
    default: return DefaultText();
  }
}

namespace {

// Copies plain bytes and replaces each directive with the next argument in order: "%-5d|" with 42
// gives "42   |". A null `cause` means that the caller does not want the wrapped error.
std::string formatImpl(std::string_view format, const Args& args, Error* cause) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    ++i;
    bool plus = false, sharp = false, left = false, zero = false;
    // Flags may come in any order. A zero is taken as a flag here, so "%05d" means zero filling
    // and width 5. A blank is accepted without effect.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '+') plus = true;
      else if (f == '#') sharp = true;
      else if (f == '-') left = true;
      else if (f == '0') zero = true;
      else if (f == ' ') continue;
      else break;
    }
    // -1 stands for "not given". A bare point sets precision 0, so "%.f" prints no decimals while
    // "%f" prints six.
    int width = -1, precision = -1;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = (width < 0 ? 0 : width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        precision = precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    // The format ended inside a directive, as in "50%" or "%5".
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i];
    // "%%" uses up no argument, and any flags or width before the second sign are dropped.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    // Only the first %w that holds an error supplies the cause; later ones add their text alone.
    if (verb == 'w' && cause != nullptr && !*cause && a.kind() == Arg::Kind::kError) *cause = a.error();
    out += pad(ArgFormatter::format(verb, plus, sharp, precision, a), width, left, zero);
  }
  // Arguments left without a verb are listed at the end, each with type and text, so a miscounted
  // call is visible in the output.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].TypeName() + "=" + args[k].DefaultText();
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::string Sprintf(std::string_view format, const Args& args) { return formatImpl(format, args, nullptr); }

Error Errorf(std::string_view format, const Args& args) {
  Error cause;
  std::string text = formatImpl(format, args, &cause);
  // Without a cause, because there was no %w or its argument was nil or no error, the result is a
  // plain error.
  if (cause) return Error::WithCause(std::move(text), cause);
  return Error::New(std::move(text));
}

// Does not use an exponent: 1e21 is written as a 1 and 21 zeros. The smallest magnitudes need over
// 300 decimals, which the buffer has room for.
std::string ShortestText(double value) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// A separate overload because the shortest digits depend on the type: 0.1f gives "0.1", but
// widened to double it would give "0.10000000149011612".
std::string ShortestText(float value) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (2 to 4), or 0 when there is none.
std::size_t utf8SequenceLength(std::string_view s) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The index is tested before the byte is read, so a sequence cut off at the end of the text
  // counts as invalid.
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  // `s` must not be empty, as its first byte is read unchecked.
  const unsigned char c = at(0);
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    // The narrower second byte rejects overlong forms after 0xe0 and surrogates after 0xed. The
    // four-byte case does the same for overlong forms after 0xf0 and for values above U+10FFFF
    // after 0xf4.
    const bool second = c == 0xe0 ? cont(1, 0xa0) : c == 0xed ? cont(1, 0x80, 0x9f) : cont(1);
    return second && cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const bool second = c == 0xf0 ? cont(1, 0x90) : c == 0xf4 ? cont(1, 0x80, 0x8f) : cont(1);
    return second && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendHex(std::string& out, const char* form, unsigned value) {
  char b[8];
  std::snprintf(b, sizeof b, form, value);
  out += b;
}

// Appends the escaped character at text[i] and returns the length it took.
std::size_t escapeOne(std::string& out, std::string_view text, std::size_t i, bool backslash, bool quote) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c >= 0x80) {
    const std::size_t n = utf8SequenceLength(text.substr(i));
    if (n == 0) {
      // Only the one bad byte is consumed, so decoding resumes at the next byte and valid text
      // behind it survives.
      appendHex(out, "\\x%02x", c);
      return 1;
    }
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      appendHex(out, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    return n;
  }
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\\': out += backslash ? "\\\\" : "\\"; break;
    case '"': out += quote ? "\\\"" : "\""; break;
    default:
      if (c < 0x20 || c == 0x7f) appendHex(out, "\\x%02x", c);
      else out.push_back(static_cast<char>(c));
  }
  return 1;
}

void escapeTo(std::string& out, std::string_view text, bool backslash, bool quote) {
  // escapeOne returns at least 1, so the loop always advances, and it steps over whole multibyte
  // characters.
  for (std::size_t i = 0; i < text.size();) i += escapeOne(out, text, i, backslash, quote);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  escapeTo(out, text, true, true);
  out += "\"";
  return out;
}

std::string EscapeControls(std::string_view text, Backslash backslash) {
  const bool escape_backslash = backslash == Backslash::kEscape;
  std::size_t plain = 0;  // the usual case: nothing to escape, the text is copied whole
  while (plain < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[plain]);
    // Stops at any byte from 0x7f up. Valid multibyte characters thus take the slower path but
    // come out unchanged. The prefix is pure ASCII, so the cut cannot split a character.
    if (c < 0x20 || c >= 0x7f || (c == '\\' && escape_backslash)) break;
    ++plain;
  }
  std::string out(text.substr(0, plain));
  if (plain == text.size()) return out;
  out.reserve(text.size() + 16);
  escapeTo(out, text.substr(plain), escape_backslash, false);
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction removed.
std::string fracText(std::uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Fills up with zeros so that one digit is left before the point: 50000000 with prec 9 becomes
  // "0050000000", which gives "0.05".
  if (static_cast<int>(digits.size()) <= prec) digits = std::string(prec - digits.size() + 1, '0') + digits;
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(std::int64_t nanos) {
  if (nanos == 0) return "0s";
  const bool neg = nanos < 0;
  // The most negative value has no positive counterpart in 64 signed bits; adding 1 before
  // negating and again afterwards avoids the overflow.
  const std::uint64_t u = neg ? static_cast<std::uint64_t>(-(nanos + 1)) + 1 : static_cast<std::uint64_t>(nanos);
  std::string out;
  // Below one second a single unit is used: 1500 gives 1.5 microseconds, whose sign is written as
  // its two UTF-8 bytes.
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = fracText(u, 3) + "\xC2\xB5s";
    else out = fracText(u, 6) + "ms";
  } else {
    const std::uint64_t total_sec = u / 1000000000ULL;
    const std::uint64_t frac_ns = u % 1000000000ULL;
    const std::uint64_t h = total_sec / 3600, m = (total_sec / 60) % 60, s = total_sec % 60;
    // The fraction belongs to the seconds: 3661500000000 splits into 1 hour, 1 minute and 1.5
    // seconds, "1h1m1.5s". Once hours appear, zero minutes and seconds are kept, as in "1h0m0s".
    std::string sec = fracText(s * 1000000000ULL + frac_ns, 9) + "s";
    if (h > 0) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m > 0) out = std::to_string(m) + "m" + sec;
    else out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace platform
