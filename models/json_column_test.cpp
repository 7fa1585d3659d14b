/*
 * Checks how JSON-valued members move to and from database columns, and which keys records show
 * when written as JSON. The column tests cover both directions, including what a failed read
 * leaves behind. The record tests search the written text for key fragments, so they pin the
 * presence or absence of keys and, with one exception, not their position.
 */
#include "models/json_column.h"

#include <gtest/gtest.h>

#include <string>

#include "models/records.h"

namespace pontrel::models {
namespace {

namespace sql = platform::sql;

TEST(JSONMapColumn, AbsentAndEmptyMapsAreStoredDifferently) {
  EXPECT_EQ(JSONMapValue(std::nullopt).value(), "null");
  EXPECT_EQ(JSONMapValue(boost::json::object{}).value(), "{}");
  // The keys are inserted as b, a but expected as a, b: the text is in key order, not insertion
  // order.
  EXPECT_EQ(JSONMapValue(boost::json::object{{"b", 1}, {"a", "x"}}).value(), R"({"a":"x","b":1})");
}

TEST(JSONMapColumn, ScanReadsTextAndBlobsOnly) {
  struct Case {
    std::string name;
    sql::Value column;
    std::string want_error;  // prefix; empty: success
  };
  const std::string blob_text = R"({"k":[1,2]})";
  const Case cases[] = {
      {"text", std::string_view(R"({"k":"v"})"), ""},
      {"blob", sql::Blob{blob_text}, ""},
      {"array", std::string_view("[1,2]"), "failed to unmarshal JSON value: "},
      {"broken JSON", std::string_view("{"), "failed to unmarshal JSON value: "},
      {"NULL", sql::Null{}, "failed to unmarshal JSON value: <nil>"},
      {"integer", int64_t{42}, "failed to unmarshal JSON value: 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The map starts with an "old" key as a marker: a successful read must replace the whole map
    // rather than merge into it, and a failed one must keep it.
    JSONMap map = boost::json::object{{"old", true}};
    auto st = ScanJSONMap(c.column, map);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_TRUE(map);
      EXPECT_FALSE(map->contains("old"));
    } else {
      ASSERT_FALSE(st);
      // Only the prefix is compared, because for broken JSON the decoder's own wording follows it.
      EXPECT_TRUE(st.error().message().starts_with(c.want_error)) << st.error().message();
      EXPECT_TRUE(map && map->contains("old")) << "a failed read must leave the map alone";
    }
  }
}

TEST(FailoverColumn, StoresOnlySettingsWithTargets) {
  // Triggers for status 429 without any target give nothing to fail over to, so the column is
  // NULL.
  LLMFailover triggers_only{{}, LLMFailoverTriggers{{429}, false, {}, 0}};
  EXPECT_EQ(FailoverValue(triggers_only).value(), std::nullopt);

  LLMFailover with_target{{{2, "gpt-4o"}}, std::nullopt};
  EXPECT_EQ(FailoverValue(with_target).value(), R"({"targets":[{"llm_id":2,"model":"gpt-4o"}]})");

  // An explicit false is written as "on_timeout":false, while the nullopt and the trailing 0 leave
  // no key in the text.
  LLMFailover full{{{2, "m"}}, LLMFailoverTriggers{{429, 503}, false, std::nullopt, 0}};
  // The first value() unwraps the Result, the second the optional that would be empty for SQL
  // NULL.
  const std::string text = FailoverValue(full).value().value();
  EXPECT_EQ(text,
            R"({"targets":[{"llm_id":2,"model":"m"}],"triggers":{"status_codes":[429,503],"on_timeout":false}})");

  LLMFailover back;
  ASSERT_TRUE(ScanFailover(std::string_view(text), back));
  ASSERT_EQ(back.targets.size(), 1u);
  EXPECT_EQ(back.targets[0].llm_id, 2u);
  ASSERT_TRUE(back.triggers);
  EXPECT_EQ(back.triggers->on_timeout, false);
  // The key missing from the text must come back as nullopt, not as false, so that unset and
  // switched off stay distinct.
  EXPECT_EQ(back.triggers->on_connection_error, std::nullopt);
  EXPECT_EQ(back.EffectiveTriggers().status_codes, (std::set<int>{429, 503}));

  // back still holds the target and triggers read above, so this shows that NULL clears old
  // settings instead of skipping the read.
  ASSERT_TRUE(ScanFailover(sql::Null{}, back));
  EXPECT_TRUE(back.targets.empty());
  EXPECT_FALSE(back.triggers);

  // The text is valid JSON, but targets has the wrong type; this must fail with the same prefix as
  // broken JSON.
  auto bad = ScanFailover(std::string_view(R"({"targets":"x"})"), back);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to unmarshal JSON value: "));
}

TEST(JSONValue, EmptyOptionalIsNull) {
  // Only an empty optional maps to SQL NULL; a plain vector takes the path straight to JSON text.
  EXPECT_EQ(JSONValue(std::optional<std::vector<std::string>>()).value(), std::nullopt);
  EXPECT_EQ(JSONValue(std::vector<std::string>{"a"}).value(), R"(["a"])");
}

TEST(Records, JsonKeys) {
  LLM llm;
  // ID and id are separate members, and both must appear under their own spelling.
  llm.ID = 3;
  llm.id = 3;
  llm.logo_url = "https://x/logo.png";
  llm.namespace_ = "team-a";
  const std::string llm_json = platform::json::ToJson(llm);
  for (std::string_view key : {R"("ID":3)", R"("id":3)", R"("CreatedAt":"0001-01-01T00:00:00Z")",
                               R"("DeletedAt":null)", R"("logo":"https://x/logo.png")",
                               R"("namespace":"team-a")", R"("metadata":null)",
                               R"("failover":{"targets":[]})", R"("monthly_budget":null)"}) {
    EXPECT_NE(llm_json.find(key), std::string::npos) << key << " in " << llm_json;
  }
  EXPECT_EQ(llm_json.find("logo_url"), std::string::npos);

  App app;
  app.credential.key_id = "kid";
  const std::string app_json = platform::json::ToJson(app);
  EXPECT_NE(app_json.find(R"("Credential":{)"), std::string::npos) << app_json;
  EXPECT_EQ(app_json.find(R"("metadata")"), std::string::npos) << "empty metadata is left out";

  Plugin plugin;
  const std::string plugin_json = platform::json::ToJson(plugin);
  EXPECT_NE(plugin_json.find(R"("deleted_at":null)"), std::string::npos) << plugin_json;
  EXPECT_EQ(plugin_json.find(R"("llms")"), std::string::npos) << plugin_json;

  Notification notification;
  EXPECT_EQ(platform::json::ToJson(notification).find("deleted_at"), std::string::npos);

  ModelPrice price;
  price.ID = 9;
  const std::string price_json = platform::json::ToJson(price);
  // The opening brace in the fragment also pins ID as the first key.
  EXPECT_NE(price_json.find(R"({"ID":9,)"), std::string::npos) << price_json;
  EXPECT_EQ(price_json.find(R"("id")"), std::string::npos) << price_json;
}

TEST(Records, FilterScriptTravelsAsBase64) {
  Filter filter;
  // The NUL and 0xff bytes would not survive as plain JSON text. The five bytes become eight
  // base64 characters: "out" gives b3V0, and 00 ff gives AP8= with one pad.
  filter.script = Bytes{'o', 'u', 't', '\0', 0xff};
  const std::string json = platform::json::ToJson(filter);
  EXPECT_NE(json.find(R"("script":"b3V0AP8=")"), std::string::npos) << json;
  auto back = platform::json::FromJson<Filter>(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->script, filter.script);
}

}  // namespace
}  // namespace pontrel::models
