// The proxy over real HTTP: a gateway server on loopback serving the
// proxy's handler, a fake vendor behind it, and the platform client as the
// caller. The gateway's stored configuration is an in-memory service.

#include "proxy/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "metrics/init.h"
#include "metrics/metrics.h"
#include "platform/http/client.h"
#include "platform/http/mux.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/text/strings.h"
#include "proxy/core/context.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/request_context.h"
#include "proxy/routes/pass_through.h"
#include "proxy/stages/credential_validator.h"
#include "proxy/stages/model_check.h"
#include "proxy/testing/test_support.h"
#include "services/budget_service_interface.h"
#include "services/service_interface.h"
#include "tests/fakes/aws/fake_bedrock.h"
#include "tests/fakes/compress.h"
#include "tests/fakes/fake_server.h"

namespace pontrel::proxy {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::testing;
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using std::chrono::milliseconds;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeServer;

// The app presents this secret as its credential. Several tests search what the fake vendor
// received for this text, so it must stay distinct enough not to occur in a header, query or body
// by chance.
constexpr std::string_view kAppSecret = "app-secret-0123456789";
// Stored as the LLM's api_key, so it is what the vendor should see in place of the app's secret.
// LLMs made with AddLLM inherit it by copy unless a test clears it.
constexpr std::string_view kVendorKey = "sk-vendor-key";


// The stored configuration: LLMs, one app with one credential.
using testing::MemoryService;

// The budget service handed to the proxy. A test flips `exceeded` to make the following checks
// fail and reads `checks` to learn how often a route asked. Both are atomic because the test
// thread touches them while the gateway runs checks on threads of its own.
class SwitchableBudgets : public services::BudgetServiceInterface {
 public:
  std::atomic<bool> exceeded{false};
  std::atomic<int> checks{0};
  Result<services::BudgetStatus> CheckBudget(const models::App&, const models::LLM*) override {
    // Counted before the verdict, so a refused request adds to the total as well. The kept-token
    // test relies on this: its over-budget step moves the count from 2 to 3 although the answer is
    // 403.
    checks.fetch_add(1);
    // The text travels into the client's 403 body, where the exceeded-budget test looks for it
    // word for word. Changing it here means changing it there too.
    if (exceeded) return Fail("budget exceeded: monthly budget of 10 reached");
    return services::BudgetStatus{};
  }
  // Left empty so that usage analysis done after an answer, at a moment the test does not control,
  // cannot disturb the `checks` count.
  void AnalyzeBudgetUsage(const models::App&, const models::LLM*) override {}
};

// Builds a filter from script source. The id depends on the direction alone, 20 for a response
// filter and 10 for a request filter, so two filters of the same direction share an id whatever
// their names.
models::Filter Script(std::string name, std::string_view source, bool response) {
  models::Filter f;
  f.id = response ? 20 : 10;
  f.name = std::move(name);
  f.script.assign(source.begin(), source.end());
  f.response_filter = response;
  return f;
}

using testing::Answer;
using testing::Exchange;

// Each test gets a fresh fake vendor, stored configuration and budget service. The order in a test
// is fixed: SetUp fills the configuration, the test adjusts LLMs, filters, the time limit or the
// credential lifetime, then Start or StartStages builds and loads the proxy and opens the server,
// and Post sends requests through it. GatewayURL, and so Post, needs the running server for its
// port.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<MemoryService>();
    budgets_ = std::make_shared<SwitchableBudgets>();
    // Two LLMs are enough for most tests: one whose vendor answers, and a copy of it whose address
    // refuses connections. Request paths name them by slug, "fake-openai" and "closed-port" for
    // the names given here.
    models::LLM openai;
    openai.id = 1;
    openai.name = "Fake OpenAI";
    openai.vendor = "openai";
    // The endpoint carries "/v1" on purpose. Request paths also contain "/v1", so the tests can
    // tell whether joining the two yields "/v1/chat/completions" or a doubled prefix.
    openai.api_endpoint = vendor_.url() + "/v1";
    openai.api_key = std::string(kVendorKey);
    openai.active = true;
    service_->llms.push_back(openai);
    // Copied after all fields are set, so the second LLM has the same vendor, key and active flag.
    // Then it differs only in id, name and address, and a different outcome comes from the
    // unreachable vendor.
    models::LLM closed = openai;
    closed.id = 2;
    closed.name = "Closed Port";
    closed.api_endpoint = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1";
    service_->llms.push_back(closed);

    models::App& app = service_->app;
    // This assignment replaces the whole app, so the LLMs have to be appended after it; appended
    // earlier they would be lost.
    app = testing::ActiveApp(kAppSecret);
    // The app holds copies. A later change to `service_->llms`, such as a filter or an
    // allowed-model list, does not show up in the app's own entries, and taking an LLM from the
    // app leaves it in the stored configuration.
    for (const models::LLM& l : service_->llms) app.llms.push_back(l);
  }

  void TearDown() override {
    // The server is null when a test never started one or has already shut it down and reset it.
    // Stopping it here, while all members still exist, keeps a late request from meeting a
    // half-destroyed fixture; the result does not matter to a finished test.
    if (server_) (void)server_->Shutdown(milliseconds(2000));
  }

  // Builds the proxy and the gateway server once the LLMs are set.
  void Start() {
    // The proxy is loaded before the port opens, so the first request already finds its LLMs.
    BuildProxy();
    Serve(proxy_->Handler());
  }

  // Builds the proxy and serves each of `routes` (a path template and the
  // stages it runs) in place of the proxy's own route table.
  void StartStages(
      std::initializer_list<std::pair<std::string_view, std::span<const Stage>>> routes) {
    BuildProxy();
    auto mux = std::make_shared<http::Mux>();
    for (const auto& [path, stages] : routes) {
      // The handler keeps the proxy alive by its shared pointer but holds the stage list as a
      // span, which owns nothing. The arrays a test passes in must therefore outlive the server;
      // the test that uses this declares them static.
      mux->Handle(path, [proxy = proxy_, stages](http::Request& r, http::ResponseWriter& w)
                            -> asio::awaitable<void> {
        co_await RunStages(stages, proxy->state(), r, w);
      }).Methods({"POST"});
    }
    Serve(http::Mux::AsHandler(mux));
  }

  // The time limit and the credential lifetime are copied into the configuration here, so a test
  // must set both fields before Start or StartStages. Changing them on a running proxy has no
  // effect.
  void BuildProxy() {
    Config config;
    config.LLMTimeout = llm_timeout_;
    config.CredentialCacheTTL = credential_ttl_;
    proxy_ = Proxy::New(service_, budgets_, config);
    // A new proxy has nothing loaded. LLM settings are read by this call, which is why tests put
    // filters and allowed models in place before starting, or call Reload again.
    ASSERT_TRUE(proxy_->Reload());
  }

  void Serve(http::Handler handler) {
    http::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so test processes can run side by side. The chosen
    // number is read back through `server_->port()` when a URL is built.
    options.port = 0;
    options.io_threads = 2;
    auto server = http::Server::New(options, std::move(handler));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Start());
  }

  // Another LLM on the fake vendor, usable by the app.
  models::LLM& AddLLM(std::string name, std::string vendor, std::string path = "") {
    // Starting from a copy of the first LLM brings along its key, its active flag and whatever
    // filters it has by then. In the test that rewrites messages per vendor, the first LLM already
    // has its script when the others are made, so each of those ends up with two equal scripts,
    // and applying the rewrite again gives the same messages.
    models::LLM llm = service_->llms[0];
    // Ids continue from the list's length: with the two LLMs of SetUp in place the next one gets
    // 3. This stays unique as long as a test does not remove entries from the service's list
    // first.
    llm.id = service_->llms.size() + 1;
    llm.name = std::move(name);
    llm.vendor = std::move(vendor);
    llm.api_endpoint = vendor_.url() + path;
    service_->llms.push_back(llm);
    service_->app.llms.push_back(llm);
    // The reference is to the service's entry, not to the app's copy made on the line before. A
    // filter or key set through it is what the proxy loads at Start, provided Start comes
    // afterwards.
    return service_->llms.back();
  }

  models::LLM& LLMNamed(std::string_view name) {
    for (models::LLM& l : service_->llms) {
      if (l.name == name) return l;
    }
    throw std::runtime_error("no such LLM");
  }

  static uint16_t ClosedPort() {
    asio::io_context ctx;
    // Port 0 makes the system choose a port. The acceptor closes when the function returns, so a
    // later connection to that port finds no listener and is refused at once, instead of waiting
    // for a timeout.
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }

  // The path is appended as it is, so it may carry a query string, as the tests for query passing
  // and for Gemini's `key` parameter do.
  std::string GatewayURL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  // Sends one JSON request and waits for the outcome. Pass false for `with_secret` when the test
  // supplies the credential itself in `headers` or in the URL, or wants none at all.
  Answer Post(std::string_view path, std::string body, bool with_secret = true,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = GatewayURL(path);
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    if (with_secret) req.headers.Set("Authorization", "Bearer " + std::string(kAppSecret));
    // Applied after the defaults, so a header a test passes takes precedence over the Content-Type
    // or Authorization set above.
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    // Keeps a hung gateway from hanging the test run. It is longer than the 10 seconds the
    // time-limit test allows, so a stream that ends only because this client gave up fails that
    // test instead of passing it.
    req.timeout = milliseconds(20'000);
    return Exchange(*client_, std::move(req));
  }

  static std::string Chat(bool stream = false, std::string_view model = "gpt-4o") {
    // The stream flag is written as `"stream":true` without spaces, because the fake vendors
    // decide between a whole and a streamed answer by searching the body for exactly that text. A
    // whole request leaves the key out instead of sending false.
    return std::string("{\"model\":\"") + std::string(model) +
           "\",\"messages\":[{\"role\":\"user\",\"content\":\"hello\"}]" +
           (stream ? ",\"stream\":true}" : "}");
  }

  // Declared first, so it is destroyed last: the server and the proxy, which may still hold
  // connections to the vendor, go before it. SetUp also needs its address to fill in the LLMs.
  FakeServer vendor_{2};
  std::shared_ptr<MemoryService> service_;
  std::shared_ptr<SwitchableBudgets> budgets_;
  std::chrono::nanoseconds llm_timeout_{0};
  std::chrono::milliseconds credential_ttl_{5000};
  std::shared_ptr<Proxy> proxy_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> client_ = http::Client::New();
};

