/*
 * Runs the duration parser and printer over tables of inputs with exact expected results. Parsing
 * is checked for values, for whole error messages together with the error kind, and at both ends
 * of the 64-bit range. Printing has its own table, and a last test feeds printed text back to the
 * parser. Each row is traced by its text, so a failure names the row.
 */
#include "platform/text/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace pontrel::platform::text {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(ParseDuration, ReadsGoNotation) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // The rows 9223372036854775807 and -9223372036854775808 pin the uneven range: the magnitude 2^63
  // is accepted only behind a minus sign.
  const Case cases[] = {
      {"1h30m", 5400s},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"2h45m", 165min},
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"10ns", 10ns},
      {"3us", 3us},
      {"3\u00B5s", 3us},
      {"3\u03BCs", 3us},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"1.000000001s", 1000000001ns},
      {"0.3333333333333333333h", nanoseconds(1200000000000)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<nanoseconds> got = ParseDuration(c.in);
    // An ASSERT leaves the test at the first failing row, which keeps the next line from reading a
    // value that is not there.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(ParseDuration, ErrorsQuoteTheInput) {
  struct Case {
    std::string_view in, error;
  };
  // "1 s" and "1s-1s" pin that spaces and signs inside the text are read as part of a unit name;
  // "3000000h" fails on the multiplication by the unit, not on its digits.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s-1s", R"(time: unknown unit "s-" in duration "1s-1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1\xFFs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<nanoseconds> got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST(FormatDuration, PrintsLikeGo) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  // Lower units stay once a higher one is shown, even at zero, as in "1m0s". The minimum count
  // checks that its magnitude is taken without overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00B5s"},
      {300ms, "300ms"},
      {1100us, "1.1ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1min, "1m0s"},
      {90min, "1h30m0s"},
      {24h, "24h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(Duration, RoundTrips) {
  for (std::string_view text : {"1h30m", "300ms", "-1.5h", "1m", "2562047h"}) {
    SCOPED_TRACE(text);
    const nanoseconds d = ParseDuration(text).value();
    // Durations are compared, not texts, since "-1.5h" prints as "-1h30m0s" and "1m" as "1m0s".
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d);
  }
  EXPECT_EQ(FormatDuration(ParseDuration("1h30m").value()), "1h30m0s");
}

}  // namespace
}  // namespace pontrel::platform::text
