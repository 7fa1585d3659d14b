/*
 * Table-driven googletest checks for conversions between text and numbers, booleans and quoted
 * literals. Most tests walk a local Case table, call the function for each row and compare the
 * exact value or the exact text; separate expectations cover results that the table's columns do
 * not hold. SCOPED_TRACE adds the row's input or expected text to a failure report. The messages
 * expected from ParseBool and ParseFloat are built with Quote, so a change in Quote can fail those
 * tests as well as its own.
 */
#include "platform/text/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace pontrel::platform::text {
namespace {

TEST(ParseBool, AcceptsGoFormsOnly) {
  struct Case {
    std::string_view in;
    // No value means the input must be rejected.
    std::optional<bool> want;
  };
  // Matching is by whole spelling, not by folding case: "TRUE" and "True" pass while "tRUE" fails,
  // and a leading space is not skipped.
  const Case cases[] = {
      {"1", true},     {"t", true},      {"T", true},      {"TRUE", true},   {"true", true},
      {"True", true},  {"0", false},     {"f", false},     {"F", false},     {"FALSE", false},
      {"false", false}, {"False", false}, {"", std::nullopt}, {"yes", std::nullopt},
      {"tRUE", std::nullopt}, {" true", std::nullopt}, {"2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<bool> got = ParseBool(c.in);
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. A failure here
      // leaves the test at once, so the later rows do not run.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(),
                "strconv.ParseBool: parsing " + Quote(c.in) + ": invalid syntax");
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
    }
  }
}

