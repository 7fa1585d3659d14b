/*
 * Checks the JSON writer by comparing whole output strings, so a change of one byte in number
 * form, escaping, member order or spacing fails a test. Plain values go through Write, Quote and
 * the Append functions; described records go through ToJson, where BOOST_DESCRIBE_STRUCT supplies
 * the members and PONTREL_JSON_FIELDS changes how some of them are written. Several tests take
 * their input from Parse or read results back with FromJson, so they depend on the reader too. The
 * tests share no mutable state and can run in any order.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/json/reader.h"

namespace pontrel::platform::json {
namespace {

namespace t = ::pontrel::platform::time;

TEST(WriteNumbers, DoublesUseShortestFormWithExponentOnlyAtTheEnds) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The values around 1e21 and 1e-6 pin both limits: 1e20 is spelled out while 1e21 takes an
  // exponent, and 1e-6 is a plain fraction while 1e-7 is not. 9007199254740993 is 2^53 + 1, which
  // a double cannot hold; the literal itself rounds to the even neighbour ending in 992, and that
  // is what gets written.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {100.0, "100"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.5e-10, "1.5e-10"},
      {0.1, "0.1"},
      {0.7, "0.7"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.0 / 3.0, "0.6666666666666666"},
      {1.5e300, "1.5e+300"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.000123, "0.000123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    EXPECT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(Write(boost::json::value(c.in)), c.want);
  }
}

TEST(WriteNumbers, FloatsAndIntegers) {
  struct FloatCase {
    float in;
    std::string_view want;
  };
  // 0.1f must be shortened as a float: widened to double it is 0.10000000149011612, and the
  // shortest text for that double would show all those digits.
  const FloatCase floats[] = {
      {0.1f, "0.1"}, {1e21f, "1e+21"}, {1e-7f, "1e-7"}, {3.4e38f, "3.4e+38"}, {16777216.0f, "16777216"},
  };
  for (const FloatCase& c : floats) {
    SCOPED_TRACE(c.want);
    std::string out;
    EXPECT_TRUE(AppendFloat(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  EXPECT_EQ(ToJson(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(ToJson(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(ToJson(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // The 8-bit integers are character types in C++; they must come out as numbers, not as the
  // character with that code.
  EXPECT_EQ(ToJson(int8_t{-5}), "-5");
  EXPECT_EQ(ToJson(uint8_t{200}), "200");
  EXPECT_EQ(Write(boost::json::value(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
}

TEST(WriteNumbers, NonFiniteValuesAreRefusedByTheTryForms) {
  struct Case {
    double in;
    std::string_view message;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The finite member comes first, so the failure is met behind a member that can be written;
    // TryWrite must still return only the error. Write puts null in the bad member's place and
    // keeps the rest.
    boost::json::value v = {{"a", 1}, {"b", c.in}};
    Result<std::string> got = TryWrite(v);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(Write(v), R"({"a":1,"b":null})");
    std::vector<double> list = {1.5, c.in};
    Result<std::string> list_json = TryToJson(list);
    ASSERT_FALSE(list_json);
    EXPECT_EQ(list_json.error().message(), c.message);
  }
  EXPECT_EQ(TryToJson(std::vector<double>{1.5}).value(), "[1.5]");
}

TEST(WriteStrings, EscapesLikeClientsExpect) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  // Each byte outside valid UTF-8 gets a replacement of its own, so the counts matter: the cut
  // sequence e2 82 gives two, the encoded surrogate ed a0 80 three and f4 90 80 80 four. The
  // control characters state their length, 5, because the last one is a NUL, where a length taken
  // from the literal would stop. The invalid-byte literal is split because b is a hex digit and
  // would otherwise join the escape before it.
  const Case cases[] = {
      {"plain", "hello world", R"("hello world")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string_view("\b\f\x01\x1f\0", 5), R"("\u0008\u000c\u0001\u001f\u0000")"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"delete and slash stay", "\x7f/", "\"\x7f/\""},
      {"multibyte stays", "é€😀", "\"é€😀\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"cut sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation", "\x80x", R"("\ufffdx")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
    EXPECT_EQ(ToJson(std::string(c.in)), c.want);
    // The same inside longer plain text, at every alignment, so that runs
    // of plain bytes are skipped in bulk around it.
    const std::string want_inner(c.want.substr(1, c.want.size() - 2));
    // The text around the input is 19 bytes in total, so the length stays fixed while the start
    // moves from offset 0 to 16. At 16 only three z follow, which brings the escape close to the
    // end.
    for (size_t before = 0; before <= 16; ++before) {
      const std::string left(before, 'a');
      const std::string right(19 - before, 'z');
      EXPECT_EQ(Quote(left + std::string(c.in) + right), "\"" + left + want_inner + right + "\"")
          << "before " << before;
    }
  }
}

TEST(WriteObjects, FreeMapsAreSortedAtEveryLevelUnlessOrderIsKept) {
  Result<boost::json::value> v =
      Parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"é":3,"B":4},"A":null})");
  ASSERT_TRUE(v);
  // Byte order puts A (0x41) before a (0x61), and é after z because its first UTF-8 byte is 0xc3.
  // Sorting reaches the object inside the array, but array elements keep their places.
  EXPECT_EQ(Write(*v), R"({"A":null,"a":{"B":4,"z":[{"x":2,"y":1}],"é":3},"b":1})");
  EXPECT_EQ(WriteOrdered(*v), R"({"b":1,"a":{"z":[{"y":1,"x":2}],"é":3,"B":4},"A":null})");
  EXPECT_EQ(Write(boost::json::object()), "{}");
  EXPECT_EQ(Write(boost::json::array()), "[]");

  std::unordered_map<std::string, int> hashed = {{"b", 2}, {"c", 3}, {"a", 1}};
  EXPECT_EQ(ToJson(hashed), R"({"a":1,"b":2,"c":3})");
  std::map<std::string, std::vector<int>> ordered = {{"y<", {1}}, {"x", {}}};
  EXPECT_EQ(ToJson(ordered), R"({"x":[],"y\u003c":[1]})");
}

struct Usage {
  int64_t tokens = 0;
  double cost = 0;
};
BOOST_DESCRIBE_STRUCT(Usage, (), (tokens, cost))

struct Row {
  uint32_t ID = 0;
};
BOOST_DESCRIBE_STRUCT(Row, (), (ID))

struct Model : Row {
  std::string name;
  std::optional<int> max_tokens;
  std::string api_key;
  int retry_count = 0;
  Usage usage;
  bool active = false;
};
// The (Row) base list brings ID into the output, ahead of Model's own members. The member list
// sets the order of the rest, so reordering it changes the written text.
BOOST_DESCRIBE_STRUCT(Model, (Row), (name, max_tokens, api_key, retry_count, usage, active))
PONTREL_JSON_FIELDS(Model, {"max_tokens", kOmitEmpty}, {"api_key", kSkip},
                    {"retry_count", "retries", kAsString})

TEST(WriteRecords, MembersInDeclaredOrderWithTheirTables) {
  Model m;
  m.ID = 7;
  m.name = "gpt";
  m.usage = {12, 0.25};
  // With a value set here, the key's absence from the text can only come from kSkip, not from the
  // member being empty.
  m.api_key = "secret";
  EXPECT_EQ(ToJson(m),
            R"({"ID":7,"name":"gpt","retries":"0","usage":{"tokens":12,"cost":0.25},"active":false})");
  m.max_tokens = 0;  // present, even though zero: only an empty optional is empty
  m.retry_count = 3;
  EXPECT_EQ(ToJson(m),
            R"({"ID":7,"name":"gpt","max_tokens":0,"retries":"3","usage":{"tokens":12,"cost":0.25},"active":false})");
}

struct Everything {
  bool b = false;
  int i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
  std::optional<std::string> o;
  std::vector<int> v;
  std::map<std::string, int> m;
  Bytes bytes;
  boost::json::value free;
  boost::json::object obj;
  std::chrono::seconds dur{0};
  t::Time at;
  Usage usage;
};
BOOST_DESCRIBE_STRUCT(Everything, (), (b, i, u, d, s, o, v, m, bytes, free, obj, dur, at, usage))
PONTREL_JSON_FIELDS(Everything, {"b", kOmitEmpty}, {"i", kOmitEmpty}, {"u", kOmitEmpty},
                    {"d", kOmitEmpty}, {"s", kOmitEmpty}, {"o", kOmitEmpty}, {"v", kOmitEmpty},
                    {"m", kOmitEmpty}, {"bytes", kOmitEmpty}, {"free", kOmitEmpty},
                    {"obj", kOmitEmpty}, {"dur", kOmitEmpty}, {"at", kOmitEmpty},
                    {"usage", kOmitEmpty})

TEST(WriteRecords, OmitEmptyLeavesOutZeroValuesButNotRecordsOrTimes) {
  Everything e;
  // A zero time and an all-zero record are written despite kOmitEmpty, while the null value, the
  // empty object and the zero duration are dropped.
  EXPECT_EQ(ToJson(e), R"({"at":"0001-01-01T00:00:00Z","usage":{"tokens":0,"cost":0}})");

  e.b = true;
  e.i = -1;
  e.u = 1;
  e.d = 0.5;
  e.s = "x";
  e.o = "";
  e.v = {1};
  e.m = {{"k", 1}};
  // The bits of fb ff, padded with two zeros, split into 62, 63 and 60, which are +, / and 8 in
  // the standard alphabet; one = fills the group of four.
  e.bytes = {0xfb, 0xff};
  // The free member counts as empty when it is null, so false is written here, whereas the plain
  // bool b is omitted when false.
  e.free = boost::json::value(false);
  e.obj["z"] = 1;
  e.dur = std::chrono::seconds(2);
  e.at = t::FromUTC(2024, 5, 6, 7, 8, 9, 120'000'000);
  EXPECT_EQ(ToJson(e),
            R"({"b":true,"i":-1,"u":1,"d":0.5,"s":"x","o":"","v":[1],"m":{"k":1},"bytes":"+/8=",)"
            R"("free":false,"obj":{"z":1},"dur":2000000000,"at":"2024-05-06T07:08:09.12Z",)"
            R"("usage":{"tokens":0,"cost":0}})");
}

struct Metrics {
  std::chrono::nanoseconds total_duration{0};
  int eval_count = 0;
};
BOOST_DESCRIBE_STRUCT(Metrics, (), (total_duration, eval_count))
PONTREL_JSON_FIELDS(Metrics, {"total_duration", kOmitEmpty}, {"eval_count", kOmitEmpty})

struct ChatLine {
  std::string model;
  bool done = false;
  Metrics metrics;
};
BOOST_DESCRIBE_STRUCT(ChatLine, (), (model, done, metrics))
PONTREL_JSON_FIELDS(ChatLine, {"metrics", kInline})

TEST(WriteRecords, InlineRecordMembersJoinTheOuterObjectInPlace) {
  ChatLine line{"llama", true, {}};
  EXPECT_EQ(ToJson(line), R"({"model":"llama","done":true})");
  line.metrics = {std::chrono::nanoseconds(1500), 3};
  EXPECT_EQ(ToJson(line), R"({"model":"llama","done":true,"total_duration":1500,"eval_count":3})");

  Result<ChatLine> back = FromJson<ChatLine>(ToJson(line));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->metrics.total_duration.count(), 1500);
  EXPECT_EQ(back->metrics.eval_count, 3);
}

struct Stamp {
  std::string model;
  int seq = 0;
};
BOOST_DESCRIBE_STRUCT(Stamp, (), (model, seq))

struct Stamped {
  Stamp stamp;
  std::string model;
};
BOOST_DESCRIBE_STRUCT(Stamped, (), (stamp, model))
PONTREL_JSON_FIELDS(Stamped, {"stamp", kInline})

TEST(WriteRecords, OuterMembersHideInlineOnesWithTheSameKey) {
  Stamped s{{"inner", 2}, "outer"};
  // The inner model is dropped and the outer one stands where Stamped declares it, after the
  // inlined seq. Without this rule the object would carry the key model twice.
  EXPECT_EQ(ToJson(s), R"({"seq":2,"model":"outer"})");
  Result<Stamped> back = FromJson<Stamped>(R"({"model":"m","seq":5})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->model, "m");
  EXPECT_EQ(back->stamp.model, "");
  EXPECT_EQ(back->stamp.seq, 5);
}

TEST(WriteRecords, BytesAreStandardBase64) {
  struct Case {
    Bytes in;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, R"("")"},
      {{'f'}, R"("Zg==")"},
      {{'f', 'o'}, R"("Zm8=")"},
      {{'f', 'o', 'o'}, R"("Zm9v")"},
      {{0xfb, 0xff, 0xbf}, R"("+/+/")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToJson(c.in), c.want);
  }
}

TEST(WriteRecords, TimesAreUtcRfc3339WithTrimmedFraction) {
  struct Case {
    t::Time in;
    std::string_view want;
  };
  // One nanosecond needs all nine digits, half a second only one. The 1969 time lies 0.1 s before
  // the Unix epoch, yet its fraction counts forward from 23:59:59; cutting a negative count toward
  // zero would give the wrong second.
  const Case cases[] = {
      {t::Time{}, R"("0001-01-01T00:00:00Z")"},
      {t::FromUTC(2024, 2, 29, 23, 59, 59), R"("2024-02-29T23:59:59Z")"},
      {t::FromUTC(2024, 2, 29, 23, 59, 59, 1), R"("2024-02-29T23:59:59.000000001Z")"},
      {t::FromUTC(2024, 2, 29, 23, 59, 59, 500'000'000), R"("2024-02-29T23:59:59.5Z")"},
      {t::FromUTC(1969, 12, 31, 23, 59, 59, 900'000'000), R"("1969-12-31T23:59:59.9Z")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ToJson(c.in), c.want);
  }
  std::optional<t::Time> unset;
  EXPECT_EQ(ToJson(unset), "null");
}

TEST(WriteRecords, ToValueReadsBackWhatWasWritten) {
  Model m;
  m.ID = 3;
  m.name = "n";
  // A cost with a fraction reads back as a double. A whole one such as 2.0 would be written as 2
  // and become an integer, for which as_double throws.
  m.usage.cost = 1.5;
  boost::json::value v = ToValue(m);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("ID").as_int64(), 3);
  EXPECT_EQ(v.at("usage").at("cost").as_double(), 1.5);
  EXPECT_EQ(v.as_object().if_contains("api_key"), nullptr);
  EXPECT_EQ(WriteOrdered(v), ToJson(m));
}

TEST(Indent, MatchesTwoSpaceLayout) {
  // The string under d holds brackets, a comma, a colon and an escaped quote; none of them may
  // open a level or break a line, so Indent has to know where strings begin and end.
  const std::string compact = R"({"a":[],"b":{},"c":[1,{"d":"x,[]{}:\"y"}],"e":null})";
  const std::string want =
      "{\n"
      "  \"a\": [],\n"
      "  \"b\": {},\n"
      "  \"c\": [\n"
      "    1,\n"
      "    {\n"
      "      \"d\": \"x,[]{}:\\\"y\"\n"
      "    }\n"
      "  ],\n"
      "  \"e\": null\n"
      "}";
  EXPECT_EQ(Indent(compact), want);
  // The prefix follows each line break, so the first line has none: the opening bracket stands
  // bare, the element gets > and one tab, and the closing bracket gets > alone.
  EXPECT_EQ(Indent("[1]", ">", "\t"), "[\n>\t1\n>]");
  EXPECT_EQ(Indent("\"s\""), "\"s\"");
}

TEST(WriteObjects, DeepNestingIsWritten) {
  std::string text(kMaxDepth, '[');
  text.append(kMaxDepth, ']');
  Result<boost::json::value> v = Parse(text);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(Write(*v), text);
}

TEST(Indent, SizeIsKnownWithoutBuildingTheText) {
  const std::string deep = std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']');
  const std::string_view texts[] = {R"({"a":[],"b":{},"c":[1,{"d":"x,[]{}:\"y"}],"e":null})",
                                    "[1]", "\"s\"", "{}", R"([[1,2],[3,[4]]])"};
  for (std::string_view text : texts) {
    for (auto [prefix, indent] : {std::pair<std::string_view, std::string_view>{"", "  "},
                                  {">", "\t"}, {"", ""}, {"#####", "--------"}}) {
      SCOPED_TRACE(std::string(text) + " / " + std::string(prefix) + std::string(indent));
      EXPECT_EQ(IndentedSize(text, prefix, indent), Indent(text, prefix, indent).size());
    }
  }
  // The case a too optimistic estimate let through: 10,000 levels with an
  // eight-character indent make about 800 MB.
  const size_t levels = kMaxDepth - 1;
  // The innermost array is empty and stays on one line; each of the n = levels - 1 arrays around
  // it adds two line breaks. The breaks after opening brackets indent by 1 to n, those before
  // closing brackets by n - 1 down to 0, together n * n indents of eight characters. For three
  // levels n is 2: 6 brackets, 4 breaks and 32 spaces make 42.
  EXPECT_EQ(IndentedSize(deep, "", "        "),
            deep.size() + 2 * (levels - 1) + 8 * (levels - 1) * (levels - 1));
}

// Runs fn on a thread whose stack holds 256 KiB, far less than the 8 MiB a
// test's main thread gets: a writer that recursed once per level would
// overflow it long before kMaxDepth levels.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 << 10), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  // Joining before returning keeps fn and what it captures by reference alive while the thread
  // runs, and makes its writes visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(WriteObjects, DeepNestingAsTheReaderAcceptsNeedsNoDeepStack) {
  struct Case {
    std::string_view name, open, close;
  };
  const Case cases[] = {
      {"arrays", "[", "]"},
      {"objects", R"({"k":)", "}"},
      {"objects to sort", R"({"z":1,"a":)", "}"},
      {"arrays in objects", R"({"k":[)", "]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    // An entry with a two-character close opens an object and an array per repeat, so it gets half
    // as many repeats and stays within kMaxDepth.
    const size_t levels = c.close.size() == 2 ? kMaxDepth / 2 : kMaxDepth - 1;
    for (size_t i = 0; i < levels; ++i) text += c.open;
    text += "0";
    for (size_t i = 0; i < levels; ++i) text += c.close;
    Result<boost::json::value> v = Parse(text);
    ASSERT_TRUE(v) << v.error().message();
    std::string sorted, ordered;
    OnSmallStack([&] {
      sorted = Write(*v);
      ordered = WriteOrdered(*v);
    });
    EXPECT_EQ(ordered, text);
    // Sorting moves a before z, so each object still has its z member to write once its nested
    // value is done; the writer must come back to every level. Members only change places, so the
    // size stays equal.
    if (c.name == "objects to sort") {
      EXPECT_TRUE(sorted.starts_with(R"({"a":{"a":)")) << sorted.substr(0, 40);
      EXPECT_EQ(sorted.size(), text.size());
    } else {
      EXPECT_EQ(sorted, text);
    }
  }
}

TEST(Compact, DropsWhiteSpaceBetweenTokensAndKeepsEverythingElse) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  // Numbers must be copied as text: 2.50 would lose its zero if parsed, and 12345678901234567890
  // is beyond int64. In the escapes case the quote after a backslash does not end the string, and
  // the space after the double backslash is still inside it, so it stays.
  const Case cases[] = {
      {"object", "{ \"b\" : 1 ,\n\t\"a\" : [ 1 , 2 ] }", R"({"b":1,"a":[1,2]})"},
      {"numbers keep their spelling", "[ 2.50 , 1e2 , 12345678901234567890 ]",
       "[2.50,1e2,12345678901234567890]"},
      {"spaces inside strings stay", R"({ "k" : "a  b" })", R"({"k":"a  b"})"},
      {"escapes keep their form", R"([ "\u0041\"\\ " ])", R"(["\u0041\"\\ "])"},
      {"html inside strings", R"("<a>&")", R"("\u003ca\u003e\u0026")"},
      {"line separators inside strings", "\"a\u2028b\u2029\"", R"("a\u2028b\u2029")"},
      {"scalar", " true ", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compact(c.in), c.want);
  }
}

}  // namespace
}  // namespace pontrel::platform::json
