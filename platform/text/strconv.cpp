/*
 * Converts booleans, integers, floats and quoted strings to and from text, using Go's syntax and
 * error wording. Signed parsing strips the sign and shares one unsigned digit loop with ParseUint;
 * failures travel as an enum until a caller turns them into an Error quoting the input. Float
 * parsing checks the shape itself, then gives a cleaned copy to std::from_chars. Float printing
 * mostly reduces the value to decimal digits and a point position, which are then laid out in
 * exponent or plain form. The quoting functions share one loop that escapes rune by rune. No
 * mutable state is kept between calls.
 */
#include "platform/text/strconv.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "platform/unicode/unicode.h"

namespace pontrel::platform::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Setting bit 0x20 turns A-Z into a-z and leaves lower-case letters and digits alone. Other
// characters may change into something else ('[' becomes '{'), so compare the result only with
// letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// "strconv.<fn>: parsing <quoted input>: <what>", Go's NumError text.
Error NumError(std::string_view fn, std::string_view input, std::string_view what) {
  std::string message = "strconv.";
  message.append(fn).append(": parsing ");
  // Quoting the input keeps control characters and invalid bytes out of the message as such; they
  // appear as escapes.
  AppendQuote(message, input);
  message.append(": ").append(what);
  return Error(std::move(message), ErrorKind::kInvalidArgument);
}

constexpr std::string_view kSyntax = "invalid syntax";
constexpr std::string_view kRange = "value out of range";

// Underscores may only separate digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // Remembers the kind of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore and '!' for anything else. An underscore needs '0' before it and a digit
  // after it, so 1_000 and 0x_ff pass while _1, 1__0, 1_ and 1_.5 fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Says why parsing failed without building a message, because the digit loop knows neither the
// public function's name nor the full input with its sign.
enum class ParseFailure { kNone, kSyntax, kRange, kBase, kBitSize };

struct UintParse {
  // On kRange this is the largest value of the requested width; on the other failures it is 0.
  uint64_t value = 0;
  ParseFailure failure = ParseFailure::kNone;
};

// Takes digits without a sign; a '+' or '-' is a syntax failure. Base 0 picks the base from the
// prefix and permits underscores. Range failure is returned at the digit where it occurs, so
// invalid characters after that point are not seen.
UintParse ParseUintCore(std::string_view s, int base, int bit_size) {
  if (s.empty()) return {0, ParseFailure::kSyntax};
  const bool base0 = base == 0;
  // Kept with its prefix for the underscore check at the end, where 0x_ff is valid only because
  // the prefix counts as a digit.
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // Requiring three characters means a prefix needs something after it. A bare "0x" lands in
      // the octal branch, where 'x' is not a valid digit.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // "017" is read as octal 15. A lone "0" leaves nothing for the loop, which gives the
        // correct value 0.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, ParseFailure::kBase};
  }
  if (bit_size == 0) {
    bit_size = 64;
  } else if (bit_size < 0 || bit_size > 64) {
    return {0, ParseFailure::kBitSize};
  }
  // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined. Width 8 gives
  // 256 - 1 = 255.
  const uint64_t max_val =
      bit_size == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, whose product with 10 already exceeds the maximum.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {0, ParseFailure::kSyntax};
    }
    if (d >= static_cast<unsigned>(base)) return {0, ParseFailure::kSyntax};
    if (n >= cutoff) return {max_val, ParseFailure::kRange};
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + d;
    // The first test catches wraparound from adding the digit: 18446744073709551610 + 6 becomes 0.
    // The second catches narrower widths, such as 256 with 8 bits.
    if (n1 < n || n1 > max_val) return {max_val, ParseFailure::kRange};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, ParseFailure::kSyntax};
  return {n, ParseFailure::kNone};
}

Error FailureError(std::string_view fn, std::string_view input, ParseFailure failure, int base,
                   int bit_size) {
  switch (failure) {
    case ParseFailure::kRange:
      return NumError(fn, input, kRange);
    case ParseFailure::kBase:
      return NumError(fn, input, "invalid base " + Itoa(base));
    case ParseFailure::kBitSize:
      return NumError(fn, input, "invalid bit size " + Itoa(bit_size));
    default:
      return NumError(fn, input, kSyntax);
  }
}

