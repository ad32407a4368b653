#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// Durations are signed 64-bit nanosecond counts.
using Duration = std::int64_t;
inline constexpr Duration kNanosecond = 1;
inline constexpr Duration kMicrosecond = 1000;
inline constexpr Duration kMillisecond = 1000000;
inline constexpr Duration kSecond = 1000000000;

// An instant with nanosecond resolution, shown in a fixed zone (`offset` seconds east of UTC).
// The default value is the zero time, 0001-01-01 00:00:00 UTC.
struct Time {
  static constexpr std::int64_t kZeroUnixSec = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t unix_sec = kZeroUnixSec;
  std::int32_t nsec = 0;    // 0..999999999
  std::int32_t offset = 0;  // zone offset in seconds east of UTC

  bool IsZero() const { return unix_sec == kZeroUnixSec && nsec == 0; }
  std::int64_t UnixNano() const { return unix_sec * 1000000000LL + nsec; }
  std::int64_t UnixMilli() const { return unix_sec * 1000LL + nsec / 1000000; }
  // Same instant; the zone does not take part.
  friend bool operator==(const Time& a, const Time& b) { return a.unix_sec == b.unix_sec && a.nsec == b.nsec; }

  static Time FromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offset = 0) {
    Time t;
    t.unix_sec = sec;
    t.nsec = nsec;
    t.offset = offset;
    return t;
  }
  static Time FromUnixNano(std::int64_t ns, std::int32_t offset = 0) {
    std::int64_t sec = ns / 1000000000LL, rem = ns % 1000000000LL;
    if (rem < 0) {
      rem += 1000000000LL;
      --sec;
    }
    return FromUnix(sec, static_cast<std::int32_t>(rem), offset);
  }
  // The current time in the local zone.
  static Time Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &local);
    return FromUnix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec), static_cast<std::int32_t>(local.tm_gmtoff));
  }
};

// Nanoseconds elapsed from `begin` to now.
inline Duration Since(const Time& begin) { return Time::Now().UnixNano() - begin.UnixNano(); }

}  // namespace platform
