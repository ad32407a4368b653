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
    return FromUnix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec), LocalOffset(ts.tv_sec));
  }
  // The local zone's offset at the second `secs`. Statements are timed many times a second, so
  // the last answer is kept: an offset changes only from one second to another, and the C library
  // reads the zone once per process.
  static std::int32_t LocalOffset(time_t secs) {
    thread_local time_t cached_secs = 0;
    thread_local std::int32_t cached_offset = 0;
    thread_local bool cached = false;
    if (!cached || secs != cached_secs) {
      tm local{};
      localtime_r(&secs, &local);
      cached_secs = secs;
      cached_offset = static_cast<std::int32_t>(local.tm_gmtoff);
      cached = true;
    }
    return cached_offset;
  }
};

// A wall-clock reading: proleptic Gregorian date and time of day.
struct CivilTime {
  std::int64_t year = 1;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
inline std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// What a clock in the zone of `t` shows at `t` (the nanoseconds are t.nsec).
inline CivilTime ToCivil(const Time& t) {
  const std::int64_t local = t.unix_sec + t.offset;
  std::int64_t days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  CivilTime c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

// Nanoseconds elapsed from `begin` to now.
inline Duration Since(const Time& begin) { return Time::Now().UnixNano() - begin.UnixNano(); }

}  // namespace platform
