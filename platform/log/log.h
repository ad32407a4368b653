#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/fmt.h"

namespace platform::log {

// Header flags: local date as YYYY/MM/DD and local time as HH:MM:SS, each followed by a blank.
inline constexpr int kDate = 1;
inline constexpr int kTime = 2;
inline constexpr int kStdFlags = kDate | kTime;

// A line logger: every entry is the prefix, the date-and-time header, the message and a line
// break when the message has none, written with one call and flushed at once.
class Logger {
 public:
  // `out` == nullptr discards every entry.
  Logger(std::FILE* out, std::string prefix, int flags) : out_(out), prefix_(std::move(prefix)), flags_(flags) {}

  void SetOutput(std::FILE* out);
  std::FILE* Writer() const;
  const std::string& Prefix() const { return prefix_; }
  int Flags() const { return flags_; }

  // Writes `message` as one entry (the message is not a format).
  void Output(std::string_view message);
  void Printf(std::string_view format, const Args& args) { Output(Sprintf(format, args)); }
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Output(Sprintf(format, Args{Arg(args)...}));
  }
  // Writes the entry, then ends the process with status 1 at once (no unwinding).
  [[noreturn]] void Fatalf(std::string_view format, const Args& args);
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) {
    Fatalf(format, Args{Arg(args)...});
  }

 private:
  mutable std::mutex mu_;
  std::FILE* out_;
  std::string prefix_;
  int flags_;
};

// The standard logger: standard error, no prefix, date and time.
Logger& Std();

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Std().Printf(format, args...);
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  Std().Fatalf(format, args...);
}

}  // namespace platform::log
