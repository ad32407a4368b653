#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors.h"

namespace platform {

// One argument of a printf-notation format. Verbs: %s %d %v %+v %#v %T %p %w %q %x %f (with
// width/precision such as %.3f) and %%. A value with a text form of its own is passed as Arg::Custom.
class Arg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kPointer, kCustom };

  Arg() = default;  // nil
  Arg(std::nullptr_t) {}  // NOLINT
  Arg(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0), type_("bool") {}  // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T v) : kind_(Kind::kInt), int_(static_cast<std::int64_t>(v)), type_(intTypeName<T>()) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kUint), uint_(static_cast<std::uint64_t>(v)), type_(uintTypeName<T>()) {}  // NOLINT
  Arg(float v) : kind_(Kind::kFloat), float_(v), type_("float32"), float32_(true) {}  // NOLINT
  Arg(double v) : kind_(Kind::kFloat), float_(v), type_("float64") {}  // NOLINT
  Arg(const char* s) : kind_(Kind::kString), text_(s ? s : ""), type_("string") {}  // NOLINT
  Arg(std::string_view s) : kind_(Kind::kString), text_(s), type_("string") {}  // NOLINT
  Arg(const std::string& s) : kind_(Kind::kString), text_(s), type_("string") {}  // NOLINT
  Arg(const Error& e);  // NOLINT: an empty error prints as "<nil>"
  Arg(const void* p) : kind_(Kind::kPointer), uint_(reinterpret_cast<std::uintptr_t>(p)), type_("pointer") {}  // NOLINT

  // A value with its own forms: `text` for %v and %s, `plus` for %+v, `sharp` for %#v, `type` for %T.
  static Arg Custom(std::string text, std::string plus, std::string sharp, std::string type);
  // Shorthand: one text for every form, with a type name.
  static Arg Custom(std::string text, std::string type) { return Custom(text, text, text, std::move(type)); }

  Kind kind() const { return kind_; }
  const Error& error() const { return error_; }

  // The default text form (%v).
  std::string DefaultText() const;
  std::string PlusText() const;
  std::string SharpText() const;
  const std::string& TypeName() const { return type_; }

 private:
  friend struct ArgFormatter;
  template <class T>
  static const char* intTypeName() {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  }
  template <class T>
  static const char* uintTypeName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }

  Kind kind_ = Kind::kNil;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string text_;
  std::string plus_;
  std::string sharp_;
  std::string type_ = "<nil>";
  Error error_;
  bool float32_ = false;
};

using Args = std::vector<Arg>;

// Formats `format` with `args` in printf notation; an outside text must never be used as `format`.
std::string Sprintf(std::string_view format, const Args& args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return Sprintf(format, Args{Arg(args)...});
}

// Like Sprintf, but the result is an error; the error argument of the first "%w" stays its cause.
Error Errorf(std::string_view format, const Args& args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Errorf(format, Args{Arg(args)...});
}

// A duration in nanoseconds as a decimal number with a unit suffix: "200ms", "1.5s", "1h0m0s", "0s".
std::string FormatDuration(std::int64_t nanos);

// The shortest decimal text that reads back to the same double (no exponent); 0.0 gives "0".
std::string ShortestText(double value);
// The same for a 32-bit float.
std::string ShortestText(float value);

// The text in double quotes, quotes and backslashes escaped and controls as EscapeControls writes them ("a\"b").
std::string Quote(std::string_view text);

// How EscapeControls treats a backslash already in the text.
enum class Backslash { kKeep, kEscape };

// A text from outside (the server, the catalogue, a stored value) made safe for a terminal or a log:
// every C0 control and DEL becomes "\n", "\r", "\t" or "\x1b"; every C1 control (U+0080 to U+009F)
// becomes "\u0085"; a byte that is not part of valid UTF-8 becomes "\xNN". Every other character,
// multibyte UTF-8 included, is kept. With Backslash::kEscape a backslash becomes "\\", so that an
// escape and the same characters typed in the text read differently.
std::string EscapeControls(std::string_view text, Backslash backslash = Backslash::kKeep);

}  // namespace platform
