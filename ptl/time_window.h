#pragma once
// The time windows that the budget history and analytics commands send:
// RFC 3339 texts in the local zone, and the checks of texts the user typed.

#include <ctime>
#include <string>
#include <string_view>

#include "ptl/error.h"

namespace pontrel::ptl {

// How far back a window starts when --start is not given.
enum class WindowBack { kSevenDays, kThirtyDays, kOneMonth };

// `t` in the local zone with seconds and the zone's offset, "Z" for UTC:
// "2025-03-10T14:05:00+01:00".
std::string LocalRfc3339(std::time_t t);

// The default start before `now`, as LocalRfc3339 writes it. Days are
// counted in calendar days of the local zone (the time of day is kept);
// a month back keeps the day, and a day past the end of the earlier month
// carries into the month after it (31 March gives 3 March in a common
// year).
std::string WindowStart(WindowBack back, std::time_t now);

// A refusal naming the text when it is not an RFC 3339 date-time.
Result<void> CheckRfc3339(std::string_view text);

struct Window {
  std::string start;
  std::string end;
};

// The typed texts, or the defaults for the empty ones, checked in order:
// "invalid start time format (use RFC3339: 2006-01-02T15:04:05Z): %w",
// then the same for the end.
Result<Window> ResolveWindow(const std::string& start, const std::string& end, WindowBack back,
                             std::time_t now);

}  // namespace pontrel::ptl
