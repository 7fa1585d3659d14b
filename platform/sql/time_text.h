#pragma once
// The one text form time stamps take in the database: UTC, fixed width,
// nanoseconds ("2006-01-02 15:04:05.000000000+00:00"), so that comparing
// the texts orders the instants the way comparing the times would.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::platform::sql {

inline constexpr size_t kTimeTextSize = 35;

// Writes the fixed-width UTC form into `out` (kTimeTextSize bytes).
void FormatTimeTo(Time t, char* out);
std::string FormatTime(Time t);

// Reads a stored time stamp: the fixed form, PostgreSQL's output
// ("2006-01-02 15:04:05.123+00") and RFC 3339 ("2006-01-02T15:04:05Z").
Result<Time> ParseTime(std::string_view text);

}  // namespace pontrel::platform::sql
