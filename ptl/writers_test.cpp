// The number, escape, key-order and quoting rules of ptl's JSON and YAML
// writers, and the text routines under them.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <optional>

#include "ptl/duration.h"
#include "ptl/json_writer.h"
#include "ptl/text.h"
#include "ptl/yaml_writer.h"

#include <yaml-cpp/yaml.h>

namespace pontrel::ptl {
namespace {

// Throws on malformed input, so a mistyped table row stops its test with an exception instead of
// comparing a wrong value.
boost::json::value Parse(std::string_view text) { return boost::json::parse(text); }

// Each row is parsed and written again, and the whole output is compared, final line break
// included. SCOPED_TRACE adds the row's name to a failure, since the rows share one assertion.
TEST(PtlJsonWriter, WritesNumbersEscapesAndKeyOrder) {
  struct Case {
    std::string_view name, input, want;
  };
  // Rows sit on both sides of each limit: 0.000001 is plain and 0.0000001 is not, 1e20 is plain
  // and 1e21 is not. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the expected
  // text ends in 2. Keys are expected in byte order, which puts "B" (0x42) before "a" (0x61).
  const Case cases[] = {
      {"null", "null", "null\n"},
      {"whole double", "100.0", "100\n"},
      {"integer", "123456789012", "123456789012\n"},
      {"fraction", "0.5", "0.5\n"},
      {"smallest plain", "0.000001", "0.000001\n"},
      {"below 1e-6", "0.0000001", "1e-7\n"},
      {"two-digit negative exponent", "1.5e-12", "1.5e-12\n"},
      {"from 1e21", "1e21", "1e+21\n"},
      {"below 1e21", "1e20", "100000000000000000000\n"},
      {"large exponent", "-2.5e300", "-2.5e+300\n"},
      {"integer beyond 2^53 held as double", "9007199254740993", "9007199254740992\n"},
      {"html characters", R"("<a&b>")", R"("\u003ca\u0026b\u003e")"
                                        "\n"},
      {"quote, backslash, short escapes", R"("q\"b\\n\nt\tr\r")", R"("q\"b\\n\nt\tr\r")"
                                                                 "\n"},
      {"other controls", R"("\u0001\u001f\u0008\u000c")", R"("\u0001\u001f\b\f")"
                                                           "\n"},
      {"line and paragraph separators", "\"\u2028\u2029\"", R"("\u2028\u2029")"
                                                            "\n"},
      {"non-ASCII unchanged", "\"h\u00e9llo \u2603\"", "\"h\u00e9llo \u2603\"\n"},
      {"empty collections", R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}\n"},
      {"keys ascending at every depth", R"({"b":1,"a":{"d":[true,null],"c":"x"},"B":2})",
       "{\n  \"B\": 2,\n  \"a\": {\n    \"c\": \"x\",\n    \"d\": [\n      true,\n      null\n"
       "    ]\n  },\n  \"b\": 1\n}\n"},
      {"escaped keys", R"({"<k>":1})", "{\n  \"\\u003ck\\u003e\": 1\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteJson(Parse(c.input)), c.want);
  }
}

TEST(PtlJsonWriter, ReplacesBytesThatAreNotUtf8) {
  std::string out;
  // The bytes are a, FF, C3, "(", b, ED, A0, 80. C3 wants a continuation byte and finds "(", so
  // only C3 is replaced and the parenthesis survives. ED A0 80 would be the surrogate D800, so
  // each of its three bytes gets a replacement of its own, six characters of escape apiece.
  AppendJsonString(out, std::string_view("a\xff\xc3(b\xed\xa0\x80", 8));
  EXPECT_EQ(out, R"("a\ufffd\ufffd(b\ufffd\ufffd\ufffd")");
}

// Covers the scalar at the top level, where the output is the scalar and a line break, or a list
// of scalars for the booleans. The expected quotes show which rule applied: double for text a
// reader would take for another type or that needs escapes, single for text that would break the
// syntax.
TEST(PtlYamlWriter, WritesNumbersAndQuotesOnlyWhereNeeded) {
  struct Case {
    std::string_view name, input, want;
  };
  // The number rows follow PlainNumber, so 123456 stays plain while 1000000 and 1234567 take an
  // exponent. In the block rows the header carries the final breaks: "|-" for none, "|" for one.
  // "a \nb" must not become a block because its first line ends in a blank, so it is double-quoted
  // with an escaped break.
  const Case cases[] = {
      {"null", "null", "null\n"},
      {"whole number", "5", "5\n"},
      {"fraction", "0.5", "0.5\n"},
      {"six digits plain", "123456", "123456\n"},
      {"a million in exponent form", "1000000", "1e+06\n"},
      {"seven digits in exponent form", "1234567", "1.234567e+06\n"},
      {"small in exponent form", "0.00001", "1e-05\n"},
      {"small plain", "0.0001", "0.0001\n"},
      {"booleans", "[true,false]", "- true\n- false\n"},
      {"plain string", R"("hello world")", "hello world\n"},
      {"non-ASCII unchanged", "\"gr\u00fc\u00dfe \u2603\"", "gr\u00fc\u00dfe \u2603\n"},
      {"empty string", R"("")", "\"\"\n"},
      {"boolean word", R"("true")", "\"true\"\n"},
      {"old boolean word", R"("yes")", "\"yes\"\n"},
      {"null word", R"("~")", "\"~\"\n"},
      {"integer text", R"("123")", "\"123\"\n"},
      {"hex text", R"("0x1F")", "\"0x1F\"\n"},
      {"float text", R"("1e3")", "\"1e3\"\n"},
      {"sexagesimal text", R"("1:20")", "\"1:20\"\n"},
      {"time text", R"("2030-01-02T03:04:05Z")", "\"2030-01-02T03:04:05Z\"\n"},
      {"date text", R"("2030-01-02")", "\"2030-01-02\"\n"},
      {"version text stays plain", R"("v1.2.3")", "v1.2.3\n"},
      {"colon and blank", R"("a: b")", "'a: b'\n"},
      {"trailing colon", R"("key:")", "'key:'\n"},
      {"colon inside a word stays plain", R"("http://x:8080/a")", "http://x:8080/a\n"},
      {"dash and blank first", R"("- x")", "'- x'\n"},
      {"indicator first", R"("*star")", "'*star'\n"},
      {"comment after blank", R"("a #b")", "'a #b'\n"},
      {"single quote doubled", R"("it's: x")", "'it''s: x'\n"},
      {"leading blank", R"(" lead")", "' lead'\n"},
      {"document marker", R"("---")", "'---'\n"},
      {"tab needs escapes", R"("a\tb")", "\"a\\tb\"\n"},
      {"control needs escapes", R"("a\u0007\u0001")", "\"a\\a\\x01\"\n"},
      {"lines as literal block", R"("a\nb")", "|-\n    a\n    b\n"},
      {"one final break kept", R"("a\n")", "|\n    a\n"},
      {"blank line inside block", R"("a\n\nb")", "|-\n    a\n\n    b\n"},
      {"blank before break needs escapes", R"("a \nb")", "\"a \\nb\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteYaml(Parse(c.input)), c.want);
  }
}

// Compares the exact layout, not just the parsed meaning, so a change of indentation or key order
// fails here even when the YAML would still read back the same.
TEST(PtlYamlWriter, NestsBlocksByFourSpacesWithKeysAscending) {
  struct Case {
    std::string_view name, input, want;
  };
  // In the top-level list of maps, the dash and blank take two columns, so the map's keys stand at
  // column 2. The list under "a" is four deeper, at column 6, and "b" returns to column 2. Quotes
  // play no part in key order: "a b" precedes "true" because the raw keys are compared.
  const Case cases[] = {
      {"map of maps", R"({"b":{"d":{"e":1},"c":2},"a":"x"})",
       "a: x\nb:\n    c: 2\n    d:\n        e: 1\n"},
      {"list under a key is indented", R"({"k":[1,"two"]})", "k:\n    - 1\n    - two\n"},
      {"maps in a list line up after the dash", R"({"data":[{"b":2,"a":"s"},{"z":null}]})",
       "data:\n    - a: s\n      b: 2\n    - z: null\n"},
      {"top-level list of maps", R"([{"b":1,"a":[true]}])", "- a:\n      - true\n  b: 1\n"},
      {"lists in a list", R"([[1,2],[]])", "- - 1\n  - 2\n- []\n"},
      {"empty collections in flow form", R"({"a":{},"b":[]})", "a: {}\nb: []\n"},
      {"literal block under a nested key", R"({"a":{"s":"x\ny"}})",
       "a:\n    s: |-\n        x\n        y\n"},
      {"a key with line breaks is quoted", R"({"a\nb":1})", "\"a\\nb\": 1\n"},
      {"keys are quoted like values", R"({"true":1,"a b":2})", "a b: 2\n\"true\": 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteYaml(Parse(c.input)), c.want);
  }
}

TEST(PtlText, RendersNumbersInTheirForms) {
  struct Case {
    double v;
    std::string_view plain, json;
  };
  // One value is checked in both renderings to pin down where they part: 1e6 and 1e-5 have an
  // exponent only in the plain form, and 3e-7 has one in both, padded to two digits only in the
  // plain form.
  const Case cases[] = {
      {5, "5", "5"},          {0.5, "0.5", "0.5"},       {123456, "123456", "123456"},
      {1e6, "1e+06", "1000000"}, {1e-5, "1e-05", "0.00001"}, {-0.25, "-0.25", "-0.25"},
      {1e21, "1e+21", "1e+21"}, {3e-7, "3e-07", "3e-7"},     {0, "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(PlainNumber(c.v), c.plain);
    EXPECT_EQ(JsonNumber(c.v), c.json);
  }
  EXPECT_EQ(FixedNumber(1500, 0), "1500");
  EXPECT_EQ(FixedNumber(2.675, 2), "2.67");  // the binary value is below 2.675
}

TEST(PtlText, TruncatesOnCodePointBoundaries) {
  struct Case {
    std::string name, input, want;
  };
  // Truncate is called below with a limit of 30 bytes and a keep of 27, so a cut text plus "..."
  // is at most 30 bytes again.
  const std::string thirty(30, 'a');
  const std::string thirty_one(31, 'a');
  // 26 ASCII bytes, then a two-byte "é" that would end at byte 28.
  const std::string straddle = std::string(26, 'a') + "\u00e9" + "bbbb";
  // The straddling row is 26 + 2 + 4 = 32 bytes, over the limit, and its "é" ends past byte 27, so
  // 26 bytes remain. Eleven three-byte characters are 33 bytes; nine of them fill the 27 exactly
  // and are kept.
  const Case cases[] = {
      {"at the limit", thirty, thirty},
      {"one over", thirty_one, std::string(27, 'a') + "..."},
      {"sequence straddling the cut is dropped whole", straddle, std::string(26, 'a') + "..."},
      {"three-byte sequences", "\u2603\u2603\u2603\u2603\u2603\u2603\u2603\u2603\u2603\u2603\u2603",
       "\u2603\u2603\u2603\u2603\u2603\u2603\u2603\u2603\u2603..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Truncate(c.input, 30, 27), c.want);
  }
  // Six bytes, three code points: widths 3, 1 and 2.
  EXPECT_EQ(CodePointCount("\u2603x\u00e9"), 3u);
}

// A row has either a nanosecond count or an error text; an empty `want_ns` selects the error
// branch below. Error texts are compared whole, so rewording a message needs a change here too.
TEST(PtlDuration, ParsesTokenLifetimes) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want_ns;
    std::string_view want_error;
  };
  // Nanoseconds in a second; the arithmetic below is 64-bit because this factor is.
  constexpr int64_t kS = 1000000000;
  // The error rows show that a unit runs up to the next digit or dot: in "1h-2m" it is "h-", since
  // a sign is accepted only at the front. 3000000 hours are 1.08e19 nanoseconds, more than the
  // 9.22e18 a signed 64-bit count can hold, so that row must be refused rather than wrap around.
  const Case cases[] = {
      {"7d", 7 * 86400 * kS, ""},
      {"1d12h", 36 * 3600 * kS, ""},
      {"90m", 90 * 60 * kS, ""},
      {"1.5h", 5400 * kS, ""},
      {"30m", 1800 * kS, ""},
      {"-2s", -2 * kS, ""},
      {"+1ms", 1000000, ""},
      {"1us", 1000, ""},
      {"1\u00b5s", 1000, ""},
      {".5s", kS / 2, ""},
      {"0", 0, ""},
      {"0s", 0, ""},
      {"7x", std::nullopt, "unknown unit \"x\" in duration \"7x\""},
      {"7", std::nullopt, "missing unit in duration \"7\""},
      {"", std::nullopt, "invalid duration \"\""},
      {"d", std::nullopt, "invalid duration \"d\""},
      {"1h-2m", std::nullopt, "unknown unit \"h-\" in duration \"1h-2m\""},
      {"1h.", std::nullopt, "invalid duration \"1h.\""},
      {"1h x", std::nullopt, "unknown unit \"h x\" in duration \"1h x\""},
      {"3000000h", std::nullopt, "invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    if (c.want_ns) {
      // ASSERT rather than EXPECT, because reading the value of a failed result on the next line
      // would be undefined. It leaves the whole test, so later rows do not run after such a
      // failure.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want_ns);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want_error);
    }
  }
}

}  // namespace
}  // namespace pontrel::ptl

namespace pontrel::ptl {
namespace {

// Every string the writer emits reads back unchanged, at the top level, as
// a value and as a key, in and under lists: a YAML reader (yaml-cpp) is the
// judge of the quoting, the escapes and the block indentation.
TEST(PtlYamlWriter, StringsReadBackUnchanged) {
  // The texts aim at the writer's separate decisions: indicators at the front, blanks at either
  // end, type look-alikes, line breaks in front, middle and end, and escapes. Add a text here when
  // a quoting rule changes.
  const std::string cases[] = {
      "",        "plain",     "true",     "a: b",       "it's",       "\ttab",     "a\nb",
      "a\n",     "a\n\nb\n\n", " lead",   "trail ",     "#x",         "a #b",      "- x",
      "x -",     "é☃",        "\x01\x07\x1b", "---",    "...",        "[a]",       "{a}",
      "a,b",     "*a",        "&a",       "!a",         "|a",         ">a",        "%a",
      "@a",      "`a",        "'q'",      "\"dq\"",     "\\back",     "1e3",       "0x1F",
      "~",       "null",      "2030-01-02", "1:20",     "\na",        "  two\nlines", "a \nb",
      "x:",      "?",         ":",        "-",          "a\tb\nc",    "k: v\n- i\n",
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(s);
    boost::json::object map;
    // The same text serves as key and value, since a key with line breaks is written differently
    // from such a value.
    map[s] = s;
    // Boost.JSON reads a braced list of string-and-value pairs as an object and other lists as
    // arrays, so "list" holds the bare text and then a map {"k": s}.
    const boost::json::value doc = {{"top", s}, {"map", map}, {"list", {s, {{"k", s}}}}};
    const std::string yaml = WriteYaml(doc);
    YAML::Node back;
    try {
      back = YAML::Load(yaml);
    } catch (const YAML::Exception& e) {
      // Records the failure with the YAML text and goes on to the next string, so one unreadable
      // output does not hide the others.
      ADD_FAILURE() << e.what() << "\n" << yaml;
      continue;
    }
    EXPECT_EQ(back["top"].as<std::string>(), s) << yaml;
    // The fallback makes a key that did not read back compare as an empty text rather than throw.
    EXPECT_EQ(back["map"][s].as<std::string>(""), s) << yaml;
    EXPECT_EQ(back["list"][0].as<std::string>(), s) << yaml;
    EXPECT_EQ(back["list"][1]["k"].as<std::string>(), s) << yaml;
    // Texts a reader would take for another type keep their quotes.
    if (s == "true" || s == "null" || s == "~" || s == "1e3" || s == "0x1F" || s.empty()) {
      // yaml-cpp tags an unquoted scalar "?" and a quoted one "!". Comparing strings alone would
      // miss lost quotes, because as<std::string> also returns the text of an unquoted true.
      EXPECT_NE(back["top"].Tag(), "?") << yaml;
    }
  }
}

}  // namespace
}  // namespace pontrel::ptl

namespace pontrel::ptl {
namespace {

// Every character, escaped or not, reads back unchanged, and every number
// reads back to the same double.
TEST(PtlJsonWriter, ValuesReadBackUnchanged) {
  std::string all_ascii;
  // Starts at 1; the zero byte has its own string below, with an explicit length of 8 because a C
  // string would end at it.
  for (int c = 1; c < 128; ++c) all_ascii += static_cast<char>(c);
  const std::string strings[] = {all_ascii, "é☃\u2028\u2029𝄞", std::string("nul\0byte", 8)};
  for (const std::string& s : strings) {
    // An object with one member, so the escaping of keys is tested along with that of values.
    const boost::json::value v = {{s, s}};
    EXPECT_EQ(boost::json::parse(WriteJson(v)), v);
  }
  // Includes the smallest and largest positive doubles, and 1e21 next to a value just below it,
  // which takes the plain form with 21 digits.
  for (double d : {0.1, 1.0 / 3, 1e-7, 123456789.125, 5e-324, 1.7976931348623157e308, -2.5e-10,
                   1e21, 999999999999999900000.0}) {
    SCOPED_TRACE(d);
    // strtod reads exactly; Boost.JSON's reader rounds some long numbers.
    EXPECT_EQ(std::strtod(WriteJson(boost::json::value(d)).c_str(), nullptr), d);
  }
}

}  // namespace
}  // namespace pontrel::ptl
