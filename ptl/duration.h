#pragma once
// Durations as operators write them for token lifetimes: an optional sign,
// then one or more decimal numbers (a fraction allowed), each with a unit:
// "ns", "us" (or "µs"), "ms", "s", "m", "h", or "d" for 24 hours. "0" alone
// needs no unit. Examples: "7d", "1d12h", "90m", "1.5h".

#include <cstdint>
#include <string_view>

#include "ptl/error.h"

namespace pontrel::ptl {

// Nanoseconds; errors name the text: invalid duration "x", missing unit in
// duration "x", unknown unit "u" in duration "x".
Result<int64_t> ParseDuration(std::string_view text);

}  // namespace pontrel::ptl