// Relayed answers are compared with this byte for byte, so a gateway that parsed the JSON and
// wrote it out again with other spacing or key order would fail.
constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"hi there"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

TEST_F(ProxyTest, RelaysAWholeAnswerWithTheVendorsKeyAndNoneOfTheGatewaysSecrets) {
  vendor_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kCompletion)));
  Start();
  // The request carries more than a plain call: a query that must reach the vendor, and two
  // headers of the gateway's own failover protocol with made-up values, which must not.
  Answer a = Post("/llm/rest/fake-openai/v1/chat/completions?api-version=2", Chat(), true,
                  {{"X-Norq-Failover-Token", "forged"}, {"X-Norq-Failover-Origin", "x"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, kCompletion);

  // This has to stop the test on failure, since the next line takes the first recorded request and
  // would read past an empty list.
  ASSERT_EQ(vendor_.request_count(), 1u);
  FakeRequest got = vendor_.requests()[0];
  EXPECT_EQ(got.path, "/v1/chat/completions");  // the endpoint's /v1 is not doubled
  EXPECT_EQ(got.query, "api-version=2");
  EXPECT_EQ(got.headers.Get("Authorization"), "Bearer " + std::string(kVendorKey));
  EXPECT_FALSE(got.headers.Has("X-Norq-Failover-Token"));
  EXPECT_FALSE(got.headers.Has("X-Norq-Failover-Origin"));
  // Walks all headers the vendor received, not just Authorization, so the app's secret is also
  // caught if it is copied under another name.
  for (const http::HeaderField& f : got.headers) {
    EXPECT_EQ(f.value.find(kAppSecret), std::string::npos) << f.name;
  }
  EXPECT_EQ(got.body, Chat());
}

TEST_F(ProxyTest, RefusesRequestsItMustNotForward) {
  // The pattern admits "gpt-4o", which Chat sends by default, and shuts out "o1-mini". It is set
  // before Start because the proxy takes it in when it loads the LLMs.
  service_->llms[0].allowed_models = {"gpt-4*"};
  // Removes the LLM from the app alone. The gateway still has it loaded, so the case below gets
  // 401 for an app without the right to it, while the unknown slug "nope" gets 404.
  service_->app.llms.pop_back();  // the app may not use "Closed Port"
  Start();
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    bool with_secret;
    int status;
    std::string message;
  };
  // An empty message means the text is not checked. The bodies and credentials are valid apart
  // from the one thing each case is about, so the status shows which check spoke.
  const std::vector<Case> cases = {
      {"no credential", "/llm/rest/fake-openai/v1/chat/completions", Chat(), false, 401, ""},
      {"unknown LLM", "/llm/rest/nope/v1/chat/completions", Chat(), true, 404,
       "[modelValidator] LLM 'nope' not found"},
      {"model not allowed", "/llm/rest/fake-openai/v1/chat/completions",
       Chat(false, "o1-mini"), true, 403, "model 'o1-mini' is not allowed"},
      {"LLM the app may not use", "/llm/rest/closed-port/v1/chat/completions", Chat(), true, 401,
       ""},
      {"body without a model", "/llm/rest/fake-openai/v1/chat/completions", "{}", true, 400, ""},
  };
  for (const Case& c : cases) {
    Answer a = Post(c.path, c.body, c.with_secret);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.message.empty()) {
      EXPECT_NE(a.body.find("\"message\":\"" + c.message + "\""), std::string::npos)
          << c.name << ": " << a.body;
    }
  }
  // A correct status alone would not show that the refusal came in time; the vendor must not have
  // been called by any of the cases.
  EXPECT_EQ(vendor_.request_count(), 0u);
}

// A vendor whose parser keeps the first of two values would serve a model
// the gateway never checked, so a body that repeats a key the gateway
// reads is refused on every route, in that route's own error shape.
TEST_F(ProxyTest, ABodyRepeatingAKeyTheGatewayReadsIsRefused) {
  // With this list the first case matters: "o1-mini" is forbidden and "gpt-4o" is allowed. A
  // gateway reading the last value would let the body through, and a vendor reading the first
  // would serve the forbidden model.
  service_->llms[0].allowed_models = {"gpt-4*"};
  vendor_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kCompletion)));
  Start();
  const std::string messages = R"("messages":[{"role":"user","content":"hello"}])";
  struct Case {
    std::string name, path, body, want;
  };
  const Case cases[] = {
      {"forbidden model first", "/llm/rest/fake-openai/v1/chat/completions",
       R"({"model":"o1-mini","model":"gpt-4o",)" + messages + "}",
       R"("message":"Bad request: request body repeats the key \"model\"")"},
      {"escaped key", "/llm/stream/fake-openai/v1/chat/completions",
       R"({"model":"gpt-4o","mod\u0065l":"o1-mini","stream":true,)" + messages + "}",
       R"("message":"Bad request: request body repeats the key \"model\"")"},
      {"stream twice", "/llm/call/fake-openai/v1/chat/completions",
       R"({"model":"gpt-4o","stream":false,"stream":true,)" + messages + "}",
       R"(request body repeats the key \"stream\")"},
      {"messages twice on the OpenAI route", "/ai/fake-openai/v1/chat/completions",
       R"({"model":"gpt-4o",)" + messages + "," + messages + "}",
       R"(Invalid request body err: request body repeats the key \"messages\")"},
      {"model twice on the completions route", "/ai/fake-openai/v1/completions",
       R"({"model":"o1-mini","prompt":"hi","model":"gpt-4o"})",
       R"(Invalid request body: request body repeats the key "model")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Post(c.path, c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
  }
  // Checked before the nested body below is sent, which is meant to reach the vendor and bring the
  // count to 1.
  EXPECT_EQ(vendor_.request_count(), 0u);

  // Repeats inside nested values, and the keys' text inside strings, are
  // the client's business.
  const std::string nested =
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"{\"model\":1,\"model\":2}"}],)"
      R"("metadata":{"model":"a","model":"b"}})";
  Answer a = Post("/llm/rest/fake-openai/v1/chat/completions", nested);
  EXPECT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(vendor_.request_count(), 1u);
  // The accepted body goes on unchanged, including the repeated keys inside "metadata"; the
  // gateway does not tidy up what it does not read.
  EXPECT_EQ(vendor_.requests()[0].body, nested);
}

TEST_F(ProxyTest, AnExceededBudgetRefusesBothRoutesBeforeTheVendor) {
  Start();
  // Set after Start on purpose: the budget is asked for on the request, so spending it takes
  // effect without a reload.
  budgets_->exceeded = true;
  Answer whole = Post("/llm/rest/fake-openai/v1/chat/completions", Chat());
  EXPECT_EQ(whole.status, 403);
  EXPECT_NE(whole.body.find("\"message\":\"Budget limit exceeded\""), std::string::npos);
  // The reply carries both the fixed message and the budget service's own explanation. The
  // streaming route words its message differently, so the two are checked apart.
  EXPECT_NE(whole.body.find("budget exceeded: monthly budget of 10 reached"), std::string::npos);
  Answer streamed = Post("/llm/stream/fake-openai/v1/chat/completions", Chat(true));
  EXPECT_EQ(streamed.status, 403);
  EXPECT_NE(streamed.body.find("Budget limit exceeded for streaming"), std::string::npos);
  EXPECT_EQ(vendor_.request_count(), 0u);
}

