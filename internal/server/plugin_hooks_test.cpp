// The plugins' hooks on the proxied road, through the whole server.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include <thread>

#include "internal/server/auth_hooks.h"
#include "internal/server/server.h"
#include "internal/server/server_fixture_test.h"
#include "platform/http/recorder.h"
#include "plugins/plugin_manager.h"
#include "proxy/core/context.h"

namespace pontrel::internal::server {
namespace {

// The plugins' hooks on the proxied road, with real processes of the test
// plugin (tests/fakes/plugin), each told by its configuration what to do.
class PluginHooksTest : public ServerTest {
 protected:
  // A test creates its LLMs, adds plugins, links them and only then calls Start, so that the
  // server comes up with the links in place.
  void SetUp() override {
    // The test plugin lives in the build tree, outside the plugin
    // directories.
    ::setenv("PONTREL_ALLOW_ALL_PLUGIN_PATHS", "1", 1);
    ServerTest::SetUp();
  }
  // The server is not stopped here. A test that calls Start has to call Stop before it ends,
  // because destroying a thread that was not joined terminates the program.
  void TearDown() override {
    ServerTest::TearDown();
    ::unsetenv("PONTREL_ALLOW_ALL_PLUGIN_PATHS");
  }

  // Stores an active plugin for one hook, named "<hook>-<n>" to stay unique within the test.
  // `command` can be replaced by a path that does not exist: the plugin is still created and fails
  // only when it has to run. A refused creation is recorded and gives 0.
  uint64_t AddPlugin(std::string hook, boost::json::object config,
                     std::string command = FAKE_PLUGIN_PATH) {
    auto p = services_->PluginService->CreatePlugin({.name = hook + "-" + std::to_string(++plugins_),
                                                     .command = std::move(command),
                                                     .config = std::move(config),
                                                     .hook_type = hook,
                                                     .is_active = true});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return 0;
    }
    return p->id;
  }
  // Sets the LLM's whole plugin list, so an empty vector unlinks everything. The order given is
  // the order the tests below rely on. The ASSERT leaves only this helper, not the calling test.
  void Link(uint64_t llm, const std::vector<uint64_t>& plugins) {
    Status s = services_->PluginService->UpdateLLMPlugins(llm, plugins);
    ASSERT_TRUE(s) << s.error().message();
  }

  // Starts the server; Stop ends it.
  uint16_t Start() {
    auto server = Server::New(config_, *services_, {});
    if (!server) {
      ADD_FAILURE() << server.error().message();
      return 0;
    }
    server_ = std::move(*server);
    // Listening before the thread starts means the port is already known when it is returned.
    // Nothing here waits for the plugins.
    if (Status s = server_->Listen(); !s) ADD_FAILURE() << s.error().message();
    http_ = std::thread([this] { (void)server_->Start(); });
    return server_->port();
  }
  // Shutdown makes Start return on the serving thread; join then waits for it, and the server is
  // destroyed only after that, since the thread uses it until the end.
  void Stop() {
    if (server_ == nullptr) return;
    EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(20)));
    http_.join();
    server_.reset();
  }

  static constexpr std::string_view kChat =
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}]})";
  int plugins_ = 0;
  std::unique_ptr<Server> server_;
  std::thread http_;
};

