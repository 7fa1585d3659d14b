/*
 * Builds the start and end texts of a time window. ResolveWindow fills an empty start or end from
 * the same `now`, then runs both through CheckRfc3339, defaults included, and reports a bad start
 * before a bad end. Defaults are computed on broken-down local time, not by subtracting seconds,
 * so the time of day survives a change of zone offset.
 */
#include "ptl/time_window.h"

#include <cstdio>

#include "ptl/text.h"

namespace pontrel::ptl {

std::string LocalRfc3339(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[40];
  // The sign is split off first so both parts divide as positive numbers: 5400 seconds give
  // "+01:30".
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  return out + zone;
}

std::string WindowStart(WindowBack back, std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  switch (back) {
    // The day may fall below 1 here: 3 March becomes day -4, which mktime turns into 24 February
    // in a common year.
    case WindowBack::kSevenDays: local.tm_mday -= 7; break;
    case WindowBack::kThirtyDays: local.tm_mday -= 30; break;
    case WindowBack::kOneMonth: local.tm_mon -= 1; break;
  }
  // mktime normalises the fields (a 31 February becomes 3 March) and picks
  // the zone offset of the new date.
  local.tm_isdst = -1;
  return LocalRfc3339(std::mktime(&local));
}

Result<void> CheckRfc3339(std::string_view text) {
  if (IsRfc3339(text)) return {};
  return Fail("parsing time \"" + std::string(text) +
              "\": not an RFC 3339 date-time (2006-01-02T15:04:05Z07:00)");
}

Result<Window> ResolveWindow(const std::string& start, const std::string& end, WindowBack back,
                             std::time_t now) {
  Window window{start.empty() ? WindowStart(back, now) : start,
                end.empty() ? LocalRfc3339(now) : end};
  if (auto ok = CheckRfc3339(window.start); !ok)
    return std::unexpected(
        Wrap("invalid start time format (use RFC3339: 2006-01-02T15:04:05Z)", ok.error()));
  if (auto ok = CheckRfc3339(window.end); !ok)
    return std::unexpected(
        Wrap("invalid end time format (use RFC3339: 2006-01-02T15:04:05Z)", ok.error()));
  return window;
}

}  // namespace pontrel::ptl
