/*
 * Checks which rows the two configuration providers return, and the errors they give when they
 * refuse. The snapshot tests fill a ConfigurationSnapshot by hand and give it to a GRPCProvider,
 * so they need no database. The DatabaseProvider tests insert rows through the fixture's db_ and
 * then question a provider over that same database, once per backend. Rows go in before the rows
 * that refer to them: LLMs and plugins before their links, the app before its tokens.
 */
#include "internal/providers/provider.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "internal/database/mapper.h"
#include "platform/encoding/hex.h"
#include "internal/database/test_db.h"
#include "proto/config_sync.pb.h"

namespace pontrel::internal::providers {
namespace {

using database::testing::BackendTest;

TEST(NamespaceFilterTest, GlobalObjectsMatchEverywhereOthersOnlyTheirOwn) {
  struct Case {
    const char *object, *request;
    bool want;
  };
  // The pair "a" and "" shows that the rule is one-sided: an empty namespace makes an object
  // global, but an empty request does not see every object. The pair "a" and "A" pins the
  // case-sensitive comparison.
  const Case cases[] = {{"", "a", true}, {"", "", true},   {"a", "", false},
                        {"a", "b", false}, {"a", "a", true}, {"a", "A", false}};
  DefaultNamespaceFilter f;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.object) + "/" + c.request);
    EXPECT_EQ(f.MatchesNamespace(c.object, c.request), c.want);
  }
}

