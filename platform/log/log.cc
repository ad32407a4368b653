/*
 * Builds log entries and writes them to a C stream. Each entry is put together in a local string
 * before the mutex is taken, so threads wait on each other just for the write and flush. The mutex
 * guards the output pointer, which may be swapped while other threads log; the prefix and flags
 * are set once by the constructor and read without it.
 */
#include "platform/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <ctime>

#include "platform/time.h"

namespace platform::log {

void Logger::SetOutput(std::FILE* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out_ = out;
}

std::FILE* Logger::Writer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

namespace {

// Appends `value` with at least `width` digits, zero-padded, as "%0*d" writes it; this runs for
// every line, so without the cost of a formatted print.
void appendPadded(std::string& out, int value, int width) {
  if (value < 0) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "%0*d", width, value);
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  // Digits are produced lowest first and appended in reverse: 7 at width 2 stores "7", pads one
  // zero and gives "07".
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int pad = width - n; pad > 0; --pad) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

void Logger::Output(std::string_view message) {
  std::string entry = prefix_;
  // 20 is the length of the full header: 11 for "YYYY/MM/DD " and 9 for "HH:MM:SS ". The last 1 is
  // the line break.
  entry.reserve(prefix_.size() + 20 + message.size() + 1);
  if (flags_ & (kDate | kTime)) {
    const Time now = Time::Now();
    time_t secs = static_cast<time_t>(now.unix_sec);
    tm local{};
    localtime_r(&secs, &local);
    if (flags_ & kDate) {
      appendPadded(entry, local.tm_year + 1900, 4);
      entry.push_back('/');
      appendPadded(entry, local.tm_mon + 1, 2);
      entry.push_back('/');
      appendPadded(entry, local.tm_mday, 2);
      entry.push_back(' ');
    }
    if (flags_ & kTime) {
      appendPadded(entry, local.tm_hour, 2);
      entry.push_back(':');
      appendPadded(entry, local.tm_min, 2);
      entry.push_back(':');
      appendPadded(entry, local.tm_sec, 2);
      entry.push_back(' ');
    }
  }
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry.push_back('\n');
  // Held through the flush, so entries of one logger do not mix and SetOutput cannot return while
  // the old stream is still being written.
  std::lock_guard<std::mutex> lock(mu_);
  if (out_ == nullptr) return;
  std::fwrite(entry.data(), 1, entry.size(), out_);
  std::fflush(out_);
}

void Logger::Fatalf(std::string_view format, const Args& args) {
  Output(Sprintf(format, args));
  // _Exit runs no exit handlers and need not flush streams, so pending standard output is pushed
  // out by hand.
  std::fflush(stdout);
  std::_Exit(1);
}

Logger& Std() {
  static Logger logger(stderr, "", kStdFlags);
  return logger;
}

}  // namespace platform::log