TEST_F(PluginHooksTest, PreAuthBlockAnswersWithThePluginsHeaders) {
  tests::fakes::FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions",
               tests::fakes::FakeAnswer::Fixed(200, std::string(kChatAnswer)));
  auto llm = CreateFakeOpenAI(vendor);
  ASSERT_TRUE(llm);
  const std::string token = AppTokenFor(llm->id);
  // The first plugin blocks without naming a status and the second with 418. Getting 403 therefore
  // shows that the first block ends the chain and the second has no say.
  Link(llm->id, {AddPlugin("pre_auth", {{"pre_auth", "block"}, {"set_header", "X-Blocked-By: one"}}),
                 AddPlugin("pre_auth", {{"pre_auth", "block"}, {"block_status", "418"}}),
                 AddPlugin("pre_auth", {})});
  const uint16_t port = Start();

  Answer a = Post(port, "/llm/rest/fake-openai/v1/chat/completions", std::string(kChat),
                  "Authorization: Bearer " + token);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "");
  // The block happens before forwarding, so the vendor sees nothing.
  EXPECT_EQ(vendor.request_count(), 0u);
  // The same plugins also guard a GET on another path of the LLM, and here the header set by the
  // blocking plugin is checked.
  Answer h = Get(port, "/llm/rest/fake-openai/v1/models", "Authorization: Bearer " + token);
  EXPECT_EQ(h.status, 403);
  EXPECT_NE(h.headers.find("X-Blocked-By: one"), std::string::npos) << h.headers;
  Stop();
}

TEST_F(PluginHooksTest, AuthPluginsDecideWhoCallsAndTheirRefusalsFollowThePath) {
  tests::fakes::FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions",
               tests::fakes::FakeAnswer::Fixed(200, std::string(kChatAnswer)));
  auto llm = CreateFakeOpenAI(vendor);
  ASSERT_TRUE(llm);
  // The plugin answers with this app's id, so the app has to exist and be allowed to use the LLM
  // for the accepted call to be served.
  auto app = services_->Management->CreateApp(
      {.name = "plugin app", .owner_email = "dev@example.com", .llm_ids = {llm->id}});
  ASSERT_TRUE(app);
  auto no_id = services_->Management->CreateLLM({.name = "No Id",
                                                 .vendor = "openai",
                                                 .endpoint = vendor.url() + "/v1",
                                                 .api_key = "sk-vendor",
                                                 .default_model = "gpt-4o"});
  auto keyed = services_->Management->CreateLLM({.name = "Keyed",
                                                 .vendor = "anthropic",
                                                 .endpoint = vendor.url(),
                                                 .api_key = "sk-vendor",
                                                 .default_model = "claude"});
  ASSERT_TRUE(no_id && keyed);
  // Accepts only the credential "good" and names the app by its id in decimal text; any other
  // credential is refused with "bad credential".
  const uint64_t accepts = AddPlugin("auth", {{"auth_accept", "good"},
                                              {"auth_app_id", std::to_string(app->id)},
                                              {"auth_error", "bad credential"}});
  // One plugin is linked to two LLMs, so the different answers below come from the road taken and
  // not from the plugin.
  Link(llm->id, {accepts});
  Link(keyed->id, {accepts});
  // Accepts the credential but gives "abc" as the app id. As that is no number, the request counts
  // as having no app id and is refused although the plugin said yes.
  Link(no_id->id, {AddPlugin("auth", {{"auth_accept", "good"}, {"auth_app_id", "abc"}})});
  const uint16_t port = Start();

  const std::string path = "/llm/rest/fake-openai/v1/chat/completions";
  Answer served = Post(port, path, std::string(kChat), "Authorization: Bearer good");
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(vendor.request_count(), 1u);

  struct Case {
    std::string path, header;
    long status;
    std::string message, cause;
  };
  // The same refusal is a 500 "Authentication error" on the chat completions path and a 401
  // "Authentication failed" on the messages path, where the credential comes in x-api-key. In
  // both, "message" is general and "error" carries the cause.
  const Case cases[] = {
      {path, "Authorization: Bearer abc", 500, "Authentication error", "bad credential"},
      {"/llm/rest/no-id/v1/chat/completions", "Authorization: Bearer good", 500,
       "Authentication error", "no app_id on a plugin-authenticated request"},
      {"/llm/rest/keyed/v1/messages", "x-api-key: abc", 401, "Authentication failed",
       "bad credential"},
  };
  for (const Case& c : cases) {
    Answer a = Post(port, c.path, std::string(kChat), c.header);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_NE(a.body.find("\"message\":\"" + c.message + "\""), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("\"error\":\"" + c.cause + "\""), std::string::npos) << a.body;
  }
  // Still the one request served at the start: none of the refused calls reached the vendor.
  EXPECT_EQ(vendor.request_count(), 1u);
  Stop();
}