TEST_F(ProxyTest, AKeptTokenIsLetInWithoutALookupUntilItsRecordsChange) {
  vendor_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kCompletion)));
  // Keeping tokens requires a service that counts changes to its records, because that count is
  // how the gateway learns that a kept token is out of date. Without it, each request would be
  // looked up.
  service_->count_changes = true;
  Start();
  const std::string path = "/llm/rest/fake-openai/v1/chat/completions";
  // The two numbers are running totals since the start of the test, not what the step adds.
  // Inserting a step therefore shifts the expected numbers of all steps after it.
  auto expect = [&](std::string_view step, int status, int lookups, int budget_checks) {
    SCOPED_TRACE(step);
    Answer a = Post(path, Chat());
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(service_->token_lookups.load(), lookups);
    EXPECT_EQ(budgets_->checks.load(), budget_checks);
  };
  // The first request looks the token up and checks the budget in the same
  // trip; the next ones only check the budget.
  expect("first", 200, 1, 1);
  expect("kept", 200, 1, 2);
  // A kept token does not keep the budget's verdict: the lookups stay at 1 while the checks rise
  // to 3, and the request is refused.
  budgets_->exceeded = true;
  expect("budget spent while kept", 403, 1, 3);
  budgets_->exceeded = false;

  // The change makes the gateway look the token up again, so lookups go from 1 to 2. The budget
  // checks stay at 3, since an inactive app is refused before its budget is asked about.
  service_->ChangeApp([](models::App& app) { app.is_active = false; });
  expect("app deactivated", 403, 2, 3);
  expect("an inactive app is not kept", 403, 3, 3);
  service_->ChangeApp([](models::App& app) { app.is_active = true; });
  expect("app active again", 200, 4, 4);
  // Removes the first LLM, which is the one in the path. The budget check still rises from 4 to 5,
  // because it is made in the same trip as the lookup, before the request is refused for the
  // missing LLM.
  service_->ChangeApp([](models::App& app) { app.llms.erase(app.llms.begin()); });
  expect("LLM taken from the app", 401, 5, 5);
  service_->ChangeApp([this](models::App& app) { app.llms = service_->llms; });
  expect("LLM given back", 200, 6, 6);
  // With another secret stored, the presented token belongs to no app, so there is no budget to
  // check: the checks stay at 6 through both refusals while the lookups go on to 7 and 8.
  service_->ChangeApp([](models::App& app) { app.credential.secret = "another"; });
  expect("token replaced", 401, 7, 6);
  expect("a refusal is not kept", 401, 8, 6);
  service_->ChangeApp([](models::App& app) { app.credential.secret = std::string(kAppSecret); });
  expect("token back", 200, 9, 7);
  // A reload also ends the use of kept tokens, though no record changed: the next request adds a
  // lookup, from 9 to 10.
  ASSERT_TRUE(proxy_->Reload());
  expect("after a reload", 200, 10, 8);

  // A token is never let in from the cache past its own expiry.
  service_->SetTokenExpiry(platform::time::Now() + milliseconds(1000));
  // Forces a fresh lookup, so that the kept entry is made anew with the expiry just set; the
  // lookups go from 10 to 11.
  service_->changes.Bump();
  expect("expiring token", 200, 11, 9);
  expect("expiring token kept", 200, 11, 10);
  // Waits past the 1000 ms expiry but well short of the default 5000 ms credential lifetime, so
  // the lookup that follows is caused by the token's own expiry. The answer is still 200, because
  // the in-memory service goes on accepting the token when asked.
  std::this_thread::sleep_for(milliseconds(1100));
  expect("past its expiry", 200, 12, 11);
  // One vendor call for each of the nine steps that expect 200; none of the five refusals got
  // through.
  EXPECT_EQ(vendor_.request_count(), 9u);
}

TEST_F(ProxyTest, AKeyInTheVendorsOwnHeaderIsKeptLikeABearerToken) {
  AddLLM("Fake Anthropic", "anthropic");
  vendor_.Default([](const FakeRequest&) { return FakeAnswer::Fixed(200, R"({"ok":true})"); });
  service_->count_changes = true;
  Start();
  const std::string claude =
      R"({"model":"claude-3","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";
  // Sends the secret in `x-api-key` alone: Post is told not to add its bearer header, which would
  // otherwise offer a second credential.
  auto send = [&] {
    return Post("/llm/rest/fake-anthropic/v1/messages", claude, false,
                {{"x-api-key", std::string(kAppSecret)}})
        .status;
  };
  EXPECT_EQ(send(), 200);
  EXPECT_EQ(send(), 200);
  // Two requests made one lookup, but the budget was checked for both.
  EXPECT_EQ(service_->token_lookups.load(), 1);
  EXPECT_EQ(budgets_->checks.load(), 2);
  service_->ChangeApp([](models::App& app) { app.is_active = false; });
  // An inactive app answers 401 on this path, where the same state behind a bearer token gives
  // 403. The lookup count of 2 shows that the kept key was dropped by the change.
  EXPECT_EQ(send(), 401);
  EXPECT_EQ(service_->token_lookups.load(), 2);
  EXPECT_EQ(vendor_.request_count(), 2u);
}

TEST_F(ProxyTest, TokensAreLookedUpEveryTimeWhenTheyMayNotBeKept) {
  vendor_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kCompletion)));
  struct Case {
    std::string name;
    bool count_changes;
    std::chrono::milliseconds ttl;
  };
  // Either condition alone is enough to prevent keeping. The first case has a lifetime but no way
  // to notice changes; the second can notice them but has a lifetime of zero.
  const Case cases[] = {{"changes not counted", false, milliseconds(5000)},
                        {"no time to live", true, milliseconds(0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->count_changes = c.count_changes;
    // The service outlives the proxy of each round, so its count is reset here to let both rounds
    // expect the same 3.
    service_->token_lookups = 0;
    credential_ttl_ = c.ttl;
    Start();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Post("/llm/rest/fake-openai/v1/chat/completions", Chat()).status, 200);
    }
    EXPECT_EQ(service_->token_lookups.load(), 3);
    ASSERT_TRUE(server_->Shutdown(milliseconds(2000)));
    // The old server has to be gone before the next round starts another with new settings. After
    // the last round this leaves TearDown nothing to stop.
    server_.reset();
  }
}

TEST_F(ProxyTest, VendorErrorsAreRelayedAndUnreachableVendorsAnswerTheirOwnWay) {
  vendor_.Route("POST", "/v1/chat/completions",
                FakeAnswer::Fixed(429, R"({"error":{"message":"slow down"}})"));
  Start();
  Answer limited = Post("/llm/rest/fake-openai/v1/chat/completions", Chat());
  EXPECT_EQ(limited.status, 429);
  // A vendor's refusal is passed on with its status and body intact, not wrapped in the gateway's
  // own error shape.
  EXPECT_EQ(limited.body, R"({"error":{"message":"slow down"}})");

  // Nothing listens behind "Closed Port".
  Answer whole = Post("/llm/rest/closed-port/v1/chat/completions", Chat());
  // The whole-answer route reports an unreachable vendor as a bare 502, while the streaming route
  // below gives 500 with a message. Clients may depend on either, so the difference is held here.
  EXPECT_EQ(whole.status, 502);
  EXPECT_EQ(whole.body, "");
  Answer streamed = Post("/llm/stream/closed-port/v1/chat/completions", Chat(true));
  EXPECT_EQ(streamed.status, 500);
  EXPECT_NE(streamed.body.find("failed to make upstream request for streaming"),
            std::string::npos);
}

TEST_F(ProxyTest, StreamsPiecesInOrderAndTheUnifiedRouteChoosesByTheBody) {
  std::vector<std::string> events;
  for (int i = 0; i < 40; ++i) {
    events.push_back(R"({"choices":[{"delta":{"content":"part )" + std::to_string(i) +
                     std::string(60, 'x') + R"("}}]})");
  }
  events.push_back("[DONE]");
  // The expected text is joined from the fake's own pieces, so it includes the framing that Sse
  // puts around the events. Comparing the whole text shows lost, repeated and reordered pieces
  // alike.
  FakeAnswer sse = FakeAnswer::Sse(events, milliseconds(1));
  std::string expected;
  for (const std::string& p : sse.pieces) expected += p;
  vendor_.Route("POST", "/v1/chat/completions", [&](const FakeRequest& r) {
    // The vendor looks at the body it receives, so the route that chooses by the body passes only
    // if the client's stream flag also arrives there.
    return r.body.find("\"stream\":true") != std::string::npos
               ? sse
               : FakeAnswer::Fixed(200, std::string(kCompletion));
  });
  Start();

  Answer streamed = Post("/llm/stream/fake-openai/v1/chat/completions", Chat(true));
  ASSERT_EQ(streamed.status, 200) << streamed.error;
  EXPECT_EQ(streamed.error, "");
  EXPECT_EQ(streamed.body, expected);
  EXPECT_EQ(streamed.headers.Get("Content-Type"), "text/event-stream");

  Answer unified_stream = Post("/llm/call/fake-openai/v1/chat/completions", Chat(true));
  EXPECT_EQ(unified_stream.body, expected);
  Answer unified_whole = Post("/llm/call/fake-openai/v1/chat/completions", Chat(false));
  EXPECT_EQ(unified_whole.body, kCompletion);
  ASSERT_EQ(vendor_.request_count(), 3u);
  // Three different route prefixes lead to the same vendor path: prefix and slug are for the
  // gateway and are taken off before the call.
  for (const FakeRequest& r : vendor_.requests()) EXPECT_EQ(r.path, "/v1/chat/completions");
}

