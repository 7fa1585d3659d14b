/*
 * Checks the adapter at two levels: the row conversion alone, on rows built in memory, and the
 * adapter over real plugin and management services that share one test database. The database
 * tests run once per backend and are skipped when the backend gives a skip reason. Rows are mostly
 * inserted directly and then linked to LLMs through the plugin service, so each expected list
 * follows from the links, flags and insertion order set up at the top of its test.
 */
#include "internal/services/plugin_service_adapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/services/test_database.h"

namespace pontrel::internal::services {
namespace {

namespace db = database;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

TEST(ToPluginData, ConvertsStoredForms) {
  struct Case {
    std::string_view name, config, hook_types;
    std::string want_config;
    std::vector<std::string> want_hook_types;
  };
  // The number 1.50 must come out as 1.50, since a rewrite through a floating-point value would
  // give 1.5 and change the bytes. A hook_types value that is valid JSON but an object, {"a":1},
  // must give an empty list rather than an error.
  const Case cases[] = {
      {"NULL config", "", "", "null", {}},
      {"order and spelling kept, spaces dropped", "{ \"z\" : 1.50,\n \"a\" : [ 1 , 2 ] }", "",
       R"({"z":1.50,"a":[1,2]})", {}},
      {"html escaped, strings untouched", R"({"s": "a <b> & \"c d\""})", "",
       R"({"s":"a \u003cb\u003e \u0026 \"c d\""})", {}},
      {"malformed config", "{not json", "", "", {}},
      {"hook types decoded", "{}", R"(["auth","custom_endpoint"])", "{}",
       {"auth", "custom_endpoint"}},
      {"hook types that are no list", "{}", R"({"a":1})", "{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Plugin plugin;
    plugin.id = 4;
    plugin.name = "p";
    plugin.hook_type = "auth";
    plugin.command = "/usr/bin/p";
    plugin.checksum = "abc";
    plugin.is_active = true;
    // Empty text here plays the part of a NULL column, which is why the first case expects "null".
    plugin.config.text = c.config;
    plugin.hook_types.text = c.hook_types;
    PluginData data = ToPluginData(plugin);
    EXPECT_EQ(data.config, c.want_config);
    EXPECT_EQ(data.hook_types, c.want_hook_types);
    EXPECT_EQ(data.id, 4u);
    EXPECT_EQ(data.command, "/usr/bin/p");
    EXPECT_EQ(data.checksum, "abc");
    EXPECT_TRUE(data.is_active);
  }
}

class PluginServiceAdapterTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tdb_ = testing::OpenTestDatabase(
        GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Skipping or failing in SetUp keeps the test body from running, so the bodies can use
    // adapter_ without a null check.
    if (!tdb_->skip_reason.empty()) GTEST_SKIP() << tdb_->skip_reason;
    ASSERT_TRUE(tdb_->db);
    // Both services work on the same database, so rows written by Insert and links written by
    // plugins_ are what adapter_ reads.
    plugins_ = NewPluginService(tdb_->db, db::NewRepository(tdb_->db));
    management_ = NewManagementService(tdb_->db, db::NewRepository(tdb_->db),
                                       NewCryptoService(kKey));
    adapter_ = NewPluginServiceAdapter(plugins_, management_);
  }

  // Stores a plugin row directly, so that stored forms the service would
  // never write (a config in reverse key order) can be set up.
  uint64_t Insert(std::string name, std::string hook_type, bool active = true,
                  std::string config = "", std::string hook_types = "") {
    db::Plugin plugin;
    plugin.name = std::move(name);
    plugin.command = "/usr/local/bin/plugin";
    plugin.hook_type = std::move(hook_type);
    plugin.is_active = active;
    plugin.config.text = std::move(config);
    plugin.hook_types.text = std::move(hook_types);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns an ID. The insert fills in plugin.id.
    EXPECT_TRUE(db::Insert(*tdb_->db, plugin));
    return plugin.id;
  }

  static std::vector<uint64_t> Ids(const std::vector<PluginData>& plugins) {
    std::vector<uint64_t> out;
    for (const auto& p : plugins) out.push_back(p.id);
    return out;
  }

  // Declared first and so destroyed last, after the adapter and services that use its database.
  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<PluginService> plugins_;
  std::shared_ptr<ManagementService> management_;
  std::shared_ptr<PluginServiceAdapter> adapter_;
};

