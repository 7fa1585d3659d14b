/*
 * Checks formatting, parsing, calendar conversion and Unix conversion against fixed texts and
 * numbers, with stress on times before the epoch, the ends of the range and fields that overflow.
 * Results are mostly compared as formatted text, so many cases exercise the formatter along with
 * the function under test. The local-time tests change the process-wide TZ variable through a
 * guard that restores it, so they must not run alongside other threads that use the environment.
 */
#include "platform/time/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace pontrel::platform::time {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  // Copies the old value before setenv can invalidate the pointer. It does not call tzset(), so
  // the code under test has to notice the change itself.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
  }
  // Guards in one scope are destroyed in reverse order, so each puts back the value its
  // predecessor set, and the first restores the original.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  // Empty means TZ was not set, which differs from being set to an empty text.
  std::optional<std::string> old_;
};

TEST(FormatRFC3339, TrimsTheFractionAndWritesTheZone) {
  struct Case {
    Time in;
    std::string_view nano;
    std::string_view seconds;
  };
  // The case at -1 ns shows that the dropped fraction belongs to the floored second, 23:59:59, and
  // not to the epoch. 2262-04-11T23:47:16 is second 9'223'372'036, the last whole one that fits in
  // int64 nanoseconds.
  const Case cases[] = {
      {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {FromUnixNanos(1), "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z"},
      {FromUnixMillis(1'700'000'000'120), "2023-11-14T22:13:20.12Z", "2023-11-14T22:13:20Z"},
      {FromUnixNanos(-1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {FromUTC(2000, 2, 29, 12), "2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {FromUTC(2262, 4, 11, 23, 47, 16), "2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z"},
      {FromUTC(1678, 1, 1), "1678-01-01T00:00:00Z", "1678-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(FormatRFC3339Nano(c.in), c.nano);
    EXPECT_EQ(FormatRFC3339(c.in), c.seconds);
  }
}

TEST(FormatRFC3339, LocalZoneOffsets) {
  // POSIX zone rules need no zone database.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // POSIX zone strings count hours west of UTC, so CET-1 is one hour ahead. January has +01:00,
  // while July lies between the March and October switches and has +02:00.
  EXPECT_EQ(FormatRFC3339Nano(FromUTC(2024, 1, 15, 12, 0, 0, 5'000'000), false),
            "2024-01-15T13:00:00.005+01:00");
  EXPECT_EQ(FormatRFC3339(FromUTC(2024, 7, 15, 12), false), "2024-07-15T14:00:00+02:00");
  ScopedTZ west("<-0330>3:30");
  // 02:00 less 3:30 is 22:30 on the day before, so the date must move with the time.
  EXPECT_EQ(FormatRFC3339(FromUTC(2024, 7, 15, 2), false), "2024-07-14T22:30:00-03:30");
  ScopedTZ utc("UTC0");
  // A local zone at offset zero must give "Z" and not "+00:00".
  EXPECT_EQ(FormatRFC3339(FromUTC(2024, 7, 15, 2), false), "2024-07-15T02:00:00Z");
}

TEST(ParseRFC3339, ReadsFractionsAndZones) {
  struct Case {
    std::string_view in;
    std::string_view want;  // as FormatRFC3339Nano writes the result
  };
  // Subtracting an offset may change the date: 00:30 at +01:00 on 1 January falls in the old year.
  // The 1969 case has second -1 and a fraction of 500'000'000, which still counts forward from
  // that second.
  const Case cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.1Z", "2024-01-02T03:04:05.1Z"},
      {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05.1234567891Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05.000Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05+01:00", "2024-01-02T02:04:05Z"},
      {"2024-01-02T00:30:00-05:30", "2024-01-02T06:00:00Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> t = ParseRFC3339(c.in);
    // Stops the test on failure, before the result is dereferenced below.
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want);
  }
  EXPECT_TRUE(IsZero(*ParseRFC3339("0001-01-01T00:00:00Z")));
  // 01:00 at +01:00 is the same instant as the zero time's text, so it must give Time{} as well.
  EXPECT_TRUE(IsZero(*ParseRFC3339("0001-01-01T01:00:00+01:00")));
}

TEST(ParseRFC3339, RefusesMalformedText) {
  struct Case {
    std::string_view in;
    std::string_view reason;
  };
  // Each reason belongs to the first check that fails, so the texts also fix the order of the
  // checks. The last two dates are valid in the calendar but lie outside what int64 nanoseconds
  // can hold.
  const Case cases[] = {
      {"2024-01-02T03:04:05", "missing time zone"},
      {"2024-01-02T03:04:05.5", "missing time zone"},
      {"2024-01-02", "want T between date and time"},
      {"2024-01-02 03:04:05Z", "want T between date and time"},
      {"2024-1-02T03:04:05Z", "want a date as YYYY-MM-DD"},
      {"", "want a date as YYYY-MM-DD"},
      {"2024-01-02T3:04:05Z", "want a time as hh:mm:ss"},
      {"2024-13-02T03:04:05Z", "month out of range"},
      {"2023-02-29T03:04:05Z", "day out of range"},
      {"2024-04-31T03:04:05Z", "day out of range"},
      {"2024-01-02T24:00:00Z", "time out of range"},
      {"2024-01-02T23:59:60Z", "time out of range"},
      {"2024-01-02T03:04:05.Z", "want digits after the decimal point"},
      {"2024-01-02T03:04:05z", "want a time zone as Z or ±hh:mm"},
      {"2024-01-02T03:04:05+0100", "want a time zone as Z or ±hh:mm"},
      {"2024-01-02T03:04:05+24:00", "time zone offset out of range"},
      {"2024-01-02T03:04:05Zjunk", "extra text after the time zone"},
      {"3000-01-01T00:00:00Z", "year out of range"},
      {"1600-01-01T00:00:00Z", "year out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "parsing time \"" + std::string(c.in) + "\": " + std::string(c.reason));
    EXPECT_EQ(t.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(FromUTC, NormalisesOutOfRangeFields) {
  struct Case {
    int y, mo, d, h, mi, s;
    int64_t ns;
    std::string_view want;
  };
  // Month 25 is 24 months past January 2024, hence January 2026. Day 0 of March gives 29 or 28
  // February depending on the year, and 1'500'000'000 ns carries one second and leaves .5.
  const Case cases[] = {
      {2024, 13, 1, 0, 0, 0, 0, "2025-01-01T00:00:00Z"},
      {2024, 0, 1, 0, 0, 0, 0, "2023-12-01T00:00:00Z"},
      {2024, -1, 1, 0, 0, 0, 0, "2023-11-01T00:00:00Z"},
      {2024, 25, 1, 0, 0, 0, 0, "2026-01-01T00:00:00Z"},
      {2024, 3, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z"},
      {2023, 3, 0, 0, 0, 0, 0, "2023-02-28T00:00:00Z"},
      {2024, 1, 32, 0, 0, 0, 0, "2024-02-01T00:00:00Z"},
      {2024, 1, 31, 25, 0, 0, 0, "2024-02-01T01:00:00Z"},
      {2024, 1, 1, 0, -1, 0, 0, "2023-12-31T23:59:00Z"},
      {2024, 1, 1, 0, 0, 0, -1, "2023-12-31T23:59:59.999999999Z"},
      {2024, 1, 1, 0, 0, 0, 1'500'000'000, "2024-01-01T00:00:01.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339Nano(FromUTC(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns)), c.want);
  }
}

TEST(LocalTime, FollowsTZAndNormalises) {
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // First of next month from a 31st, in winter and across the summer switch.
  EXPECT_EQ(FormatRFC3339(FromLocal(2024, 12 + 1, 1), false), "2025-01-01T00:00:00+01:00");
  // Summer time starts early on this very day, so noon already has +02:00.
  EXPECT_EQ(FormatRFC3339(FromLocal(2024, 3, 31, 12), false), "2024-03-31T12:00:00+02:00");
  // February 2024 has 29 days, so day 30 rolls over to 1 March.
  EXPECT_EQ(FormatRFC3339(FromLocal(2024, 2, 30), false), "2024-03-01T00:00:00+01:00");
  // Written in UTC by default: local midnight in winter is 23:00 on the day before.
  EXPECT_EQ(FormatRFC3339Nano(FromLocal(2024, 1, 1, 0, 0, 0, 250'000'000)),
            "2023-12-31T23:00:00.25Z");

  // Two hours of summer offset carry 22:30 past midnight, so month, day, weekday and day of the
  // year all move on. The first half of a leap year has 182 days, which makes 1 July day 183.
  CivilTime c = ToLocal(FromUTC(2024, 6, 30, 22, 30, 15, 7));
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 7);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 0);
  EXPECT_EQ(c.minute, 30);
  EXPECT_EQ(c.second, 15);
  EXPECT_EQ(c.nanosecond, 7);
  EXPECT_EQ(c.weekday, 1);  // Monday
  EXPECT_EQ(c.yearday, 183);
  EXPECT_EQ(c.utc_offset_seconds, 7200);

  // One nanosecond before the epoch must borrow from every field, down to the weekday before
  // Thursday.
  CivilTime u = ToUTC(FromUnixNanos(-1));
  EXPECT_EQ(u.year, 1969);
  EXPECT_EQ(u.yearday, 365);
  EXPECT_EQ(u.weekday, 3);  // Wednesday
  EXPECT_EQ(u.nanosecond, 999'999'999);
}

TEST(LocalTime, AChangedTZIsSeenAndPinningKeepsTheZone) {
  const Time t = FromUTC(2024, 1, 15, 12);
  {
    ScopedTZ utc("UTC0");
    // This conversion makes the thread remember UTC0, so the next one proves that a changed value
    // is noticed.
    EXPECT_EQ(ToLocal(t).utc_offset_seconds, 0);
    setenv("TZ", "XST-5:30", 1);  // no tzset() in between
    EXPECT_EQ(ToLocal(t).utc_offset_seconds, 5 * 3600 + 1800);
    // 17:30 less 5:30 is 12:00 UTC, which shows that the opposite direction follows the new zone
    // too.
    EXPECT_EQ(FromLocal(2024, 1, 15, 17, 30), t);
    // A TZ that is set stays as it is.
    PinLocalZone();
    EXPECT_STREQ(std::getenv("TZ"), "XST-5:30");
  }
  ScopedTZ keep("UTC0");  // puts back whatever TZ was before
  unsetenv("TZ");
  // The machine's own zone is unknown here, so the test compares the offset before and after
  // pinning with no fixed number.
  const int system_offset = ToLocal(t).utc_offset_seconds;
  PinLocalZone();
  ASSERT_NE(std::getenv("TZ"), nullptr);
  EXPECT_EQ(ToLocal(t).utc_offset_seconds, system_offset);
}

TEST(Unix, ConversionsFloorAndSaturate) {
  // Truncating division would give 0 for both of these; flooring gives -1.
  EXPECT_EQ(ToUnixSeconds(FromUnixNanos(-1)), -1);
  EXPECT_EQ(ToUnixMillis(FromUnixNanos(-1)), -1);
  EXPECT_EQ(ToUnixMillis(FromUnixNanos(1'999'999)), 1);
  EXPECT_EQ(ToUnixNanos(FromUnixMillis(-1)), -1'000'000);
  EXPECT_EQ(ToUnixSeconds(FromUnixSeconds(1'700'000'000)), 1'700'000'000);
  // Multiplying by a billion overflows here, and the result must clamp to the nearest end and not
  // wrap around.
  EXPECT_EQ(FromUnixSeconds(std::numeric_limits<int64_t>::max()), Time::max());
  EXPECT_EQ(FromUnixSeconds(std::numeric_limits<int64_t>::min()), Time::min());
  EXPECT_GT(ToUnixSeconds(Now()), 1'700'000'000);
}

}  // namespace
}  // namespace pontrel::platform::time