TEST_F(ProxyTest, ResponseFiltersBlockAWholeAnswerAndAStreamAtTheirPiece) {
  // Blocks whole answers that say "secret" and the third piece of a stream.
  service_->llms[0].filters.push_back(Script("no-secrets", R"(
text := import("text")
output := {block: false}
if input.is_chunk {
  if input.chunk_index == 2 { output = {block: true, message: "third piece"} }
} else if text.contains(input.raw_input, "secret") {
  output = {block: true, message: "answer leaks a secret"}
}
)",
                                             true));
  // The chunk index starts at zero, so the script's index 2 means the piece of "c". The interval
  // between pieces below gives them time to arrive as separate chunks; merged ones would move the
  // index.
  std::vector<std::string> pieces = {std::string(1000, 'a'), std::string(1000, 'b'),
                                     std::string(1000, 'c'), std::string(1000, 'd')};
  vendor_.Route("POST", "/v1/chat/completions", [&](const FakeRequest& r) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      FakeAnswer a;
      a.headers = {{"Content-Type", "text/event-stream"}};
      a.pieces = pieces;
      a.chunked = true;
      a.piece_interval = milliseconds(5);
      return a;
    }
    return FakeAnswer::Fixed(
        200, R"({"choices":[{"message":{"role":"assistant","content":"the secret is 42"}}]})");
  });
  Start();

  Answer whole = Post("/llm/rest/fake-openai/v1/chat/completions", Chat());
  EXPECT_EQ(whole.status, 400);
  EXPECT_NE(whole.body.find("\"message\":\"answer leaks a secret\""), std::string::npos)
      << whole.body;
  // The refusal must not quote what it holds back: the vendor's text ends in 42, which appears
  // nowhere in the gateway's message.
  EXPECT_EQ(whole.body.find("42"), std::string::npos);

  Answer streamed = Post("/llm/stream/fake-openai/v1/chat/completions", Chat(true));
  // The status was sent with the first pieces and cannot be taken back, so the block is told
  // inside the stream. The client gets the first two pieces, then the error object, and the stream
  // ends properly; pieces three and four are never seen.
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.error, "");
  EXPECT_EQ(streamed.body,
            pieces[0] + pieces[1] + R"({"error":"Response blocked by filter: third piece"})");
}

TEST_F(ProxyTest, RequestFiltersBlockOrRewriteTheRequest) {
  service_->llms[0].filters.push_back(Script("rewrite-or-block", R"(
text := import("text")
output := {block: false}
if text.contains(input.raw_input, "forbidden") {
  output = {block: true, message: "no forbidden words"}
} else {
  output = {block: false, payload: text.replace(input.raw_input, "hello", "HELLO", -1)}
}
)",
                                             false));
  vendor_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kCompletion)));
  Start();
  Answer blocked =
      Post("/llm/rest/fake-openai/v1/chat/completions",
           R"({"model":"gpt-4o","messages":[{"role":"user","content":"forbidden"}]})");
  // The filter's name and its message both appear in the reply, so a client can tell which rule
  // refused it. The request ends there, without a vendor call.
  EXPECT_EQ(blocked.status, 400);
  EXPECT_NE(blocked.body.find("Policy error: rewrite-or-block - no forbidden words"),
            std::string::npos)
      << blocked.body;
  EXPECT_EQ(vendor_.request_count(), 0u);

  Answer rewritten = Post("/llm/rest/fake-openai/v1/chat/completions", Chat());
  EXPECT_EQ(rewritten.status, 200) << rewritten.body;
  ASSERT_EQ(vendor_.request_count(), 1u);
  FakeRequest got = vendor_.requests()[0];
  EXPECT_NE(got.body.find("HELLO"), std::string::npos) << got.body;
  // The filter hands back a new payload, so the length the vendor is told has to be that of the
  // body actually sent, not a value carried over from the client.
  EXPECT_EQ(got.headers.Get("Content-Length"), std::to_string(got.body.size()));
}

TEST_F(ProxyTest, ABrokenUpstreamCutsTheClientsAnswerAndALeavingClientCancelsTheVendor) {
  vendor_.Route("POST", "/v1/chat/completions", [](const FakeRequest& r) {
    FakeAnswer a;
    a.headers = {{"Content-Type", "text/event-stream"}};
    a.pieces = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
    a.chunked = true;
    a.piece_interval = milliseconds(5);
    // The request's text picks how the vendor misbehaves: a message containing "reset" breaks the
    // connection, anything else leaves it open and silent. `end_after` makes this happen after two
    // of the three pieces.
    a.end = r.body.find("reset") != std::string::npos ? FakeAnswer::End::kReset
                                                        : FakeAnswer::End::kStall;
    a.end_after = 2;
    return a;
  });
  // Far longer than the 5 seconds the test waits for the vendor's transfer to be dropped, so the
  // time limit cannot be what ends it.
  llm_timeout_ = std::chrono::seconds(30);
  Start();

  // A reset after two pieces: the client gets them and then a cut stream.
  Answer cut = Post("/llm/stream/fake-openai/v1/chat/completions",
                    R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"reset"}]})");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "data: one\n\ndata: two\n\n");
  // The status was already 200, so the client can learn of the failure only from a stream that
  // does not end as it should. Ending it normally would pass off two pieces as the full answer.
  EXPECT_NE(cut.error, "");

  // A stall: the client reads the first piece and leaves; the gateway must
  // drop the vendor's transfer too.
  asio::io_context ctx;
  // A bare socket is used because the client helper reads an answer to its end, and this one has
  // to be left halfway.
  asio::ip::tcp::socket socket(ctx);
  socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
  const std::string body = Chat(true);
  const std::string request = "POST /llm/stream/fake-openai/v1/chat/completions HTTP/1.1\r\n"
                              "Host: gw\r\nAuthorization: Bearer " +
                              std::string(kAppSecret) + "\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request));
  std::string seen;
  char buf[512];
  // Reads until the second piece, after which the vendor stalls. No further piece comes that the
  // gateway could fail to write, so it has to notice the closed connection itself.
  while (seen.find("data: two") == std::string::npos) {
    boost::system::error_code ec;
    size_t n = socket.read_some(asio::buffer(buf), ec);
    ASSERT_FALSE(ec) << ec.message();
    seen.append(buf, n);
  }
  socket.close();
  EXPECT_TRUE(vendor_.WaitForAbortedAnswers(1, milliseconds(5000)));
}

TEST_F(ProxyTest, TheLLMTimeLimitCutsALongStream) {
  vendor_.Route("POST", "/v1/chat/completions", [](const FakeRequest&) {
    FakeAnswer a;
    a.headers = {{"Content-Type", "text/event-stream"}};
    a.pieces = {"data: one\n\n"};
    a.chunked = true;
    a.end = FakeAnswer::End::kStall;
    a.end_after = 1;
    return a;
  });
  // The vendor sends one piece and then stalls forever, so this limit is what ends the transfer.
  // It covers the whole stream, not just the wait for the first byte: the answer has begun well
  // before it runs out.
  llm_timeout_ = milliseconds(300);
  Start();
  auto started = std::chrono::steady_clock::now();
  Answer cut = Post("/llm/stream/fake-openai/v1/chat/completions", Chat(true));
  EXPECT_EQ(cut.body, "data: one\n\n");
  EXPECT_NE(cut.error, "");
  // A wide bound for a limit of 300 ms, to allow for slow machines, yet below the client's own 20
  // seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(ProxyTest, EachVendorTakesTheAppsKeyFromItsOwnPlaceAndNeverPassesItOn) {
  AddLLM("Fake Anthropic", "anthropic");
  AddLLM("Fake Mock", "mock");
  AddLLM("Fake Gemini", "google_ai");
  vendor_.Default([](const FakeRequest&) {
    return FakeAnswer::Fixed(200, R"({"ok":true})");
  });
  Start();
  const std::string secret(kAppSecret);
  const std::string claude = R"({"model":"claude-3","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})";
  const std::string gemini = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string message;  // empty: not checked
  };
  // Three cases are accepted, one each for `x-api-key`, a whole Authorization value and a key in
  // the query; the vendor count after the loop depends on that. In the disagreeing Gemini case the
  // query holds the right key, and it is still refused because the header says otherwise.
  const std::vector<Case> cases = {
      {"anthropic key in x-api-key", "/llm/rest/fake-anthropic/v1/messages", claude,
       {{"x-api-key", secret}}, 200, ""},
      {"anthropic without a key", "/llm/rest/fake-anthropic/v1/messages", claude, {}, 401,
       "invalid API key for llm pass through"},
      {"anthropic with a wrong key", "/llm/rest/fake-anthropic/v1/messages", claude,
       {{"x-api-key", "wrong"}}, 401, "Invalid API key or insufficient permissions."},
      {"mock key as the whole Authorization", "/llm/rest/fake-mock/v1/chat/completions", Chat(),
       {{"Authorization", secret}}, 200, ""},
      {"gemini key in the query", "/llm/rest/fake-gemini/v1beta/models/gemini-pro:generateContent?key=" + secret,
       gemini, {}, 200, ""},
      {"gemini keys that disagree",
       "/llm/rest/fake-gemini/v1beta/models/gemini-pro:generateContent?key=" + secret, gemini,
       {{"x-goog-api-key", "other"}}, 401, "invalid API key for llm pass through"},
      {"openai without Bearer", "/llm/rest/fake-openai/v1/chat/completions", Chat(),
       {{"Authorization", "Basic abc def"}}, 401, "invalid API key for llm pass through"},
      {"wrong bearer token", "/llm/rest/fake-openai/v1/chat/completions", Chat(),
       {{"Authorization", "Bearer wrong"}}, 401, "Invalid or expired bearer token"},
      {"unknown LLM with a key", "/llm/rest/nope/v1/messages", claude, {{"x-api-key", secret}},
       404, "[cred validator] LLM not found nope"},
      {"unknown prefix", "/other/x/y", "{}", {{"x-api-key", secret}}, 400,
       "invalid request path"},
      {"too short for a key", "/llm", "{}", {{"x-api-key", secret}}, 400,
       "invalid request path for API key auth"},
      {"no slug", "/tools/", "{}", {{"x-api-key", secret}}, 401,
       "Missing or invalid authentication method."},
      {"datasource without Authorization", "/datasource/docs", "{}", {{"x-api-key", secret}},
       401, "Missing Authorization header for datasource"},
      {"tool without a key", "/tools/search", "{}", {{"x-api-key", secret}}, 401,
       "missing Authorization header or apiKey query parameter for tool request"},
      {"route without credentials", "/ai/fake-openai/v1/chat/completions", "{}", {}, 401,
       "missing credentials for route"},
      {"route with a wrong key", "/anthropic/fake-anthropic/v1/messages", "{}",
       {{"x-api-key", "wrong"}}, 401, "Invalid API key or insufficient permissions."},
      {"unified route without a body", "/llm/call/fake-openai/v1/chat/completions", "",
       {{"Authorization", "Bearer " + secret}}, 400, "Failed to detect streaming intent"},
  };
  for (const Case& c : cases) {
    Answer a = Post(c.path, c.body, false, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.message.empty()) {
      EXPECT_NE(a.body.find("\"message\":\"" + c.message + "\""), std::string::npos)
          << c.name << ": " << a.body;
    }
    // A 401 has to tell the client how to authenticate, whichever check refused it, so the
    // challenge is tested for all of them in one place.
    if (c.status == 401) {
      EXPECT_NE(a.headers.Get("WWW-Authenticate").find("Bearer"), std::string::npos) << c.name;
    }
  }
  ASSERT_EQ(vendor_.request_count(), 3u);
  for (const FakeRequest& got : vendor_.requests()) {
    // Gemini's key arrives in the URL, so the query has to be searched as well as the headers;
    // forwarding it unchanged would hand the app's secret to the vendor.
    EXPECT_EQ(got.query.find(secret), std::string::npos) << got.target;
    for (const http::HeaderField& f : got.headers) {
      EXPECT_EQ(f.value.find(secret), std::string::npos) << got.path << " " << f.name;
    }
  }
  // The cases run one after another, so the first recorded request is the Anthropic one. Its key
  // header is still present but now holds the vendor's key.
  EXPECT_EQ(vendor_.requests()[0].headers.Get("X-Api-Key"), kVendorKey);

  // An inactive app is refused whatever its key.
  service_->app.is_active = false;
  Answer inactive = Post("/llm/rest/fake-openai/v1/chat/completions", Chat());
  EXPECT_EQ(inactive.status, 403);
  EXPECT_NE(inactive.body.find("\"message\":\"app is inactive\""), std::string::npos);
}

