// Rows below name only the fields each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "internal/database/rows.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::internal::database {
namespace {

using std::chrono::sys_days;
using std::chrono::year;

TEST(RowJson, KeysAreTheApiNamesNotTheColumns) {
  // The extra 500 ms must print as ".5Z" in the CreatedAt case: the fraction is written without
  // trailing zeros, not padded to milliseconds.
  Time created = sys_days{year{2026} / 1 / 2} + std::chrono::milliseconds(500);
  LLM llm{.id = 7, .created_at = created, .name = "GPT", .slug = "gpt",
          .max_tokens = 4096, .is_active = true, .metadata = {R"({"z":1,"a":"<b>"})"},
          .namespace_ = ""};
  llm.filters = std::vector<Filter>{Filter{.id = 3, .name = "f"}};
  std::string out = platform::json::ToJson(llm);
  struct Case {
    std::string_view want;
  };
  // These are fragments searched for anywhere in the output, so the order of the keys is mostly
  // left open. The comma after "ID":7 keeps a longer number such as 70 from matching.
  const Case cases[] = {
      {R"("ID":7,)"},
      {R"("CreatedAt":"2026-01-02T00:00:00.5Z")"},
      {R"("DeletedAt":null)"},
      {R"("slug":"gpt")"},
      {R"("max_tokens":4096)"},
      {R"("is_active":true)"},
      // JSON columns are documents, not quoted text, in their own order.
      {R"("metadata":{"z":1,"a":"\u003cb\u003e"})"},
      {R"("failover":null)"},
      {R"("namespace":"")"},
      {R"("Apps":null)"},
      {R"("Filters":[{"id":3,)"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(out.find(c.want), std::string::npos) << c.want << " in " << out;
  }
  // The member carries the underscore only because namespace is a C++ keyword; it must not leak
  // into the JSON key.
  EXPECT_EQ(out.find("\"namespace_\""), std::string::npos);
  // Filters leave out an empty "llms" relation.
  EXPECT_EQ(out.find("\"llms\""), std::string::npos);
}

TEST(RowJson, LinkedRowsUseTheirFieldNames) {
  Credential c{.id = 1, .app_id = 2, .key_id = "k", .secret_hash = "h", .is_active = true};
  std::string out = platform::json::ToJson(c);
  for (std::string_view want : {R"("AppID":2)", R"("KeyID":"k")", R"("SecretHash":"h")",
                                R"("IsActive":true)", R"("ExpiresAt":null)", R"("App":null)"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
  }
  ModelPrice p{.model_name = "m", .cpt = 0.5, .cpit = 0.25};
  std::string price = platform::json::ToJson(p);
  // One fragment holds both prices, so this also fixes that CPIT directly follows CPT.
  EXPECT_NE(price.find(R"("CPT":0.5,"CPIT":0.25)"), std::string::npos) << price;
  PluginKV kv{.key = "k", .value = {0, 1, 2}};
  // Bytes are written as base64: 0, 1, 2 are 24 bits, split into the 6-bit groups 0, 0, 4, 2,
  // which spell A, A, E, C.
  EXPECT_NE(platform::json::ToJson(kv).find(R"("Value":"AAEC")"), std::string::npos);
}

TEST(RowJson, DecodesWhatTheApiSends) {
  auto llm = platform::json::FromJson<LLM>(
      R"({"name":"n","slug":"s","vendor":"openai","is_active":false,"max_tokens":10,)"
      R"("allowed_models":["gpt-.*"],"metadata":null,"namespace":"team"})");
  ASSERT_TRUE(llm) << llm.error().message();
  EXPECT_EQ(llm->slug, "s");
  EXPECT_EQ(llm->max_tokens, 10);
  // The array is kept as the text that was sent, not parsed into a list of strings.
  EXPECT_EQ(llm->allowed_models.text, R"(["gpt-.*"])");
  EXPECT_TRUE(llm->metadata.empty());
  EXPECT_EQ(llm->namespace_, "team");
  // One field of the wrong type fails the whole decode; it does not leave max_tokens at zero.
  auto bad = platform::json::FromJson<LLM>(R"({"max_tokens":"many"})");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace pontrel::internal::database