// Edge mode must work without a database, hence the null pointer passed to CreateProvider.
TEST(ProviderFactoryTest, PicksTheProviderByMode) {
  config::Config cfg;
  cfg.HubSpoke.Mode = "edge";
  cfg.HubSpoke.EdgeNamespace = "a";
  auto edge = CreateProvider(cfg, nullptr);
  ASSERT_TRUE(edge);
  EXPECT_EQ((*edge)->GetProviderType(), "grpc");
  // Until a snapshot is set the provider exists but is unhealthy, and a lookup fails with an error
  // about the cache rather than "record not found".
  EXPECT_FALSE((*edge)->IsHealthy());
  auto llm = (*edge)->GetLLM(1);
  ASSERT_FALSE(llm);
  EXPECT_EQ(llm.error().message(), "no configuration cache available");
  // SetConfigurationCache is not part of the ConfigurationProvider interface, so the test needs
  // the concrete type.
  auto* grpc = dynamic_cast<GRPCProvider*>(edge->get());
  ASSERT_NE(grpc, nullptr);
  // An empty snapshot is enough to turn the provider healthy; no edge client is attached here.
  grpc->SetConfigurationCache(std::make_shared<const ConfigurationSnapshot>());
  EXPECT_TRUE((*edge)->IsHealthy());

  // The mode is matched exactly, and the error repeats it as it was written.
  cfg.HubSpoke.Mode = "Edge";
  auto bad = CreateProvider(cfg, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported gateway mode: Edge");
}

TEST(SnapshotProviderTest, AnswersFromTheSnapshotWithinItsNamespace) {
  GRPCProvider p("a");
  auto s = std::make_shared<ConfigurationSnapshot>();
  // Each LLM differs in namespace or active flag, so that the expected ID lists below tell the two
  // filters apart.
  auto add_llm = [&](uint32_t id, const char* slug, const char* ns, bool active) {
    auto* l = s->add_llms();
    l->set_id(id);
    l->set_slug(slug);
    l->set_namespace_(ns);
    l->set_is_active(active);
  };
  add_llm(1, "global", "", true);
  add_llm(2, "mine", "a", false);
  add_llm(3, "theirs", "b", true);
  // Both plugins are linked to LLM 2 and differ only in hook type: 4 is "auth", 5 is "pre_auth".
  for (uint32_t id : {4u, 5u}) {
    auto* pl = s->add_plugins();
    pl->set_id(id);
    pl->set_is_active(true);
    pl->set_hook_type(id == 4 ? "auth" : "pre_auth");
    pl->add_llm_ids(2);
  }
  // No namespace is set on the filter or on the plugins, which makes them global and visible to
  // the provider of "a".
  auto* f = s->add_filters();
  f->set_id(7);
  f->set_is_active(true);
  f->add_llm_ids(2);
  p.SetConfigurationCache(s);

  // LLM 3 is in the snapshot but belongs to "b", so a provider of "a" reports it as if it did not
  // exist.
  auto other = p.GetLLM(3);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "record not found");
  EXPECT_TRUE(p.GetLLMBySlug("mine"));
  struct Case {
    const char* ns;
    bool active_only;
    std::vector<uint64_t> want;
  };
  // An empty namespace in the call stands for the provider's own "a": LLM 1 is global and LLM 2 is
  // in "a", giving 1 and 2. With active_only the inactive LLM 2 drops out. Asking for "b" replaces
  // the provider's own namespace, so LLM 3 appears and LLM 2 goes.
  const Case cases[] = {{"", false, {1, 2}}, {"", true, {1}}, {"b", false, {1, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    auto rows = p.ListLLMs(c.ns, c.active_only);
    ASSERT_TRUE(rows);
    std::vector<uint64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    EXPECT_EQ(ids, c.want);
  }
  // The lookup by LLM returns plugins of both hook types, while ListPlugins with "auth" keeps only
  // plugin 4.
  EXPECT_EQ(p.GetPluginsForLLM(2)->size(), 2u);
  EXPECT_EQ(p.ListPlugins("", "auth", true)->size(), 1u);
  EXPECT_EQ(p.GetAllLLMAssociatedPlugins()->size(), 2u);
  EXPECT_EQ(p.GetFiltersForLLM(2)->size(), 1u);
  // An edge holding a snapshot still cannot answer for tokens; both calls fail whatever the token
  // is.
  EXPECT_EQ(p.ValidateToken("x").error().message(),
            "token validation not supported - tokens are validated on-demand via control instance");
  EXPECT_EQ(p.GetToken("x").error().message(),
            "token lookup not supported - tokens are validated on-demand via control instance");
}

class DatabaseProviderTest : public BackendTest {};

TEST_P(DatabaseProviderTest, NamespacesPluginOrderAndTokenChecks) {
  const auto now = database::StampNow();
  ASSERT_TRUE(db_->Exec("INSERT INTO llms (id, name, slug, vendor, namespace, is_active, created_at, "
                        "updated_at) VALUES (1, 'g', 'g', 'openai', '', true, ?, ?), "
                        "(2, 'a', 'in-a', 'openai', 'a', true, ?, ?)",
                        now, now, now, now));
  ASSERT_TRUE(db_->Exec("INSERT INTO filters (id, name, script, namespace, is_active, created_at, "
                        "updated_at) VALUES (7, 'f', '', 'a', true, ?, ?), (8, 'g', '', '', true, ?, ?)",
                        now, now, now, now));
  ASSERT_TRUE(db_->Exec("INSERT INTO plugins (id, name, command, hook_type, config, is_active, "
                        "namespace, created_at, updated_at) VALUES (2, 'two', 'x', 'auth', "
                        "'{\"limit\":1,\"mode\":\"x\"}', true, '', ?, ?), "
                        "(4, 'four', 'x', 'auth', NULL, false, '', ?, ?)",
                        now, now, now, now));
  // Plugin 4 is linked first in the statement but has the higher order_index. Its link is active
  // while the plugin itself is not, so the result below depends on the plugin's own flag.
  ASSERT_TRUE(db_->Exec("INSERT INTO llm_plugins (llm_id, plugin_id, order_index, is_active, "
                        "config_override, created_at) VALUES (1, 4, 1, true, NULL, ?), "
                        "(1, 2, 0, true, '{\"limit\":5}', ?)",
                        now, now));
  ASSERT_TRUE(db_->Exec("INSERT INTO apps (id, name, is_active, namespace, created_at, updated_at) "
                        "VALUES (10, 'app', true, '', ?, ?)",
                        now, now));
  // The provider's namespace is empty, so GetLLM finds global LLMs only, and LLM 2 in "a" counts
  // as missing.
  DatabaseProvider p(db_, "");
  auto in_a = p.GetLLM(2);
  ASSERT_FALSE(in_a);
  EXPECT_TRUE(IsNotFound(in_a.error()));
  EXPECT_TRUE(p.GetLLMBySlug("in-a")) << "the slug lookup has no namespace test";
  EXPECT_EQ(p.ListFilters("", false)->size(), 2u) << "filters of every namespace";
  EXPECT_EQ(p.ListLLMs("", false)->size(), 1u) << "global LLMs only";

  auto plugins = p.GetPluginsForLLM(1);
  ASSERT_TRUE(plugins) << plugins.error().message();
  ASSERT_EQ(plugins->size(), 1u) << "the inactive plugin 4 is left out";
  EXPECT_EQ((*plugins)[0].id, 2u);
  // The link's override is merged over the plugin's own config: limit changes from 1 to 5, and
  // mode, which the override does not name, stays "x".
  EXPECT_EQ((*plugins)[0].config.text, R"({"limit":5,"mode":"x"})");

  auto missing = p.ValidateToken("no-such-token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

// Lower layers look a token up by the hex form of its SHA-256 digest. The rows below must
// therefore store the digest, while ValidateToken is given the plain text.
std::string Digest(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return platform::encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

TEST_P(DatabaseProviderTest, ValidateTokenRefusesInactiveAndExpiredTokens) {
  const auto now = database::StampNow();
  ASSERT_TRUE(db_->Exec("INSERT INTO apps (id, name, is_active, namespace, created_at, updated_at) "
                        "VALUES (10, 'app', true, '', ?, ?)",
                        now, now));
  struct Case {
    const char* token;
    bool active;
    std::optional<database::Time> expires;
    const char* want;  // empty: valid
  };
  // Each refused token has exactly one defect, so its message can have only one cause. "tok-old"
  // is active but expired an hour before now.
  const Case cases[] = {{"tok-live", true, std::nullopt, ""},
                        {"tok-off", false, std::nullopt, "token is inactive"},
                        {"tok-old", true, now - std::chrono::hours(1), "token is expired"}};
  for (const Case& c : cases) {
    database::APIToken t;
    t.token = Digest(c.token);
    t.name = c.token;
    t.app_id = 10;
    t.is_active = c.active;
    t.expires_at = c.expires;
    database::InsertOptions o;
    // The false of "tok-off" is a zero value, and naming the column here keeps it in the insert.
    o.keep_zero = {"is_active"};
    ASSERT_TRUE(database::Insert(*db_, t, o));
  }
  DatabaseProvider p(db_, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = p.ValidateToken(c.token);
    if (*c.want == '\0') {
      ASSERT_TRUE(got) << got.error().message();
      // A valid token comes back with its app loaded, not just with the app's ID.
      ASSERT_TRUE(got->app);
      EXPECT_EQ(got->app->id, 10u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// Runs each TEST_P above once on SQLite and once on PostgreSQL, so both must give the same
// answers.
INSTANTIATE_TEST_SUITE_P(Backends, DatabaseProviderTest, ::testing::Values("sqlite", "postgres"),
                         database::testing::BackendName);

}  // namespace
}  // namespace pontrel::internal::providers