TEST_F(ProxyTest, RequestFiltersRewriteMessagesInEachVendorsShape) {
  // The script returns messages, not a finished payload, so the gateway has to put them back into
  // the body format of the vendor concerned. The same script serves all four LLMs.
  const std::string_view rewrite = R"(
output := {block: false, messages: [{role: "user", content: "rewritten"}]}
)";
  service_->llms[0].filters.push_back(Script("rewrite", rewrite, false));
  AddLLM("Fake Anthropic", "anthropic").filters.push_back(Script("rewrite", rewrite, false));
  AddLLM("Fake Gemini", "google_ai").filters.push_back(Script("rewrite", rewrite, false));
  AddLLM("Fake Bedrock", "bedrock").filters.push_back(Script("rewrite", rewrite, false));
  vendor_.Default([](const FakeRequest&) { return FakeAnswer::Fixed(200, R"({"ok":true})"); });
  Start();
  const std::string secret(kAppSecret);

  ASSERT_EQ(Post("/llm/rest/fake-openai/v1/chat/completions", Chat()).status, 200);
  ASSERT_EQ(Post("/llm/rest/fake-anthropic/v1/messages",
                 R"({"model":"claude-3","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
                 false, {{"x-api-key", secret}})
                .status,
            200);
  ASSERT_EQ(Post("/llm/rest/fake-gemini/v1beta/models/gemini-pro:generateContent",
                 R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})", false,
                 {{"x-goog-api-key", secret}})
                .status,
            200);
  ASSERT_EQ(vendor_.request_count(), 3u);
  auto parsed = [](const std::string& body) { return boost::json::parse(body).as_object(); };
  boost::json::object openai = parsed(vendor_.requests()[0].body);
  EXPECT_EQ(openai.at("messages").as_array().at(0).at("content"), "rewritten");
  // Fields other than the messages have to survive the rebuilding: the model here, and
  // `max_tokens` for Anthropic below.
  EXPECT_EQ(openai.at("model"), "gpt-4o");
  boost::json::object anthropic = parsed(vendor_.requests()[1].body);
  EXPECT_EQ(anthropic.at("messages"), boost::json::parse(R"([{"role":"user","content":"rewritten"}])"));
  EXPECT_EQ(anthropic.at("max_tokens"), 5);
  // Gemini has no "messages" key, so the rewritten text has to appear under contents, parts and
  // text, which is where the vendor reads it.
  boost::json::object gemini = parsed(vendor_.requests()[2].body);
  EXPECT_EQ(gemini.at("contents").as_array().at(0).at("parts").as_array().at(0).at("text"),
            "rewritten");

  // Bedrock requests cannot be rebuilt from messages: the request is refused.
  Answer bedrock = Post(
      "/llm/rest/fake-bedrock/model/anthropic.claude-v2/converse",
      R"({"messages":[{"role":"user","content":[{"text":"hi"}]}]})", false,
      {{"Authorization", "AWS4-HMAC-SHA256 Credential=" + secret +
                             "/20261217/us-east-1/bedrock/aws4_request, SignedHeaders=host, "
                             "Signature=00"}});
  // Status 400 and not 401: the app was recognised by the secret in the credential field, and the
  // refusal comes from the filter step. Sending the original body on instead would skip the
  // rewrite the filter asked for.
  EXPECT_EQ(bedrock.status, 400) << bedrock.body;
  EXPECT_NE(bedrock.body.find("no message reconstructor for vendor: bedrock"), std::string::npos)
      << bedrock.body;
  EXPECT_EQ(vendor_.request_count(), 3u);
}

TEST_F(ProxyTest, AResponseFilterReadsACompressedAnswer) {
  service_->llms[0].filters.push_back(Script("no-secrets", R"(
text := import("text")
output := {block: text.contains(input.raw_input, "secret"), message: "answer leaks a secret"}
)",
                                             true));
  const std::string plain =
      R"({"choices":[{"message":{"role":"assistant","content":"the secret is 42"}}]})";
  vendor_.Route("POST", "/v1/chat/completions", [&](const FakeRequest&) {
    // The compressed bytes do not contain the word as plain text, so the filter can block this
    // answer only if the gateway decompresses it before running the script.
    FakeAnswer a = FakeAnswer::Fixed(200, tests::fakes::Gzip(plain));
    a.headers.push_back({"Content-Encoding", "gzip"});
    return a;
  });
  Start();
  Answer a = Post("/llm/rest/fake-openai/v1/chat/completions", Chat());
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("answer leaks a secret"), std::string::npos) << a.body;
}

