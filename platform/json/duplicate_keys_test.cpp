/*
 * Checks FindRepeatedKey on hand-written texts, on generated objects whose answer is known, and on
 * inputs of several megabytes. Repeated runs it with one fixed set of watched keys and copies the
 * result into a string for comparison. Two of the tests also pass their text to Parse, to tie the
 * scan to what the reader accepts and how it decodes keys.
 */
#include "platform/json/duplicate_keys.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/json/reader.h"

namespace pontrel::platform::json {
namespace {

// The order here does not decide the answer; the first second occurrence in the text does.
constexpr std::string_view kKeys[] = {"model", "stream", "messages"};

std::optional<std::string> Repeated(std::string_view text) {
  std::optional<std::string_view> key = FindRepeatedKey(text, kKeys);
  if (!key) return std::nullopt;
  return std::string(*key);
}

TEST(FindRepeatedKey, ReportsAKeyTheTopLevelRepeats) {
  struct Case {
    std::string_view name, text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"first and last", R"({"model":"forbidden","model":"gpt-4o"})", "model"},
      {"apart", R"({"model":"a","temperature":1,"stream":true,"model":"b"})", "model"},
      {"second repeat comes first", R"({"stream":1,"model":1,"model":2,"stream":2})", "model"},
      {"white space", " \n{ \"stream\" : true ,\t\"stream\"\r: false } ", "stream"},
      {"escaped key", R"({"model":"a","mod\u0065l":"b"})", "model"},
      {"escaped key first", R"({"m\u006fdel":"a","model":"b"})", "model"},
      {"escaped slash in a value", R"({"messages":"\/","messages":[]})", "messages"},
      {"after a nested value", R"({"messages":[{"model":"x"},["}"]],"messages":[]})", "messages"},
      {"after a string with escaped quotes", R"({"model":"a\"b\\","model":"c"})", "model"},
      {"after a string ending in backslashes", R"({"model":"\\\\","model":"c"})", "model"},
      {"after scalars", R"({"stream":true,"n":-1.5e3,"x":null,"stream":false})", "stream"},
      {"repeat past other repeats", R"({"n":1,"n":2,"model":"a","model":"b"})", "model"},
      {"unique keys", R"({"model":"a","stream":true,"messages":[]})", std::nullopt},
      {"only nested repeats", R"({"messages":[{"model":"a","model":"b"}],"model":"c"})",
       std::nullopt},
      {"key text inside values", R"({"model":"\",\"model\":\"x","other":"model"})",
       std::nullopt},
      {"unwatched key repeats", R"({"temperature":1,"temperature":2,"model":"a"})",
       std::nullopt},
      {"near misses", R"({"model":"a","Model":"b","model ":"c","model\u0000":"d"})",
       std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"array at the top", R"([{"model":1,"model":2}])", std::nullopt},
      {"scalar at the top", R"("model")", std::nullopt},
      {"empty text", "", std::nullopt},
      {"cut off before the repeat", R"({"model":"a","model)", std::nullopt},
      {"cut off inside a string", R"({"model":"a)", std::nullopt},
      {"missing colon", R"({"model" "a","model":"b"})", std::nullopt},
      {"bad escape in key", R"({"model":"a","mod\qel":"b"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Repeated(c.text), c.want);
  }
}

TEST(FindRepeatedKey, DecodesSurrogatesLikeTheReader) {
  // A key outside the basic plane, written once as UTF-8 and once escaped.
  const std::string_view keys[] = {"k\U0001F600"};
  // The escaped pair decodes as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, the same code point as
  // the raw key.
  EXPECT_EQ(FindRepeatedKey("{\"k\U0001F600\":1,\"k\\ud83d\\ude00\":2}", keys), keys[0]);
  // A lone surrogate reads as U+FFFD, as the reader makes it.
  const std::string_view replacement[] = {"k\uFFFD"};
  const std::string lone = "{\"k\\ud83d\":1,\"k\uFFFD\":2}";
  EXPECT_EQ(FindRepeatedKey(lone, replacement), replacement[0]);
  Result<boost::json::value> read = Parse(lone);
  // Must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(read) << read.error().message();
  // One member left shows that the reader, too, took both spellings for the same key.
  EXPECT_EQ(read->as_object().size(), 1u);
}