// The same row is read two ways. GetPlugin keeps the stored order, z before a, while
// GetPluginsForLLM returns the merged configuration with sorted keys, a before z. A NULL
// configuration likewise reads as "null" alone but as "{}" once merged.
TEST_P(PluginServiceAdapterTest, OwnConfigurationKeepsItsOrderMergedOneIsSorted) {
  const uint64_t reversed = Insert("reversed", "auth", true, R"({"z": 1, "a": "<"})");
  const uint64_t null_config = Insert("null", "auth");
  ASSERT_TRUE(plugins_->UpdateLLMPlugins(3, {reversed, null_config}));

  auto own = adapter_->GetPlugin(reversed);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->config, R"({"z":1,"a":"\u003c"})");
  EXPECT_EQ(adapter_->GetPlugin(null_config)->config, "null");

  auto for_llm = adapter_->GetPluginsForLLM(3);
  ASSERT_TRUE(for_llm) << for_llm.error().message();
  ASSERT_EQ(for_llm->size(), 2u);
  EXPECT_EQ((*for_llm)[0].config, R"({"a":"\u003c","z":1})");
  EXPECT_EQ((*for_llm)[1].config, "{}");
  EXPECT_EQ(adapter_->GetPluginsByLLMID(3).value(), *for_llm);

  // The service's message must arrive without any added prefix.
  auto missing = adapter_->GetPlugin(999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "plugin not found: 999");
}

// Of seven plugins four qualify. The shared one is linked to both LLMs but appears once, and the
// listed hook qualifies through its list alone. The foreign one is linked but has no gateway type,
// the lonely auth is a gateway type without a link, and the last endpoint is inactive.
TEST_P(PluginServiceAdapterTest, GatewayPluginsAreAttachedOnesThenEndpoints) {
  const uint64_t shared = Insert("shared auth", "auth");
  const uint64_t hooked = Insert("listed hook", "other", true, "", R"(["on_response"])");
  const uint64_t foreign = Insert("not a gateway hook", "other");
  const uint64_t endpoint = Insert("endpoint", "custom_endpoint");
  const uint64_t endpoint_listed = Insert("endpoint by list", "other", true, "",
                                          R"(["custom_endpoint"])");
  Insert("lonely auth", "auth");
  Insert("inactive endpoint", "custom_endpoint", false);
  ASSERT_TRUE(plugins_->UpdateLLMPlugins(1, {shared, foreign}));
  ASSERT_TRUE(plugins_->UpdateLLMPlugins(2, {shared, hooked}));

  auto desired = adapter_->GetAllActiveGatewayPlugins();
  ASSERT_TRUE(desired) << desired.error().message();
  // This must be fatal, because the iterator arithmetic below needs at least two elements.
  ASSERT_EQ(desired->size(), 4u);
  const std::vector<uint64_t> ids = Ids(*desired);
  EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.begin() + 2),
            (std::vector<uint64_t>{shared, hooked}));
  EXPECT_EQ(std::vector<uint64_t>(ids.begin() + 2, ids.end()),
            (std::vector<uint64_t>{endpoint_listed, endpoint}))
      << "unattached endpoint plugins follow, newest first";

  auto all = adapter_->GetAllPlugins();
  ASSERT_TRUE(all);
  // Seven rows were inserted and one is inactive, which leaves six.
  EXPECT_EQ(all->size(), 6u) << "active plugins only";
  EXPECT_EQ(all->front().name, "lonely auth") << "newest first";
}

TEST_P(PluginServiceAdapterTest, LLMIDsComeFromTheManagementService) {
  CreateLLMRequest request;
  request.vendor = "vertex";
  request.default_model = "gemini";
  std::vector<uint64_t> want;
  for (std::string name : {"one", "two", "three"}) {
    request.name = name;
    auto llm = management_->CreateLLM(request);
    ASSERT_TRUE(llm) << llm.error().message();
    want.push_back(llm->id);
  }
  // Toggling turns the last LLM off, so its ID is dropped from the expected list too.
  ASSERT_TRUE(management_->ToggleLLMStatus(want.back()));
  want.pop_back();
  auto ids = adapter_->GetAllLLMIDs();
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, want);

  // Without a management service the answer is an empty list and not an error.
  adapter_->SetManagementService(nullptr);
  auto none = adapter_->GetAllLLMIDs();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, PluginServiceAdapterTest,
                         ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pontrel::internal::services