TEST_F(ProxyTest, ShutdownCanWaitForTheAnalysesOfAnsweredRequests) {
  Start();
  std::atomic<bool> ran{false};
  // The job writes to a local variable of this test, so the test has to wait for it before
  // returning, as the second wait does.
  proxy_->GoAnalyze([&ran] {
    std::this_thread::sleep_for(milliseconds(300));
    ran = true;
  });
  // The job sleeps for 300 ms, so a wait of 10 ms runs out and must report false. The longer wait
  // returns once the job is done and does not use up its 10 seconds.
  EXPECT_FALSE(proxy_->WaitForAnalyzers(milliseconds(10)));
  EXPECT_TRUE(proxy_->WaitForAnalyzers(milliseconds(10'000)));
  EXPECT_TRUE(ran);
  EXPECT_EQ(proxy_->analyzers_running(), 0);
}

TEST_F(ProxyTest, OtherVendorsPassThroughWholeAndStreamed) {
  // Clears the key in the service's entry, so this LLM calls its vendor with no key of its own.
  // The app's secret must still not reach the vendor in its place.
  AddLLM("Fake Ollama", "ollama").api_key = "";
  AddLLM("Fake HF", "huggingface");
  AddLLM("Fake Gemini", "google_ai");
  AddLLM("Fake Vertex", "vertex");
  vendor_.Default([](const FakeRequest& r) {
    // A streamed request shows in one of two ways: a flag in the body, or, for Gemini, the method
    // name in the path, since its body looks the same either way.
    if (r.body.find("\"stream\":true") != std::string::npos ||
        r.path.find(":streamGenerateContent") != std::string::npos) {
      FakeAnswer a;
      a.headers = {{"Content-Type", "application/x-ndjson"}};
      a.pieces = {R"({"message":{"content":"a"}})" "\n", R"({"done":true})" "\n"};
      a.chunked = true;
      return a;
    }
    return FakeAnswer::Fixed(200, R"({"whole":true})");
  });
  Start();
  const std::string secret(kAppSecret);
  const std::string chat =
      R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
  const std::string chat_stream =
      R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string gemini = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";
  const std::string streamed = std::string(R"({"message":{"content":"a"}})") + "\n" +
                               R"({"done":true})" + "\n";
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::pair<std::string, std::string> key;
    std::string want_body;
    std::string upstream_path;
  };
  const std::vector<Case> cases = {
      {"ollama whole", "/llm/rest/fake-ollama/api/chat", chat,
       {"Authorization", "Bearer " + secret}, R"({"whole":true})", "/api/chat"},
      {"ollama streamed", "/llm/stream/fake-ollama/api/chat", chat_stream,
       {"Authorization", "Bearer " + secret}, streamed, "/api/chat"},
      {"hugging face whole", "/llm/rest/fake-hf/v1/chat/completions", chat,
       {"Authorization", "Bearer " + secret}, R"({"whole":true})", "/v1/chat/completions"},
      {"gemini whole", "/llm/rest/fake-gemini/v1beta/models/gemini-pro:generateContent", gemini,
       {"x-goog-api-key", secret}, R"({"whole":true})",
       "/v1beta/models/gemini-pro:generateContent"},
      {"gemini streamed",
       "/llm/stream/fake-gemini/v1beta/models/gemini-pro:streamGenerateContent", gemini,
       {"x-goog-api-key", secret}, streamed, "/v1beta/models/gemini-pro:streamGenerateContent"},
  };
  for (const Case& c : cases) {
    // The count is taken anew for each case, so the check after it proves exactly one vendor call
    // per request and that `back()` is the request of this case.
    const size_t before = vendor_.request_count();
    Answer a = Post(c.path, c.body, false, {c.key});
    EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, c.want_body) << c.name;
    ASSERT_EQ(vendor_.request_count(), before + 1) << c.name;
    FakeRequest got = vendor_.requests().back();
    EXPECT_EQ(got.path, c.upstream_path) << c.name;
    for (const http::HeaderField& f : got.headers) {
      EXPECT_EQ(f.value.find(secret), std::string::npos) << c.name << " " << f.name;
    }
  }
  const std::vector<FakeRequest> got = vendor_.requests();
  // Indexes follow the order of the cases: 0 and 1 are Ollama, 2 is Hugging Face and 3 is Gemini's
  // whole answer. Reordering the table means changing them.
  EXPECT_EQ(got[2].headers.Get("Authorization"), "Bearer " + std::string(kVendorKey));
  EXPECT_EQ(got[3].headers.Get("X-Goog-Api-Key"), kVendorKey);

  // Hugging Face pass-through serves whole answers only.
  Answer hf_stream = Post("/llm/stream/fake-hf/v1/chat/completions", chat_stream, true);
  EXPECT_EQ(hf_stream.status, 400);
  EXPECT_NE(hf_stream.body.find("streaming is not supported for huggingface"), std::string::npos);

  // Vertex speaks gRPC through Google's libraries: the proxy refuses it.
  Answer vertex = Post("/llm/rest/fake-vertex/v1/projects/p/locations/l/publishers/google/models/"
                       "gemini-pro:generateContent",
                       gemini, true);
  EXPECT_EQ(vertex.status, 400) << vertex.body;
  EXPECT_NE(vertex.body.find("not available in the proxy"), std::string::npos) << vertex.body;
  // `got` was taken after the five accepted cases, so an unchanged count shows that neither the
  // Hugging Face stream nor the Vertex request was sent on.
  EXPECT_EQ(vendor_.request_count(), got.size());
}

TEST_F(ProxyTest, BedrockRequestsAreSignedAfreshWithTheLLMsOwnKeys) {
  const platform::sigv4::Credentials keys{.access_key_id = "AKIDEXAMPLE",
                                          .secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  // A vendor of its own, which knows the same keys and region and counts the requests whose
  // signature does not match. That makes the signature itself testable, not just the presence of a
  // header.
  tests::fakes::aws::FakeBedrock bedrock(keys, "us-east-1");
  models::LLM& llm = AddLLM("Fake Bedrock", "bedrock");
  // Names under .localhost reach loopback; the region comes from the name.
  llm.api_endpoint =
      "http://bedrock-mantle.us-east-1.localhost:" + std::to_string(bedrock.server().port());
  llm.metadata = boost::json::object{{"aws_access_key_id", keys.access_key_id},
                                     {"aws_secret_access_key", keys.secret_access_key}};
  Start();
  const std::string secret(kAppSecret);
  // The client sends an AWS-style Authorization header with the app's secret where the access key
  // id belongs. The gateway reads the secret from there, then has to sign the outgoing request
  // again with the keys in the LLM's metadata, as the old signature is no use to the vendor.
  Answer a = Post("/llm/rest/fake-bedrock/model/anthropic.claude-v2/converse",
                  R"({"messages":[{"role":"user","content":[{"text":"hi"}]}]})", false,
                  {{"Authorization", "AWS4-HMAC-SHA256 Credential=" + secret +
                                         "/20261217/us-east-1/bedrock/aws4_request, "
                                         "SignedHeaders=host;x-amz-date, Signature=00"},
                   {"X-Amz-Date", "20261217T000000Z"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("output"), std::string::npos) << a.body;
  EXPECT_EQ(bedrock.signature_failures(), 0u);
  ASSERT_EQ(bedrock.server().request_count(), 1u);
  tests::fakes::FakeRequest got = bedrock.server().requests()[0];
  EXPECT_EQ(got.headers.Get("Authorization").find(secret), std::string::npos);
  // The credential field now starts with the LLM's own access key id, so the header was rebuilt
  // and not merely stripped of the secret.
  EXPECT_NE(got.headers.Get("Authorization").find("Credential=AKIDEXAMPLE/"), std::string::npos);
}

// The post-authentication hook is handed the request: it finds the app
// there, and an upstream it leaves there is where the route goes.
TEST_F(ProxyTest, APostAuthHookSeesTheAppAndMayReplaceTheUpstream) {
  vendor_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kCompletion)));
  Start();
  std::atomic<uint64_t> seen_app{0};
  const std::string vendor = vendor_.url() + "/v1";
  proxy_->SetPostAuthCallback(
      [&seen_app, vendor](http::ResponseWriter& w, http::Request& r,
                          uint64_t app_id) -> asio::awaitable<bool> {
        // The hook gets the app's id as an argument and can also find the app in the request.
        // Noting the id only when the two agree tests both at once.
        if (const models::App* app = AppOf(r); app != nullptr && app->id == app_id) {
          seen_app = app_id;
        }
        // Returning true says that the hook has answered, and the request ends there. Returning
        // false lets it go on, here with another upstream left in the request's context.
        if (r.headers.Get("X-Block") == "yes") {
          w.WriteHeader(429);
          co_return true;
        }
        r.context.Set(kUpstreamOverrideKey, vendor);
        co_return false;
      });
  // "Closed Port" answers nothing; the hook sends the request to the vendor.
  for (std::string_view route : {"/llm/rest/", "/llm/stream/", "/llm/call/"}) {
    SCOPED_TRACE(route);
    // Cleared for each route, so that a value left by the previous one cannot stand in for a hook
    // that did not run.
    seen_app = 0;
    Answer a = Post(std::string(route) + "closed-port/v1/chat/completions",
                    Chat(route == "/llm/stream/"));
    EXPECT_EQ(a.status, 200) << a.body;
    // The fake vendor gives the same fixed answer to all requests, so even the streaming route
    // relays this text. The LLM's own address is closed, so any success here means that the
    // override was followed.
    EXPECT_EQ(a.body, kCompletion);
    EXPECT_EQ(seen_app.load(), service_->app.id);
  }
  EXPECT_EQ(vendor_.request_count(), 3u);

  Answer blocked = Post("/llm/rest/closed-port/v1/chat/completions", Chat(), true, {{"X-Block", "yes"}});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(vendor_.request_count(), 3u);
}

// With PluginKinds set, a hook runs only for an LLM path whose LLM has
// plugins of its kind; an LLM without them keeps the credential cache.
TEST_F(ProxyTest, HooksRunOnlyWhereThePathsLLMHasPluginsOfTheirKind) {
  vendor_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kCompletion)));
  service_->count_changes = true;  // tokens may be kept
  Start();
  std::atomic<int> pre{0}, custom{0}, post{0};
  std::atomic<uint32_t> kinds{0};
  std::atomic<uint64_t> asked_for{0};
  // The hooks note their calls and decide nothing: pre and post let the request go on, and the
  // custom hook returns an empty result, after which the token lookup follows.
  proxy_->SetAuthHooks(core::AuthHooks{
      .PreAuth = [&](http::ResponseWriter&, http::Request&) -> asio::awaitable<bool> {
        ++pre;
        co_return false;
      },
      .CustomAuth = [&](std::string, http::Request&) -> asio::awaitable<Result<core::CustomAuthResult>> {
        ++custom;
        co_return core::CustomAuthResult{};
      },
      .PostAuth = [&](http::ResponseWriter&, http::Request&, uint64_t) -> asio::awaitable<bool> {
        ++post;
        co_return false;
      },
      .PluginKinds = [&](uint64_t llm_id) -> uint32_t {
        asked_for = llm_id;
        return kinds.load();
      }});
  const std::string path = "/llm/rest/fake-openai/v1/chat/completions";
  struct Case {
    uint32_t kinds;
    int pre, custom, post;
    int lookups;  // token lookups so far
  };
  // All numbers are totals so far. The third row leaves the lookups at 1, so pre and post hooks do
  // not stop a kept token from being used. The fourth raises them to 2: with a custom hook the
  // kept token is passed over, since it would skip that hook.
  const Case cases[] = {
      {0, 0, 0, 0, 1},
      {0, 0, 0, 0, 1},  // kept in the cache: no hook, no lookup
      {core::kPreAuthHookBit | core::kPostAuthHookBit, 1, 0, 1, 1},
      {core::kCustomAuthHookBit, 1, 1, 1, 2},  // the custom hook comes before the tokens
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kinds);
    kinds = c.kinds;
    Answer a = Post(path, Chat());
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(pre.load(), c.pre);
    EXPECT_EQ(custom.load(), c.custom);
    EXPECT_EQ(post.load(), c.post);
    EXPECT_EQ(service_->token_lookups.load(), c.lookups);
  }
  EXPECT_NE(asked_for.load(), 0u);
  // Only LLM paths have plugins: elsewhere nothing is asked or run.
  kinds = core::kPreAuthHookBit | core::kCustomAuthHookBit | core::kPostAuthHookBit;
  // Zero can mean "not asked" because the LLM ids in this fixture start at 1. All kinds are
  // switched on at the same time, so a hook that stays silent below does so because of the path.
  asked_for = 0;
  (void)Post("/tools/some-tool/call", Chat());
  (void)Post("/llm/rest/not-loaded/v1/chat/completions", Chat());
  EXPECT_EQ(pre.load(), 1);
  EXPECT_EQ(custom.load(), 1);
  EXPECT_EQ(asked_for.load(), 0u);
}

