#pragma once

// Date and time texts of the forms a column default or a JSON time stamp is written in.

#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.h"
#include "platform/time.h"

namespace platform::timeparse {

// Parses "2006-01-02T15:04:05Z07:00" (RFC 3339, "T", "t" or a blank between date and time),
// "2006-01-02 15:04:05", "2006-01-02" and "15:04:05". Seconds may be left out and may carry a
// fraction of up to nine digits; the zone is "Z" or a numeric offset ("+08:00", "+0800", "+08"),
// optionally after one blank. A text without a zone is read in the local zone; a bare time of
// day falls on today's local date.
std::pair<Time, Error> Parse(std::string_view text);

// "2006-01-02T15:04:05.999999999Z07:00" in the time's own zone: trailing zeros of the fraction
// are dropped (with the point when none remain), and offset 0 is written "Z".
std::string FormatRFC3339Nano(const Time& t);

}  // namespace platform::timeparse
