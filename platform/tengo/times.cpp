// The times module. Times are instants in Unix nanoseconds and read in UTC;
// layouts are Go's reference-time layouts.

#include <chrono>
#include <thread>

#include "platform/tengo/heap.h"
#include "platform/tengo/module_util.h"
#include "platform/tengo/stdlib.h"
#include "platform/text/duration.h"
#include "platform/time/time.h"

namespace pontrel::platform::tengo::detail {

namespace {

namespace ptime = platform::time;

// Zero-based, while CivilTime months and script months start at 1, so lookups subtract one. The
// first three letters of each name double as the short form for the Jan layout token.
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
// Indexed directly by weekday with Sunday as 0, so no shift is needed here, unlike for months.
const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};

// Splits an instant into UTC calendar fields. kZeroTime is a sentinel for 1 January of year 1, a
// Monday, which 64-bit Unix nanoseconds cannot reach, so its fields are filled in by hand instead
// of converted.
ptime::CivilTime Civil(int64_t t) {
  if (t == kZeroTime) {
    ptime::CivilTime c;
    c.year = 1;
    c.month = 1;
    c.day = 1;
    c.weekday = 1;
    c.yearday = 1;
    return c;
  }
  return ptime::ToUTC(ptime::FromUnixNanos(t));
}

// Appends v padded on the left to width. The sign goes first and is not counted, so -5 at width 4
// gives -0005, and a value wider than width is written whole.
void Num(std::string& out, int64_t v, int width, char pad = '0') {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(s.size()); i < width; ++i) out += pad;
  out += s;
}