// The hooks are stages of their own around the credential check, which
// share one answer of which kinds the LLM has: each request asks once,
// whichever hooks run, and a pre-authentication block answers before any
// token lookup while a post-authentication block answers after it.
TEST_F(ProxyTest, HookStagesAskForTheLLMsHookKindsOncePerRequest) {
  vendor_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kCompletion)));
  Start();
  std::atomic<int> asked{0}, post{0};
  std::atomic<uint64_t> post_app{0};
  proxy_->SetAuthHooks(core::AuthHooks{
      .PreAuth = [&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<bool> {
        // The request's own header decides whether the hook blocks, so one set of hooks serves all
        // cases without being changed between requests.
        if (r.headers.Get("X-Pre") != "block") co_return false;
        w.WriteHeader(418);
        co_return true;
      },
      .PostAuth = [&](http::ResponseWriter& w, http::Request& r,
                      uint64_t app_id) -> asio::awaitable<bool> {
        // Counted before the decision, so a blocking call is counted too; that is why the
        // post-auth block case expects 1.
        ++post;
        post_app = app_id;
        if (r.headers.Get("X-Post") != "block") co_return false;
        w.WriteHeader(409);
        co_return true;
      },
      .PluginKinds = [&](uint64_t) -> uint32_t {
        ++asked;
        return core::kPreAuthHookBit | core::kCustomAuthHookBit | core::kPostAuthHookBit;
      }});
  struct Case {
    std::string_view name, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    int lookups, posts;  // token lookups and post-auth calls it adds
  };
  // The last two numbers are what the case adds. A pre-auth block adds no lookup and no post-auth
  // call, since the list ends before the credential check; a post-auth block adds one of each,
  // since the token has been accepted by then.
  const Case cases[] = {
      {"whole", "/llm/rest/fake-openai/v1/chat/completions", {}, 200, 1, 1},
      {"streamed", "/llm/stream/fake-openai/v1/chat/completions", {}, 200, 1, 1},
      {"chosen by the body", "/llm/call/fake-openai/v1/chat/completions", {}, 200, 1, 1},
      {"pre-auth block", "/llm/rest/fake-openai/v1/chat/completions", {{"X-Pre", "block"}}, 418,
       0, 0},
      {"post-auth block", "/llm/rest/fake-openai/v1/chat/completions", {{"X-Post", "block"}}, 409,
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int asked_before = asked.load(), post_before = post.load();
    const int lookups_before = service_->token_lookups.load();
    Answer a = Post(c.path, Chat(c.path.starts_with("/llm/stream/")), true, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // One question even when both hook stages and the credential check need the answer, and also
    // when the first stage ends the request. Asking again could give a different answer midway if
    // plugins change.
    EXPECT_EQ(asked.load() - asked_before, 1);
    EXPECT_EQ(service_->token_lookups.load() - lookups_before, c.lookups);
    EXPECT_EQ(post.load() - post_before, c.posts);
    if (c.posts > 0) {
      EXPECT_EQ(post_app.load(), service_->app.id);
    }
  }
}

// Each route checks the app's budget once: the whole and streamed routes
// in the token lookup itself, the route that chooses by the body on its
// own; a token let in from the cache has it checked by the route.
TEST_F(ProxyTest, EachRouteChecksTheBudgetOnce) {
  vendor_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kCompletion)));
  Start();
  struct Case {
    std::string_view name, path;
  };
  const Case cases[] = {{"whole, token looked up", "/llm/rest/fake-openai/v1/chat/completions"},
                        {"whole, token kept", "/llm/rest/fake-openai/v1/chat/completions"},
                        {"streamed", "/llm/stream/fake-openai/v1/chat/completions"},
                        {"chosen by the body", "/llm/call/fake-openai/v1/chat/completions"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = budgets_->checks.load();
    Answer a = Post(c.path, Chat(c.path.starts_with("/llm/stream/")));
    EXPECT_EQ(a.status, 200) << a.body;
    // Compares the count around a single request: 0 would mean that the route let an app through
    // unchecked, 2 that it made a needless extra call.
    EXPECT_EQ(budgets_->checks.load() - before, 1);
  }
}

// The credential check speaks before the router: a request no route takes
// is refused for its credentials first, and only an authenticated one
// learns of the router's 301, 404 or 405.
TEST_F(ProxyTest, RequestsNoRouteTakesMeetTheCredentialCheckFirst) {
  Start();
  struct Case {
    std::string_view name, method, path;
    bool with_secret;
    int status;
  };
  // The cases come in pairs that differ only in the credential. For the last path segment "./",
  // the chain sees that the path needs cleaning, runs the credential check first, and only then
  // lets the router answer 301. The wrong methods give 405 and not 404 because the path matches a
  // route that takes POST.
  const Case cases[] = {
      {"wrong method", "GET", "/llm/rest/fake-openai/v1/chat/completions", false, 401},
      {"wrong method, authenticated", "GET", "/llm/rest/fake-openai/v1/chat/completions", true,
       405},
      {"no such route", "POST", "/llm/rest/fake-openai", false, 401},
      {"no such route, authenticated", "POST", "/llm/rest/fake-openai", true, 404},
      {"unclean path", "POST", "/llm/rest/fake-openai/./v1/chat/completions", false, 401},
      {"unclean path, authenticated", "POST", "/llm/rest/fake-openai/./v1/chat/completions", true,
       301},
      {"wrong method on a route", "GET", "/ai/fake-openai/v1/chat/completions", false, 401},
      {"wrong method on a route, authenticated", "GET", "/ai/fake-openai/v1/chat/completions",
       true, 405},
  };
  // Straight to the chain: a client would clean the path itself.
  const http::Handler chain = proxy_->Handler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is built in memory and handed to the handler, with no socket or server between,
    // so the path reaches the chain exactly as written.
    http::Request r = http::NewRequest(c.method, c.path, Chat());
    if (c.with_secret) r.headers.Set("Authorization", "Bearer " + std::string(kAppSecret));
    http::ResponseRecorder w = http::ServeRecorded(chain, r);
    EXPECT_EQ(w.code, c.status) << w.body;
  }
  EXPECT_EQ(vendor_.request_count(), 0u);
}

// What the stage a test puts between a route's opening and its relay saw.
struct SeenAfterOpening {
  // The stage writes these fields on a gateway thread and the test reads them on its own, so both
  // sides take this lock.
  std::mutex mu;
  int runs = 0;
  std::string slug;
  std::string request_task_id;
  uint64_t app_id = 0;
  std::string llm_name;
};
// It has to be a global: a stage is a plain function pointer in a constant list and cannot capture
// anything from the test.
SeenAfterOpening g_seen_after_opening;

// A hook as a route would list it between its opening and its relay: it
// notes what the opening left and, when the request's "X-Hook-Answer"
// names a status, answers with it instead of the vendor.
asio::awaitable<Next> HookAfterOpening(State&, RequestContext& rc, http::Request& r,
                                       http::ResponseWriter& w) {
  {
    // The lock ends with this block, before the hook answers, so it is not held while the reply is
    // written.
    std::lock_guard lock(g_seen_after_opening.mu);
    ++g_seen_after_opening.runs;
    if (rc.pass_through) {
      // Copied into a string because the request's context, and what the stage sees through it, is
      // gone once the list has run, while the test reads the value later.
      g_seen_after_opening.slug = std::string(rc.pass_through->slug);
      g_seen_after_opening.request_task_id = rc.pass_through->record_context.request_task_id;
    }
    g_seen_after_opening.app_id = rc.app != nullptr ? rc.app->id : 0;
    g_seen_after_opening.llm_name = rc.llm != nullptr ? rc.llm->llm.name : "";
  }
  if (std::string_view status = r.headers.Get("X-Hook-Answer"); !status.empty()) {
    const int code = std::stoi(std::string(status));
    // The request metrics started by the opening take their final status from here when the
    // context ends. A stage that answers in place of the relay has to set it, and needs the
    // opening before it in the list, since this line goes through `pass_through` unchecked.
    rc.pass_through->metrics.status = code;
    RespondWithError(w, code, "held by the hook");
    // Ends the list, so the relay after it does not run and the vendor is not called.
    co_return Next::kAnswered;
  }
  co_return Next::kContinue;
}