TEST_F(PluginHooksTest, PostAuthRewriteReachesTheVendorAndOnResponseRewritesTheAnswer) {
  tests::fakes::FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions",
               tests::fakes::FakeAnswer::Fixed(200, std::string(kChatAnswer)));
  auto llm = CreateFakeOpenAI(vendor);
  ASSERT_TRUE(llm);
  const std::string token = AppTokenFor(llm->id);
  // Differs from kChat only in the message's content, so the vendor's record shows which of the
  // two was forwarded.
  const std::string rewritten = R"({"model":"gpt-4o","messages":[{"role":"user","content":"rewritten"}]})";
  // The failing on_response plugin is linked ahead of the rewriting one, which makes the test
  // prove that the chain goes on after a failure.
  Link(llm->id, {AddPlugin("post_auth", {{"post_auth", "modify"}, {"body", rewritten}}),
                 AddPlugin("on_response", {{"on_response", "fail"}}),
                 AddPlugin("on_response", {{"on_response", "rewrite"},
                                           {"body", R"({"rewritten":true})"},
                                           {"set_header", "X-Rewritten: yes"}})});
  const uint16_t port = Start();

  Answer a = Post(port, "/llm/rest/fake-openai/v1/chat/completions", std::string(kChat),
                  "Authorization: Bearer " + token);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"rewritten":true})") << "a failing plugin does not stop the next";
  ASSERT_EQ(vendor.request_count(), 1u);
  // The vendor received the post_auth plugin's body in place of the client's, while the client got
  // the on_response body in place of the vendor's.
  EXPECT_EQ(vendor.requests()[0].body, rewritten);
  Stop();
}

TEST_F(PluginHooksTest, ALinkedPluginThatCannotStartFailsItsRequestsAndReadiness) {
  tests::fakes::FakeServer vendor;
  // The vendor is given no route, since the requests are expected to fail before they reach it.
  auto llm = CreateFakeOpenAI(vendor);
  ASSERT_TRUE(llm);
  const std::string token = AppTokenFor(llm->id);
  const uint64_t broken = AddPlugin("pre_auth", {}, "/nonexistent/pontrel-plugin");
  Link(llm->id, {broken});
  auto guarded = services_->Management->CreateLLM({.name = "Guarded",
                                                   .vendor = "openai",
                                                   .endpoint = vendor.url() + "/v1",
                                                   .api_key = "sk-vendor",
                                                   .default_model = "gpt-4o"});
  ASSERT_TRUE(guarded);
  const uint64_t broken_auth = AddPlugin("auth", {}, "/nonexistent/pontrel-auth-plugin");
  Link(guarded->id, {broken_auth});
  const uint16_t port = Start();

  Answer a = Post(port, "/llm/rest/fake-openai/v1/chat/completions", std::string(kChat),
                  "Authorization: Bearer " + token);
  EXPECT_EQ(a.status, 500);
  // A broken pre_auth plugin gives this flat error object with its trailing newline, unlike the
  // message and error pair that the authentication plugin's failure gives below.
  EXPECT_EQ(a.body, "{\"error\":\"Plugin execution failed\"}\n");
  // An authentication plugin that cannot start refuses rather than letting
  // the API tokens decide.
  Answer auth = Post(port, "/llm/rest/guarded/v1/chat/completions", std::string(kChat),
                     "Authorization: Bearer " + token);
  EXPECT_EQ(auth.status, 500);
  EXPECT_NE(auth.body.find(R"("message":"Authentication error","error":"Plugin execution failed")"),
            std::string::npos)
      << auth.body;
  // The command's path must not leak to the caller, who is told only that the plugin failed.
  EXPECT_EQ(auth.body.find("nonexistent"), std::string::npos) << auth.body;
  Answer ready = Get(port, "/ready");
  EXPECT_EQ(ready.status, 503) << ready.body;
  // Both broken plugins are counted, though each is linked to a different LLM.
  EXPECT_NE(ready.body.find("\"failed_plugins\":2"), std::string::npos) << ready.body;

  // Deleted, the plugins no longer hold readiness down.
  Link(llm->id, {});
  Link(guarded->id, {});
  ASSERT_TRUE(services_->PluginService->DeletePlugin(broken));
  ASSERT_TRUE(services_->PluginService->DeletePlugin(broken_auth));
  // Readiness follows the deletions in the running server, with no restart in between.
  ready = Get(port, "/ready");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_NE(ready.body.find("\"failed_plugins\":0"), std::string::npos) << ready.body;
  Stop();
}

