/*
 * Converts between Go-style duration text and a nanosecond count. Reading consumes the view from
 * the front, one number and unit at a time, adds each part to an unsigned total and applies the
 * sign last. Printing runs the other way: it fills a fixed buffer from its end, because digits
 * come out lowest first, then appends the used tail to the caller's string. Both directions hold
 * the magnitude in 64 unsigned bits, which leaves room for 2^63, the size of the most negative
 * count.
 */
#include "platform/text/duration.h"

#include <cstdint>

namespace pontrel::platform::text {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// The time package's own quoting: non-ASCII and control bytes as \xNN,
// so a message never carries raw bytes of a malformed input.
std::string TimeQuote(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

Error Invalid(std::string_view orig) {
  return Error("time: invalid duration " + TimeQuote(orig), ErrorKind::kInvalidArgument);
}

// The two byte strings are the UTF-8 forms of U+00B5 and U+03BC. Zero stands for an unknown unit,
// so ParseDuration must test for it before dividing by the result.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the fraction of v / 10^prec backwards before *w, without trailing
// zeros and without the point when the fraction is zero; returns v / 10^prec.
uint64_t WriteFraction(char* buf, int& w, uint64_t v, int prec) {
  // Stays false until the first nonzero digit, which is what drops trailing zeros: v = 1050 with
  // prec 3 skips the last 0, writes "05" and the point, and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void WriteInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "+0" and "-0" pass too; "00" without a unit does not.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(Invalid(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(Invalid(orig));
    // Integer part.
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checking before the multiplication keeps v * 10 + 9 within 64 bits; the second check then
      // rejects what lies between 2^63 and that bound.
      if (v > kMaxMagnitude / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return Fail(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what 63 bits hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        // Surplus digits are still consumed, or they would be taken for the next number, but
        // neither f nor scale moves, so their ratio stays right.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return Fail(Invalid(orig));
    // Unit: everything up to the next number.
    i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return Fail(Error("time: missing unit in duration " + TimeQuote(orig),
                        ErrorKind::kInvalidArgument));
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + TimeQuote(unit_text) + " in duration " +
                            TimeQuote(orig),
                        ErrorKind::kInvalidArgument));
    }
    // Dividing first avoids a wrapped product: for hours the limit is 2562047, so "3000000h" stops
    // here.
    if (v > kMaxMagnitude / unit) return Fail(Invalid(orig));
    v *= unit;
    // For "1.5h", f is 5 and scale is 10, so 5 * (3.6e12 / 10) adds 1.8e12 to the whole hour's
    // 3.6e12. The cast cuts off what is below a nanosecond.
    if (f > 0) {
      // A double is exact to the nanosecond for fractions of an hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kMaxMagnitude) return Fail(Invalid(orig));
  }
  // Only a negative value may reach 2^63: negating it in unsigned arithmetic gives the same bits,
  // which convert to INT64_MIN. A positive total must stop one lower.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kMaxMagnitude - 1) return Fail(Invalid(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes. w is the index of the first
  // used byte and moves down with each write.
  char buf[32];
  int w = sizeof buf;
  const int64_t count = d.count();
  const bool neg = count < 0;
  // Magnitude in unsigned arithmetic, so INT64_MIN is fine.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (u < 1000000000) {
    // Below a second a single smaller unit reads better ("1.5ms").
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out.append("0s");
      return;
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = WriteFraction(buf, w, u, prec);
    WriteInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = WriteFraction(buf, w, u, 9);
    // For 90 minutes u is 5400 here: "0" goes in for the seconds, then 90 % 60 gives "30" before
    // the m and 1 is left for the h, making "1h30m0s".
    WriteInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      WriteInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        WriteInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

}  // namespace pontrel::platform::text
