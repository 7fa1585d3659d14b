#pragma once
// Conversions between numbers and text with the syntax and the error texts
// of Go's strconv package, so that messages produced from them read the
// same as everywhere else in the system. All functions are pure and
// thread-safe.
//
// Error texts:
//   strconv.ParseBool: parsing "x": invalid syntax
//   strconv.ParseInt: parsing "3000000000": value out of range
//   strconv.Atoi: parsing "12a": invalid syntax
// Every failure is ErrorKind::kInvalidArgument.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::platform::text {

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" are false; anything else is the syntax error above.
Result<bool> ParseBool(std::string_view s);
// "true" or "false".
std::string FormatBool(bool b);

// Go's ParseInt: an optional sign, then digits in `base` (2..36). Base 0
// picks the base from the prefix ("0x"/"0X" 16, "0b"/"0B" 2, "0o"/"0O" or a
// leading "0" 8, otherwise 10) and only then allows "_" between digits.
// bit_size 0 means 64; out-of-range values fail with "value out of range";
// a bad base or bit size fails with "invalid base N" / "invalid bit size N".
Result<int64_t> ParseInt(std::string_view s, int base, int bit_size);
// As ParseInt, without a sign.
Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size);
// Go's Atoi: ParseInt(s, 10, 0), Go's int being 64 bits wide; the error
// texts name "strconv.Atoi".
Result<int64_t> Atoi(std::string_view s);

// Decimal text of v.
std::string Itoa(int64_t v);
// v in base 2..36 with lower-case digits (an invalid base gives base 10).
std::string FormatInt(int64_t v, int base);
std::string FormatUint(uint64_t v, int base);

// Go's ParseFloat: decimal and hexadecimal ("0x1p-2") forms, "_" between
// digits when a base prefix allows it, "inf"/"infinity"/"nan" in any case.
// bit_size 32 rounds to float. Out of range gives the range error (with
// the infinite value lost, as a Result cannot hold both).
Result<double> ParseFloat(std::string_view s, int bit_size);

// Go's FormatFloat for fmt 'f', 'e', 'E', 'g' and 'G'. prec is the number
// of digits after the point ('f', 'e') or of significant digits ('g');
// -1 gives the fewest digits that read back as the same value (of a
// float when bit_size is 32). Infinities and NaN give "+Inf", "-Inf", "NaN".
// An unknown fmt gives "%" followed by the letter, as Go does.
std::string FormatFloat(double v, char fmt, int prec, int bit_size);
// Appending form of FormatFloat, for callers building a buffer.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bit_size);

// Go's Quote: a double-quoted literal in which printable runes stay as
// they are, '"' and '\\' are escaped, \a \b \f \n \r \t \v are used, other
// control and non-printable runes become \xNN, \uNNNN or \UNNNNNNNN, and
// each byte that is not valid UTF-8 becomes \xNN.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// Go's QuoteToASCII: as Quote, with every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
void AppendQuoteToASCII(std::string& out, std::string_view s);
// Go's QuoteRune: 'x' with the same escapes (and \' instead of \").
std::string QuoteRune(char32_t r);

}  // namespace pontrel::platform::text
