#include "platform/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace platform {
namespace {

std::int32_t libraryOffset(time_t secs) {
  tm local{};
  localtime_r(&secs, &local);
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

// A zone with summer time: the offset read for each second, asked in turn and again, is the C
// library's, on both sides of both changes of a year.
TEST(Time, LocalOffsetFollowsTheZoneAcrossItsChanges) {
  const char* before = std::getenv("TZ");
  const std::string saved = before == nullptr ? "" : before;
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  const time_t spring = 1711846800;  // 2024-03-31 01:00:00 UTC, clocks go forward
  const time_t autumn = 1729990800;  // 2024-10-27 01:00:00 UTC, clocks go back
  for (time_t change : {spring, autumn}) {
    for (time_t secs : {change - 1, change - 1, change, change, change + 1, change - 1}) {
      EXPECT_EQ(Time::LocalOffset(secs), libraryOffset(secs)) << secs;
    }
  }
  EXPECT_EQ(Time::LocalOffset(spring - 1), 3600);
  EXPECT_EQ(Time::LocalOffset(spring), 7200);
  if (before == nullptr) unsetenv("TZ");
  else setenv("TZ", saved.c_str(), 1);
  tzset();
}

}  // namespace
}  // namespace platform
