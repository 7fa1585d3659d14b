#pragma once
// Small text routines the writers and the table printer share: number
// renderings in the forms the output formats fix, and UTF-8 walking.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pontrel::ptl {

// Shortest decimal that reads back to `v`, in exponent form ("1e+06",
// "1.5e-05") when the decimal exponent is below -4 or 6 or more.
std::string PlainNumber(double v);

// Shortest decimal that reads back to `v`, whole numbers without a
// fraction, exponent form only below 1e-6 or from 1e21 on ("1e-7", "1e+21").
std::string JsonNumber(double v);

// printf-style "%.<decimals>f".
std::string FixedNumber(double v, int decimals);

// The code point starting at `s[at]` and the bytes it takes; a byte that
// does not start a well-formed sequence (overlong, surrogate, cut short)
// gives `kInvalidCodePoint` and a width of 1.
constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;
char32_t DecodeUtf8(std::string_view s, size_t at, size_t& width);

// Number of code points, an invalid byte counting as one.
size_t CodePointCount(std::string_view s);

// `s` when it has at most `max_bytes` bytes; otherwise its longest prefix
// of at most `keep_bytes` bytes that ends on a code-point boundary,
// followed by "...".
std::string Truncate(std::string_view s, size_t max_bytes, size_t keep_bytes);

// Whether `s` is an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction, then "Z" or "+HH:MM"/"-HH:MM", every field in range.
bool IsRfc3339(std::string_view s);

}  // namespace pontrel::ptl
