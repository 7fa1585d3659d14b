/*
 * Renders doubles as text, walks UTF-8 and checks date-times, without state kept between calls.
 * PlainNumber and JsonNumber both take the shortest digits std::to_chars finds and differ in where
 * they switch to exponent form and how they pad it. DecodeUtf8 is the single decoder: counting and
 * truncating step by the width it sets, which is at least 1, so their loops end even on broken
 * input.
 */
#include "ptl/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace pontrel::ptl {
namespace {

// 64 bytes are enough because callers ask for the fixed form only between 1e-6 and 1e21, at most
// 21 whole digits or about 17 digits after a few zeros.
std::string ToChars(double v, std::chars_format format) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// The decimal exponent of the shortest scientific form ("1.5e-05" -> -5).
int DecimalExponent(const std::string& scientific) {
  const size_t e = scientific.find('e');
  int exponent = 0;
  // from_chars accepts a leading '-' but not a '+', so a plus is stepped over: "1e+06" is read
  // from "06".
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  return exponent;
}

}  // namespace

std::string PlainNumber(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const std::string scientific = ToChars(v, std::chars_format::scientific);
  const int exponent = DecimalExponent(scientific);
  // 123456 is 1.23456e+05, exponent 5, and stays plain; 1000000 has exponent 6 and keeps "1e+06".
  if (exponent < -4 || exponent >= 6) return scientific;
  return ToChars(v, std::chars_format::fixed);
}

std::string JsonNumber(double v) {
  const double abs = v < 0 ? -v : v;
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string out = ToChars(v, std::chars_format::scientific);
    // A two-digit negative exponent with a leading zero loses the zero.
    const size_t n = out.size();
    // "1e-07" becomes "1e-7", while "1.5e-12" has a 1 in that place and stays.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
    return out;
  }
  return ToChars(v, std::chars_format::fixed);
}

std::string FixedNumber(double v, int decimals) {
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n < 0) return {};
  // snprintf returns the length it wanted, so a longer result is cut to the 399 characters that
  // fit.
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
}

char32_t DecodeUtf8(std::string_view s, size_t at, size_t& width) {
  // Set before any check, so a refused sequence consumes one byte and decoding resumes at the
  // next.
  width = 1;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(at);
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and bytes above F4 only values past 10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalidCodePoint;
  }
  if (at + need >= s.size()) return kInvalidCodePoint;
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(at + i);
    if ((b & 0xC0) != 0x80) return kInvalidCodePoint;
    cp = (cp << 6) | (b & 0x3F);
  }
  // ED A0 80 passes the byte checks but yields D800, a surrogate.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalidCodePoint;
  width = need + 1;
  return cp;
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  for (size_t at = 0, width = 0; at < s.size(); at += width, ++count) DecodeUtf8(s, at, width);
  return count;
}

std::string Truncate(std::string_view s, size_t max_bytes, size_t keep_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  size_t end = 0;
  for (size_t at = 0, width = 0; at < s.size(); at += width) {
    DecodeUtf8(s, at, width);
    if (at + width > keep_bytes) break;
    end = at + width;
  }
  std::string out(s.substr(0, end));
  out += "...";
  return out;
}

static bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

static int Int(std::string_view s) { return std::stoi(std::string(s)); }

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)" with fields in range.
bool IsRfc3339(std::string_view s) {
  // The length check comes first: it makes the fixed positions and substr(19) valid.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return false;
  if (!IsDigits(s.substr(0, 4)) || !IsDigits(s.substr(5, 2)) || !IsDigits(s.substr(8, 2)) ||
      !IsDigits(s.substr(11, 2)) || !IsDigits(s.substr(14, 2)) || !IsDigits(s.substr(17, 2)))
    return false;
  const int year = Int(s.substr(0, 4)), month = Int(s.substr(5, 2)), day = Int(s.substr(8, 2));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  if (Int(s.substr(11, 2)) > 23 || Int(s.substr(14, 2)) > 59 || Int(s.substr(17, 2)) > 59)
    return false;
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return false;
    rest.remove_prefix(n);
  }
  if (rest == "Z") return true;
  // The digit checks must precede Int, whose stoi throws on text without a number.
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
         IsDigits(rest.substr(1, 2)) && IsDigits(rest.substr(4, 2)) &&
         Int(rest.substr(1, 2)) < 24 && Int(rest.substr(4, 2)) < 60;
}

}  // namespace pontrel::ptl