TEST(ParseInt, GoSyntaxRangeAndErrors) {
  struct Case {
    std::string_view in;
    int base, bits;
    int64_t want;
    std::string_view error;  // empty: success
  };
  // Limits come in pairs, the last value that fits and the first that does not: 127 and 128 for 8
  // bits, -2147483648 and -2147483649 for 32. Rows with base 0 take the base from the prefix, so
  // "017" is 1*8+7 = 15, while "1_000" passes in base 0 and fails in base 10. "zz" in base 36 is
  // 35*36+35 = 1295. In rows with an error text, want is a filler and is not compared.
  const Case cases[] = {
      {"42", 10, 64, 42, ""},
      {"-42", 10, 64, -42, ""},
      {"+7", 10, 64, 7, ""},
      {"9223372036854775807", 10, 64, std::numeric_limits<int64_t>::max(), ""},
      {"-9223372036854775808", 10, 64, std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", 10, 64, 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"3000000000", 10, 32, 0, "strconv.ParseInt: parsing \"3000000000\": value out of range"},
      {"-2147483648", 10, 32, -2147483648LL, ""},
      {"-2147483649", 10, 32, 0, "strconv.ParseInt: parsing \"-2147483649\": value out of range"},
      {"99999999999999999999999", 10, 0, 0,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"0x1F", 0, 64, 31, ""},
      {"-0X1f", 0, 64, -31, ""},
      {"0b101", 0, 64, 5, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0", 0, 64, 0, ""},
      {"1_000", 0, 64, 1000, ""},
      {"0x_1f", 0, 64, 31, ""},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"1__0", 0, 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_1", 0, 64, 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1_", 0, 64, 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"0x", 0, 64, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"zz", 36, 64, 35 * 36 + 35, ""},
      {"12a", 10, 64, 0, "strconv.ParseInt: parsing \"12a\": invalid syntax"},
      {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 10, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {" 1", 10, 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"8", 8, 64, 0, "strconv.ParseInt: parsing \"8\": invalid syntax"},
      {"1", 1, 64, 0, "strconv.ParseInt: parsing \"1\": invalid base 1"},
      {"1", 10, 65, 0, "strconv.ParseInt: parsing \"1\": invalid bit size 65"},
      {"127", 10, 8, 127, ""},
      {"128", 10, 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<int64_t> got = ParseInt(c.in, c.base, c.bits);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      // The streamed *got is evaluated only when the assertion fails, which is exactly when a
      // value exists.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ParseUint, RejectsSignsAndOverflow) {
  // 18446744073709551615 is 2^64-1, the largest uint64_t; the next expectation adds one to reach
  // the range error.
  EXPECT_EQ(ParseUint("18446744073709551615", 10, 64).value(),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616", 10, 64).error().message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  // A minus sign is a syntax error here, not a range error.
  EXPECT_EQ(ParseUint("-1", 10, 64).error().message(),
            "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(ParseUint("256", 10, 8).error().message(),
            "strconv.ParseUint: parsing \"256\": value out of range");
  // 0xff is 255, the largest value 8 bits hold, and base 0 is what lets the prefix through.
  EXPECT_EQ(ParseUint("0xff", 0, 8).value(), 255u);
}

TEST(Atoi, NamesItselfInErrors) {
  EXPECT_EQ(Atoi("-123").value(), -123);
  EXPECT_EQ(Atoi("3000000000").value(), 3000000000LL);  // Go's int is 64 bits
  EXPECT_EQ(Atoi("12a").error().message(), "strconv.Atoi: parsing \"12a\": invalid syntax");
  EXPECT_EQ(Atoi("").error().message(), "strconv.Atoi: parsing \"\": invalid syntax");
  // The base is fixed at 10, so the "x" of a prefix is an invalid character.
  EXPECT_EQ(Atoi("0x10").error().message(), "strconv.Atoi: parsing \"0x10\": invalid syntax");
  EXPECT_EQ(Atoi("99999999999999999999").error().message(),
            "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
}

TEST(FormatInteger, Bases) {
  // The magnitude of the minimum, 9223372036854775808, does not fit in int64_t, so an
  // implementation that simply negates the value before formatting would overflow.
  EXPECT_EQ(Itoa(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  // 35 is the highest single digit in base 36.
  EXPECT_EQ(FormatUint(35, 36), "z");
  EXPECT_EQ(FormatUint(5, 2), "101");
}

TEST(ParseFloat, GoSyntax) {
  struct Case {
    std::string_view in;
    int bits;
    double want;
    bool ok;
  };
  // Values are compared exactly, so each want must be the correctly rounded double. For 32 bits
  // the want is 0.1f widened to double, which differs from the double 0.1. "1e-400" lies below the
  // smallest subnormal and succeeds with 0, and "0x1" fails because a hexadecimal float needs a
  // "p" exponent.
  const Case cases[] = {
      {"1.5", 64, 1.5, true},
      {"-0.25", 64, -0.25, true},
      {"+3", 64, 3, true},
      {".5", 64, 0.5, true},
      {"5.", 64, 5, true},
      {"1e3", 64, 1000, true},
      {"1E-2", 64, 0.01, true},
      {"1_000.5", 64, 1000.5, true},
      {"0x1p-2", 64, 0.25, true},
      {"0x1.8p1", 64, 3, true},
      {"1e-400", 64, 0, true},
      {"5e-324", 64, 5e-324, true},
      {"2.2250738585072011e-308", 64, 2.2250738585072011e-308, true},
      {"0.1", 32, static_cast<double>(0.1f), true},
      {"", 64, 0, false},
      {"abc", 64, 0, false},
      {"1e", 64, 0, false},
      {"1.2.3", 64, 0, false},
      {"0x1", 64, 0, false},
      {".", 64, 0, false},
      {"1__0", 64, 0, false},
      {" 1", 64, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<double> got = ParseFloat(c.in, c.bits);
    // Asserting that both sides agree covers the two branches below: the value is read only on
    // success, the error only on failure.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // Every failing row expects a syntax error; range errors are checked after the loop.
      EXPECT_EQ(got.error().message(),
                "strconv.ParseFloat: parsing " + Quote(c.in) + ": invalid syntax");
    }
  }
  EXPECT_TRUE(std::isinf(ParseFloat("-Inf", 64).value()));
  EXPECT_TRUE(std::isinf(ParseFloat("infinity", 64).value()));
  // NaN compares unequal to itself, so it cannot be a table row checked with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN", 64).value()));
  EXPECT_FALSE(ParseFloat("-nan", 64).has_value());
  EXPECT_EQ(ParseFloat("1e400", 64).error().message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, so the bit size alone causes
  // this error.
  EXPECT_EQ(ParseFloat("1e39", 32).error().message(),
            "strconv.ParseFloat: parsing \"1e39\": value out of range");
}

TEST(FormatFloat, FormatsAndPrecisions) {
  struct Case {
    double v;
    char fmt;
    int prec, bits;
    std::string_view want;
  };
  // 2.5 gives "2" and 3.5 gives "4" because exact ties round to the even digit. With 'g',
  // 0.0001234 stays in plain form and 0.00001234 switches to an exponent; precision 0 acts as one
  // digit, so 123456 becomes "1e+05". The same 0.1f prints as "0.1" for 32 bits, but needs
  // "0.10000000149011612" to read back as the same double.
  const Case cases[] = {
      {3.14159, 'f', 2, 64, "3.14"},
      {2.5, 'f', 0, 64, "2"},
      {3.5, 'f', 0, 64, "4"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {0.000001, 'f', -1, 64, "0.000001"},
      {1.5, 'f', -1, 64, "1.5"},
      {123456.789, 'e', 3, 64, "1.235e+05"},
      {0, 'e', 2, 64, "0.00e+00"},
      {1e-7, 'e', -1, 64, "1e-07"},
      {1.0, 'E', -1, 64, "1E+00"},
      {1e100, 'e', 0, 64, "1e+100"},
      {1234.5678, 'g', 3, 64, "1.23e+03"},
      {1.0, 'g', 3, 64, "1"},
      {100000, 'g', 10, 64, "100000"},
      {0.0001234, 'g', 2, 64, "0.00012"},
      {0.00001234, 'g', 2, 64, "1.2e-05"},
      {123456, 'g', 0, 64, "1e+05"},
      {1e6, 'G', -1, 64, "1E+06"},
      {0.1f, 'g', -1, 32, "0.1"},
      {0.1f, 'g', -1, 64, "0.10000000149011612"},
      {-0.0, 'f', 2, 64, "-0.00"},
      {1.0, 'x', -1, 64, "%x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want);
  }
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string_view in, want;
  };
  // The raw string literals hold real backslashes, the characters Quote must produce. The row with
  // a zero byte passes its length explicitly, since a view built from a plain char pointer would
  // stop at that byte. "\xe2\x82" is a cut-off three-byte sequence, so its bytes are escaped one
  // by one.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x1f", 2), R"("\x00\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\u00E9\u4E2D\U0001F600", "\"\u00E9\u4E2D\U0001F600\""},
      {"\u0085\u2028", R"("\u0085\u2028")"},
      {"\uFEFF", R"("\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
  EXPECT_EQ(QuoteToASCII("caf\u00E9\U0001F600"), R"("caf\u00e9\U0001f600")");
  // Only the delimiter in use is escaped: the single quote gets a backslash here, the double quote
  // on the next line does not.
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  // 0xD800 is a surrogate, not a valid rune; it is replaced by U+FFFD, which is printable and so
  // appears unescaped.
  EXPECT_EQ(QuoteRune(0xD800), "'\uFFFD'");
}

}  // namespace
}  // namespace pontrel::platform::text
