#pragma once
// Points in time for the whole system: one clock type, RFC 3339 text in both
// directions, Unix conversions, and civil (calendar) time in UTC or in the
// process's local zone.
//
// Time counts nanoseconds since the Unix epoch in an int64, so it spans the
// years 1678 to 2262. The default-constructed Time{} is the "zero time": it
// stands for "not set" and its text form is "0001-01-01T00:00:00Z" (what
// clients and stored files expect for an unset time); parsing that text gives
// Time{} back. The one instant that shares the representation, the epoch
// itself, therefore cannot be written; nothing in the system stores it.
//
// Local-time helpers follow the TZ environment variable through the C
// library (localtime_r/mktime); they are thread-safe as long as nobody
// changes TZ while they run.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::platform::time {

using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The current time, nanosecond resolution where the system clock has it.
Time Now();

// True for Time{} (the "not set" value).
inline bool IsZero(Time t) { return t == Time{}; }

// "2006-01-02T15:04:05.999999999Z": the fraction of a second with its
// trailing zeros dropped (no fraction at all when it is zero), "Z" in UTC or
// the local zone's offset ("+01:00") when `utc` is false. Time{} gives
// "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t, bool utc = true);
// The same appended to `out`, for writers that build one buffer.
void AppendRFC3339Nano(std::string& out, Time t, bool utc = true);
// "2006-01-02T15:04:05Z": whole seconds, the fraction dropped.
std::string FormatRFC3339(Time t, bool utc = true);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)". The fraction has one
// digit or more (digits past the ninth are dropped); the zone is required. Errors (kInvalidArgument) read
// `parsing time "<text>": <reason>`, e.g. "missing time zone". Years outside
// the representable span fail, except the zero time's text, which gives
// Time{}.
Result<Time> ParseRFC3339(std::string_view text);

// Unix conversions; From* of a value outside the span saturates.
int64_t ToUnixSeconds(Time t);
int64_t ToUnixMillis(Time t);
int64_t ToUnixNanos(Time t);
Time FromUnixSeconds(int64_t seconds);
Time FromUnixMillis(int64_t millis);
Time FromUnixNanos(int64_t nanos);

// A calendar reading of a Time.
struct CivilTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int nanosecond = 0;
  int weekday = 4;  // 0 = Sunday
  int yearday = 1;  // 1..366
  int utc_offset_seconds = 0;  // east of UTC; 0 for ToUTC
};

CivilTime ToUTC(Time t);
// The reading in the zone TZ names (the system's zone when TZ is unset).
CivilTime ToLocal(Time t);

// The instant of a calendar reading. Out-of-range fields are normalised the
// way Go's time.Date does it: month 13 is January of the next year, day 0 is
// the last day of the previous month, hour 25 is 01:00 of the next day, so
// "first of next month" is FromLocal(y, m + 1, 1). Local readings that a
// zone change skips or repeats resolve as the C library's mktime does.
Time FromUTC(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
             int64_t nanosecond = 0);
Time FromLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
               int64_t nanosecond = 0);

// With TZ unset, the C library reads the system zone's file again (a stat
// under a global lock) on every mktime. Naming that file in TZ spares it; a
// TZ already set is left as it is. For start-up, before other threads run.
void PinLocalZone();

}  // namespace pontrel::platform::time