// Serves ParseInt and Atoi; fn only decides which name the error text shows. Errors quote s, with
// the sign, and not the stripped digits.
Result<int64_t> ParseIntNamed(std::string_view fn, std::string_view s, int base, int bit_size) {
  if (s.empty()) return Fail(NumError(fn, s, kSyntax));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  const UintParse u = ParseUintCore(digits, base, bit_size);
  // A range failure is let through to the check below, which reports it together with values that
  // fit unsigned but not signed.
  if (u.failure != ParseFailure::kNone && u.failure != ParseFailure::kRange) {
    return Fail(FailureError(fn, s, u.failure, base, bit_size));
  }
  const int bits = bit_size == 0 ? 64 : bit_size;
  // An invalid bit size has already been returned, so the shift is between 0 and 63. The negative
  // side reaches one further: with 8 bits the cutoff is 128, so 127 and -128 pass while 128 and
  // -129 do not.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (u.failure == ParseFailure::kRange || (!neg && u.value >= cutoff) ||
      (neg && u.value > cutoff)) {
    return Fail(NumError(fn, s, kRange));
  }
  // Negating in unsigned arithmetic keeps -2^63 well defined.
  return neg ? static_cast<int64_t>(uint64_t{0} - u.value) : static_cast<int64_t>(u.value);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Must come before the printable test, because the quote and the backslash are printable and
  // would be copied without their escape.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && unicode::IsPrint(r)) : unicode::IsPrint(r)) {
    unicode::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  // Only control characters that have no short escape get here, along with DEL. They are below
  // 0x80, so two hex digits are enough.
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    out.push_back(kLowerHex[r >> 4]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (r > unicode::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = unicode::kReplacementChar;
  int digits = 4;
  if (r < 0x10000) {
    out.append("\\u");
  } else {
    out.append("\\U");
    digits = 8;
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
}

void AppendQuoted(std::string& out, std::string_view s, char quote, bool ascii_only) {
  // Room for the text and both quotes; escapes can still make the string grow beyond it.
  out.reserve(out.size() + s.size() + 2);
  out.push_back(quote);
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    char32_t r = b;
    std::size_t width = 1;
    if (b >= 0x80) {
      const unicode::DecodedRune d = unicode::DecodeRune(s);
      r = d.rune;
      width = d.size;
      // Valid sequences that start with a byte of 0x80 or more are at least two bytes long, so
      // width 1 here marks a broken one. Only that byte is consumed, and decoding starts afresh at
      // the next.
      if (width == 1) {  // not valid UTF-8: show the byte
        out.append("\\x");
        out.push_back(kLowerHex[b >> 4]);
        out.push_back(kLowerHex[b & 0xF]);
        s.remove_prefix(1);
        continue;
      }
    }
    AppendEscapedRune(out, r, quote, ascii_only);
    s.remove_prefix(width);
  }
  out.push_back(quote);
}

// The decimal digits of a finite, non-negative value and the position of
// the decimal point: value = 0.<digits> * 10^point. digits has no leading
// or trailing zeros; zero has no digits and point 0. significant < 0 asks
// for the shortest digits that read back as the same double (or float,
// with is_float).
struct Digits {
  char buf[800];
  int count = 0;
  int point = 0;
};

// Lets std::to_chars do the rounding in scientific form, then takes its text apart. 1234.5 comes
// back as 1.2345e+03, which becomes digits 12345 and point 4.
void DecimalDigits(double v, int significant, bool is_float, Digits& d) {
  char tmp[800];
  std::to_chars_result res;
  if (significant < 0) {
    // The cast selects the float overload. As a double, 0.1f would need many more digits to read
    // back exactly.
    res = is_float ? std::to_chars(tmp, tmp + sizeof tmp, static_cast<float>(v),
                                   std::chars_format::scientific)
                   : std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  } else {
    if (significant > 767) significant = 767;  // beyond every double's exact expansion
    // The precision of scientific form counts digits after the point, hence one less than the
    // significant digits.
    res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific,
                        significant == 0 ? 0 : significant - 1);
  }
  const std::string_view text(tmp, static_cast<std::size_t>(res.ptr - tmp));
  const std::size_t e = text.find('e');
  d.count = 0;
  for (std::size_t i = 0; i < e; ++i) {
    if (text[i] != '.') d.buf[d.count++] = text[i];
  }
  int exponent = 0;
  // std::from_chars accepts a minus sign but no plus, so the start moves past "e+" but only past
  // the 'e' of "e-".
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  while (d.count > 0 && d.buf[d.count - 1] == '0') --d.count;
  d.point = d.count == 0 ? 0 : exponent + 1;
}

// prec is the number of digits after the point. Positions past the stored digits are filled with
// zeros, which also restores trailing zeros that DecimalDigits cut off.
void AppendE(std::string& out, const Digits& d, int prec, char fmt) {
  out.push_back(d.count == 0 ? '0' : d.buf[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) out.push_back(i < d.count ? d.buf[i] : '0');
  }
  out.push_back(fmt);
  int exp = d.count == 0 ? 0 : d.point - 1;
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  // The exponent has at least two digits: 1e+06, but 1e+100.
  if (exp < 10) out.push_back('0');
  char buf[8];
  const auto res = std::to_chars(buf, buf + sizeof buf, exp);
  out.append(buf, res.ptr);
}

