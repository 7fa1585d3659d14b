// The hook chain, the kept plugin lists, the health monitor, the session
// loop and the lifecycle of loaded plugins, against real processes of the
// test plugin (tests/fakes/plugin), each instance told by its own
// configuration what to do.

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "plugins/plugin_manager.h"
#include "plugins/pontrel_plugin_client.h"
#include "services/record_generation.h"

namespace pontrel::plugins {
namespace {

namespace fs = std::filesystem;
namespace hooks = interfaces;
using namespace std::chrono_literals;

// Plugin rows and their LLM links, counting how often the manager reads an
// LLM's list.
class LinkedSource final : public PluginSource {
 public:
  // The row replaces an earlier one with the same id. The key is read intact, since `std::move` is
  // just a cast and the move itself happens in the assignment.
  void Put(PluginData p) {
    std::lock_guard lock(mu_);
    rows_[p.id] = std::move(p);
  }
  // Drops the id from every LLM's links as well, so a deleted plugin leaves neither a row nor a
  // dangling link.
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    rows_.erase(id);
    for (auto& [llm, ids] : links_) std::erase(ids, id);
  }
  void Link(uint64_t llm, std::vector<uint64_t> ids) {
    std::lock_guard lock(mu_);
    links_[llm] = std::move(ids);
  }
  int reads() const { return reads_.load(); }

  Result<PluginData> GetPlugin(uint64_t id) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return Fail(platform::base::NotFoundError("record not found"));
    return it->second;
  }
  // Keeps the order in which the ids were linked, which the chain tests rely on. An LLM without
  // links gives an empty list, not an error, and ids that are missing or inactive are skipped.
  Result<std::vector<PluginData>> GetPluginsForLLM(uint64_t llm) override {
    // Counted before the lock is taken; the counter is atomic because `reads()` looks at it
    // without the mutex.
    ++reads_;
    std::lock_guard lock(mu_);
    std::vector<PluginData> out;
    for (uint64_t id : links_[llm]) {
      if (auto it = rows_.find(id); it != rows_.end() && it->second.is_active) out.push_back(it->second);
    }
    return out;
  }
  Result<std::vector<PluginData>> GetPluginsByLLMID(uint64_t llm) override { return GetPluginsForLLM(llm); }
  Result<std::vector<PluginData>> GetAllPlugins() override { return {}; }
  Result<std::vector<PluginData>> GetAllActiveGatewayPlugins() override {
    std::lock_guard lock(mu_);
    std::vector<PluginData> out;
    std::set<uint64_t> seen;
    for (const auto& [llm, ids] : links_) {
      // A plugin linked to several LLMs is listed once: with {1, 2} under 7 and {2, 3} under 8 the
      // answer is 1, 2, 3.
      for (uint64_t id : ids) {
        auto it = rows_.find(id);
        if (it != rows_.end() && it->second.is_active && seen.insert(id).second) out.push_back(it->second);
      }
    }
    return out;
  }
  Result<std::vector<uint64_t>> GetAllLLMIDs() override { return {}; }

 private:
  std::mutex mu_;
  std::map<uint64_t, PluginData> rows_;
  std::map<uint64_t, std::vector<uint64_t>> links_;
  std::atomic<int> reads_{0};
};

