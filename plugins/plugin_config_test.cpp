/*
 * Checks the flattening of plugin configuration against a full expected map and a table of
 * accepted and refused inputs, and checks the exact JSON text written for a plugin's health
 * status.
 */
#include "plugins/plugin_config.h"

#include <gtest/gtest.h>

#include "plugins/plugin_health.h"

namespace pontrel::plugins {
namespace {

TEST(FlattenPluginConfig, SendsEachTopLevelValueAsText) {
  auto got = FlattenPluginConfig(
      R"({"s":"text","n":30,"f":1.5,"b":true,"million":1000000,"tiny":0.00001,)"
      R"("nested":{"z":1,"a":"<&>"},"list":[1,"x"],"nil":null})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::map<std::string, std::string> want = {
      {"s", "text"},
      {"n", "30"},
      {"f", "1.5"},
      {"b", "true"},
      {"million", "1e+06"},
      {"tiny", "1e-05"},
      {"nested", R"({"a":"\u003c\u0026\u003e","z":1})"},
      {"list", R"([1,"x"])"},
      {"nil", "null"},
  };
  EXPECT_EQ(*got, want);
}

TEST(FlattenPluginConfig, AcceptsOnlyObjects) {
  struct Case {
    std::string_view name, config;
    bool ok;
  };
  // Every accepted input here has no members, which is why the loop can expect an empty map
  // whenever a result comes back.
  const Case cases[] = {{"empty", "", true},      {"null", "null", true},
                        {"object", "{}", true},   {"array", "[1,2]", false},
                        {"string", "\"x\"", false}, {"broken", "{", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FlattenPluginConfig(c.config);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_TRUE(got->empty());
    }
  }
  EXPECT_EQ(FlattenPluginConfig("[1]").error().message(),
            "plugin config must be a JSON object, got array");
}

TEST(PluginHealthStatus, WritesItsJsonForm) {
  PluginHealthStatus ready;
  ready.ID = 7;
  ready.Name = "guard";
  ready.Command = "plugins/guard";
  ready.HookType = "pre_auth";
  ready.Status = PluginStatus::kReady;
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023; the remaining 123456700 ns print as
  // .1234567, with the trailing zeros dropped.
  ready.LastAttempt = platform::time::FromUnixNanos(1700000000123456700);
  ready.LoadTime = std::chrono::nanoseconds(1500000);

  // Copied from ready so that the two expected texts differ only through the fields set below.
  PluginHealthStatus failed = ready;
  failed.Status = PluginStatus::kFailed;
  failed.ErrorMessage = "plugin 7 is not active";
  // A zero load time drops load_time from the expected text. The ready status likewise shows no
  // error_message or is_cached, while is_oci is written even when false.
  failed.LoadTime = {};
  failed.IsOCI = true;
  failed.IsCached = true;

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(ToJson(ready),
            R"({"id":7,"name":"guard","command":"plugins/guard","hook_type":"pre_auth",)"
            R"("status":"ready","last_attempt":"2023-11-14T22:13:20.1234567Z","is_oci":false,)"
            R"("load_time":1500000})");
  EXPECT_EQ(ToJson(failed),
            R"({"id":7,"name":"guard","command":"plugins/guard","hook_type":"pre_auth",)"
            R"("status":"failed","last_attempt":"2023-11-14T22:13:20.1234567Z",)"
            R"("error_message":"plugin 7 is not active","is_oci":true,"is_cached":true})");
}

}  // namespace
}  // namespace pontrel::plugins