// Only lays out digits and never rounds, so d must already have the wanted precision.
void AppendF(std::string& out, const Digits& d, int prec) {
  if (d.point > 0) {
    for (int i = 0; i < d.point; ++i) out.push_back(i < d.count ? d.buf[i] : '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // A negative index stands for a zero between the point and the first digit. 0.000123 has
      // digits 123 and point -3, so j runs from -3 to 2 and yields 000123.
      const int j = d.point + i - 1;
      out.push_back(j >= 0 && j < d.count ? d.buf[j] : '0');
    }
  }
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  // Spellings are compared exactly, so mixed forms such as "tRUE" are a syntax error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(NumError("ParseBool", s, kSyntax));
}

std::string FormatBool(bool b) { return b ? "true" : "false"; }

Result<int64_t> ParseInt(std::string_view s, int base, int bit_size) {
  return ParseIntNamed("ParseInt", s, base, bit_size);
}

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  if (s.empty()) return Fail(NumError("ParseUint", s, kSyntax));
  const UintParse u = ParseUintCore(s, base, bit_size);
  if (u.failure != ParseFailure::kNone) {
    return Fail(FailureError("ParseUint", s, u.failure, base, bit_size));
  }
  return u.value;
}

// The fixed base 10 means no prefixes and no underscores: "010" is ten, while "0x1f" and "1_000"
// are errors.
Result<int64_t> Atoi(std::string_view s) { return ParseIntNamed("Atoi", s, 10, 0); }

std::string Itoa(int64_t v) { return FormatInt(v, 10); }

std::string FormatUint(uint64_t v, int base) {
  // std::to_chars requires a base from 2 to 36; other values fall back to decimal.
  if (base < 2 || base > 36) base = 10;
  char buf[65];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, res.ptr);
}

std::string FormatInt(int64_t v, int base) {
  if (base < 2 || base > 36) base = 10;
  // Base 2 may need 64 digits and a minus sign.
  char buf[66];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, res.ptr);
}

Result<double> ParseFloat(std::string_view s, int bit_size) {
  const std::string_view s0 = s;
  auto syntax = [&] { return Fail(NumError("ParseFloat", s0, kSyntax)); };
  if (s.empty()) return syntax();
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    // The sign is taken off here because std::from_chars refuses a leading '+'; it is applied
    // again to the result.
    body.remove_prefix(1);
  }
  // Infinity and NaN, in any case; NaN takes no sign.
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (Lower(a[i]) != b[i]) return false;
    }
    return true;
  };
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity()
               : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) {
    if (body.size() != s.size()) return syntax();
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  // Check the shape and drop the underscores before handing it over.
  std::string clean;
  clean.reserve(body.size());
  bool underscores = false, saw_digits = false, saw_dot = false, saw_exp = false;
  // Skips "0x", which std::from_chars does not accept even in hex format.
  std::size_t i = hex ? 2 : 0;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) return syntax();
      saw_dot = true;
      clean.push_back(c);
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
      clean.push_back(c);
      continue;
    }
    // In hex input 'e' was already taken as a digit above, so the exponent letter there is 'p'.
    if (Lower(c) == (hex ? 'p' : 'e')) {
      saw_exp = true;
      break;
    }
    return syntax();
  }
  // Rejects input such as "." or "e5" that has no mantissa digit.
  if (!saw_digits) return syntax();
  if (saw_exp) {
    clean.push_back(hex ? 'p' : 'e');
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean.push_back(body[i++]);
    bool exp_digits = false;
    for (; i < body.size(); ++i) {
      const char c = body[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') return syntax();
      exp_digits = true;
      clean.push_back(c);
    }
    if (!exp_digits) return syntax();
  } else if (hex) {
    return syntax();  // a hexadecimal mantissa needs its 'p' exponent
  }
  if (underscores && !UnderscoreOK(body)) return syntax();
  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  double value = 0;
  std::from_chars_result res;
  if (bit_size == 32) {
    // Parsing straight into a float rounds once; going through double and then narrowing could
    // round twice and miss the nearest float.
    float f = 0;
    res = std::from_chars(clean.data(), clean.data() + clean.size(), f, format);
    value = f;
  } else {
    res = std::from_chars(clean.data(), clean.data() + clean.size(), value, format);
  }
  if (res.ptr != clean.data() + clean.size()) return syntax();
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as Go has it; only overflow is an error.
    const bool overflow = [&] {
      std::size_t k = 0;
      int point = 0;
      bool seen_dot = false, seen_nonzero = false;
      for (; k < clean.size() && Lower(clean[k]) != (hex ? 'p' : 'e'); ++k) {
        if (clean[k] == '.') {
          seen_dot = true;
        } else if (clean[k] != '0' || seen_nonzero) {
          seen_nonzero = true;
          if (!seen_dot) ++point;
        } else if (seen_dot) {
          --point;
        }
      }
      long exp = 0;
      if (k < clean.size()) {
        std::string_view e(clean.data() + k + 1, clean.size() - k - 1);
        if (!e.empty() && e[0] == '+') e.remove_prefix(1);
        auto er = std::from_chars(e.data(), e.data() + e.size(), exp);
        if (er.ec == std::errc::result_out_of_range) exp = e[0] == '-' ? -1000000 : 1000000;
      }
      // A hex digit is worth four bits and the 'p' exponent counts powers of two, hence the factor
      // 4.
      return (hex ? point * 4 : point) + exp > 0;
    }();
    if (overflow) return Fail(NumError("ParseFloat", s0, kRange));
    return neg ? -0.0 : 0.0;
  }
  if (res.ec != std::errc()) return syntax();
  return neg ? -value : value;
}

