/*
 * Pins the exact text that each builder gives for stored values, mostly through tables of input
 * and expected entries. Whole maps are compared, so an extra or a lost entry fails as well as a
 * wrong one. The same kinds of value recur in the tests for init config, global settings and app
 * metadata because each has its own rules for numbers and null.
 */
#include "proto/services/plugin_values.h"

#include <limits>
#include <map>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace pontrel::proto::services;
using Entries = std::map<std::string, std::string>;

TEST(PluginValuesTest, FormatShortestNumber) {
  const std::pair<double, const char*> cases[] = {
      {30, "30"},
      {0.5, "0.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {0, "0"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(FormatShortestNumber(value), want) << want;
  }
}

TEST(PluginValuesTest, InitConfigTurnsEveryMemberIntoText) {
  auto entries = BuildInitConfig(
      R"({"timeout": 1000000, "name": "x", "tags": ["a"], "opt": null, "debug": true,
          "ratio": 0.5, "nested": {"k": 1, "html": "<b>&", "small": 0.0000001},
          "_plugin_id": "99"})",
      7, std::nullopt);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  // Numbers inside "nested" follow the JSON writer, not FormatShortestNumber: 0.0000001 is 1e-7
  // there, with a one-digit exponent. The writer also escapes <, > and &, and sorts the keys. The
  // stored "_plugin_id" of "99" gives way to the argument 7.
  EXPECT_EQ(*entries, (Entries{{"timeout", "1e+06"},
                               {"name", "x"},
                               {"tags", R"(["a"])"},
                               {"opt", "null"},
                               {"debug", "true"},
                               {"ratio", "0.5"},
                               {"nested", R"({"html":"\u003cb\u003e\u0026","k":1,"small":1e-7})"},
                               {"_plugin_id", "7"}}));
}

// Covers the entries added on top of the stored ones; "_service_broker_id" appears in the result
// only where a broker id is passed in.
TEST(PluginValuesTest, InitConfigReservedEntries) {
  struct Case {
    const char* name;
    const char* stored;
    std::optional<uint32_t> broker;
    Entries want;
  };
  const Case cases[] = {
      {"empty config, no broker", "", std::nullopt, {{"_plugin_id", "3"}}},
      {"empty config, broker", "", 12u, {{"_plugin_id", "3"}, {"_service_broker_id", "12"}}},
      {"empty object", "{}", std::nullopt, {{"_plugin_id", "3"}}},
      {"stored broker id is replaced", R"({"_service_broker_id": "x"})", 5u,
       {{"_plugin_id", "3"}, {"_service_broker_id", "5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = BuildInitConfig(c.stored, 3, c.broker);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    EXPECT_EQ(*entries, c.want);
  }
}

TEST(PluginValuesTest, InitConfigRefusesWhatIsNotAnObject) {
  // The two blanks are not an empty configuration: they reach the parser and fail there. "[1, 2]"
  // and "\"text\"" are valid JSON and fail only at the object check.
  for (const char* stored : {"{", "not json", "[1, 2]", "\"text\"", "  "}) {
    SCOPED_TRACE(stored);
    auto entries = BuildInitConfig(stored, 1, std::nullopt);
    ASSERT_FALSE(entries.has_value());
    // Only the prefix is compared, because the rest may be the parser's own wording.
    EXPECT_EQ(entries.error().message().rfind("failed to parse plugin config: ", 0), 0u)
        << entries.error().message();
  }
}

TEST(PluginValuesTest, GlobalPluginSettingsAsText) {
  boost::json::object settings =
      boost::json::parse(R"({"url": "http://x/$a", "port": 8080, "ratio": 100.0, "tags": ["a", 1],
                            "nested": {"z": true, "a": null}, "none": null})")
          .as_object();
  // JSON text cannot spell NaN or infinity, so these two members are added in code.
  settings["bad"] = std::numeric_limits<double>::quiet_NaN();
  settings["inside"] = boost::json::array{1.0, std::numeric_limits<double>::infinity()};
  // "bad" and "inside" are both missing, although "inside" also holds a valid 1.0. 100.0 becomes
  // "100" through the JSON writer.
  EXPECT_EQ(GlobalPluginInitConfig(settings),
            (Entries{{"url", "http://x/$a"},
                     {"port", "8080"},
                     {"ratio", "100"},
                     {"tags", R"(["a",1])"},
                     {"nested", R"({"a":null,"z":true})"},
                     {"none", "null"}}));
}

TEST(PluginValuesTest, AppMetadataEntries) {
  struct Case {
    const char* name;
    const char* stored;
    Entries want;
  };
  // 18446744073709551615 is a whole number but lies above the signed range, so it goes through
  // double and gets an exponent. 9223372036854775807 is the largest that keeps its digits. The
  // last three cases show that unusable metadata yields an empty map, not an error.
  const Case cases[] = {
      {"mixed members",
       R"({"tier": "gold", "max": 5, "ratio": 0.5, "beta": true, "tags": ["a"], "none": null})",
       {{"tier", "gold"}, {"max", "5"}, {"ratio", "0.5"}, {"beta", "true"}, {"tags", R"(["a"])"},
        {"none", ""}}},
      {"whole numbers stay plain",
       R"({"million": 1000000, "exp": 1e3, "neg": -42.0, "big": 9223372036854775807})",
       {{"million", "1000000"}, {"exp", "1000"}, {"neg", "-42"}, {"big", "9223372036854775807"}}},
      {"other numbers are shortest",
       R"({"tiny": 0.00001, "huge": 18446744073709551615, "half": 2.5})",
       {{"tiny", "1e-05"}, {"huge", "1.8446744073709552e+19"}, {"half", "2.5"}}},
      {"empty", "", {}},
      {"not JSON", "{oops", {}},
      {"not an object", "[1]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AppMetadataEntries(c.stored), c.want);
  }
}

}  // namespace