TEST_F(PluginHooksTest, PostAuthContextUpdatesNeverReplaceTheProxysOwnKeys) {
  tests::fakes::FakeServer vendor;
  auto llm = CreateFakeOpenAI(vendor);
  ASSERT_TRUE(llm);
  // Sets one new key and four that could change how the request is handled. The second plugin,
  // with an empty configuration, runs after it and leaves the updates alone.
  Link(llm->id, {AddPlugin("post_auth", {{"context", "tier=gold;app=forged;model_name=forged;"
                                                     "request_id=forged;upstream_override=http://127.0.0.1:1"}}),
                 AddPlugin("post_auth", {})});
  auto manager = std::dynamic_pointer_cast<plugins::PluginManager>(services_->PluginManager);
  ASSERT_NE(manager, nullptr);
  // This test calls the hook directly and starts no server, so it can look at the request's
  // context afterwards. `edge_id` should turn up there under the same name.
  proxy::core::AuthHooks hooks = CreateAuthHooks(
      {.gateway = services_->GatewayService, .plugins = manager, .edge_id = "edge-a"});

  models::App row;
  row.id = 5;
  row.name = "app";
  auto app = std::make_shared<const models::App>(row);
  // Fills the request the way it would stand after authentication, with app, model and request id
  // already in its context, and runs PostAuth to its end. The keys are set before the hook because
  // the test is about whether plugins can overwrite them.
  auto run = [&](std::string path, platform::http::Request& r) {
    r.method = "POST";
    r.path = std::move(path);
    r.body = std::string(kChat);
    r.context.Set(proxy::core::kAppKey, proxy::core::AppPtr(app));
    r.context.Set("model_name", std::string("gpt-4o"));
    r.context.Set("request_id", std::string("req-1"));
    platform::http::ResponseRecorder w;
    boost::asio::io_context ctx;
    // co_spawn only queues the coroutine; run() executes it on this thread and returns when no
    // work is left. Calling get() before run() would wait forever. get() also rethrows whatever
    // the coroutine threw.
    auto done = boost::asio::co_spawn(ctx, hooks.PostAuth(w, r, 5), boost::asio::use_future);
    ctx.run();
    EXPECT_FALSE(done.get()) << "nothing blocked";
  };
  platform::http::Request r;
  run("/llm/rest/fake-openai/v1/chat/completions", r);
  EXPECT_EQ(proxy::core::TextOf(r, "tier"), "gold");
  EXPECT_EQ(proxy::core::TextOf(r, "edge_id"), "edge-a");
  EXPECT_EQ(proxy::core::TextOf(r, "model_name"), "gpt-4o");
  EXPECT_EQ(proxy::core::TextOf(r, "request_id"), "req-1");
  // Compares addresses: the context must still hold the very same app object, not one built from
  // the plugin's "forged" text.
  EXPECT_EQ(proxy::core::AppOf(r), app.get());
  // Left for the route, whose address guard decides.
  EXPECT_EQ(proxy::core::TextOf(r, "upstream_override"), "http://127.0.0.1:1");
  // Outside an LLM path nothing runs and nothing is added.
  platform::http::Request other;
  run("/tools/some-tool/call", other);
  // A key that was never set reads as empty text, so this shows that the plugin which adds "tier"
  // did not run.
  EXPECT_EQ(proxy::core::TextOf(other, "tier"), "");
}

}  // namespace
}  // namespace pontrel::internal::server
