/*
 * Turns date and time text into a Time, and a Time back into RFC 3339 text. Parse hands the text
 * to readText, which moves one Reader through date, clock and zone and collects the fields in a
 * Civil. The read functions check the ranges, so toTime can compute without checking again. A text
 * that names a zone is converted by plain arithmetic, and one without goes through the C library's
 * local zone rules. A bare time of day must get its date from today() before that conversion.
 * Formatting shares no state with the parser and works from ToCivil.
 */
#include "platform/timeparse/timeparse.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/fmt.h"

namespace platform::timeparse {
namespace {

struct Civil {
  std::int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t nsec = 0;
  std::optional<std::int32_t> offset;  // seconds east of UTC, when the text names a zone
};

// Reads the text left to right; every step fails softly by returning false.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool Done() const { return pos_ == text_.size(); }
  // The '\0' at the end matches no digit and no character the read functions ask for, so Take and
  // Digits need no bounds check of their own.
  char Peek() const { return Done() ? '\0' : text_[pos_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` decimal digits.
  bool Digits(int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      char c = Peek();
      // Digits read before the failure stay consumed. Callers therefore give up on failure, except
      // readFraction, which asks for one digit at a time and so loses nothing.
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1..12, since it indexes the table.
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

bool readDate(Reader& r, Civil& c) {
  int year = 0;
  if (!r.Digits(4, year) || !r.Take('-') || !r.Digits(2, c.month) || !r.Take('-') || !r.Digits(2, c.day)) return false;
  c.year = year;
  // The order matters: the month is checked before daysIn uses it as an index.
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= daysIn(c.year, c.month);
}

bool readFraction(Reader& r, Civil& c) {
  int digits = 0;
  std::int32_t nsec = 0;
  for (int d = 0; r.Digits(1, d); ++digits) {
    // A tenth digit is refused before it is added, so nsec stays at or below 999999999 and fits 32
    // bits.
    if (digits >= 9) return false;
    nsec = nsec * 10 + d;
  }
  if (digits == 0) return false;
  // Scales what was read to nanoseconds: "5" is one digit, so 5 is multiplied by ten eight times
  // and gives 500000000.
  for (int i = digits; i < 9; ++i) nsec *= 10;
  c.nsec = nsec;
  return true;
}

bool readClock(Reader& r, Civil& c) {
  if (!r.Digits(2, c.hour) || !r.Take(':') || !r.Digits(2, c.minute)) return false;
  if (r.Take(':')) {
    if (!r.Digits(2, c.second)) return false;
    if (r.Take('.') && !readFraction(r, c)) return false;
  }
  // A leap second written as :60 is refused.
  return c.hour <= 23 && c.minute <= 59 && c.second <= 59;
}

bool readZone(Reader& r, Civil& c) {
  r.Take(' ');
  if (r.Take('Z') || r.Take('z')) {
    c.offset = 0;
    return true;
  }
  int sign = r.Take('+') ? 1 : (r.Take('-') ? -1 : 0);
  int hours = 0, minutes = 0;
  if (sign == 0 || !r.Digits(2, hours)) return false;
  // Minutes may be missing only when the text ends after the hours, as in "+08".
  if (!r.Done()) {
    r.Take(':');
    if (!r.Digits(2, minutes)) return false;
  }
  if (hours > 23 || minutes > 59) return false;
  // The sign covers hours and minutes together: "-0130" gives -(3600 + 1800) = -5400.
  c.offset = sign * (hours * 3600 + minutes * 60);
  return true;
}

bool readText(std::string_view text, Civil& c, bool& has_date) {
  Reader r(text);
  // A valid clock text has a minute digit at index 4, as in "15:04", so a '-' there can only mean
  // a date.
  has_date = text.size() >= 5 && text[4] == '-';
  if (has_date) {
    if (!readDate(r, c)) return false;
    if (r.Done()) return true;
    if (!r.Take('T') && !r.Take('t') && !r.Take(' ')) return false;
  }
  if (!readClock(r, c)) return false;
  // The second Done refuses anything left behind the zone.
  return r.Done() || (readZone(r, c) && r.Done());
}

// Today's local date, for a bare time of day.
void today(Civil& c) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  c.year = local.tm_year + 1900;
  c.month = local.tm_mon + 1;
  c.day = local.tm_mday;
}

Time toTime(const Civil& c) {
  if (c.offset) {
    std::int64_t secs = DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
    // The fields are local to the named zone, so its offset is subtracted to reach UTC:
    // 15:04:05+07:00 is 08:04:05Z.
    return Time::FromUnix(secs - *c.offset, c.nsec, *c.offset);
  }
  std::tm local{};
  local.tm_year = static_cast<int>(c.year - 1900);
  local.tm_mon = c.month - 1;
  local.tm_mday = c.day;
  local.tm_hour = c.hour;
  local.tm_min = c.minute;
  local.tm_sec = c.second;
  // Lets mktime decide whether summer time applies on that date; the 0 left by the initializer
  // would claim standard time.
  local.tm_isdst = -1;
  std::time_t secs = std::mktime(&local);
  // tm_gmtoff is filled in by mktime, so it must be read after that call.
  return Time::FromUnix(secs, c.nsec, static_cast<std::int32_t>(local.tm_gmtoff));
}

}  // namespace

std::pair<Time, Error> Parse(std::string_view text) {
  Civil c;
  bool has_date = false;
  if (!readText(text, c, has_date)) return {Time(), Errorf("cannot parse %q as a date or time", text)};
  if (!has_date) today(c);
  return {toTime(c), Error()};
}

std::string FormatRFC3339Nano(const Time& t) {
  const CivilTime c = ToCivil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string out = buf;
  // A nonzero nsec has a nonzero digit, so the trimming below stops before the point: ".500000000"
  // becomes ".5".
  if (t.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nsec));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset == 0) return out + "Z";
  // The sign is printed separately; dividing -5400 itself would give -1 and -30 instead of 01 and
  // 30.
  int off = t.offset < 0 ? -t.offset : t.offset;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + buf;
}

}  // namespace platform::timeparse
