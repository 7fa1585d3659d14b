// The gateway service adapter's plugin-authentication path over a real
// gateway database and real processes of the test plugin
// (tests/fakes/plugin), configured to accept the secret "42" as app 42 and
// to refuse anything else.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/database/mapper.h"
#include "internal/database/repository.h"
#include "internal/services/crypto_service.h"
#include "internal/services/database_gateway_service.h"
#include "internal/services/gateway_service_adapter.h"
#include "internal/services/management_service.h"
#include "internal/services/plugin_service.h"
#include "internal/services/plugin_service_adapter.h"
#include "internal/services/test_database.h"
#include "plugins/auth_plugin_chain.h"
#include "plugins/plugin_manager.h"

namespace pontrel::plugins {
namespace {

namespace fs = std::filesystem;
namespace db = internal::database;
namespace svc = internal::services;
using namespace std::chrono_literals;

// The "auth_error" text does not reach callers: the tests expect the adapter's own "rejected the
// token" message for a refused secret.
constexpr char kAccept42[] = R"({"auth_accept":"42","auth_app_id":"42","auth_error":"no"})";

class PluginAuthPathTest : public ::testing::Test {
 protected:
  // Plugin rows name their executable by the relative path "plugins/fake", so the process moves
  // into a temp directory laid out to match. The working directory belongs to the whole process,
  // hence the old one is kept for the destructor.
  PluginAuthPathTest() {
    char tmpl[] = "/tmp/plugin-auth-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    fs::create_directory("plugins");
    fs::copy_file(FAKE_PLUGIN_PATH, "plugins/fake");
    fs::permissions("plugins/fake", fs::perms(0755));
    ::unsetenv("FAKE_PLUGIN_START_LOG");
    ::unsetenv("FAKE_PLUGIN_MODE");
  }
  ~PluginAuthPathTest() override {
    // The adapter was handed a chain built over the manager, so it is released first, then the
    // manager, both while the plugin directory still exists. The working directory is restored
    // before its removal, so that later tests don't run in a deleted one.
    adapter_.reset();
    manager_.reset();
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Opening the database belongs here and not in the constructor, because ASSERT_NE returns from
  // the function and a constructor can't use it. The services get repositories of their own but
  // share one database, so rows a test inserts are seen by all of them.
  void SetUp() override {
    tdb_ = svc::testing::OpenTestDatabase(
        "sqlite", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_NE(tdb_->db, nullptr);
    crypto_ = svc::NewCryptoService("0123456789abcdef0123456789abcdef");
    gateway_ = svc::NewDatabaseGatewayService(tdb_->db, db::NewRepository(tdb_->db));
    plugin_service_ = svc::NewPluginService(tdb_->db, db::NewRepository(tdb_->db));
    management_ = svc::NewManagementService(tdb_->db, db::NewRepository(tdb_->db), crypto_);
    manager_ = NewPluginManager(svc::NewPluginServiceAdapter(plugin_service_, management_), {});
  }

  // The adapter, with the whole path or (wired = false) without the
  // plugin parts.
  svc::GatewayServiceAdapter& Adapter(bool wired = true, std::chrono::milliseconds ttl = 60s,
                                      size_t cap = 4096) {
    // With wired = false the three plugin parts stay null and only the token path is left. The
    // lifetime and the bound are set either way.
    svc::GatewayServiceAdapterDeps deps{.gateway = gateway_, .crypto = crypto_, .db = tdb_->db};
    if (wired) {
      deps.plugin_service = plugin_service_;
      deps.plugin_manager = NewAuthPluginChain(manager_);
      deps.management = management_;
    }
    deps.plugin_credential_ttl = ttl;
    deps.max_plugin_credentials = cap;
    // The new adapter replaces the previous one, so a reference from an earlier call must not be
    // used after this. The new one also starts without an LLM context and without kept plugin
    // credentials.
    adapter_ = svc::NewGatewayServiceAdapter(std::move(deps));
    return *adapter_;
  }

  uint64_t AddLLM(const std::string& slug) {
    db::LLM llm;
    llm.name = slug;
    llm.slug = slug;
    llm.vendor = "openai";
    llm.is_active = true;
    // The insert fills in the ID, which the tests use for links and for the context.
    EXPECT_TRUE(db::Insert(*tdb_->db, llm));
    return llm.id;
  }
  // A plugin row of the test plugin linked to the LLM.
  uint64_t AddPlugin(uint64_t llm, const std::string& hook, const std::string& config,
                     bool active = true, const std::string& command = "plugins/fake") {
    // The counter keeps names distinct within a test, such as "auth-1" and "pre_auth-2". It goes
    // into the link row as well.
    db::Plugin p;
    p.name = hook + "-" + std::to_string(++plugins_);
    p.command = command;
    p.hook_type = hook;
    p.config.text = config;
    p.is_active = active;
    db::InsertOptions options;
    // An inactive plugin has is_active at its zero value; naming the column here asks the insert
    // to write that false as it stands.
    options.keep_zero = {"is_active"};
    EXPECT_TRUE(db::Insert(*tdb_->db, p, options));
    db::LLMPlugin link{llm, p.id, plugins_, true, {}, {}};
    EXPECT_TRUE(db::Insert(*tdb_->db, link));
    return p.id;
  }
  std::string AddToken(const std::string& value) {
    const uint64_t app = svc::testing::InsertApp(*tdb_->db, "token-app", true);
    db::APIToken t;
    // The row holds only the digest. The plain value goes back to the test, which presents it as
    // the secret.
    t.token = db::TokenDigest(value);
    t.name = "deploy";
    t.app_id = app;
    t.is_active = true;
    EXPECT_TRUE(db::Insert(*tdb_->db, t));
    return value;
  }

  fs::path root_, old_cwd_;
  std::unique_ptr<svc::testing::TestDatabase> tdb_;
  std::shared_ptr<svc::CryptoService> crypto_;
  std::shared_ptr<svc::DatabaseGatewayService> gateway_;
  std::shared_ptr<svc::PluginService> plugin_service_;
  std::shared_ptr<svc::ManagementService> management_;
  std::shared_ptr<PluginManager> manager_;
  std::shared_ptr<svc::GatewayServiceAdapter> adapter_;
  int64_t plugins_ = 0;
};

// The plugin path is taken only with the context set and an active auth
// plugin linked to its LLM; otherwise the secret is an API token as ever.
TEST_F(PluginAuthPathTest, PluginPathOnlyWithContextAndActiveAuthPlugin) {
  // Three LLMs that differ only in their plugin: an active auth one, one of another hook kind and
  // an inactive auth one. The token belongs to an app and to no LLM.
  const uint64_t guarded = AddLLM("guarded");
  AddPlugin(guarded, "auth", kAccept42);
  const uint64_t pre_only = AddLLM("pre-only");
  AddPlugin(pre_only, "pre_auth", "{}");
  const uint64_t sleeping = AddLLM("sleeping");
  AddPlugin(sleeping, "auth", kAccept42, /*active=*/false);
  const std::string token = AddToken("tok-123");

  struct Case {
    const char* name;
    bool wired;
    std::optional<std::pair<uint64_t, std::string>> context;
    bool plugin_path;
  };
  // Each of the first five cases lacks exactly one condition of the plugin path: the context, an
  // auth plugin, an active one, a known LLM or the wiring. The last has them all.
  const Case cases[] = {
      {"no context", true, std::nullopt, false},
      {"context of an LLM with only a pre_auth plugin", true, {{pre_only, "pre-only"}}, false},
      {"context of an LLM whose auth plugin is inactive", true, {{sleeping, "sleeping"}}, false},
      {"context of an unknown LLM", true, {{999, "unknown"}}, false},
      {"adapter without the plugin parts", false, {{guarded, "guarded"}}, false},
      {"context of an LLM with an active auth plugin", true, {{guarded, "guarded"}}, true},
  };
  for (const Case& c : cases) {
    // A new adapter for each case keeps the context of one case from reaching the next, which
    // matters for the cases that set none.
    svc::GatewayServiceAdapter& a = Adapter(c.wired);
    if (c.context) a.SetCurrentLLMContext(c.context->first, c.context->second);
    // Both secrets are tried in each case, and exactly one may pass: "42" on the plugin path, the
    // API token on the other. This also shows that there is no falling back from one path to the
    // other.
    auto by_plugin = a.GetCredentialBySecret("42");
    auto by_token = a.GetCredentialBySecret(token);
    if (c.plugin_path) {
      ASSERT_TRUE(by_plugin) << c.name << ": " << by_plugin.error().message();
      EXPECT_EQ(by_plugin->key_id, "plugin-auth-llm-" + std::to_string(guarded) + "-app-42")
          << c.name;
      ASSERT_FALSE(by_token) << c.name << ": an API token is no plugin credential";
      EXPECT_EQ(by_token.error().message(), "auth plugins for LLM guarded rejected the token")
          << c.name;
    } else {
      // Off the plugin path "42" is looked up as an API token, and no such token exists.
      ASSERT_FALSE(by_plugin) << c.name;
      EXPECT_TRUE(by_plugin.error().message().starts_with("invalid token: ")) << c.name;
      ASSERT_TRUE(by_token) << c.name << ": " << by_token.error().message();
      EXPECT_EQ(by_token->key_id, "deploy") << c.name;
    }
  }
}

TEST_F(PluginAuthPathTest, AcceptedSecretYieldsCredentialAndItsApp) {
  const uint64_t llm = AddLLM("guarded");
  AddPlugin(llm, "auth", kAccept42);
  svc::GatewayServiceAdapter& a = Adapter();
  a.SetCurrentLLMContext(llm, "guarded");
  const svc::CurrentLLMContext current = a.GetCurrentLLMContext();
  EXPECT_TRUE(current.set);
  EXPECT_EQ(current.llm_id, llm);
  EXPECT_EQ(current.llm_slug, "guarded");

  auto first = a.GetCredentialBySecret("42");
  ASSERT_TRUE(first) << first.error().message();
  // The shift leaves only bit 63. That bit tells plugin credentials apart from those with a
  // database ID, so GetAppByCredentialID can look them up in the kept entries.
  EXPECT_NE(first->id >> 63, 0u) << "the ID of a plugin credential has the highest bit set";
  EXPECT_EQ(first->key_id, "plugin-auth-llm-" + std::to_string(llm) + "-app-42");
  EXPECT_EQ(first->secret, "42");
  EXPECT_TRUE(first->active);
  // Accepting the same secret again makes a new entry instead of reusing the first, and the loop
  // below shows that both IDs lead to the app.
  auto second = a.GetCredentialBySecret("42");
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id) << "each acceptance has an ID of its own";

  for (uint64_t id : {first->id, second->id}) {
    auto app = a.GetAppByCredentialID(id);
    // No app 42 is in the database. The adapter makes one up from the kept credential, naming it
    // after both IDs and giving it the guarded LLM as its only one.
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(app->id, 42u);
    EXPECT_EQ(app->name, "Plugin Auth App 42 (LLM " + std::to_string(llm) + ")");
    EXPECT_TRUE(app->is_active);
    ASSERT_EQ(app->llms.size(), 1u);
    EXPECT_EQ(app->llms[0].id, llm);
    EXPECT_EQ(app->llms[0].name, "guarded");
  }

  // Clearing the context sends the same secret back to the token path, where it is unknown.
  a.ClearCurrentLLMContext();
  EXPECT_FALSE(a.GetCurrentLLMContext().set);
  auto after = a.GetCredentialBySecret("42");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().message().starts_with("invalid token: ")) << "context cleared";
}

TEST_F(PluginAuthPathTest, RefusalsAndFailuresHaveTheirTexts) {
  const uint64_t guarded = AddLLM("guarded");
  AddPlugin(guarded, "auth", kAccept42);
  const uint64_t odd = AddLLM("odd-app");
  // 4294967296 is 2^32, one more than a 32-bit ID can hold. The plugin accepts the secret, but the
  // credential is still refused because of the app ID.
  AddPlugin(odd, "auth", R"({"auth_accept":"42","auth_app_id":"4294967296"})");
  const uint64_t broken = AddLLM("broken");
  // The executable does not exist, so the plugin can't start. The case below expects the same text
  // as for a refused secret: an auth plugin that fails never lets a request in.
  AddPlugin(broken, "auth", "{}", true, "plugins/missing");
  const uint64_t plain = AddLLM("plain");
  AddPlugin(plain, "post_auth", "{}");
  svc::GatewayServiceAdapter& a = Adapter();

  struct Case {
    std::string slug;
    std::string secret;
    std::string error;
  };
  const Case cases[] = {
      {"guarded", "abc", "auth plugins for LLM guarded rejected the token"},
      {"broken", "42", "auth plugins for LLM broken rejected the token"},
      {"odd-app", "42", "auth plugin returned invalid app_id: 4294967296"},
      {"plain", "42", "no auth plugins configured for LLM plain"},
      {"unknown", "42", "failed to get plugins for LLM unknown: "},
  };
  for (const Case& c : cases) {
    // The slug is passed directly, so no context is needed here, and unlike GetCredentialBySecret
    // an LLM without an auth plugin is an error instead of a way to the token path.
    auto out = a.AuthenticateWithPlugins(c.slug, c.secret);
    ASSERT_FALSE(out) << c.slug << "/" << c.secret;
    // Only the start is compared, since the text for the unknown LLM goes on with the error of the
    // lookup.
    EXPECT_TRUE(out.error().message().starts_with(c.error))
        << c.slug << "/" << c.secret << ": " << out.error().message();
  }
  // Through the context the same refusal answers.
  a.SetCurrentLLMContext(guarded, "guarded");
  auto refused = a.GetCredentialBySecret("abc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "auth plugins for LLM guarded rejected the token");

  // A plugin credential whose entry is gone, or whose LLM went away.
  const uint64_t unknown = ~uint64_t{77} + 1;
  // The ID is 2^64 - 77, so its highest bit is set and the lookup goes to the kept plugin
  // credentials, where it was never entered.
  auto missing = a.GetAppByCredentialID(unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "plugin auth credential " + std::to_string(unknown) +
                                           " not found in cache (may have expired)");
  // The credential has to be made while the LLM still exists. Deleting the LLM leaves the entry in
  // place, so the lookup finds it and fails only at the LLM.
  auto kept = a.GetCredentialBySecret("42");
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_TRUE(management_->DeleteLLM(guarded));
  auto no_llm = a.GetAppByCredentialID(kept->id);
  ASSERT_FALSE(no_llm);
  EXPECT_TRUE(no_llm.error().message().starts_with("failed to get LLM " +
                                                   std::to_string(guarded) + " for plugin auth: "))
      << no_llm.error().message();
}

TEST(PluginAuthKeyIDTest, ParsesOnlyTheKeyIDsThePathMakes) {
  struct Case {
    std::string key;
    uint64_t llm, app;
    std::string error;  // a prefix of the error; empty: parses
  };
  // A key is taken apart at its dashes into six parts. "plugin-auth-llm-7-app" has five, and
  // "-app--1" makes seven, so a negative number is already a wrong structure. A trailing dash
  // gives six parts with an empty last one, which fails as a number. IDs end at 4294967295; one
  // more is refused.
  const Case cases[] = {
      {"plugin-auth-llm-7-app-42", 7, 42, ""},
      {"plugin-auth-llm-4294967295-app-0", 4294967295u, 0, ""},
      {"token-7-app-42", 0, 0, "invalid plugin auth KeyID format: token-7-app-42"},
      {"plugin-auth-llm-7-app", 0, 0,
       "invalid plugin auth KeyID structure: plugin-auth-llm-7-app (expected: "
       "plugin-auth-llm-{llmID}-app-{appID})"},
      {"plugin-auth-llm-7-app-42-x", 0, 0, "invalid plugin auth KeyID structure: "},
      {"plugin-auth-llm-7-apq-42", 0, 0, "invalid plugin auth KeyID structure: "},
      {"plugin-auth-llm-x-app-42", 0, 0,
       "failed to parse LLM ID from KeyID 'plugin-auth-llm-x-app-42': "},
      {"plugin-auth-llm-4294967296-app-1", 0, 0, "failed to parse LLM ID from KeyID "},
      {"plugin-auth-llm-7-app-", 0, 0,
       "failed to parse App ID from KeyID 'plugin-auth-llm-7-app-': "},
      {"plugin-auth-llm-7-app--1", 0, 0, "invalid plugin auth KeyID structure: "},
  };
  for (const Case& c : cases) {
    auto ids = svc::ParsePluginAuthKeyID(c.key);
    // An empty expected error marks a key that must parse, and only then are the two IDs compared.
    if (c.error.empty()) {
      ASSERT_TRUE(ids) << c.key << ": " << ids.error().message();
      EXPECT_EQ(ids->llm_id, c.llm) << c.key;
      EXPECT_EQ(ids->app_id, c.app) << c.key;
    } else {
      ASSERT_FALSE(ids) << c.key;
      EXPECT_TRUE(ids.error().message().starts_with(c.error))
          << c.key << ": " << ids.error().message();
    }
  }
}

// Nothing else removes the kept credentials: they last the credential
// cache's lifetime, and a full map drops its oldest entry.
TEST_F(PluginAuthPathTest, KeptCredentialsAreBounded) {
  const uint64_t llm = AddLLM("guarded");
  AddPlugin(llm, "auth", kAccept42);
  {
    // With room for two, the third acceptance pushes out the first. The inner scope ends this
    // reference before the next Adapter call replaces the adapter.
    svc::GatewayServiceAdapter& a = Adapter(true, 60s, 2);
    a.SetCurrentLLMContext(llm, "guarded");
    std::vector<uint64_t> ids;
    for (int i = 0; i < 3; ++i) {
      auto c = a.GetCredentialBySecret("42");
      ASSERT_TRUE(c) << c.error().message();
      ids.push_back(c->id);
      // The oldest entry is found by its keeping time, so two entries with equal times would leave
      // open which one goes.
      std::this_thread::sleep_for(2ms);  // distinct keeping times
    }
    EXPECT_FALSE(a.GetAppByCredentialID(ids[0])) << "the oldest entry made room";
    EXPECT_TRUE(a.GetAppByCredentialID(ids[1]));
    EXPECT_TRUE(a.GetAppByCredentialID(ids[2]));
  }
  // A lifetime of 300 ms: the lookup right after the acceptance finds the entry, the one after a
  // 400 ms sleep does not. The successful lookup in between must not extend it for the test to
  // hold.
  svc::GatewayServiceAdapter& a = Adapter(true, 300ms);
  a.SetCurrentLLMContext(llm, "guarded");
  auto c = a.GetCredentialBySecret("42");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(a.GetAppByCredentialID(c->id));
  std::this_thread::sleep_for(400ms);
  auto expired = a.GetAppByCredentialID(c->id);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().message().ends_with("not found in cache (may have expired)"));
}

}  // namespace
}  // namespace pontrel::plugins
