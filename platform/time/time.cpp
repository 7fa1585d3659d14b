/*
 * Converts nanosecond time points to RFC 3339 text and calendar fields, and back. Reading a time
 * floors it into seconds and a non-negative fraction, adds the zone offset and turns the day
 * number into a date; building one runs the other way. Times built from Unix seconds or fields
 * saturate at the ends of the int64 range, while parsing reports an error there. Local conversions
 * go through RefreshZone first, which keeps the last TZ seen per thread.
 */
#include "platform/time/time.h"

#include <cstdlib>
#include <ctime>
#include <limits>

namespace pontrel::platform::time {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
constexpr int64_t kYearOneUnixSeconds = -62'135'596'800;

// Days since 1970-01-01 of a proleptic Gregorian date (any year, month 1-12,
// day 1-31); the classic era-based conversion.
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: 1 March gives 2 / 5 = 0, and 1 January gives (153 * 10 +
  // 2) / 5 = 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t year;
  int month;
  int day;
};

// Inverse of DaysFromCivil, for days on either side of the epoch.
constexpr Date CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before dividing by 365. Day 1460, the leap day ending the
  // first four years, gives 1459 / 365 = 3; without them it would fall into year 4.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March, so 0 to 9 are March to December, and 10 and 11 are January and
  // February of the next calendar year.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

constexpr bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int DaysIn(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the array, so it must already be known to lie in 1..12; ParseRFC3339 checks
  // it first.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Integer division truncates toward zero, so a negative inexact quotient is one too high: -1 /
  // 1'000'000'000 is 0 and becomes -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Splits t into whole seconds since the epoch and a fraction in [0, 1e9).
void Split(Time t, int64_t& seconds, int64_t& nanos) {
  const int64_t ns = t.time_since_epoch().count();
  seconds = FloorDiv(ns, kNanosPerSecond);
  // One nanosecond before the epoch gives seconds -1 and nanos 999'999'999, so the fraction never
  // needs a sign.
  nanos = ns - seconds * kNanosPerSecond;
}

// localtime_r alone does not notice a changed TZ, but tzset() costs a
// global lock and, with TZ unset, a stat of /etc/localtime on every call:
// it runs only when a thread first converts a local time or sees another TZ.
void RefreshZone() {
  thread_local std::string last;
  thread_local bool seen = false;
  const char* tz = std::getenv("TZ");
  // An environment value cannot contain a NUL, so this marker for "unset" differs from every set
  // value. The explicit length is needed because the view would otherwise end at the NUL.
  const std::string_view now = tz == nullptr ? std::string_view("\0unset", 6) : std::string_view(tz);
  if (seen && now == last) return;
  tzset();
  // Keeps a copy, since the pointer from getenv may not outlive a later change of the environment.
  last.assign(now);
  seen = true;
}

int64_t LocalOffsetSeconds(int64_t unix_seconds) {
  RefreshZone();
  std::time_t tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // An instant the C library cannot convert is treated as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// Fills the buffer from the right and pads with zeros, so 7 at width 2 is "07". The value must not
// be negative, the width must not exceed 20, and digits beyond the width are lost.
void AppendDigits(std::string& out, int64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

void AppendFormatted(std::string& out, Time t, bool utc, bool with_fraction) {
  // Must come before the zone lookup: the zero time has one fixed text, whatever the zone.
  if (IsZero(t)) {
    out.append(kZeroText);
    return;
  }
  int64_t seconds = 0;
  int64_t nanos = 0;
  Split(t, seconds, nanos);
  const int64_t offset = utc ? 0 : LocalOffsetSeconds(seconds);
  // Once the offset is added, the same arithmetic serves UTC and local time. 02:00 with offset
  // -12600 becomes 22:30 on the previous day, and the floored division moves the date back with
  // it.
  const int64_t local = seconds + offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t in_day = local - days * kSecondsPerDay;
  const Date date = CivilFromDays(days);
  AppendDigits(out, date.year, 4);
  out.push_back('-');
  AppendDigits(out, date.month, 2);
  out.push_back('-');
  AppendDigits(out, date.day, 2);
  out.push_back('T');
  AppendDigits(out, in_day / 3600, 2);
  out.push_back(':');
  AppendDigits(out, in_day / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, in_day % 60, 2);
  // The nonzero check also keeps the loop below from running forever on 0.
  if (with_fraction && nanos != 0) {
    int width = 9;
    // Each trailing zero dropped narrows the width, which keeps the leading zeros: 5'000'000 ends
    // as 5 at width 3, written ".005".
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out.push_back('.');
    AppendDigits(out, nanos, width);
  }
  // A local zone that is at offset zero is written as "Z" too.
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is written separately because the remainder of a negative number would be negative
  // and spoil the digits.
  int64_t abs_offset = offset < 0 ? -offset : offset;
  out.push_back(offset < 0 ? '-' : '+');
  AppendDigits(out, abs_offset / 3600, 2);
  out.push_back(':');
  AppendDigits(out, abs_offset / 60 % 60, 2);
}

Time FromUnixSecondsAndNanos(int64_t seconds, int64_t nanos) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Moves whole seconds out of nanos, which may be negative or above a second on entry: -1 lowers
  // seconds by one and leaves 999'999'999.
  seconds += FloorDiv(nanos, kNanosPerSecond);
  nanos -= FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  int64_t total = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    // The product overflows toward the sign of seconds, so that sign picks the end of the range.
    return Time(std::chrono::nanoseconds(seconds < 0 ? kMin : kMax));
  }
  return Time(std::chrono::nanoseconds(total));
}

CivilTime Civil(int64_t seconds, int64_t nanos, int64_t offset) {
  const int64_t local = seconds + offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t in_day = local - days * kSecondsPerDay;
  const Date date = CivilFromDays(days);
  CivilTime c;
  c.year = static_cast<int>(date.year);
  c.month = date.month;
  c.day = date.day;
  c.hour = static_cast<int>(in_day / 3600);
  c.minute = static_cast<int>(in_day / 60 % 60);
  c.second = static_cast<int>(in_day % 60);
  c.nanosecond = static_cast<int>(nanos);
  // days % 7 lies in -6..6, so adding 4 for Thursday and 7 more keeps the sum positive: day -1
  // gives 10 % 7 = 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(date.year, 1, 1) + 1);
  c.utc_offset_seconds = static_cast<int>(offset);
  return c;
}

// Reads exactly `width` digits at text[pos].
bool ReadDigits(std::string_view text, size_t pos, size_t width, int64_t& value) {
  // Returns before touching text when it is too short; on a bad digit, value holds what was read
  // so far.
  if (pos + width > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

Error ParseError(std::string_view text, std::string_view reason) {
  std::string message = "parsing time \"";
  message.append(text);
  message.append("\": ");
  message.append(reason);
  return base::InvalidArgumentError(std::move(message));
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339Nano(Time t, bool utc) {
  std::string out;
  // The longest usual text has 19 characters up to the seconds, 10 of fraction and 6 of offset.
  out.reserve(35);
  AppendFormatted(out, t, utc, true);
  return out;
}

void AppendRFC3339Nano(std::string& out, Time t, bool utc) { AppendFormatted(out, t, utc, true); }

std::string FormatRFC3339(Time t, bool utc) {
  std::string out;
  out.reserve(25);
  AppendFormatted(out, t, utc, false);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size tests stand before each index, and short-circuiting stops at the first mismatch, so
  // short text is not read past its end.
  if (!ReadDigits(text, 0, 4, year) || text.size() < 5 || text[4] != '-' ||
      !ReadDigits(text, 5, 2, month) || text.size() < 8 || text[7] != '-' ||
      !ReadDigits(text, 8, 2, day)) {
    return Fail(ParseError(text, "want a date as YYYY-MM-DD"));
  }
  if (text.size() < 11 || text[10] != 'T') return Fail(ParseError(text, "want T between date and time"));
  if (!ReadDigits(text, 11, 2, hour) || text.size() < 14 || text[13] != ':' ||
      !ReadDigits(text, 14, 2, minute) || text.size() < 17 || text[16] != ':' ||
      !ReadDigits(text, 17, 2, second)) {
    return Fail(ParseError(text, "want a time as hh:mm:ss"));
  }
  // Has to precede the day check, because DaysIn uses the month as an array index.
  if (month < 1 || month > 12) return Fail(ParseError(text, "month out of range"));
  if (day < 1 || day > DaysIn(year, static_cast<int>(month))) {
    return Fail(ParseError(text, "day out of range"));
  }
  if (hour > 23 || minute > 59 || second > 59) return Fail(ParseError(text, "time out of range"));
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below a nanosecond and dropped.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return Fail(ParseError(text, "want digits after the decimal point"));
    // Scales a short fraction up to nanoseconds: ".5" reads 5 and is multiplied by ten eight
    // times, giving 500'000'000. With nine digits or more nothing is left to scale.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (pos == text.size()) return Fail(ParseError(text, "missing time zone"));
  int64_t offset = 0;
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int64_t oh = 0, om = 0;
    if (!ReadDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !ReadDigits(text, pos + 4, 2, om)) {
      return Fail(ParseError(text, "want a time zone as Z or ±hh:mm"));
    }
    if (oh > 23 || om > 59) return Fail(ParseError(text, "time zone offset out of range"));
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 00:30 at +01:00
    // is 23:30 UTC on the day before.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(ParseError(text, "want a time zone as Z or ±hh:mm"));
  }
  if (pos != text.size()) return Fail(ParseError(text, "extra text after the time zone"));

  const int64_t seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                          minute * 60 + second - offset;
  // Compared after the offset is applied, so the same instant written in another zone also gives
  // Time{}. It must precede the range check, which would refuse year 1.
  if (seconds == kYearOneUnixSeconds && nanos == 0) return Time{};
  // The representable span, checked in seconds so the product cannot overflow.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  // The upper bound leaves out the last, partial second, so adding up to 999'999'999 nanoseconds
  // below cannot overflow either.
  if (seconds >= kMaxSeconds || seconds < -kMaxSeconds) {
    return Fail(ParseError(text, "year out of range"));
  }
  return Time(std::chrono::nanoseconds(seconds * kNanosPerSecond + nanos));
}

int64_t ToUnixSeconds(Time t) {
  int64_t seconds = 0, nanos = 0;
  Split(t, seconds, nanos);
  return seconds;
}

int64_t ToUnixMillis(Time t) { return FloorDiv(t.time_since_epoch().count(), 1'000'000); }

int64_t ToUnixNanos(Time t) { return t.time_since_epoch().count(); }

Time FromUnixSeconds(int64_t seconds) { return FromUnixSecondsAndNanos(seconds, 0); }

Time FromUnixMillis(int64_t millis) {
  // -1 ms splits into second -1 and 999 ms, so the nanoseconds passed on are not negative.
  return FromUnixSecondsAndNanos(FloorDiv(millis, 1000), (millis - FloorDiv(millis, 1000) * 1000) * 1'000'000);
}

Time FromUnixNanos(int64_t nanos) { return Time(std::chrono::nanoseconds(nanos)); }

CivilTime ToUTC(Time t) {
  int64_t seconds = 0, nanos = 0;
  Split(t, seconds, nanos);
  return Civil(seconds, nanos, 0);
}

CivilTime ToLocal(Time t) {
  int64_t seconds = 0, nanos = 0;
  Split(t, seconds, nanos);
  // The offset is looked up for this instant, so summer time follows the date converted and not
  // today's.
  return Civil(seconds, nanos, LocalOffsetSeconds(seconds));
}

Time FromUTC(int year, int month, int day, int hour, int minute, int second, int64_t nanosecond) {
  // Month first, so that day arithmetic starts from a real month.
  int64_t m = month - 1;
  // Month 0 gives m = -1, which floors to one year back and leaves m = 11, December.
  int64_t y = year + FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // Counting on from the first of the month lets any day number work: day 0 of March 2024 is 29
  // February.
  const int64_t days = DaysFromCivil(y, m + 1, 1) + (day - 1);
  const int64_t seconds = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  return FromUnixSecondsAndNanos(seconds, nanosecond);
}

Time FromLocal(int year, int month, int day, int hour, int minute, int second, int64_t nanosecond) {
  // std::tm holds no fraction, so whole seconds are carried into tm_sec and only the rest is added
  // after mktime.
  const int64_t carry = FloorDiv(nanosecond, kNanosPerSecond);
  nanosecond -= carry * kNanosPerSecond;
  RefreshZone();
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = static_cast<int>(second + carry);
  // A negative value leaves it to mktime to work out whether summer time applies.
  tm.tm_isdst = -1;
  const std::time_t seconds = mktime(&tm);
  return FromUnixSecondsAndNanos(static_cast<int64_t>(seconds), nanosecond);
}

void PinLocalZone() {
  // The leading colon has the C library take the rest as a zone file. When this sets TZ,
  // RefreshZone sees a new value at a thread's next local conversion and calls tzset() once more.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  tzset();
}

}  // namespace pontrel::platform::time
