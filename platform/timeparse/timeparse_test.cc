/*
 * Checks parsing and formatting against fixed Unix seconds, refused texts and a round trip.
 * Parsing tests that depend on the local zone run in a fixture that sets TZ before each test and
 * restores it afterwards. The formatting tests need no fixture, because their times and texts
 * carry their own offset.
 */
#include "platform/timeparse/timeparse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace platform::timeparse {
namespace {

// Zone-less texts are read in the local zone; pin it to three hours east of UTC.
class TimeParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied before setenv, which may invalidate the pointer from getenv.
    if (tz != nullptr) saved_ = tz;
    // Kept apart from saved_ so that an unset TZ is told from one set to an empty text.
    had_tz_ = tz != nullptr;
    // POSIX zone texts count hours west of UTC as positive, so -3 means three hours east.
    setenv("TZ", "XST-3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Without this call the C library could go on using the pinned zone in later tests.
    tzset();
  }
  std::string saved_;
  bool had_tz_ = false;
};

struct Good {
  std::string_view text;
  std::int64_t unix_sec;
  std::int32_t nsec;
  std::int32_t offset;
};

// The expected seconds are UTC, so the zone is taken off: 15:04:05 at +07:00 is 1136214245 - 25200
// = 1136189045. With -0130, 5400 is added instead. The bare date is local midnight, three hours
// before midnight UTC.
const Good kGood[] = {
    {"2006-01-02T15:04:05Z", 1136214245, 0, 0},
    {"2006-01-02t15:04:05z", 1136214245, 0, 0},
    {"2006-01-02T15:04:05.123456789+07:00", 1136189045, 123456789, 25200},
    {"2006-01-02 15:04:05.5-0130", 1136219645, 500000000, -5400},
    {"2006-01-02 15:04:05 +08", 1136214245 - 8 * 3600, 0, 28800},
    {"2006-01-02 15:04:05", 1136214245 - 3 * 3600, 0, 10800},  // local zone
    {"2006-01-02 15:04", 1136214245 - 5 - 3 * 3600, 0, 10800},
    {"2006-01-02", 1136149200, 0, 10800},
    {"2024-02-29T12:00:00Z", 1709208000, 0, 0},
    {"0001-01-01T00:00:00Z", Time::kZeroUnixSec, 0, 0},
};

TEST_F(TimeParseTest, AcceptedForms) {
  for (const Good& g : kGood) {
    SCOPED_TRACE(g.text);
    auto [t, err] = Parse(g.text);
    ASSERT_FALSE(err) << err.Message();
    // The fields are compared one by one because == on Time ignores the offset.
    EXPECT_EQ(t.unix_sec, g.unix_sec);
    EXPECT_EQ(t.nsec, g.nsec);
    EXPECT_EQ(t.offset, g.offset);
  }
}

TEST_F(TimeParseTest, BareTimeFallsOnToday) {
  auto midnight = [] {  // today's start in the pinned zone, as Unix seconds
    // Adding three hours makes the remainder by 86400 the local time of day; removing it gives
    // local midnight, and the three hours are then taken off again.
    std::time_t local = std::time(nullptr) + 3 * 3600;
    return static_cast<std::int64_t>(local - local % 86400 - 3 * 3600);
  };
  // Midnight is taken before and after Parse, so the test also holds when the day changes in
  // between.
  std::int64_t before = midnight();
  auto [t, err] = Parse("15:04:05.25");
  std::int64_t after = midnight();
  ASSERT_FALSE(err) << err.Message();
  std::int64_t clock = 15 * 3600 + 4 * 60 + 5;
  EXPECT_TRUE(t.unix_sec == before + clock || t.unix_sec == after + clock) << t.unix_sec;
  EXPECT_EQ(t.nsec, 250000000);
}

TEST_F(TimeParseTest, RejectedTexts) {
  for (std::string_view bad : {"", "abc", "2006-1-2", "2023-02-29", "2006-13-01", "2006-01-00",
                               "2006-01-02T24:00:00Z", "2006-01-02T15:60:00Z", "2006-01-02T15:04:05.Z",
                               "2006-01-02T15:04:05.1234567890Z", "2006-01-02T15:04:05+0", "2006-01-02 ",
                               "2006-01-02T15:04:05 ", "2006-01-02T15:04:05+25:00", "2006-01-02X15:04:05"}) {
    auto [t, err] = Parse(bad);
    EXPECT_TRUE(err) << bad;
    // A failed parse returns the default Time, not a partly filled one.
    EXPECT_TRUE(t.IsZero()) << bad;
  }
  // The %q in the message puts the text in quotes.
  EXPECT_EQ(Parse("abc").second.Message(), "cannot parse \"abc\" as a date or time");
}

TEST(FormatRFC3339Nano, Forms) {
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1136214245, 0, 0)), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1136214245, 500000000, -5400)), "2006-01-02T13:34:05.5-01:30");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1136214245, 123456789, 25200)), "2006-01-02T22:04:05.123456789+07:00");
  // One millisecond before the epoch is second -1 plus 999000000 ns, so the fraction counts
  // forward from 23:59:59.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNano(-1000000)), "1969-12-31T23:59:59.999Z");
}

TEST(FormatRFC3339Nano, ReadsBack) {
  // One nanosecond needs all nine digits, while 120000000 is trimmed to ".12"; the second time
  // also lies before 1970 and west of UTC.
  for (Time t : {Time::FromUnix(1709208000, 1, 3600), Time::FromUnix(-86400 * 400, 120000000, -36000)}) {
    auto [back, err] = Parse(FormatRFC3339Nano(t));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(back, t);
    EXPECT_EQ(back.offset, t.offset);
  }
}

}  // namespace
}  // namespace platform::timeparse
