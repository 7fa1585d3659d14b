/*
 * Pins the exact text that Sprintf, Appendf, Errorf and FormatFloatG produce, following Go's
 * formatting rules. Most tests build a table of finished strings and hand it to Check, which
 * compares each one with its expected text. Wrong verbs and missing arguments are covered as
 * ordinary output, because a mistake shows up as a marker inside the text. The Errorf test also
 * looks at the cause and kind carried by the resulting error, not just its message.
 */
#include "platform/text/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pontrel::platform::text {
namespace {

// A type of another package that prints itself.
namespace other {
struct Version {
  int major, minor;
};
// Lives in the namespace of Version, where argument-dependent lookup can find it. It appends and
// leaves the earlier contents of out alone, so the text before a verb or an earlier list element
// survives.
void FormatValue(std::string& out, const Version& v) {
  out.append("v").append(std::to_string(v.major)).append(".").append(std::to_string(v.minor));
}
}  // namespace other

// kRed is 0 by default and kGreen is set to 7, so a printed 7 shows that the underlying value is
// used and not the position in the list.
enum class Color { kRed, kGreen = 7 };

// One row of a table. got owns its text, while want is only a view and must point at something
// that outlives the row, such as a string literal.
struct Case {
  const char* name;
  std::string got;
  std::string_view want;
};

// The strings in got were already formatted when the table was built, so a crash in one Sprintf
// call happens before any comparison. EXPECT_EQ lets the loop go on after a mismatch, and the name
// tells which row failed.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(FormatFloatG, ShortestDigitsWithGoExponentRule) {
  struct FloatCase {
    double v;
    std::string_view want;
  };
  // The rows sit on both sides of the switch to exponent form: 123456 (exponent 5) stays plain
  // while 1234567 (exponent 6) does not, and 0.0001 stays plain while 1e-5 does not. 0.1 + 0.2
  // needs 17 digits to read back as the same double, and 5e-324 is the smallest positive one.
  const FloatCase cases[] = {
      {1e6, "1e+06"},
      {1e-5, "1e-05"},
      {2.5000005e6, "2.5000005e+06"},
      {100.0, "100"},
      {0.000123, "0.000123"},
      {0.0001, "0.0001"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {999999.0, "999999"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // Each value goes through FormatFloatG and through %v, so the two routes cannot drift apart
  // unnoticed.
  for (const FloatCase& c : cases) {
    EXPECT_EQ(FormatFloatG(c.v), c.want) << c.want;
    EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.want;
  }
}

TEST(Sprintf, ScalarVerbs) {
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal. %.0f of 2.5 gives 2, since an exact tie goes to the even digit. A plain
  // 'A' under %v prints its number, 65, and needs %c to come out as a letter. 0.1f must print as
  // 0.1; widened to double first, it would show extra digits.
  Check({
      {"int", Sprintf("got %d", 32), "got 32"},
      {"negative int64", Sprintf("%d", int64_t{-9223372036854775807LL - 1}),
       "-9223372036854775808"},
      {"uint64 max", Sprintf("%v", std::numeric_limits<uint64_t>::max()),
       "18446744073709551615"},
      {"string", Sprintf("LLM with name '%s' already exists", "gpt"),
       "LLM with name 'gpt' already exists"},
      {"std::string and view", Sprintf("%s/%v", std::string("a"), std::string_view("b")), "a/b"},
      {"bool", Sprintf("%t %v", true, false), "true false"},
      {"hex", Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {"negative hex", Sprintf("%x", -255), "-ff"},
      {"hex of string", Sprintf("%x", "hi\xff"), "6869ff"},
      {"octal and binary", Sprintf("%o %b %#o", 8, 5, 8), "10 101 010"},
      {"char", Sprintf("%c%c", 'A', U'\u00E9'), "A\u00E9"},
      {"char value", Sprintf("%v", 'A'), "65"},
      {"quoted rune", Sprintf("%q", U'x'), "'x'"},
      {"unicode", Sprintf("%U", U'\u20AC'), "U+20AC"},
      {"fixed", Sprintf("%f %.2f %.0f", 3.14159, 3.14159, 2.5), "3.141590 3.14 2"},
      {"exponent", Sprintf("%e %.2E", 123456.789, 0.000123), "1.234568e+05 1.23E-04"},
      {"general", Sprintf("%g %.3g %g", 1e6, 1234.5678, 0.5), "1e+06 1.23e+03 0.5"},
      {"float32 shortest", Sprintf("%v", 0.1f), "0.1"},
      {"percent", Sprintf("100%% of %d", 3), "100% of 3"},
      {"percent ignores width", Sprintf("%5%"), "%"},
      {"enum as number", Sprintf("%v %d", Color::kRed, Color::kGreen), "0 7"},
      {"nullptr", Sprintf("%v", nullptr), "<nil>"},
      {"null C string", Sprintf("%v", static_cast<const char*>(nullptr)), "<nil>"},
      {"type", Sprintf("%T %T", 1, "s"), "int string"},
  });
}

TEST(Sprintf, WidthPrecisionAndFlags) {
  // Width and precision count runes, not bytes: two é take four bytes, yet %4s still adds two
  // spaces. Zero padding goes between sign and digits, so -42 in width 5 is -0042, but infinity is
  // padded with spaces. A negative star width means left alignment. 2.25 with one decimal is an
  // exact tie and gives 2.2.
  Check({
      {"right aligned", Sprintf("[%5d]", 42), "[   42]"},
      {"left aligned", Sprintf("[%-5d]", 42), "[42   ]"},
      {"zero padded", Sprintf("[%05d]", -42), "[-0042]"},
      {"minus beats zero", Sprintf("[%-05d]", 42), "[42   ]"},
      {"plus sign", Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {"space sign", Sprintf("[% d]", 5), "[ 5]"},
      {"int precision", Sprintf("%.3d", 7), "007"},
      {"zero precision of zero", Sprintf("[%.0d]", 0), "[]"},
      {"string width counts runes", Sprintf("[%4s]", "\u00E9\u00E9"), "[  \u00E9\u00E9]"},
      {"string precision truncates runes", Sprintf("%.2s", "\u00E9t\u00E9"), "\u00E9t"},
      {"star width", Sprintf("[%*d]", 4, 1), "[   1]"},
      {"negative star width", Sprintf("[%*d]", -4, 1), "[1   ]"},
      {"star precision", Sprintf("%.*f", 1, 2.25), "2.2"},
      {"float zero padding keeps sign first", Sprintf("[%08.3f]", -3.14159), "[-003.142]"},
      {"float width", Sprintf("[%8.2f]", 3.14159), "[    3.14]"},
      {"float plus", Sprintf("%+.1f", 2.0), "+2.0"},
      {"inf is not zero padded", Sprintf("[%05v]", std::numeric_limits<double>::infinity()),
       "[ +Inf]"},
      {"plus v does not add a sign", Sprintf("%+v", 5), "5"},
      {"bool width", Sprintf("[%6t]", true), "[  true]"},
  });
}

TEST(Sprintf, QuotesLikeGo) {
  Check({
      {"quote and newline", Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {"control and delete", Sprintf("%q", "\x01\x7f\t"), R"("\x01\x7f\t")"},
      {"unicode kept", Sprintf("%q", "caf\u00E9 \u4E2D"), "\"caf\u00E9 \u4E2D\""},
      {"invalid byte", Sprintf("%q", "a\xffz"), R"("a\xffz")"},
      {"non printable rune", Sprintf("%q", "\u200B\U000E0001"), R"("\u200b\U000e0001")"},
      {"no-break space escaped", Sprintf("%q", "\u00A0"), R"("\u00a0")"},
      {"plus quotes to ascii", Sprintf("%+q", "caf\u00E9"), R"("caf\u00e9")"},
      {"sharp backquotes", Sprintf("%#q", "a\"b"), "`a\"b`"},
      {"sharp falls back", Sprintf("%#q", "a\nb"), R"("a\nb")"},
      {"quoted error", Sprintf("%q", Error("bad \"x\"")), R"("bad \"x\"")"},
  });
}

TEST(Sprintf, CompositesAndCustomTypes) {
  const std::vector<std::string> names = {"a", "b"};
  const std::vector<int> empty;
  const std::map<std::string, int> counts = {{"z", 1}, {"a", 2}};
  // Iteration order of an unordered_map is unspecified, so the expected map[1:a 2:b 3:c] holds
  // only because the formatter sorts by key.
  const std::unordered_map<int, std::string> by_id = {{3, "c"}, {1, "a"}, {2, "b"}};
  const std::map<std::string, std::vector<int>> nested = {{"k", {1, 2}}};
  const std::optional<int> some = 5;
  const std::optional<int> none;
  // A verb given for a list applies to its elements, which is why %d on strings yields one marker
  // per element and not one for the whole list. Durations print in Go's unit form under %v and %s,
  // but %d gives nanoseconds, so 2 microseconds become 2000. An empty optional prints like a null
  // pointer.
  Check({
      {"list", Sprintf("%v", names), "[a b]"},
      {"empty list", Sprintf("%v", empty), "[]"},
      {"list of ints with verb", Sprintf("%d", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {"quoted list", Sprintf("%q", names), R"(["a" "b"])"},
      {"list element bad verb", Sprintf("%d", names), "[%!d(string=a) %!d(string=b)]"},
      {"bool list", Sprintf("%v", std::vector<bool>{true, false}), "[true false]"},
      {"float list", Sprintf("%v", std::vector<double>{1e6, 0.5}), "[1e+06 0.5]"},
      {"map sorted", Sprintf("%v", counts), "map[a:2 z:1]"},
      {"unordered map sorted", Sprintf("%v", by_id), "map[1:a 2:b 3:c]"},
      {"nested", Sprintf("%v", nested), "map[k:[1 2]]"},
      {"optional", Sprintf("%v/%v", some, none), "5/<nil>"},
      {"error", Sprintf("failed: %v", Error("disk full")), "failed: disk full"},
      {"error as string", Sprintf("%s", Error("x")), "x"},
      {"duration", Sprintf("%v", std::chrono::minutes(90)), "1h30m0s"},
      {"duration ms", Sprintf("%s", std::chrono::milliseconds(300)), "300ms"},
      {"duration as int", Sprintf("%d", std::chrono::microseconds(2)), "2000"},
      {"custom FormatValue", Sprintf("%v and %q", other::Version{1, 2}, other::Version{3, 4}),
       R"(v1.2 and "v3.4")"},
      {"custom list", Sprintf("%v", std::vector<other::Version>{{1, 0}, {2, 1}}), "[v1.0 v2.1]"},
  });
}

TEST(Sprintf, MistakesPrintGoMarkers) {
  // A marker names the verb, the Go-style type and the value, and the rest of the text is still
  // formatted. In the bad width row the string "w" is used up by the star, so the 1 is still
  // printed by %d after the marker. Surplus arguments are gathered in one EXTRA marker at the end.
  Check({
      {"wrong verb for string", Sprintf("%d", "hi"), "%!d(string=hi)"},
      {"wrong verb for int", Sprintf("%s", 5), "%!s(int=5)"},
      {"wrong verb for float", Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {"wrong verb for bool", Sprintf("%d", true), "%!d(bool=true)"},
      {"wrong verb for nil", Sprintf("%s", nullptr), "%!s(<nil>)"},
      {"missing", Sprintf("%s and %d", "a"), "a and %!d(MISSING)"},
      {"extra", Sprintf("x", 3), "x%!(EXTRA int=3)"},
      {"several extra", Sprintf("%d", 1, "s", 2.5), "1%!(EXTRA string=s, float64=2.5)"},
      {"no verb", Sprintf("50%"), "50%!(NOVERB)"},
      {"bad width arg", Sprintf("%*d", "w", 1), "%!(BADWIDTH)1"},
      {"non ascii verb", Sprintf("%\u00E9", 1), "%!\u00E9(int=1)"},
      {"w outside Errorf on non error", Sprintf("%w", 1), "%!w(int=1)"},
      {"int types named", Sprintf("%s %s %s", int64_t{1}, uint8_t{2}, 3u),
       "%!s(int64=1) %!s(uint8=2) %!s(uint=3)"},
  });
}

TEST(Sprintf, AppendfAppendsToTheBuffer) {
  // Starts from a non-empty buffer, so an Appendf that cleared or overwrote its target would fail
  // here.
  std::string out = "x=";
  Appendf(out, "%d,", 1);
  Appendf(out, "%s", "y");
  EXPECT_EQ(out, "x=1,y");
}

TEST(Errorf, WrapsTheCauseKeepingItsKind) {
  const Error cause = base::NotFoundError("record not found");
  const Error err = Errorf("failed to get LLM by slug: %w", cause);
  EXPECT_EQ(err.message(), "failed to get LLM by slug: record not found");
  // ASSERT leaves the test at once when there is no cause; the next line dereferences the pointer.
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "record not found");
  EXPECT_TRUE(err.Is(ErrorKind::kNotFound));
  EXPECT_TRUE(IsNotFound(err));

  // The cause may sit in the middle of the text.
  const Error mid = Errorf("tool with ID %d not found: %w (after %d tries)", 7, cause, 3);
  EXPECT_EQ(mid.message(), "tool with ID 7 not found: record not found (after 3 tries)");
  EXPECT_TRUE(mid.Is(ErrorKind::kNotFound));

  // Without %w the result stands alone, even when an error is printed.
  const Error plain = Errorf("encryption key must be exactly 32 bytes, got %d", 16);
  EXPECT_EQ(plain.message(), "encryption key must be exactly 32 bytes, got 16");
  EXPECT_EQ(plain.cause(), nullptr);
  EXPECT_EQ(plain.kind(), ErrorKind::kOther);
  // The message contains the cause's text, but %v does not link the two errors, so the kind is not
  // found through it.
  const Error printed = Errorf("failed: %v", cause);
  EXPECT_EQ(printed.cause(), nullptr);
  EXPECT_FALSE(printed.Is(ErrorKind::kNotFound));

  // %w of something that is not an error is a marker, not a cause.
  const Error bad = Errorf("x: %w", 5);
  EXPECT_EQ(bad.message(), "x: %!w(int=5)");
  EXPECT_EQ(bad.cause(), nullptr);

  // Two %w: both texts printed, the first one is the cause.
  const Error two = Errorf("%w; %w", cause, Error("second", ErrorKind::kUnavailable));
  EXPECT_EQ(two.message(), "record not found; second");
  EXPECT_TRUE(two.Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace pontrel::platform::text
