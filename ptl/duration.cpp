/*
 * Parses a duration into signed nanoseconds. ParseDuration strips the sign, then reads one number
 * and unit per round, adds it to an unsigned total and applies the sign last. "1d12h" adds 86400
 * and 43200 seconds, giving 129600000000000.
 */
#include "ptl/duration.h"

#include <string>

namespace pontrel::ptl {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kSecond = 1000000000;

// Returns 0 for an unknown unit, which the caller must test before dividing by the result.
// Microseconds have two entries because the micro sign and the Greek letter mu look alike but
// differ in bytes.
uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "µs" || unit == "μs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return kSecond;
  if (unit == "m") return 60 * kSecond;
  if (unit == "h") return 3600 * kSecond;
  if (unit == "d") return 86400 * kSecond;
  return 0;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

Result<int64_t> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return Fail("invalid duration " + Quoted(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  // Up to 2^63 ns (the magnitude of the most negative value).
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    // The flag stays set once raised, so a number that wraps in later rounds is still refused.
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (kLimit - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (overflow) return invalid();
    const bool had_whole = i > 0;
    uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        had_fraction = true;
        // Digits past what 64 bits hold cannot change the result.
        if (fraction > (kLimit - 9) / 10) continue;
        fraction = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    // ".5h" and "5.h" both pass; a lone "." has no digits and does not.
    if (!had_whole && !had_fraction) return invalid();
    s.remove_prefix(i);
    size_t unit_end = 0;
    while (unit_end < s.size() && s[unit_end] != '.' && !(s[unit_end] >= '0' && s[unit_end] <= '9'))
      ++unit_end;
    if (unit_end == 0) return Fail("missing unit in duration " + Quoted(text));
    const std::string_view unit = s.substr(0, unit_end);
    s.remove_prefix(unit_end);
    const uint64_t unit_ns = UnitNanoseconds(unit);
    if (unit_ns == 0) return Fail("unknown unit " + Quoted(unit) + " in duration " + Quoted(text));
    // Dividing the limit avoids a product that could wrap: 106751d passes and 106752d is refused.
    if (whole > kLimit / unit_ns) return invalid();
    uint64_t value = whole * unit_ns;
    // For "1.5h", fraction is 5 and scale 10, so half of 3600 seconds is added. Parts below a
    // nanosecond are cut off.
    if (fraction > 0) {
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit_ns) / scale));
      if (value > kLimit) return invalid();
    }
    total += value;
    if (total > kLimit) return invalid();
  }
  // The magnitude 2^63 fits only as a negative value.
  if (!negative && total > kLimit - 1) return invalid();
  return negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
}

}  // namespace pontrel::ptl
