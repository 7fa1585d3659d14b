#pragma once
// Durations in Go's notation: "300ms", "1h30m", "-1.5h" are read; what is
// printed looks like Go's Duration.String() ("1h30m0s", "24h0m0s", "1.5µs").
// Pure and thread-safe.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::platform::text {

// Go's time.ParseDuration: an optional sign and a sequence of decimal
// numbers, each with an optional fraction and a unit ("ns", "us", "µs"
// (U+00B5 or U+03BC), "ms", "s", "m", "h"). "0" alone needs no unit.
// Errors (ErrorKind::kInvalidArgument), with the whole input quoted:
//   time: invalid duration "x"
//   time: unknown unit "x" in duration "1x"
//   time: missing unit in duration "1"
// A value beyond about 292 years is an invalid duration.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Go's Duration.String(): "0s"; below one second a single unit ("300ms",
// "1.5µs", "42ns"); from one second on "h", "m" and "s" with the seconds
// fraction trimmed ("1h30m0s", "1m0s", "2.5s").
std::string FormatDuration(std::chrono::nanoseconds d);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

}  // namespace pontrel::platform::text