// Random objects built from the watched keys, written raw or escaped, and
// values that hold the keys' text, quotes, backslashes and brackets. The
// expected answer is known by construction; the reader confirms that the
// generated text is JSON.
TEST(FindRepeatedKey, AgreesWithGeneratedObjects) {
  // The fixed seed gives the same texts on every run. Taking a remainder keeps that true across
  // standard libraries, whose distributions may differ.
  std::mt19937 rng(20261217);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // The last three are not watched; mode and models would expose a comparison that only looks at a
  // prefix.
  const std::vector<std::string> names = {"model", "stream", "messages", "n", "mode", "models"};
  const std::vector<std::string> values = {
      "1", "-2.5e-3", "true", "null", R"("model")", R"("\"model\":1,")", R"("\\")",
      R"("}]{[")", R"([{"model":1,"model":2}])", R"({"stream":{"stream":[true]}})",
      R"([[],{},"\\\"",[[[]]]])", "\"\xe2\x80\xa8\""};
  auto encode = [&](const std::string& name) {
    std::string raw;
    for (char c : name) {
      if (pick(3) == 0) {
        static constexpr char kHex[] = "0123456789abcdef";
        raw += "\\u00";
        raw += kHex[(c >> 4) & 15];
        raw += kHex[c & 15];
      } else {
        raw += c;
      }
    }
    return raw;
  };
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    std::string text = "{";
    std::optional<std::string> want;
    std::vector<std::string> used;
    // Zero to six members, so the empty object is covered as well.
    const size_t members = pick(7);
    for (size_t m = 0; m < members; ++m) {
      const std::string& name = names[pick(names.size())];
      // The lookup must run before the name is added to used, or each name would count as its own
      // repeat. Once want is set it stays, since the earliest repeat is the answer.
      if (!want && std::find(used.begin(), used.end(), name) != used.end() &&
          (name == "model" || name == "stream" || name == "messages")) {
        want = name;
      }
      used.push_back(name);
      if (m) text += pick(2) ? "," : " ,\n ";
      text += '"' + encode(name) + '"';
      text += pick(2) ? ":" : " : ";
      text += values[pick(values.size())];
    }
    text += '}';
    // Parse has to accept the text even when it repeats a key, so the reader alone would not
    // reveal the repeat.
    ASSERT_TRUE(Parse(text)) << text;
    EXPECT_EQ(Repeated(text), want) << text;
  }
}

TEST(FindRepeatedKey, TakesLinearTimeOnHostileText) {
  // Deep nesting, long runs of backslashes and many short strings, each a
  // few megabytes: a scan that backtracked would not finish.
  std::string deep = R"({"messages":)" + std::string(4 << 20, '[') + std::string(4 << 20, ']') +
                     R"(,"messages":1})";
  // SkipValue keeps a depth counter instead of recursing, so four million open brackets use no
  // extra stack.
  EXPECT_EQ(Repeated(deep), "messages");
  // The count, 4194304, is even, so the backslashes pair up and the quote after them ends the
  // string. An odd count would escape that quote.
  std::string slashes = R"({"model":")" + std::string(4 << 20, '\\') + R"(","model":1})";
  EXPECT_EQ(Repeated(slashes), "model");
  std::string quotes = R"({"x":[)";
  // Each round adds a string holding one escaped quote, so the scan meets a quote that does not
  // end the string about a million times.
  for (int i = 0; i < (1 << 20); ++i) quotes += R"("\"",)";
  // The empty string follows the last comma and keeps the array well-formed before the repeated
  // key.
  quotes += R"(""],"stream":1,"stream":2})";
  EXPECT_EQ(Repeated(quotes), "stream");
}

}  // namespace
}  // namespace pontrel::platform::json