// A step between the screening and the upstream call is one more entry in
// a route's list: it sees what the opening found, and when it answers the
// vendor is never called. A relay listed without its opening refuses.
TEST_F(ProxyTest, AStageBetweenTheOpeningAndTheRelaySeesTheRouteAndMayAnswerFirst) {
  vendor_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kCompletion)));
  // Static, because the handlers keep a view of the list and not a copy. The hook stands where a
  // new step would go: after the opening has found the LLM and app, and before the relay calls
  // out.
  static constexpr Stage kWhole[] = {&stages::AuthenticateWithBudget, &stages::CheckModel,
                                     &routes::OpenPassThroughWhole, &HookAfterOpening,
                                     &routes::RelayWholeAnswer};
  static constexpr Stage kStream[] = {&stages::AuthenticateWithBudget, &stages::CheckModel,
                                      &routes::OpenPassThroughStream, &HookAfterOpening,
                                      &routes::RelayStream};
  // Without its opening the relay finds no `pass_through` in the context. It has to answer 500 in
  // that case instead of calling a vendor it knows nothing about.
  static constexpr Stage kNoOpening[] = {&stages::AuthenticateWithBudget, &stages::CheckModel,
                                         &routes::RelayWholeAnswer};
  StartStages({{"/llm/rest/{llmSlug}/{rest:.*}", kWhole},
               {"/llm/stream/{llmSlug}/{rest:.*}", kStream},
               {"/llm/bare/{llmSlug}/{rest:.*}", kNoOpening}});
  struct Case {
    std::string_view name, path, hook_answer;
    int status;
    size_t vendor_calls;
    bool hook_runs;
  };
  const Case cases[] = {
      {"whole, relayed", "/llm/rest/fake-openai/v1/chat/completions", "", 200, 1, true},
      {"whole, answered by the hook", "/llm/rest/fake-openai/v1/chat/completions", "429", 429, 0,
       true},
      {"streamed, relayed", "/llm/stream/fake-openai/v1/chat/completions", "", 200, 1, true},
      {"streamed, answered by the hook", "/llm/stream/fake-openai/v1/chat/completions", "451",
       451, 0, true},
      {"a relay without its opening", "/llm/bare/fake-openai/v1/chat/completions", "", 500, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(g_seen_after_opening.mu);
      // Only the run count is reset. The other fields keep their values from the case before, so
      // they are looked at only when the hook is expected to have run.
      g_seen_after_opening.runs = 0;
    }
    const size_t vendor_before = vendor_.request_count();
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.hook_answer.empty()) headers.emplace_back("X-Hook-Answer", std::string(c.hook_answer));
    Answer a = Post(c.path, Chat(c.path.starts_with("/llm/stream/")), true, headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(vendor_.request_count() - vendor_before, c.vendor_calls);
    // Taken after the answer has arrived and released at the end of the round, before the next
    // request needs it.
    std::lock_guard lock(g_seen_after_opening.mu);
    EXPECT_EQ(g_seen_after_opening.runs, c.hook_runs ? 1 : 0);
    if (c.hook_runs) {
      EXPECT_EQ(g_seen_after_opening.slug, "fake-openai");
      EXPECT_FALSE(g_seen_after_opening.request_task_id.empty());
      EXPECT_EQ(g_seen_after_opening.app_id, 7u);
      EXPECT_EQ(g_seen_after_opening.llm_name, "Fake OpenAI");
    }
    if (!c.hook_answer.empty()) {
      EXPECT_NE(a.body.find("held by the hook"), std::string::npos);
    }
    if (!c.hook_runs) {
      EXPECT_NE(a.body.find("Internal routing error"), std::string::npos);
    }
  }
}

// The value of one series in the process's metrics, 0 while it is absent.
double MetricValue(std::string_view series) {
  const std::string text = metrics::Exposition();
  // The space ends the name, so a series is not confused with a longer one that begins the same
  // way. For a series "a" with the line "a 3", the prefix is "a " and the value parsed is 3.
  const std::string prefix = std::string(series) + " ";
  for (size_t at = 0; at < text.size();) {
    // When the last line has no newline, find gives npos, and the minimum turns that into the end
    // of the text. The step past `end` then leaves the loop.
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(prefix)) return std::stod(std::string(line.substr(prefix.size())));
    at = end + 1;
  }
  return 0;
}

// Each pass-through request that reached its route's opening counts in
// flight until it ends and then records its duration once, with the status
// the client got: the route's answer, a refusal, or the vendor's own.
TEST_F(ProxyTest, EachPassThroughRequestRecordsItsDurationOnceWithItsStatus) {
  // The metrics belong to the process and not to the fixture, so the values below are compared
  // before and after each request instead of against fixed numbers.
  ASSERT_TRUE(metrics::Init());
  vendor_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kCompletion)));
  vendor_.Route("POST", "/v1/broken", FakeAnswer::Fixed(500, R"({"error":"vendor down"})"));
  Start();
  struct Case {
    std::string_view name, path, model;
    bool stream, over_budget;
    std::string_view error_type;  // the status, from 400 on
  };
  // An over-budget request is included because the opening, which starts the metrics, comes before
  // the refusal. The unreachable vendor records 502 for a whole answer and 500 for a stream, the
  // same statuses the client gets.
  const Case cases[] = {
      {"whole", "/llm/rest/fake-openai/v1/chat/completions", "Fake OpenAI", false, false, ""},
      {"whole, the vendor's error", "/llm/rest/fake-openai/v1/broken", "Fake OpenAI", false,
       false, "500"},
      {"whole, over budget", "/llm/rest/fake-openai/v1/chat/completions", "Fake OpenAI", false,
       true, "403"},
      {"whole, vendor unreachable", "/llm/rest/closed-port/v1/chat/completions", "Closed Port",
       false, false, "502"},
      {"streamed", "/llm/stream/fake-openai/v1/chat/completions", "Fake OpenAI", true, false, ""},
      {"streamed, the vendor's error", "/llm/stream/fake-openai/v1/broken", "Fake OpenAI", true,
       false, "500"},
      {"streamed, over budget", "/llm/stream/fake-openai/v1/chat/completions", "Fake OpenAI", true,
       true, "403"},
      {"streamed, vendor unreachable", "/llm/stream/closed-port/v1/chat/completions",
       "Closed Port", true, false, "500"},
      {"chosen by the body, streamed", "/llm/call/fake-openai/v1/chat/completions", "Fake OpenAI",
       true, false, ""},
      {"chosen by the body, whole", "/llm/call/fake-openai/v1/chat/completions", "Fake OpenAI",
       false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Series as the exposition writes them: labels in name order, with
    // the instruments' scope.
    std::string labels = "gen_ai_operation_name=\"chat\",gen_ai_provider_name=\"openai\","
                         "gen_ai_request_model=\"" + std::string(c.model) +
                         "\",otel_scope_name=\"loomdesk\"";
    // Labels are written in name order and "error_type" sorts before "gen_ai_...", so it goes in
    // front. A success has no such label, which makes it a different series from any failure.
    if (!c.error_type.empty()) labels = "error_type=\"" + std::string(c.error_type) + "\"," + labels;
    const std::string by_status = "gen_ai_server_request_duration_seconds_count{" + labels + "}";
    // This series carries no status, so success and failure for the same model and mode add to the
    // same count.
    const std::string by_kind = "loomdesk_llm_request_duration_seconds_count{model=\"" +
                                std::string(c.model) +
                                "\",otel_scope_name=\"loomdesk\",streaming=\"" +
                                (c.stream ? "true" : "false") + "\",vendor=\"openai\"}";
    const std::string in_flight =
        "loomdesk_llm_inflight_requests{otel_scope_name=\"loomdesk\",vendor=\"openai\"}";
    const double status_before = MetricValue(by_status);
    const double kind_before = MetricValue(by_kind);
    // Set for every case, true or false, so an over-budget case does not spill into the one after
    // it.
    budgets_->exceeded = c.over_budget;
    Answer a = Post(c.path, Chat(c.stream));
    EXPECT_EQ(a.status, c.error_type.empty() ? 200 : std::stoi(std::string(c.error_type)))
        << a.body;
    // The client may have the whole answer a moment before the request
    // ends on the gateway.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the count moves, for at most 10 seconds. If it never moves, the loop ends and
    // the comparison below fails, so a missing record shows up as a failed check and not as a
    // hang.
    while (MetricValue(by_status) == status_before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(MetricValue(by_status), status_before + 1);
    // Exactly one more, so a request recorded twice, for instance by both the opening and the
    // relay, fails as surely as one not recorded.
    EXPECT_EQ(MetricValue(by_kind), kind_before + 1);
    // Requests are sent one at a time, so the gauge must be back at zero whatever way the request
    // ended. A refusal or failure that forgot to count down would leave it raised for all later
    // cases.
    EXPECT_EQ(MetricValue(in_flight), 0);
  }
}

}  // namespace
}  // namespace pontrel::proxy