// substr clamps to the length of s, so an s shorter than p compares unequal instead of reading
// past its end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Scans the layout from left to right, replacing each recognised token with the matching field and
// copying other bytes through. For 15:07 the layout 3:04PM gives 3:07PM: 3 is the 12-hour clock,
// 04 the minute and PM the half of the day.
std::string FormatLayout(int64_t t, std::string_view layout) {
  ptime::CivilTime c = Civil(t);
  std::string out;
  size_t i = 0;
  while (i < layout.size()) {
    std::string_view rest = layout.substr(i);
    // Advances i only on a match. rest keeps its old start until the next pass, so later branches
    // still test the same position.
    auto take = [&](std::string_view p) {
      if (StartsWith(rest, p)) {
        i += p.size();
        return true;
      }
      return false;
    };
    // The order of this chain matters: a longer token must be tried before one that is its prefix.
    // With Jan ahead of January, the letters uary would be left over as literal text; likewise
    // 2006 comes before 2 and 15 before 1.
    if (take("January")) out += kMonths[c.month - 1];
    else if (take("Jan")) out += std::string_view(kMonths[c.month - 1]).substr(0, 3);
    else if (take("Monday")) out += kDays[c.weekday];
    else if (take("Mon")) out += std::string_view(kDays[c.weekday]).substr(0, 3);
    else if (take("MST")) out += "UTC";
    else if (take("2006")) Num(out, c.year, 4);
    else if (take("002")) Num(out, c.yearday, 3);
    else if (take("01")) Num(out, c.month, 2);
    else if (take("02")) Num(out, c.day, 2);
    else if (take("06")) Num(out, c.year % 100, 2);
    else if (take("_2")) Num(out, c.day, 2, ' ');
    else if (take("15")) Num(out, c.hour, 2);
    else if (take("03")) Num(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
    else if (take("04")) Num(out, c.minute, 2);
    else if (take("05")) Num(out, c.second, 2);
    else if (take("1")) Num(out, c.month, 1);
    else if (take("2")) Num(out, c.day, 1);
    else if (take("3")) Num(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 1);
    else if (take("4")) Num(out, c.minute, 1);
    else if (take("5")) Num(out, c.second, 1);
    else if (take("PM")) out += c.hour >= 12 ? "PM" : "AM";
    else if (take("pm")) out += c.hour >= 12 ? "pm" : "am";
    else if (take("Z07:00:00") || take("Z07:00") || take("Z0700") || take("Z07")) out += 'Z';
    else if (take("-07:00:00")) out += "+00:00:00";
    else if (take("-07:00")) out += "+00:00";
    else if (take("-0700")) out += "+0000";
    else if (take("-07")) out += "+00";
    else if ((rest[0] == '.' || rest[0] == ',') && rest.size() > 1 &&
             (rest[1] == '0' || rest[1] == '9')) {
      char digit = rest[1];
      size_t n = 1;
      while (n < rest.size() && rest[n] == digit) ++n;
      // Only a fraction when no digit follows.
      if (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
        // In the layout 02.01.2006 the .01 is a dot and a month, not a fraction. Only the dot is
        // copied here, and the next pass sees 01 as the month token.
        out += rest[0];
        ++i;
        continue;
      }
      // n also counts the separator, so the number of fraction digits is one less.
      int digits = static_cast<int>(n - 1);
      std::string frac;
      // Padding to nine digits first keeps leading zeros, and the cut then truncates without
      // rounding: 5000000 ns becomes 005000000, which .000 prints as .005. Runs longer than nine
      // still yield nine digits.
      Num(frac, c.nanosecond, 9);
      frac.resize(static_cast<size_t>(std::min(digits, 9)));
      if (digit == '9') {
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        // Nines drop trailing zeros, so 120000000 ns under .999 prints .12. When nothing is left
        // the separator goes too, and a whole second shows no fraction.
        if (!frac.empty()) {
          out += rest[0];
          out += frac;
        }
      } else {
        out += rest[0];
        out += frac;
      }
      i += n;
    } else {
      out += rest[0];
      ++i;
    }
  }
  return out;
}

// Reads a Go layout; supports the numeric fields, month and day names,
// AM/PM, fractions and numeric or Z zones.
Result<int64_t> ParseLayout(std::string_view layout, std::string_view value) {
  // Fields the layout does not mention keep these defaults. Year 1 lies below the range check near
  // the end, so a layout without a year ends in an error.
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  // offset is in seconds east of UTC and changes only for numeric zones. A zone name read under
  // MST is skipped and leaves it at 0, so the reading is taken as UTC.
  int64_t nanos = 0, offset = 0;
  bool pm = false, have_pm = false;
  // i walks the layout and v walks the value; each branch below moves both past what it has
  // matched.
  size_t i = 0, v = 0;
  auto bad = [&]() -> Result<int64_t> {
    return Fail("parsing time \"" + std::string(value) + "\" as \"" + std::string(layout) +
                "\": cannot parse");
  };
  // Reads as many digits as it can, up to max, and fails below min. Callers pass a min of at least
  // 1 and a max of at most 4, so stoi sees neither an empty string nor an overflowing number. v
  // may have moved on failure, which is harmless because the parse then ends.
  auto digits = [&](int min, int max, int& out) {
    size_t start = v;
    while (v < value.size() && v - start < static_cast<size_t>(max) && value[v] >= '0' &&
           value[v] <= '9')
      ++v;
    if (v - start < static_cast<size_t>(min)) return false;
    out = std::stoi(std::string(value.substr(start, v - start)));
    return true;
  };
  while (i < layout.size()) {
    std::string_view rest = layout.substr(i);
    auto take = [&](std::string_view p) {
      if (StartsWith(rest, p)) {
        i += p.size();
        return true;
      }
      return false;
    };
    // Branches clear this when the value does not fit the token. For the two-digit year token 06
    // the century turns at 69: 69 reads as 1969 and 68 as 2068.
    bool ok = true;
    if (take("January") || take("Jan")) {
      bool full = rest[3] == 'u' && StartsWith(rest, "January");
      ok = false;
      for (int m = 0; m < 12; ++m) {
        std::string_view name = kMonths[m];
        // A short token compares and consumes just three letters, in exact case. Under Jan the
        // value March matches as Mar, and the remaining ch must then fit whatever follows in the
        // layout.
        if (!full) name = name.substr(0, 3);
        if (StartsWith(value.substr(v), name)) {
          month = m + 1;
          v += name.size();
          ok = true;
          break;
        }
      }
    } else if (take("Monday") || take("Mon")) {
      // The day name must be a real one but is not stored, so a weekday that disagrees with the
      // date is accepted.
      bool full = StartsWith(rest, "Monday");
      ok = false;
      for (const char* d : kDays) {
        std::string_view name = d;
        if (!full) name = name.substr(0, 3);
        if (StartsWith(value.substr(v), name)) {
          v += name.size();
          ok = true;
          break;
        }
      }
    } else if (take("MST")) {
      while (v < value.size() && std::isupper(static_cast<unsigned char>(value[v]))) ++v;
    } else if (take("2006")) ok = digits(4, 4, year);
    else if (take("002")) { int yd; ok = digits(3, 3, yd); }
    else if (take("01")) ok = digits(2, 2, month);
    else if (take("02")) ok = digits(2, 2, day);
    else if (take("06")) { ok = digits(2, 2, year); year += year >= 69 ? 1900 : 2000; }
    else if (take("_2")) { if (v < value.size() && value[v] == ' ') ++v; ok = digits(1, 2, day); }
    else if (take("15")) ok = digits(1, 2, hour);
    else if (take("03")) ok = digits(2, 2, hour);
    else if (take("04")) ok = digits(2, 2, minute);
    else if (take("05")) ok = digits(2, 2, second);
    else if (take("1")) ok = digits(1, 2, month);
    else if (take("2")) ok = digits(1, 2, day);
    else if (take("3")) ok = digits(1, 2, hour);
    else if (take("4")) ok = digits(1, 2, minute);
    else if (take("5")) ok = digits(1, 2, second);
    else if (take("PM") || take("pm")) {
      std::string_view s = value.substr(v, 2);
      // Only noted here, since the hour may come later in the layout; the conversion to 24 hours
      // waits until all fields are read.
      have_pm = true;
      if (s == "PM" || s == "pm") pm = true;
      else if (s != "AM" && s != "am") ok = false;
      v += 2;
    } else if (take("Z07:00") || take("-07:00") || take("Z0700") || take("-0700") || take("Z07") ||
               take("-07")) {
      // Whichever zone token the layout holds, the value may give Z or a signed offset, and the
      // colon and minutes are optional: +05:30, +0530 and +05 all pass.
      if (v < value.size() && value[v] == 'Z') {
        ++v;
      } else if (v < value.size() && (value[v] == '+' || value[v] == '-')) {
        int sign = value[v] == '-' ? -1 : 1;
        ++v;
        int hh = 0, mm = 0;
        ok = digits(2, 2, hh);
        if (ok && v < value.size() && value[v] == ':') ++v;
        if (ok && v < value.size() && value[v] >= '0' && value[v] <= '9') ok = digits(2, 2, mm);
        // East is positive: +05:30 gives 19800 and -08:00 gives -28800.
        offset = sign * (hh * 3600 + mm * 60);
      } else {
        ok = false;
      }
    } else if ((rest[0] == '.' || rest[0] == ',') && rest.size() > 1 &&
               (rest[1] == '0' || rest[1] == '9')) {
      size_t n = 1;
      while (n < rest.size() && rest[n] == rest[1]) ++n;
      i += n;
      // The value may carry any number of fraction digits, whatever the count in the layout, and a
      // dot or a comma is accepted for either.
      if (v < value.size() && (value[v] == '.' || value[v] == ',')) {
        ++v;
        size_t start = v;
        while (v < value.size() && value[v] >= '0' && value[v] <= '9') ++v;
        std::string f(value.substr(start, v - start));
        // Pads on the right to make nanoseconds, so .5 becomes 500000000. Digits past the ninth
        // are cut off, not rounded.
        f.resize(9, '0');
        nanos = std::stoll(f.substr(0, 9));
      } else if (rest[1] == '0') {
        // Zeros in the layout make the fraction mandatory, while nines let the value leave it out.
        ok = false;
      }
    } else {
      if (v >= value.size() || value[v] != rest[0]) ok = false;
      ++i;
      // v can step past the end here, but only when ok is already false, so the parse stops before
      // v is used again.
      ++v;
    }
    if (!ok) return bad();
    // A fraction may follow seconds even when the layout has none.
    if (i < layout.size() && StartsWith(layout.substr(i - std::min<size_t>(i, 2)), "05") &&
        v < value.size() && value[v] == '.' && (i >= layout.size() || layout[i] != '.')) {
      // With the layout 15:04:05Z07:00 and the value 10:20:30.25Z, i stands on the layout's Z and
      // v on the dot. This reads 250000000 ns and leaves v on the Z for the zone token.
      ++v;
      size_t start = v;
      while (v < value.size() && value[v] >= '0' && value[v] <= '9') ++v;
      std::string f(value.substr(start, v - start));
      f.resize(9, '0');
      nanos = std::stoll(f.substr(0, 9));
    }
  }
  // The layout is used up by now, so whatever remains of the value is an error.
  if (v != value.size()) {
    return Fail("parsing time \"" + std::string(value) + "\": extra text: \"" +
                std::string(value.substr(v)) + "\"");
  }
  if (have_pm) {
    // On the 12-hour clock 3 PM becomes 15, 12 PM stays 12 and 12 AM becomes 0. A marker next to
    // an hour above 12 is refused.
    if (hour > 12) return bad();
    if (pm && hour < 12) hour += 12;
    if (!pm && hour == 12) hour = 0;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return Fail("parsing time \"" + std::string(value) + "\": field out of range");
  // Signed 64-bit nanoseconds run from September 1677 to April 2262, so these are the whole years
  // that fit. The spare months at both ends leave room for the zone offset subtracted below.
  if (year < 1678 || year > 2261) return Fail("parsing time \"" + std::string(value) + "\": year out of range");
  ptime::Time t = ptime::FromUTC(year, month, day, hour, minute, second, nanos);
  // A reading east of UTC is an earlier instant: 12:00 at +05:30 is 06:30 UTC.
  return ptime::ToUnixNanos(t) - offset * 1000000000;
}

// FromUTC for script input: refuses readings whose instant falls outside
// what Unix nanoseconds hold, before any arithmetic can overflow.
int64_t SafeFromUTC(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                    int64_t second, int64_t nanos) {
  // These first limits keep the sums below from overflowing. Fields may still lie outside their
  // usual ranges, such as month 14, and count towards the year estimate.
  constexpr int64_t kBig = 1000000000000;
  if (std::abs(year) > 100000 || std::abs(month) > 1200000 || std::abs(day) > 40000000 ||
      std::abs(hour) > kBig || std::abs(minute) > kBig || std::abs(second) > kBig ||
      nanos > INT64_MAX / 2 || nanos < INT64_MIN / 2)
    throw ScriptError{"time out of range"};
  // Division truncates toward zero, so months below 1 need their own branch to round down: month
  // 14 adds one year, month 0 is the previous December and takes one off, and month -12 takes off
  // two.
  int64_t y = year + (month - 1 >= 0 ? (month - 1) / 12 : -((12 - month) / 12));
  int64_t extra_days = day + hour / 24 + minute / 1440 + second / 86400 + nanos / 86400000000000;
  // A rough estimate in 365-day years: year 2024 with day 400 gives 2025. Because it is inexact,
  // the limits sit one year inside the 1678 to 2261 that ParseLayout accepts.
  int64_t approx = y + extra_days / 365;
  if (approx < 1679 || approx > 2260) throw ScriptError{"time out of range"};
  return ptime::ToUnixNanos(ptime::FromUTC(static_cast<int>(year), static_cast<int>(month),
                                           static_cast<int>(day), static_cast<int>(hour),
                                           static_cast<int>(minute), static_cast<int>(second),
                                           nanos));
}

// Does not compare i with the argument count, so callers settle the count first.
int64_t ArgTime(Args a, size_t i, const char* name) {
  if (a[i].kind() != Kind::kTime) ThrowArgType(name, "time(compatible)", a[i]);
  return a[i].AsTime();
}

// Dividing as integers first keeps precision that converting a large nanosecond count straight to
// double would lose. Ninety minutes in hours is 1 whole plus 0.5; a negative d gives two negative
// parts that still add up.
double DurationIn(int64_t d, int64_t unit) {
  int64_t whole = d / unit, rest = d % unit;
  return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(unit);
}

}  // namespace

// The nines in the layout hide a zero fraction, giving text like 2024-03-05 07:08:09 +0000 UTC.
std::string TimeString(int64_t unix_nanos) {
  return FormatLayout(unix_nanos, "2006-01-02 15:04:05.999999999 -0700 MST");
}

// Builds a new map of constants and functions. Bad text given to parse or parse_duration comes
// back to the script as an error value, while an out-of-range time throws ScriptError.
ValueMap TimesModule() {
  ValueMap m;
  const std::pair<const char*, const char*> kFormats[] = {
      {"format_ansic", "Mon Jan _2 15:04:05 2006"},
      {"format_unix_date", "Mon Jan _2 15:04:05 MST 2006"},
      {"format_ruby_date", "Mon Jan 02 15:04:05 -0700 2006"},
      {"format_rfc822", "02 Jan 06 15:04 MST"},
      {"format_rfc822z", "02 Jan 06 15:04 -0700"},
      {"format_rfc850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"format_rfc1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"format_rfc1123z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"format_rfc3339", "2006-01-02T15:04:05Z07:00"},
      {"format_rfc3339_nano", "2006-01-02T15:04:05.999999999Z07:00"},
      {"format_kitchen", "3:04PM"},
      {"format_stamp", "Jan _2 15:04:05"},
      {"format_stamp_milli", "Jan _2 15:04:05.000"},
      {"format_stamp_micro", "Jan _2 15:04:05.000000"},
      {"format_stamp_nano", "Jan _2 15:04:05.000000000"},
  };
  for (const auto& [k, v] : kFormats) m[k] = Value::String(v);
  // Durations are plain integers in nanoseconds, so a script can multiply these units and pass the
  // product to sleep or add.
  m["nanosecond"] = Value::Int(1);
  m["microsecond"] = Value::Int(1000);
  m["millisecond"] = Value::Int(1000000);
  m["second"] = Value::Int(1000000000);
  // The ll suffix forces 64-bit arithmetic; 60 times 1000000000 does not fit a 32-bit int.
  m["minute"] = Value::Int(60ll * 1000000000);
  m["hour"] = Value::Int(3600ll * 1000000000);
  const char* const kMonthKeys[] = {"january", "february", "march",     "april",   "may",      "june",
                                    "july",    "august",   "september", "october", "november", "december"};
  for (int i = 0; i < 12; ++i) m[kMonthKeys[i]] = Value::Int(i + 1);

  AddEnvFn(m, "sleep", [](Args a, const CallEnv& env) {
    WantArgs(a, 1);
    int64_t d = ArgInt(a, 0, "first");
    // The steady clock keeps the wait unaffected by changes to the wall clock. A negative duration
    // counts as zero and returns at once.
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::max<int64_t>(d, 0));
    // Sleep in slices so a stop request or the deadline ends the wait.
    while (std::chrono::steady_clock::now() < until) {
      if (env.stop.stop_requested()) throw ScriptError{"context canceled"};
      if (std::chrono::steady_clock::now() >= env.deadline) throw ScriptError{"context deadline exceeded"};
      // The last slice shrinks to the time left, so a 25 ms sleep takes roughly 10, 10 and 5 ms.
      // The 10 ms cap is also about how long a stop request can go unnoticed. min is given its
      // type because the two durations differ in unit.
      auto step = std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                 std::chrono::milliseconds(10));
      std::this_thread::sleep_for(step);
    }
    return Value();
  });
  AddFn(m, "parse_duration", [](Args a) {
    WantArgs(a, 1);
    auto d = text::ParseDuration(ArgStr(a, 0, "first"));
    if (!d) return WrapError(d.error().message());
    return Value::Int(d->count());
  });
  AddFn(m, "since", [](Args a) {
    WantArgs(a, 1);
    return Value::Int(ptime::ToUnixNanos(ptime::Now()) - ArgTime(a, 0, "first"));
  });
  AddFn(m, "until", [](Args a) {
    WantArgs(a, 1);
    return Value::Int(ArgTime(a, 0, "first") - ptime::ToUnixNanos(ptime::Now()));
  });
  AddFn(m, "duration_hours", [](Args a) {
    WantArgs(a, 1);
    return Value::Float(DurationIn(ArgInt(a, 0, "first"), 3600ll * 1000000000));
  });
  AddFn(m, "duration_minutes", [](Args a) {
    WantArgs(a, 1);
    return Value::Float(DurationIn(ArgInt(a, 0, "first"), 60ll * 1000000000));
  });
  AddFn(m, "duration_seconds", [](Args a) {
    WantArgs(a, 1);
    return Value::Float(DurationIn(ArgInt(a, 0, "first"), 1000000000));
  });
  AddFn(m, "duration_nanoseconds", [](Args a) {
    WantArgs(a, 1);
    return Value::Int(ArgInt(a, 0, "first"));
  });
  AddFn(m, "duration_string", [](Args a) {
    WantArgs(a, 1);
    return Value::String(text::FormatDuration(std::chrono::nanoseconds(ArgInt(a, 0, "first"))));
  });
  AddFn(m, "month_string", [](Args a) {
    WantArgs(a, 1);
    int64_t mo = ArgInt(a, 0, "first");
    // An out-of-range month yields marker text instead of an error, so 13 gives %!Month(13).
    if (mo < 1 || mo > 12) return Value::String("%!Month(" + std::to_string(mo) + ")");
    return Value::String(kMonths[mo - 1]);
  });
  AddFn(m, "date", [](Args a) {
    if (a.size() < 3 || a.size() > 7) ThrowArgCount();
    // Order is year, month, day, hour, minute, second, nanosecond. The first three are required,
    // so the defaults that count are the zeros for the time of day.
    int64_t f[7] = {0, 1, 1, 0, 0, 0, 0};
    for (size_t i = 0; i < a.size(); ++i) f[i] = ArgInt(a, i, kArgNames[i]);
    // Tighter than the limits in SafeFromUTC, so hour, minute and second fit the int casts made
    // there.
    if (std::abs(f[3]) > 1000000 || std::abs(f[4]) > 1000000 || std::abs(f[5]) > 1000000)
      throw ScriptError{"time out of range"};
    return Value::Time(SafeFromUTC(f[0], f[1], f[2], f[3], f[4], f[5], f[6]));
  });
  AddFn(m, "now", [](Args a) {
    WantArgs(a, 0);
    return Value::Time(ptime::ToUnixNanos(ptime::Now()));
  });
  AddFn(m, "parse", [](Args a) {
    WantArgs(a, 2);
    auto t = ParseLayout(ArgStr(a, 0, "first"), ArgStr(a, 1, "second"));
    if (!t) return WrapError(t.error().message());
    return Value::Time(*t);
  });
  AddFn(m, "unix", [](Args a) {
    WantArgs(a, 2);
    int64_t s = ArgInt(a, 0, "first"), ns = ArgInt(a, 1, "second");
    // Keeps s times 1000000000 within 64 bits; the largest s accepted is 9223372035.
    if (s > INT64_MAX / 1000000000 - 1 || s < INT64_MIN / 1000000000 + 1)
      throw ScriptError{"time out of range"};
    // ns is not limited to one second: 1 and 1500000000 give 2.5 seconds after the epoch. Unsigned
    // arithmetic makes a sum past the end wrap, where signed overflow would be undefined.
    return Value::Time(static_cast<int64_t>(static_cast<uint64_t>(s) * 1000000000u +
                                            static_cast<uint64_t>(ns)));
  });
  // Adds in unsigned arithmetic for the same reason as unix, so an extreme duration wraps around.
  // sub below does likewise.
  AddFn(m, "add", [](Args a) {
    WantArgs(a, 2);
    return Value::Time(static_cast<int64_t>(static_cast<uint64_t>(ArgTime(a, 0, "first")) +
                                            static_cast<uint64_t>(ArgInt(a, 1, "second"))));
  });
  AddFn(m, "sub", [](Args a) {
    WantArgs(a, 2);
    return Value::Int(static_cast<int64_t>(static_cast<uint64_t>(ArgTime(a, 0, "first")) -
                                           static_cast<uint64_t>(ArgTime(a, 1, "second"))));
  });
  AddFn(m, "add_date", [](Args a) {
    WantArgs(a, 4);
    // Works on calendar fields, not a fixed number of nanoseconds, so adding a month keeps the
    // time of day whatever the month's length.
    ptime::CivilTime c = Civil(ArgTime(a, 0, "first"));
    // Stops the additions below from overflowing. The clamp is far above the year, month and day
    // limits in SafeFromUTC, so a clamped amount is still refused and never passes as a smaller
    // shift.
    auto small = [](int64_t x) { return std::clamp<int64_t>(x, -100000000, 100000000); };
    return Value::Time(SafeFromUTC(c.year + small(ArgInt(a, 1, "second")),
                                   c.month + small(ArgInt(a, 2, "third")),
                                   c.day + small(ArgInt(a, 3, "fourth")), c.hour, c.minute,
                                   c.second, c.nanosecond));
  });
  AddFn(m, "after", [](Args a) {
    WantArgs(a, 2);
    return Value::Bool(ArgTime(a, 0, "first") > ArgTime(a, 1, "second"));
  });
  AddFn(m, "before", [](Args a) {
    WantArgs(a, 2);
    return Value::Bool(ArgTime(a, 0, "first") < ArgTime(a, 1, "second"));
  });
  // Pairs a script name with a getter. The lambdas capture nothing, so they convert to plain
  // function pointers and one loop can register them all.
  struct Field {
    const char* name;
    int64_t (*get)(const ptime::CivilTime&);
  };
  static const Field kFields[] = {
      {"time_year", [](const ptime::CivilTime& c) -> int64_t { return c.year; }},
      {"time_month", [](const ptime::CivilTime& c) -> int64_t { return c.month; }},
      {"time_day", [](const ptime::CivilTime& c) -> int64_t { return c.day; }},
      {"time_weekday", [](const ptime::CivilTime& c) -> int64_t { return c.weekday; }},
      {"time_hour", [](const ptime::CivilTime& c) -> int64_t { return c.hour; }},
      {"time_minute", [](const ptime::CivilTime& c) -> int64_t { return c.minute; }},
      {"time_second", [](const ptime::CivilTime& c) -> int64_t { return c.second; }},
      {"time_nanosecond", [](const ptime::CivilTime& c) -> int64_t { return c.nanosecond; }},
  };
  for (const Field& f : kFields) {
    // Copied so that the closure holds the pointer itself, not a reference to the loop variable.
    auto get = f.get;
    AddFn(m, f.name, [get](Args a) {
      WantArgs(a, 1);
      return Value::Int(get(Civil(ArgTime(a, 0, "first"))));
    });
  }
  AddFn(m, "time_unix", [](Args a) {
    WantArgs(a, 1);
    int64_t t = ArgTime(a, 0, "first");
    // The sentinel cannot be divided into seconds, so the Unix time of 1 January of year 1 is
    // returned directly, in line with the date Civil gives it.
    if (t == kZeroTime) return Value::Int(-62135596800);
    int64_t s = t / 1000000000;
    // Division truncates toward zero, so instants before the epoch with a remainder need one less:
    // -1500000000 ns divides to -1 and becomes -2.
    if (t % 1000000000 < 0) --s;
    return Value::Int(s);
  });
  AddFn(m, "time_unix_nano", [](Args a) {
    WantArgs(a, 1);
    return Value::Int(ArgTime(a, 0, "first"));
  });
  AddFn(m, "time_format", [](Args a) {
    WantArgs(a, 2);
    std::string layout = ArgStr(a, 1, "second");
    // Accounts for the result before it is built, at ten bytes per layout byte. Tokens grow far
    // less than that: 1 becomes at most two digits, and Monday at most the nine letters of
    // Wednesday.
    EnsureBytes(StringCost(layout.size() * 10));
    return Value::String(FormatLayout(ArgTime(a, 0, "first"), layout));
  });
  AddFn(m, "time_location", [](Args a) {
    WantArgs(a, 1);
    // Called only for its type check; the answer is the same for every time.
    ArgTime(a, 0, "first");
    return Value::String("UTC");
  });
  AddFn(m, "time_string", [](Args a) {
    WantArgs(a, 1);
    return Value::String(TimeString(ArgTime(a, 0, "first")));
  });
  AddFn(m, "is_zero", [](Args a) {
    WantArgs(a, 1);
    // Compares with the sentinel itself, the value that Civil reads as 1 January of year 1.
    return Value::Bool(ArgTime(a, 0, "first") == kZeroTime);
  });
  // A time value carries no zone and is read in UTC, so to_local and to_utc both return the
  // instant unchanged after the type check.
  AddFn(m, "to_local", [](Args a) {
    WantArgs(a, 1);
    return Value::Time(ArgTime(a, 0, "first"));
  });
  AddFn(m, "to_utc", [](Args a) {
    WantArgs(a, 1);
    return Value::Time(ArgTime(a, 0, "first"));
  });
  return m;
}

}  // namespace pontrel::platform::tengo::detail