class HookChainTest : public ::testing::Test {
 protected:
  // Gives each test its own working directory, because the rows name their command by the relative
  // path `plugins/fake`. The template must be a writable array, as `mkdtemp` fills in the X
  // characters in place. The mode variable is cleared so that a value left by an earlier test
  // cannot change how plugins behave.
  HookChainTest() {
    char tmpl[] = "/tmp/hook-chain-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    fs::create_directory("plugins");
    fs::copy_file(FAKE_PLUGIN_PATH, "plugins/fake");
    fs::permissions("plugins/fake", fs::perms(0755));
    start_log_ = (root_ / "starts.log").string();
    ::setenv("FAKE_PLUGIN_START_LOG", start_log_.c_str(), 1);
    ::unsetenv("FAKE_PLUGIN_MODE");
    source_ = std::make_shared<LinkedSource>();
  }
  // The order matters: the manager goes first, while its directory still exists, and the old
  // working directory is restored before the removal. Otherwise the process would be left in a
  // deleted directory and `current_path()` in the next test's constructor would fail.
  ~HookChainTest() override {
    manager_.reset();
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Replaces any manager from an earlier call, so references returned before are no longer valid.
  // The source is shared, so rows and links carry over to the new manager.
  PluginManager& Manager(PluginManagerOptions options = {}) {
    manager_ = NewPluginManager(source_, options);
    return *manager_;
  }

  // A plugin of `kind` whose configuration is `config` (a JSON object).
  void Put(uint64_t id, std::string kind, std::string config, std::string command = "plugins/fake") {
    // Only the source changes here. A manager that already keeps a list for an LLM sees the new
    // row after `InvalidatePluginCache` or a counted change.
    source_->Put(PluginData{.id = id,
                            .name = "fake-" + std::to_string(id),
                            .hook_type = std::move(kind),
                            .command = std::move(command),
                            .config = std::move(config),
                            .checksum = "sum",
                            .is_active = true});
  }

  // Reads the start log afresh on each call, giving the process ids in the order they were
  // written. Before the first start there is no file and the result is empty.
  std::vector<int> Starts() const {
    std::vector<int> pids;
    std::ifstream in(start_log_);
    int pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
  }
  // Signal 0 delivers nothing and only checks that the process exists. A dead child that has not
  // been waited for still exists, so false for a child also means it was reaped.
  static bool Alive(int pid) { return ::kill(pid, 0) == 0; }

  // Asks the running plugin directly through its client stub, past the hook chain, so asking does
  // not itself run a hook. The plugin must be loaded; the answer describes the instance loaded at
  // this moment.
  boost::json::object Report(uint64_t id) {
    std::shared_ptr<LoadedPlugin> p = manager_->GetPlugin(id);
    if (p == nullptr) {
      ADD_FAILURE() << "plugin " << id << " is not loaded";
      return {};
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    plugin::CallRequest req;
    req.set_method("report");
    plugin::CallResponse resp;
    grpc::Status s = p->GRPCClient->Stub().Call(&ctx, req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return boost::json::parse(resp.data()).as_object();
  }
  // An RPC missing from the report counts as 0, which lets a test assert that a plugin was not
  // called.
  int64_t Calls(uint64_t id, std::string_view rpc) {
    boost::json::object calls = Report(id)["calls"].as_object();
    auto it = calls.find(rpc);
    return it == calls.end() ? 0 : it->value().as_int64();
  }
  std::string Seen(uint64_t id, std::string_view what) {
    boost::json::object seen = Report(id)["seen"].as_object();
    auto it = seen.find(what);
    return it == seen.end() ? std::string("<none>") : std::string(it->value().as_string());
  }

  template <class F>
  static bool WaitFor(F done, std::chrono::milliseconds limit = 20s) {
    // The condition is tested before the time limit, so it runs at least once, even with a limit
    // of zero. The limit is not checked while `done` itself is running, so a slow condition can
    // overrun it.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Builds a new object on each call, so edits made in one chain do not leak into another. The
  // header value "client" and the body "original" are the baselines that later comparisons look
  // for.
  static std::shared_ptr<hooks::PluginRequest> Request(std::string body = "original") {
    auto r = std::make_shared<hooks::PluginRequest>();
    r->Method = "POST";
    r->Path = "/llm/rest/x/v1/chat/completions";
    r->Headers["X-Seen"] = "client";
    r->Body = std::move(body);
    return r;
  }

  fs::path root_, old_cwd_;
  std::string start_log_;
  std::shared_ptr<LinkedSource> source_;
  std::shared_ptr<PluginManager> manager_;
};

// All three plugins are linked, but the block by plugin 1 must be the whole answer. Its status
// stays 0 because its configuration names none; 418 would mean that plugin 2 had been asked.
TEST_F(HookChainTest, PreAuthFirstBlockStopsTheChain) {
  PluginManager& m = Manager();
  Put(1, "pre_auth", R"({"pre_auth":"block","set_header":"X-Blocked-By: one"})");
  Put(2, "pre_auth", R"({"pre_auth":"block","block_status":"418"})");
  Put(3, "pre_auth", R"({})");
  source_->Link(7, {1, 2, 3});

  auto out = m.ExecutePluginChain(7, "pre_auth", Request(), nullptr);
  ASSERT_TRUE(out) << out.error().message();
  auto* response = std::get_if<std::shared_ptr<hooks::PluginResponse>>(&*out);
  ASSERT_NE(response, nullptr);
  EXPECT_TRUE((*response)->Block);
  EXPECT_EQ((*response)->StatusCode, 0);
  EXPECT_EQ((*response)->Headers, (std::map<std::string, std::string>{{"X-Blocked-By", "one"}}));
  EXPECT_EQ((*response)->Body, "");
  EXPECT_EQ(Calls(1, "ProcessPreAuth"), 1);
  EXPECT_EQ(Calls(2, "ProcessPreAuth"), 0);
  EXPECT_EQ(Calls(3, "ProcessPreAuth"), 0);
}

// Plugin 1 sets a header and the body, plugin 2 only another header, plugin 3 nothing. The merged
// answer must hold both headers, and the missing body of plugin 2 must not erase "from-one".
TEST_F(HookChainTest, PreAuthModificationsReachLaterPluginsAndMerge) {
  PluginManager& m = Manager();
  Put(1, "pre_auth", R"({"pre_auth":"modify","set_header":"X-Seen: one","body":"from-one"})");
  Put(2, "pre_auth", R"({"pre_auth":"modify","set_header":"X-Two: 2"})");
  Put(3, "pre_auth", R"({})");
  source_->Link(7, {1, 2, 3});

  auto out = m.ExecutePluginChain(7, "pre_auth", Request(), nullptr);
  ASSERT_TRUE(out) << out.error().message();
  auto* response = std::get_if<std::shared_ptr<hooks::PluginResponse>>(&*out);
  ASSERT_NE(response, nullptr) << "a modification is answered as a PluginResponse";
  EXPECT_TRUE((*response)->Modified);
  EXPECT_FALSE((*response)->Block);
  EXPECT_EQ((*response)->Headers,
            (std::map<std::string, std::string>{{"X-Seen", "one"}, {"X-Two", "2"}}));
  EXPECT_EQ((*response)->Body, "from-one") << "the last non-empty body";
  // Later plugins saw the request as the earlier ones left it.
  EXPECT_EQ(Seen(2, "pre_auth_header"), "one");
  EXPECT_EQ(Seen(2, "pre_auth_body"), "from-one");
  EXPECT_EQ(Seen(3, "pre_auth_body"), "from-one");
  EXPECT_EQ(Seen(1, "pre_auth_body"), "original");

  // Nobody changes anything: the input itself comes back.
  Put(4, "pre_auth", R"({})");
  // LLM 8 gets a plugin that leaves the request alone. The cache is dropped after the row and the
  // link are in place, so the next lookup reads both.
  source_->Link(8, {4});
  m.InvalidatePluginCache();
  std::shared_ptr<hooks::PluginRequest> input = Request();
  auto same = m.ExecutePluginChain(8, "pre_auth", input, nullptr);
  ASSERT_TRUE(same);
  auto* back = std::get_if<std::shared_ptr<hooks::PluginRequest>>(&*same);
  ASSERT_NE(back, nullptr);
  // Compares addresses, not contents: an unchanged request must be the caller's own object rather
  // than a copy.
  EXPECT_EQ(back->get(), input.get());
}

TEST_F(HookChainTest, AuthChainEndsAtTheFirstDecidingAnswer) {
  PluginManager& m = Manager();
  // 1 has no opinion (refuses without a message), 2 accepts "good" as app
  // 42 and refuses anything else with a reason, 3 accepts everything.
  Put(1, "auth", R"({})");
  Put(2, "auth", R"({"auth_accept":"good","auth_app_id":"42","auth_error":"bad credential"})");
  Put(3, "auth", R"({"auth_accept":"abc","auth_app_id":"9"})");
  source_->Link(7, {1, 2, 3});
  struct Case {
    std::string credential;
    bool authenticated;
    std::string app_id;
    std::string error;
  };
  // For "good", plugin 1 refuses without a message, so the chain goes on and plugin 2 accepts it
  // as app 42. For "abc", plugin 2 refuses with a reason, and that ends the chain even though
  // plugin 3 would have accepted it.
  for (const Case& c : {Case{"good", true, "42", ""}, Case{"abc", false, "", "bad credential"}}) {
    auto auth = std::make_shared<hooks::AuthRequest>();
    auth->Credential = c.credential;
    auth->AuthType = "bearer";
    auth->Request = Request();
    auto out = m.ExecutePluginChain(7, "auth", auth, nullptr);
    ASSERT_TRUE(out) << out.error().message();
    auto* answer = std::get_if<std::shared_ptr<hooks::AuthResponse>>(&*out);
    ASSERT_NE(answer, nullptr) << c.credential;
    EXPECT_EQ((*answer)->Authenticated, c.authenticated) << c.credential;
    EXPECT_EQ((*answer)->AppID, c.app_id) << c.credential;
    EXPECT_EQ((*answer)->ErrorMessage, c.error) << c.credential;
  }
  EXPECT_EQ(Calls(1, "Authenticate"), 2);
  EXPECT_EQ(Calls(2, "Authenticate"), 2);
  EXPECT_EQ(Calls(3, "Authenticate"), 0) << "plugin 2 decided both times";
  EXPECT_EQ(Seen(2, "auth_type"), "bearer");
}

// Follows edits in two directions: into the request that plugin 2 receives, and into the shared
// context that the caller still holds afterwards. Plugin 1's context setting turns into two
// metadata entries, "tier" and "region".
TEST_F(HookChainTest, PostAuthEditsReachTheNextPluginAndTheContext) {
  PluginManager& m = Manager();
  Put(1, "post_auth", R"({"post_auth":"modify","body":"rewritten","context":"tier=gold;region=eu"})");
  Put(2, "post_auth", R"({"post_auth":"modify"})");  // modified, no headers, no body
  source_->Link(7, {1, 2});

  auto context = std::make_shared<hooks::PluginContext>();
  context->RequestID = "req-1";
  context->Metadata["edge_id"] = "edge-a";
  context->Metadata["count"] = 3;  // not text: the plugin sees it empty
  auto enriched = std::make_shared<hooks::EnrichedRequest>();
  enriched->Request = Request();
  enriched->AppID = "5";
  auto out = m.ExecutePluginChain(7, "post_auth", enriched, context);
  ASSERT_TRUE(out) << out.error().message();
  auto* back = std::get_if<std::shared_ptr<hooks::EnrichedRequest>>(&*out);
  ASSERT_NE(back, nullptr);
  // Plugin 2 also answers as modified but sends no body, so the text from plugin 1 must survive
  // it.
  EXPECT_EQ((*back)->Request->Body, "rewritten");
  EXPECT_EQ((*back)->Request->Headers.at("X-Seen"), "client") << "an answer without headers keeps them";
  EXPECT_EQ(Seen(2, "post_auth_body"), "rewritten");
  EXPECT_EQ(Seen(2, "post_auth_meta.tier"), "gold");
  EXPECT_EQ(Seen(2, "post_auth_meta.edge_id"), "edge-a");
  EXPECT_EQ(Seen(1, "post_auth_meta.count"), "");
  EXPECT_EQ(Seen(1, "post_auth_app"), "5");
  EXPECT_EQ(context->Metadata.at("tier").as_string(), "gold");
  EXPECT_EQ(context->Metadata.at("region").as_string(), "eu");
}

// Plugin 1 takes 2000 ms against a limit of 300 ms per call. The timeout has to end the chain as
// an error, not be passed over, so plugin 2 is not called. Only the start of the message is
// compared, since the rest is detail from gRPC.
TEST_F(HookChainTest, APluginSlowerThanItsDeadlineFailsTheChain) {
  PluginManager& m = Manager({.chain_call_timeout = 300ms});
  Put(1, "pre_auth", R"({"delay_ms":"2000"})");
  Put(2, "pre_auth", R"({})");
  source_->Link(7, {1, 2});
  auto out = m.ExecutePluginChain(7, "pre_auth", Request(), nullptr);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with(
      "plugin fake-1 execution failed: rpc error: code = DeadlineExceeded"))
      << out.error().message();
  EXPECT_EQ(Calls(2, "ProcessPreAuth"), 0);
}

TEST_F(HookChainTest, ListsAndTheirFailures) {
  PluginManager& m = Manager();
  Put(1, "auth", R"({})");
  // 2 lists "pre_auth" among further kinds: it is in both lists, the same
  // instance.
  source_->Put(PluginData{.id = 2,
                          .name = "fake-2",
                          .hook_type = "auth",
                          .hook_types = {"pre_auth"},
                          .command = "plugins/fake",
                          .config = "{}",
                          .is_active = true});
  // Only `plugins/fake` is copied into the test directory, so this command names no file and the
  // plugin cannot load.
  Put(3, "pre_auth", R"({})", "plugins/missing");
  source_->Link(7, {1, 2});
  source_->Link(8, {2, 3});

  auto auth = m.GetPluginsForLLM(7, "auth");
  auto pre = m.GetPluginsForLLM(7, "pre_auth");
  ASSERT_TRUE(auth && pre);
  ASSERT_EQ(auth->size(), 2u);
  ASSERT_EQ(pre->size(), 1u);
  // Same address in both lists: plugin 2 runs as one instance shared by its two hook kinds.
  EXPECT_EQ((*pre)[0].get(), (*auth)[1].get());
  EXPECT_TRUE(m.GetPluginsForLLM(9, "auth")->empty()) << "an LLM without plugins";

  // One linked plugin that cannot load fails the whole list; the lenient
  // variant leaves it out.
  auto failed = m.GetPluginsForLLM(8, "pre_auth");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to load plugin 3: ")) << failed.error().message();
  // Same LLM and kind as the failed lookup, but here plugin 3 is dropped and plugin 2 is still
  // returned.
  auto available = m.GetAvailablePluginsForLLM(8, "pre_auth");
  ASSERT_TRUE(available);
  ASSERT_EQ(available->size(), 1u);
  EXPECT_EQ((*available)[0]->ID, 2u);

  struct Case {
    std::string kind;
    hooks::HookValue input;
    std::string error;
  };
  // Pairs three known kinds with a record of the wrong type, and adds one kind that the chain does
  // not support.
  const Case cases[] = {
      {"auth", Request(), "invalid input type for auth hook"},
      {"pre_auth", std::make_shared<hooks::AuthRequest>(), "invalid input type for pre-auth hook"},
      {"post_auth", Request(),
       "invalid input type for post-auth hook: got *interfaces.PluginRequest, expected "
       "*interfaces.EnrichedRequest"},
      {"custom_endpoint", Request(), "unsupported hook type: custom_endpoint"},
  };
  // Plugin 4 has to list each kind in the table. With no plugin of a kind the chain has nothing to
  // run and succeeds, so the type errors would not appear.
  source_->Put(PluginData{.id = 4,
                          .name = "fake-4",
                          .hook_type = "post_auth",
                          .hook_types = {"auth", "pre_auth", "custom_endpoint"},
                          .command = "plugins/fake",
                          .config = "{}",
                          .is_active = true});
  source_->Link(10, {4});
  m.InvalidatePluginCache();
  for (const Case& c : cases) {
    auto out = m.ExecutePluginChain(10, c.kind, c.input, nullptr);
    ASSERT_FALSE(out) << c.kind;
    EXPECT_EQ(out.error().message(), c.error);
  }
  // "on_response" calls nothing and answers its input; an unknown kind
  // without plugins of that kind is no error either.
  std::shared_ptr<hooks::PluginRequest> input = Request();
  Put(5, "on_response", R"({})");
  source_->Link(11, {5});
  m.InvalidatePluginCache();
  auto on_response = m.ExecutePluginChain(11, "on_response", input, nullptr);
  ASSERT_TRUE(on_response);
  EXPECT_EQ(std::get<std::shared_ptr<hooks::PluginRequest>>(*on_response).get(), input.get());
  EXPECT_EQ(Calls(5, "OnBeforeWrite"), 0);
  // The same kind failed for LLM 10, where plugin 4 lists it; LLM 11 has only an "on_response"
  // plugin.
  EXPECT_TRUE(m.ExecutePluginChain(11, "custom_endpoint", input, nullptr));
}

TEST_F(HookChainTest, ListsAreKeptUntilAChangeIsCounted) {
  PluginManager& m = Manager();
  auto changes = std::make_shared<pontrel::services::RecordGeneration>();
  // With a counter attached, kept lists hold only until the count moves, as the bump further down
  // shows.
  m.SetChangeCounter(changes);
  Put(1, "pre_auth", R"({})");
  Put(2, "on_response", R"({})");
  source_->Link(7, {1});

  // With nothing kept, the answer is every kind, so a caller cannot wrongly conclude that a hook
  // has no plugins.
  EXPECT_EQ(m.CachedHookKinds(7), hooks::kAllHookKindBits) << "nothing kept yet";
  EXPECT_TRUE(m.MayHaveHookKind(hooks::kOnResponseBit));
  ASSERT_TRUE(m.GetPluginsForLLM(7, "pre_auth"));
  ASSERT_TRUE(m.GetPluginsForLLM(7, "post_auth"));
  ASSERT_TRUE(m.GetPluginsForLLM(9, "pre_auth"));
  // Three lookups cost two reads: LLM 7 is read once for two hook points and LLM 9 once.
  EXPECT_EQ(source_->reads(), 2) << "one read per LLM, not per hook point";
  EXPECT_EQ(m.CachedHookKinds(7), hooks::kPreAuthBit);
  // Zero means a kept list that is known to be empty, unlike the full set of bits given when
  // nothing is known.
  EXPECT_EQ(m.CachedHookKinds(9), 0u);
  // LLM 12 was not looked up, so the answer joins the kept lists: pre_auth from LLM 7 and nothing
  // from LLM 9.
  EXPECT_EQ(m.CachedHookKinds(12), hooks::kPreAuthBit) << "not kept: the kinds any LLM lists";
  EXPECT_FALSE(m.MayHaveHookKind(hooks::kOnResponseBit));

  // A stored change (a new link) makes every kept answer stale at once.
  source_->Link(9, {2});
  // The link is stored before the count moves, so a lookup that notices the new count also finds
  // the new link.
  changes->Bump();
  EXPECT_EQ(m.CachedHookKinds(9), hooks::kAllHookKindBits);
  EXPECT_TRUE(m.MayHaveHookKind(hooks::kOnResponseBit));
  auto listed = m.GetPluginsForLLM(9, "on_response");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(m.CachedHookKinds(9), hooks::kOnResponseBit);
  EXPECT_TRUE(m.MayHaveHookKind(hooks::kOnResponseBit));
  // Dropping the cache by hand has the same effect as a counted change: the kinds of LLM 9 are
  // unknown again.
  m.InvalidatePluginCache();
  EXPECT_EQ(m.CachedHookKinds(9), hooks::kAllHookKindBits);
}

TEST_F(HookChainTest, AKilledPluginIsBackWithANewProcess) {
  PluginManager& m = Manager({.health_interval = 200ms, .ping_timeout = 1s});
  Put(1, "pre_auth", R"({})");
  source_->Link(7, {1});
  ASSERT_TRUE(m.LoadPlugin(1));
  ASSERT_EQ(Starts().size(), 1u);
  const int first = Starts()[0];
  // Holding the old instance keeps its address from being reused, so a different pointer later
  // really means a new instance.
  std::shared_ptr<LoadedPlugin> before = m.GetPlugin(1);
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  // Waits for both signs of a restart, a new loaded instance and a second entry in the start log,
  // since they need not appear at the same moment.
  ASSERT_TRUE(WaitFor([&] {
    auto now = m.GetPlugin(1);
    return now != nullptr && now != before && Starts().size() == 2;
  })) << "not restarted";
  const int second = Starts()[1];
  EXPECT_NE(second, first);
  EXPECT_TRUE(Alive(second));
  EXPECT_FALSE(Alive(first)) << "the killed process was reaped";
  auto listed = m.GetPluginsForLLM(7, "pre_auth");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(m.GetPluginHealth()[1].Status, PluginStatus::kReady);
  // Exactly one monitor watches the new instance: no further restart.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Starts().size(), 2u);
}

// The process stays up and answers, but calls itself unhealthy. The replacement runs with the same
// configuration and reports the same, so the count is checked as at least two, not exactly two.
TEST_F(HookChainTest, APluginReportingUnhealthyIsRestarted) {
  PluginManager& m = Manager({.health_interval = 200ms, .ping_timeout = 1s});
  Put(1, "pre_auth", R"({"ping":"unhealthy"})");
  ASSERT_TRUE(m.LoadPlugin(1));
  ASSERT_TRUE(WaitFor([&] { return Starts().size() >= 2; })) << "never restarted";
  const std::vector<int> pids = Starts();
  // The old process must be gone and reaped by the time its successor has been logged.
  EXPECT_FALSE(Alive(pids[0]));
}

TEST_F(HookChainTest, SessionLoopFollowsTheCloseReason) {
  {
    // With a 5 s retry delay, a loop that waited between sessions could not reach five calls
    // within the 3 s allowed below.
    PluginManager& m = Manager({.session_retry_delay = 5s});
    Put(1, "pre_auth", R"({"session":"timeout"})");
    ASSERT_TRUE(m.LoadPlugin(1));
    // Renewed at once after each TIMEOUT: far more calls than the 5 s
    // retry delay would allow.
    EXPECT_TRUE(WaitFor([&] { return Calls(1, "OpenSession") >= 5; }, 3s));
    EXPECT_EQ(Seen(1, "session_plugin_id"), "1");
    EXPECT_TRUE(m.HasSessionLoop(1));
    // A reload leaves one loop, the new instance's.
    ASSERT_TRUE(m.ReloadPlugin(1));
    EXPECT_TRUE(m.HasSessionLoop(1));
    EXPECT_TRUE(WaitFor([&] { return Calls(1, "OpenSession") >= 2; }, 3s));
    ASSERT_TRUE(m.UnloadPlugin(1));
    // Polled rather than checked at once, because the loop may end slightly after the unload
    // returns.
    EXPECT_TRUE(WaitFor([&] { return !m.HasSessionLoop(1); }, 3s));
  }
  struct Case {
    std::string config;
    std::string why;
  };
  for (const Case& c : {Case{R"({"session":"explicit"})", "an explicit close ends the loop"},
                        Case{R"({})", "a plugin without sessions answers Unimplemented"}}) {
    // Each round replaces the manager. The 300 ms pause below is six retry delays of 50 ms, so a
    // loop that kept retrying would show more than one call.
    PluginManager& m = Manager({.session_retry_delay = 50ms});
    Put(2, "pre_auth", c.config);
    ASSERT_TRUE(m.LoadPlugin(2));
    EXPECT_TRUE(WaitFor([&] { return !m.HasSessionLoop(2); }, 3s)) << c.why;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Calls(2, "OpenSession"), 1) << c.why;
  }
  // A plugin error waits the retry delay between calls.
  PluginManager& m = Manager({.session_retry_delay = 400ms});
  Put(3, "pre_auth", R"({"session":"plugin_error"})");
  ASSERT_TRUE(m.LoadPlugin(3));
  // With 400 ms between calls, one second fits calls at about 0, 400 and 800 ms, that is three.
  // The bounds of 2 and 4 leave room for scheduling.
  std::this_thread::sleep_for(1s);
  const int64_t calls = Calls(3, "OpenSession");
  EXPECT_GE(calls, 2);
  EXPECT_LE(calls, 4);
}

TEST_F(HookChainTest, UnloadAndShutdownLeaveNoProcessOrTask) {
  ::setenv("FAKE_PLUGIN_MODE", "ignore_shutdown", 1);
  {
    // The short health interval gives a monitor several chances to restart a stopped plugin during
    // the 400 ms pause at the end, which would show up in the start log.
    PluginManager& m = Manager({.stop_bound = 500ms, .health_interval = 100ms});
    Put(1, "pre_auth", R"({"session":"timeout"})");
    Put(2, "pre_auth", R"({})");
    ASSERT_TRUE(m.LoadPlugin(1));
    ASSERT_TRUE(m.LoadPlugin(2));
    // The plugins were loaded one after the other, so the first id belongs to plugin 1 and the
    // second to plugin 2.
    const std::vector<int> pids = Starts();
    ASSERT_EQ(pids.size(), 2u);
    // Plugin 1 ignores Shutdown: it is killed at its bound.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(m.UnloadPlugin(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_FALSE(Alive(pids[0]));
    auto again = m.UnloadPlugin(1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "plugin 1 is not loaded");
    // Unloading removes the instance but not its health record; the shutdown below is what empties
    // the records.
    EXPECT_EQ(m.GetPluginHealth()[1].Status, PluginStatus::kReady) << "the record stays";
    ASSERT_TRUE(m.Shutdown(5s));
    EXPECT_FALSE(Alive(pids[1]));
    EXPECT_TRUE(m.LoadedPluginIDs().empty());
    EXPECT_FALSE(m.HasSessionLoop(1));
    EXPECT_TRUE(m.GetPluginHealth().empty());
  }
  ::unsetenv("FAKE_PLUGIN_MODE");
  // Nothing restarts what the shutdown stopped.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Starts().size(), 2u);
  int status = 0;
  // `waitpid` gives 0 while a child is still running and a process id for one not yet reaped. Only
  // -1 shows that no child remains.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child is left";
}

TEST_F(HookChainTest, ShutdownPastItsDeadlineStillStopsEveryPlugin) {
  PluginManager& m = Manager();
  Put(1, "pre_auth", R"({})");
  Put(2, "pre_auth", R"({})");
  ASSERT_TRUE(m.LoadPlugin(1));
  ASSERT_TRUE(m.LoadPlugin(2));
  const std::vector<int> pids = Starts();
  // A limit of zero has passed as soon as the call begins. Whether an error is reported depends on
  // timing, so both results are accepted, but the processes must end either way.
  Status s = m.Shutdown(0ms);
  // A plugin may still answer a call sent at its deadline, so only those
  // whose call failed are listed, each in the list's form.
  if (!s) {
    const std::string& text = s.error().message();
    EXPECT_TRUE(text.starts_with("errors during shutdown: [failed to shutdown plugin ")) << text;
    EXPECT_NE(text.find("rpc error: code = DeadlineExceeded"), std::string::npos) << text;
  }
  EXPECT_TRUE(WaitFor([&] { return !Alive(pids[0]) && !Alive(pids[1]); }, 5s));
}

// Plugin 1 loads and plugin 2 cannot, so the list fails and one failed record holds readiness
// down. The record must go once plugin 2 is deleted and the deletion has been counted.
TEST_F(HookChainTest, RecordsOfPluginsNoLongerWantedArePruned) {
  PluginManager& m = Manager();
  auto changes = std::make_shared<pontrel::services::RecordGeneration>();
  m.SetChangeCounter(changes);
  Put(1, "pre_auth", R"({})");
  Put(2, "pre_auth", R"({})", "plugins/missing");
  source_->Link(7, {1, 2});
  ASSERT_FALSE(m.GetPluginsForLLM(7, "pre_auth"));
  EXPECT_FALSE(m.IsAllPluginsReady());
  EXPECT_EQ(m.GetPluginHealthSummary()["failed_plugins"], 1);

  // The broken plugin is deleted: once the change is counted it no longer
  // holds readiness down.
  source_->Remove(2);
  // Removing the row alone changes nothing, as the manager goes by its records until the count
  // moves.
  EXPECT_FALSE(m.IsAllPluginsReady()) << "no change counted yet";
  changes->Bump();
  EXPECT_TRUE(m.IsAllPluginsReady());
  auto summary = m.GetPluginHealthSummary();
  EXPECT_EQ(summary["failed_plugins"], 0);
  EXPECT_EQ(summary["ready_plugins"], 1);
  // The total falls to 1: the failed record is dropped, not merely left out of the failed count.
  EXPECT_EQ(summary["total_plugins"], 1);
}

}  // namespace
}  // namespace pontrel::plugins
