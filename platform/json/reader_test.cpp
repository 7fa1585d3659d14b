/*
 * Tests the reader from raw text up to typed records. The Parse tests cover nesting, repair of bad
 * text, error messages and exact numbers, in part with random input from fixed seeds, so a failure
 * can be repeated. The Decode tests mostly fill one record, Request, whose members span the
 * supported kinds, and compare whole error messages, because callers see that wording. The last
 * tests cover types with their own wire form and the look-up helpers. Tables of cases use
 * SCOPED_TRACE to name the row that failed.
 */
#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "platform/json/writer.h"

namespace pontrel::platform::json {
namespace {

namespace t = ::pontrel::platform::time;

// Depth 33 is one more than Boost.JSON allows by default, so it fails if the parser is built
// without the reader's own options. kMaxDepth is the last depth accepted, and one more has to
// fail.
TEST(Parse, AcceptsDeepNestingUpToTheLimit) {
  for (size_t depth : {size_t{33}, size_t{1000}, kMaxDepth}) {
    SCOPED_TRACE(depth);
    std::string text(depth, '[');
    text.append(depth, ']');
    EXPECT_TRUE(Parse(text));
  }
  std::string too_deep(kMaxDepth + 1, '[');
  too_deep.append(kMaxDepth + 1, ']');
  Result<boost::json::value> v = Parse(too_deep);
  ASSERT_FALSE(v);
  // Only the prefix is compared, since the reason after it is worded by Boost.JSON.
  EXPECT_NE(v.error().message().find("invalid JSON: "), std::string::npos);
}

TEST(Parse, ReplacesInvalidUtf8AndLoneSurrogates) {
  // in is JSON text with its quotes; want is the decoded content, byte for byte.
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"invalid byte", "\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"cut sequence", "\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"valid stays", "\"é😀\"", "é😀"},
      {"lone high surrogate", R"("\ud800")", "\xef\xbf\xbd"},
      {"lone low surrogate", R"("x\udc00y")", "x\xef\xbf\xbdy"},
      {"high then other escape", R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {"valid pair", R"("\ud83d\ude00")", "😀"},
      {"escaped backslash is not an escape", R"("\\ud800")", "\\ud800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<boost::json::value> v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(std::string_view(v->get_string()), c.want);
  }
  // Moves one bad byte through all 24 places of the string. The validity check reads eight bytes
  // at a time, so this puts the byte at each position within a word and, at the end, in the tail
  // that is read singly.
  for (size_t at = 0; at < 24; ++at) {
    std::string text = "\"" + std::string(24, 'a') + "\"";
    // The 1 skips the opening quote.
    text[1 + at] = '\xff';
    Result<boost::json::value> v = Parse(text);
    ASSERT_TRUE(v) << "at " << at;
    std::string want(24, 'a');
    // One byte gives way to the three of U+FFFD, so the wanted string is 26 bytes long.
    want.replace(at, 1, "\xef\xbf\xbd");
    EXPECT_EQ(std::string_view(v->get_string()), want) << "at " << at;
  }
  // Repair has to reach keys and nested strings alike. The middle string holds an escaped
  // backslash followed by plain text, so it must come back unchanged.
  Result<boost::json::value> mixed = Parse(R"({"k\ud800":["\\ud800","\udfff"]})");
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(Write(*mixed), R"({"k�":["\\ud800","�"]})");
}

TEST(Parse, ReportsErrorsClearly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Offsets count from zero: in "[1,2,x]" the x is character 5. Numbers out of range are quoted as
  // they were sent, so -2E+999 keeps its capital E and its plus sign.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2,x]", "invalid JSON: syntax error at offset 5"},
      {"[1] [2]", "invalid JSON: extra data at offset 4"},
      {"{'a':1}", "invalid JSON: syntax error at offset 1"},
      {"[1,]", "invalid JSON: syntax error at offset 3"},
      {"[1e400]", "cannot unmarshal number 1e400 into value of type float64"},
      {"{\"a\":-2E+999}", "cannot unmarshal number -2E+999 into value of type float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<boost::json::value> v = Parse(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.want);
    EXPECT_EQ(v.error().kind(), ErrorKind::kInvalidArgument);
  }
  // Whitespace before, inside and after the value is no error and does not count as extra data.
  EXPECT_TRUE(Parse(" \n{\"a\" : [1, 2.5, true, null]}\t"));
}

TEST(Parse, NumbersComeBackExactly) {
  // Literals Boost.JSON's own conversion rounds to a neighbouring double.
  for (std::string_view text : {"1.3927926388013963e-143", "5.409760742964738e+124",
                                "-2.128409656321987e-239", "0.1", "1.7976931348623157e+308",
                                "5e-324", "123456789.125"}) {
    SCOPED_TRACE(text);
    Result<boost::json::value> v = Parse(text);
    ASSERT_TRUE(v);
    double want = 0;
    // from_chars rounds to the nearest double, which makes it the reference for the parsed value.
    std::from_chars(text.data(), text.data() + text.size(), want);
    EXPECT_EQ(v->as_double(), want);
    // The literals are spelled the way the writer prints them, so the text can be compared as well
    // as the value.
    EXPECT_EQ(Write(*v), text);
  }
  std::mt19937_64 rng(7);
  int mismatches = 0;
  for (int i = 0; i < 20000; ++i) {
    // Random bits, not random numbers, reach the whole range of exponents, very small values
    // included.
    const uint64_t bits = rng();
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    // JSON has no text for infinities and NaN.
    if (!std::isfinite(d)) continue;
    std::string text;
    AppendDouble(text, d);
    Result<boost::json::value> v = Parse(text);
    // to_number and not as_double, because a double with a whole value may be written without a
    // fraction and then parse as an integer.
    if (!v || v->to_number<double>() != d) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
  // The ends of the int64 and uint64 ranges have to stay integers. As a double,
  // 9223372036854775807 would be rounded to 9223372036854775808.
  Result<boost::json::value> big = Parse("[9223372036854775807,18446744073709551615,-9223372036854775808]");
  ASSERT_TRUE(big);
  EXPECT_EQ(Write(*big), "[9223372036854775807,18446744073709551615,-9223372036854775808]");
}

TEST(Parse, WhatParsesIsWrittenAsTextThatParsesToTheSame) {
  // Random texts over the characters JSON is made of, plus bytes that need
  // escaping or are not UTF-8: nothing may crash, and whatever parses must
  // come back out as text that parses to the same value.
  constexpr std::string_view kAlphabet = "{}[]:,\"\\u0123456789abcdefnrtlsuE.-+ \x01\x1f<>&\xe2\x80\xa8\xff\xc3\xa9";
  std::mt19937 rng(11);
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Gives 0 to 23 characters, so empty texts occur too.
    const size_t len = rng() % 24;
    for (size_t j = 0; j < len; ++j) text.push_back(kAlphabet[rng() % kAlphabet.size()]);
    // Wrapping some in quotes makes strings, where most escaping happens.
    if (i % 2 == 0) text = "[\"" + text + "\"]";
    Result<boost::json::value> v = Parse(text);
    // Most random text is expected to be refused; a refusal only has to end cleanly, and the
    // checks below are for what got through.
    if (!v) continue;
    ++parsed;
    const std::string written = Write(*v);
    Result<boost::json::value> again = Parse(written);
    ASSERT_TRUE(again) << written << ": " << again.error().message();
    // Equal text, not equal values: 1.0 comes back as the integer 1.
    EXPECT_EQ(Write(*again), written);
  }
  // Without this the test would also pass if Parse refused everything and no round trip was ever
  // checked.
  EXPECT_GT(parsed, 1000);
}

// Used both as a direct member and as a vector element of Request, which gives the error paths
// options.n and choices.n.
struct Options {
  int n = 0;
  std::optional<double> temperature;
};
BOOST_DESCRIBE_STRUCT(Options, (), (n, temperature))

struct Request {
  std::string model;
  bool stream = false;
  // Starts at a value other than zero, as hidden does further down, so a member that was left
  // alone can be told from one that was set to zero or emptied.
  int max_tokens = 5;
  uint8_t level = 0;
  // The upper-case name lets the key tests send id, iD and ID to the same member.
  uint32_t ID = 0;
  int64_t big = 0;
  float ratio = 0;
  std::optional<std::string> user;
  std::vector<std::string> stop;
  std::map<std::string, int> weights;
  Options options;
  std::vector<Options> choices;
  Bytes data;
  t::Time at;
  // Held in milliseconds while the JSON carries nanoseconds, so decoding has to convert.
  std::chrono::milliseconds timeout{0};
  boost::json::value extra;
  int count = 0;
  std::string hidden = "keep";
};
// The decoder knows a record only through this list. hidden is listed too, so it is the kSkip
// entry below that keeps it out of the JSON.
BOOST_DESCRIBE_STRUCT(Request, (), (model, stream, max_tokens, level, ID, big, ratio, user, stop,
                                    weights, options, choices, data, at, timeout, extra, count,
                                    hidden))
PONTREL_JSON_FIELDS(Request, {"count", kAsString}, {"hidden", kSkip})

TEST(Decode, FillsEveryKindOfMember) {
  // Several values sit on an edge: 255 and 4294967295 are the largest their members hold, and big
  // gets the smallest int64. 2.0 may go into an int because it is whole, and ratio takes the
  // integer 1. The unknown member has to be ignored.
  Result<Request> r = FromJson<Request>(R"({
    "model": "gpt", "stream": true, "max_tokens": 2.0, "level": 255, "ID": 4294967295,
    "big": -9223372036854775808, "ratio": 1, "user": "u", "stop": ["a", "b"],
    "weights": {"x": 1}, "options": {"n": 3, "temperature": 0.5},
    "choices": [{"n": 1}, {"n": 2}], "data": "AQID", "at": "2024-01-02T03:04:05.5+01:00",
    "timeout": 2000000, "extra": {"any": [1]}, "count": "12", "hidden": "changed",
    "unknown": {"ignored": true}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->model, "gpt");
  EXPECT_TRUE(r->stream);
  EXPECT_EQ(r->max_tokens, 2);
  EXPECT_EQ(r->level, 255);
  EXPECT_EQ(r->ID, 4294967295u);
  EXPECT_EQ(r->big, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r->ratio, 1.0f);
  EXPECT_EQ(r->user, "u");
  EXPECT_EQ(r->stop, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->weights.at("x"), 1);
  EXPECT_EQ(r->options.n, 3);
  EXPECT_EQ(r->options.temperature, 0.5);
  ASSERT_EQ(r->choices.size(), 2u);
  EXPECT_EQ(r->choices[1].n, 2);
  // AQID is base64 for the bytes 1, 2 and 3.
  EXPECT_EQ(r->data, (Bytes{1, 2, 3}));
  // 03:04:05.5 at +01:00 is 02:04:05.5 in UTC.
  EXPECT_EQ(t::FormatRFC3339Nano(r->at), "2024-01-02T02:04:05.5Z");
  // 2000000 nanoseconds are 2 milliseconds.
  EXPECT_EQ(r->timeout, std::chrono::milliseconds(2));
  EXPECT_EQ(Write(r->extra), R"({"any":[1]})");
  EXPECT_EQ(r->count, 12);
  // The input does hold a member named hidden, so the old value shows that it was skipped.
  EXPECT_EQ(r->hidden, "keep");
}

// The table fixes when a message shows the number: only when a number was acceptable but this one
// is not, as with 1.5 or 3000000000 for an int. A map key becomes part of the path (weights.x),
// while a vector index does not (choices.n). Base64 and time errors come through in their own
// words, without a path.
TEST(Decode, WrongKindsFailNamingMemberAndType) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The numbers lie just outside their types where possible: 256 for uint8, and
  // 9223372036854775808 for int64. 1e39 fits a double but is above the largest float, about
  // 3.4e38.
  const Case cases[] = {
      {R"({"stream":"yes"})", "cannot unmarshal string into field stream of type bool"},
      {R"({"model":1})", "cannot unmarshal number into field model of type string"},
      {R"({"max_tokens":1.5})", "cannot unmarshal number 1.5 into field max_tokens of type int"},
      {R"({"max_tokens":3000000000})",
       "cannot unmarshal number 3000000000 into field max_tokens of type int"},
      {R"({"level":256})", "cannot unmarshal number 256 into field level of type uint8"},
      {R"({"ID":-1})", "cannot unmarshal number -1 into field ID of type uint"},
      {R"({"big":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into field big of type int64"},
      {R"({"big":1e19})", "cannot unmarshal number 10000000000000000000 into field big of type int64"},
      {R"({"ratio":1e39})", "cannot unmarshal number 1e+39 into field ratio of type float32"},
      {R"({"stop":"a"})", "cannot unmarshal string into field stop of type []string"},
      {R"({"stop":["a",2]})", "cannot unmarshal number into field stop of type string"},
      {R"({"weights":{"x":"1"}})", "cannot unmarshal string into field weights.x of type int"},
      {R"({"options":{"n":true}})", "cannot unmarshal bool into field options.n of type int"},
      {R"({"options":[]})", "cannot unmarshal array into field options of type object"},
      {R"({"choices":[{"n":"1"}]})", "cannot unmarshal string into field choices.n of type int"},
      {R"({"data":5})", "cannot unmarshal number into field data of type []uint8"},
      {R"({"data":"AQ$D"})", "illegal base64 data at input byte 2"},
      {R"({"at":1})", "cannot unmarshal number into field at of type time.Time"},
      {R"({"at":"2024-01-02"})", "parsing time \"2024-01-02\": want T between date and time"},
      {R"({"timeout":"1s"})", "cannot unmarshal string into field timeout of type time.Duration"},
      {R"({"count":12})",
       "invalid use of string encoding: cannot unmarshal number 12 into field count of type int"},
      {R"({"count":"x"})",
       "invalid use of string encoding: cannot unmarshal \"x\" into field count of type int"},
      {R"([1])", "cannot unmarshal array into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Request> r = FromJson<Request>(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // No record is involved, so the message says "value" where it would otherwise name a field.
  Result<int> top = FromJson<int>(R"("7")");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), "cannot unmarshal string into value of type int");
}

// Folding applies to input keys one at a time: in the third case stream and Stream both reach the
// same member, and the later true replaces false.
TEST(Decode, KeysMatchExactlyFirstThenIgnoringCase) {
  struct Case {
    std::string_view in;
    bool stream;
    uint32_t id;
  };
  const Case cases[] = {
      {R"({"STREAM":true})", true, 0},
      {R"({"Stream":true,"id":3})", true, 3},
      {R"({"iD":4,"stream":false,"Stream":true})", true, 4},  // the last occurrence wins
      {R"({"stream":true,"stream":false,"ID":1,"ID":2})", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Request> r = FromJson<Request>(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stream, c.stream);
    EXPECT_EQ(r->ID, c.id);
  }
}

// Two members that differ only in case, which makes the order of exact and folded matching
// visible.
struct TwoCases {
  int id = 0;
  int ID = 0;
};
BOOST_DESCRIBE_STRUCT(TwoCases, (), (id, ID))

TEST(Decode, ExactMatchBeatsAnEarlierFoldedOne) {
  // id is declared first and would match when folded, so a search that took the first folded match
  // would fill the wrong member.
  Result<TwoCases> r = FromJson<TwoCases>(R"({"ID":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0);
  EXPECT_EQ(r->ID, 1);
  r = FromJson<TwoCases>(R"({"Id":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 2);  // no exact match: the first member that folds equal
}

TEST(Decode, NullLeavesScalarsAndEmptiesContainers) {
  // Each member starts with something in it, so the test can tell null leaving a value alone from
  // null emptying it.
  Request r;
  r.model = "m";
  r.max_tokens = 9;
  r.user = "u";
  r.stop = {"x"};
  r.weights = {{"a", 1}};
  r.data = {1};
  r.extra = 5;
  ASSERT_TRUE(FromJsonInto(R"({"model":null,"max_tokens":null,"user":null,"stop":null,)"
                           R"("weights":null,"data":null,"extra":null,"at":null})",
                           r));
  EXPECT_EQ(r.model, "m");
  EXPECT_EQ(r.max_tokens, 9);
  EXPECT_FALSE(r.user.has_value());
  EXPECT_TRUE(r.stop.empty());
  EXPECT_TRUE(r.weights.empty());
  EXPECT_TRUE(r.data.empty());
  EXPECT_TRUE(r.extra.is_null());
  // null in place of the whole record is accepted too and leaves a default Request.
  EXPECT_TRUE(FromJson<Request>("null"));
}

// b is in both maps and takes the new value, a stays and c is added. The three old strings in stop
// give way to the single new one.
TEST(Decode, MapsMergeAndVectorsAreReplaced) {
  Request r;
  r.weights = {{"a", 1}, {"b", 2}};
  r.stop = {"x", "y", "z"};
  ASSERT_TRUE(FromJsonInto(R"({"weights":{"b":3,"c":4},"stop":["q"]})", r));
  EXPECT_EQ(r.weights, (std::map<std::string, int>{{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(r.stop, (std::vector<std::string>{"q"}));
}

TEST(Decode, RoundTripsWhatTheWriterWrites) {
  // The values are chosen to strain the text form: characters that may need escaping, a float with
  // no exact binary value, a time with single nanoseconds and the bytes 0 and 255.
  Request r;
  r.model = "m<&>";
  r.stream = true;
  r.big = -5;
  r.ratio = 0.1f;
  r.stop = {"\n", "é"};
  r.options.temperature = 0.7;
  r.choices = {{1, std::nullopt}};
  r.data = {0, 255};
  r.at = t::FromUTC(2030, 1, 1, 0, 0, 0, 123);
  r.timeout = std::chrono::milliseconds(1500);
  r.extra = boost::json::array{1, "two"};
  r.count = 42;
  const std::string text = ToJson(r);
  Result<Request> back = FromJson<Request>(text);
  ASSERT_TRUE(back) << back.error().message();
  // Compares the two texts, since Request defines no equality of its own.
  EXPECT_EQ(ToJson(*back), text);
}

// A type with a wire form of its own: a level written as its name.
enum class Level { kLow, kHigh };

// The reader and writer find these two functions by argument-dependent look-up, so they have to
// stand in the namespace of Level.
void PontrelWriteJson(std::string& out, const Level& l) {
  AppendString(out, l == Level::kHigh ? "high" : "low");
}

// out is set only for the two known names; anything else, a number included, fails and leaves it
// as it was.
Status PontrelReadJson(const boost::json::value& v, Level& out) {
  if (v.is_string() && v.get_string() == "high") {
    out = Level::kHigh;
  } else if (v.is_string() && v.get_string() == "low") {
    out = Level::kLow;
  } else {
    return Fail("invalid level");
  }
  return {};
}

// Holds a Level directly and inside a vector, since the functions above have to be used in both
// places.
struct Job {
  Level level = Level::kLow;
  std::vector<Level> history;
};
BOOST_DESCRIBE_STRUCT(Job, (), (level, history))

TEST(Hooks, TypesWithTheirOwnWireFormTakePart) {
  Job job{Level::kHigh, {Level::kLow, Level::kHigh}};
  const std::string text = ToJson(job);
  EXPECT_EQ(text, R"({"level":"high","history":["low","high"]})");
  Result<Job> back = FromJson<Job>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->level, Level::kHigh);
  EXPECT_EQ(back->history, job.history);
  Result<Job> bad = FromJson<Job>(R"({"level":1})");
  ASSERT_FALSE(bad);
  // The error comes from the type's own function and has to arrive with its wording unchanged.
  EXPECT_EQ(bad.error().message(), "invalid level");
}

TEST(ObjectHelpers, ReadMembersWithKindChecks) {
  // One member for each kind, plus one holding null and one string, bad, to be asked for as a
  // bool.
  Result<boost::json::value> v =
      Parse(R"({"s":"x","n":3,"f":2.5,"b":true,"o":{},"a":[],"null":null,"bad":"1"})");
  ASSERT_TRUE(v);
  const boost::json::object& o = v->get_object();
  EXPECT_EQ(GetString(o, "s").value(), "x");
  EXPECT_EQ(GetString(o, "missing", "dflt").value(), "dflt");
  // A member that is present but null counts as missing and gives the fallback.
  EXPECT_EQ(GetString(o, "null", "dflt").value(), "dflt");
  EXPECT_EQ(GetInt(o, "n").value(), 3);
  EXPECT_EQ(GetInt(o, "missing", -1).value(), -1);
  EXPECT_EQ(GetDouble(o, "f").value(), 2.5);
  // The integer 3 may be read as a double; reading 2.5 as an integer is refused in the table
  // below.
  EXPECT_EQ(GetDouble(o, "n").value(), 3.0);
  EXPECT_TRUE(GetBool(o, "b").value());
  // The empty object is present, so the pointer must not be null, unlike the one for the missing
  // member on the next line.
  EXPECT_NE(GetObject(o, "o").value(), nullptr);
  EXPECT_EQ(GetObject(o, "missing").value(), nullptr);
  EXPECT_NE(GetArray(o, "a").value(), nullptr);

  struct Case {
    Status status;
    std::string_view want;
  };
  // The helpers return results of different types. Keeping only the error as a Status lets them
  // share one table.
  auto status_of = [](auto result) -> Status {
    if (!result) return Fail(result.error());
    return {};
  };
  const Case cases[] = {
      {status_of(GetBool(o, "bad")), "cannot unmarshal string into field bad of type bool"},
      {status_of(GetInt(o, "f")), "cannot unmarshal number 2.5 into field f of type int64"},
      {status_of(GetString(o, "n")), "cannot unmarshal number into field n of type string"},
      {status_of(GetObject(o, "a")), "cannot unmarshal array into field a of type object"},
      {status_of(GetArray(o, "o")), "cannot unmarshal object into field o of type array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().message(), c.want);
  }
}

}  // namespace
}  // namespace pontrel::platform::json