void AppendFloat(std::string& out, double v, char fmt, int prec, int bit_size) {
  const bool is_float = bit_size == 32;
  if (is_float) v = static_cast<float>(v);
  // NaN and infinity are settled before the format letter is looked at, so they print the same
  // under each format. NaN never shows a sign, infinity does even when positive.
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-Inf" : "+Inf");
    return;
  }
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') {
    // Go answers an unknown format with "%" and the letter.
    out.push_back('%');
    out.push_back(fmt);
    return;
  }
  // signbit also sees negative zero, which v < 0 would miss, so -0.0 prints as "-0". The digit
  // code below needs a non-negative value.
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  const bool shortest = prec < 0;
  Digits d;
  switch (fmt) {
    case 'e':
    case 'E':
      // prec counts digits after the point, and one more stands before it.
      DecimalDigits(v, shortest ? -1 : prec + 1, is_float, d);
      AppendE(out, d, shortest ? std::max(d.count - 1, 0) : prec, fmt);
      return;
    case 'f': {
      if (shortest) {
        DecimalDigits(v, -1, is_float, d);
        // The digits right of the point: 2.25 has digits 225 and point 1, giving 2. For 100 the
        // digits are just 1 with point 3, and the negative result is raised to 0.
        AppendF(out, d, std::max(d.count - d.point, 0));
        return;
      }
      // The largest double has 309 digits before the point, so 330 more than prec leaves room for
      // those and the point.
      std::string buf(static_cast<std::size_t>(prec) + 330, '\0');
      const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                     std::chars_format::fixed, prec);
      out.append(buf.data(), res.ptr);
      return;
    }
    case 'g':
    case 'G': {
      if (!shortest && prec == 0) prec = 1;
      DecimalDigits(v, shortest ? -1 : prec, is_float, d);
      if (shortest) prec = d.count;
      int eprec = prec;
      if (eprec > d.count && d.count >= d.point) eprec = d.count;
      // Shortest form switches to an exponent at a fixed limit and not at its own digit count:
      // 123456 has exponent 5 and stays plain, 1e6 has exponent 6 and becomes 1e+06.
      if (shortest) eprec = 6;
      const int exp = d.point - 1;
      if (exp < -4 || exp >= eprec) {
        // Keeps AppendE from padding: 1e6 with precision 3 has one stored digit and prints as
        // 1e+06, not 1.00e+06.
        if (prec > d.count) prec = d.count;
        AppendE(out, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      // Drops trailing zeros in plain form: 2.5 with precision 4 has two digits, so one decimal is
      // written and not three.
      if (prec > d.point) prec = d.count;
      AppendF(out, d, std::max(prec - d.point, 0));
      return;
    }
    default:
      return;
  }
}

std::string FormatFloat(double v, char fmt, int prec, int bit_size) {
  std::string out;
  AppendFloat(out, v, fmt, prec, bit_size);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, '"', false);
  return out;
}

void AppendQuote(std::string& out, std::string_view s) { AppendQuoted(out, s, '"', false); }

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuoted(out, s, '"', true);
  return out;
}

void AppendQuoteToASCII(std::string& out, std::string_view s) { AppendQuoted(out, s, '"', true); }

std::string QuoteRune(char32_t r) {
  // Surrogates and values past the last rune are replaced before the printable test, so the
  // replacement is judged like an ordinary rune.
  if (r > unicode::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = unicode::kReplacementChar;
  std::string out = "'";
  // With a single quote as delimiter, ' is escaped and " is left as it is.
  AppendEscapedRune(out, r, '\'', false);
  out.push_back('\'');
  return out;
}

}  // namespace pontrel::platform::text
