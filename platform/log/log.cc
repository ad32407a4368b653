#include "platform/log/log.h"

#include <cstdlib>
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

void Logger::Output(std::string_view message) {
  std::string entry = prefix_;
  if (flags_ & (kDate | kTime)) {
    const Time now = Time::Now();
    time_t secs = static_cast<time_t>(now.unix_sec);
    tm local{};
    localtime_r(&secs, &local);
    char buf[32];
    if (flags_ & kDate) {
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
      entry += buf;
    }
    if (flags_ & kTime) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
      entry += buf;
    }
  }
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  if (out_ == nullptr) return;
  std::fwrite(entry.data(), 1, entry.size(), out_);
  std::fflush(out_);
}

void Logger::Fatalf(std::string_view format, const Args& args) {
  Output(Sprintf(format, args));
  std::fflush(stdout);
  std::_Exit(1);
}

Logger& Std() {
  static Logger logger(stderr, "", kStdFlags);
  return logger;
}

}  // namespace platform::log
