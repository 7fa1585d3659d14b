/*
 * Turns instants into one fixed-width UTC text and reads that text back, along with looser
 * variants. Formatting splits the instant into a calendar day and the nanoseconds since its
 * midnight, then puts each digit group at a fixed offset. Parsing checks the fixed positions
 * first, then moves one cursor over an optional fraction and an optional zone suffix, and fails
 * unless the cursor ends exactly at the end of the text. A text without a zone counts as UTC.
 */
#include "platform/sql/time_text.h"

#include <cstring>
#include <chrono>

namespace pontrel::platform::sql {
namespace {

// Fills from the right, so 7 at width 2 becomes 07. v must not be negative, and digits beyond the
// width are dropped.
void Put(char* out, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

void FormatTimeTo(Time t, char* out) {
  using namespace std::chrono;
  // Rounding down rather than toward zero keeps the rest of the day non-negative for instants
  // before 1970 too.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto rest = t - day;
  int64_t ns = rest.count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  int y = static_cast<int>(ymd.year());
  if (y < 0) y = 0;
  if (y > 9999) y = 9999;
  Put(out, y, 4);
  out[4] = '-';
  Put(out + 5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = '-';
  Put(out + 8, static_cast<unsigned>(ymd.day()), 2);
  out[10] = ' ';
  Put(out + 11, secs / 3600, 2);
  out[13] = ':';
  Put(out + 14, secs / 60 % 60, 2);
  out[16] = ':';
  Put(out + 17, secs % 60, 2);
  out[19] = '.';
  Put(out + 20, frac, 9);
  std::memcpy(out + 29, "+00:00", 6);
}

std::string FormatTime(Time t) {
  std::string s(kTimeTextSize, '\0');
  FormatTimeTo(t, s.data());
  return s;
}

Result<Time> ParseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail("cannot parse time stamp \"" + std::string(s) + "\""); };
  int y, mo, d, h, mi, sec;
  // The length test must come before s[4] and the other direct indexing.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t scale = 100'000'000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // For .123 this adds 100000000, 20000000 and 3000000. From the tenth digit on scale is 0, so
      // further digits are accepted but add nothing.
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset_s = 0;
  if (pos < s.size()) {
    char c = s[pos];
    if (c == 'Z' || c == 'z') {
      ++pos;
    } else if (c == '+' || c == '-') {
      int oh = 0, om = 0;
      if (!Digits(s, pos + 1, 2, oh)) return bad();
      pos += 3;
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size()) {
        if (!Digits(s, pos, 2, om)) return bad();
        pos += 2;
      }
      offset_s = (oh * 3600 + om * 60) * (c == '+' ? 1 : -1);
    } else {
      return bad();
    }
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // The offset is subtracted to get UTC: +02:00 takes off 7200 seconds. Second 60 rolls over into
  // the next minute.
  Time t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac_ns} -
           seconds{offset_s};
  return t;
}

}  // namespace pontrel::platform::sql
