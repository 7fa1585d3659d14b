// The OpenAI-compatible routes over real HTTP: a gateway server on loopback
// serving the proxy's handler (its loopback calls come back to the same
// server), fake vendors behind it, and the platform client as the caller.

#include "proxy/routes/openai_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "analytics/analytics.h"
#include "config/app_conf.h"
#include "platform/async/run_blocking.h"
#include "platform/http/client.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/json/reader.h"
#include "proxy/core/failover.h"
#include "proxy/openai/loopback_client.h"
#include "proxy/proxy.h"
#include "proxy/testing/test_support.h"
#include "services/budget_service_interface.h"
#include "services/service_interface.h"
#include "tests/fakes/fake_server.h"

namespace pontrel::proxy::routes {
using namespace pontrel::proxy::testing;
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::openai;
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace json = boost::json;
using std::chrono::milliseconds;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeServer;

// The bearer credential of the one app in the fixture. SetUp builds the app from it and Post sends
// it by default; the loopback checks expect the same value again on each hop.
constexpr std::string_view kAppSecret = "app-secret-0123456789";


using testing::MemoryService;

using testing::RecordingAnalytics;
using SwitchableBudgets = testing::CountingBudgets;

// The outcome of one Post. When the call itself fails, `error` holds the message and `status`
// stays 0, so a test that checks the status first also catches transport failures.
struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  std::string error;
  // A body that does not parse becomes a null value, on which a later `.at(...)` throws and so
  // fails the test.
  json::value Json() const {
    auto v = platform::json::Parse(body);
    return v ? *v : json::value();
  }
};

// A request the gateway received on its loopback route.
struct Hop {
  std::string path;
  http::Headers headers;
};

// "data: " payloads of an event stream, in order.
std::vector<std::string> DataFrames(std::string_view body) {
  std::vector<std::string> out;
  size_t at = 0;
  // Relies on each frame being closed by a blank line. If the last one is not, `end` is npos:
  // substr then takes the rest of the body, and the next find, starting at npos, ends the loop.
  while ((at = body.find("data: ", at)) != std::string_view::npos) {
    size_t end = body.find("\n\n", at);
    // 6 is the length of "data: ". For "data: [DONE]\n\n" at position 0, `end` is 12 and the
    // payload is the 6 characters from position 6, "[DONE]".
    out.emplace_back(body.substr(at + 6, end - at - 6));
    at = end;
  }
  return out;
}

// An OpenAI stream of text deltas, a finish and the usage.
FakeAnswer OpenAIStream(std::vector<std::string> parts, std::string model = "gpt-4o") {
  // Two parts give six events: the role, two texts, the finish, the usage and "[DONE]". The parts
  // are pasted into the JSON unescaped, so they must not hold quotes or backslashes.
  std::vector<std::string> events;
  events.push_back(R"({"id":"x","model":")" + model +
                   R"(","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})");
  for (const std::string& p : parts) {
    events.push_back(R"({"id":"x","model":")" + model +
                     R"(","choices":[{"index":0,"delta":{"content":")" + p + R"("}}]})");
  }
  events.push_back(R"({"id":"x","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  // The usage comes in a chunk of its own, after the finish and with no choices, so a reader that
  // stops at finish_reason would miss it. Tests look for these 7, 3 and 10 in the gateway's
  // answers.
  events.push_back(
      R"({"id":"x","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})");
  events.push_back("[DONE]");
  return FakeAnswer::Sse(events);
}

// `extra` goes in just before the closing brace, so it must bring its own leading comma:
// `,"stream":true` makes the body end in `}],"stream":true}`. Neither argument is escaped.
std::string Chat(std::string_view model = "gpt-4o", std::string_view extra = "") {
  return std::string(R"({"model":")") + std::string(model) +
         R"(","messages":[{"role":"user","content":"hello"}])" + std::string(extra) + "}";
}

// The order in a test matters: route the fake vendors, add and adjust the LLMs, set llm_timeout_
// if needed, then call Start, and only then Post. Start copies the LLMs and the time-out, so it
// has to come after the set-up.
class OpenAIRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<MemoryService>();
    // Prices above zero, so that a cost greater than 0 in a chat record shows that the call was
    // priced.
    service_->default_price.cpt = 0.5;
    service_->default_price.cpit = 0.25;
    budgets_ = std::make_shared<SwitchableBudgets>();
    service_->llms.reserve(16);  // AddLLM hands out references
    service_->app = testing::ActiveApp(kAppSecret);
  }

  void TearDown() override {
    // The server stops here, while the proxy and the fake vendors that its handler uses still
    // exist. server_ is null when a test ended before Start had created it.
    if (server_) (void)server_->Shutdown(milliseconds(3000));
  }

  // An LLM on `vendor` that the app may use.
  models::LLM& AddLLM(std::string name, FakeServer& vendor, std::string vendor_name = "openai") {
    models::LLM llm;
    // Ids count from 1 in the order of the calls. FailOverTo refers to an LLM by this id, not by
    // its name or position.
    llm.id = service_->llms.size() + 1;
    llm.name = std::move(name);
    llm.vendor = std::move(vendor_name);
    // The fakes therefore see paths such as "/v1/chat/completions" or "/v1/messages", and tests
    // must register their routes with the "/v1" in front.
    llm.api_endpoint = vendor.url() + "/v1";
    // A key that differs per LLM, such as "sk-Fake A", lets a test tell from the Authorization
    // header whose key reached a vendor.
    llm.api_key = "sk-" + llm.name;
    llm.active = true;
    service_->llms.push_back(llm);
    // Refers to the stored element, not to the local copy, so later edits by the test reach the
    // service. FailOverTo(primary, AddLLM(...)) uses `primary` after a further push_back; that
    // holds only up to the 16 elements reserved in SetUp, since beyond them the vector would move
    // its elements.
    return service_->llms.back();
  }

  // Targets are appended, so the order of the calls is the order of the list. `model` replaces the
  // caller's model on that attempt: a request for "gpt-4o" reaches the target as "gpt-4o-mini".
  static void FailOverTo(models::LLM& from, const models::LLM& to, std::string model) {
    from.failover.targets.push_back(models::LLMFailoverTarget{to.id, std::move(model)});
  }

  // The server listens first, so that the proxy's loopback calls can name
  // its port; the handler records every loopback hop and then serves.
  void Start(int io_threads = 2) {
    // Gives the app access to every LLM added so far. These are copies, so changes such as
    // allowed_models or failover triggers must be made before Start.
    for (const models::LLM& l : service_->llms) service_->app.llms.push_back(l);
    http::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port. The real one is known only once the server has
    // started, which is why the proxy's Config is filled in after that.
    options.port = 0;
    options.io_threads = io_threads;
    auto server = http::Server::New(options, nullptr);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Start());
    Config config;
    config.Port = server_->port();
    // Read once, here: a test that wants a shorter limit sets llm_timeout_ before calling Start.
    config.LLMTimeout = llm_timeout_;
    proxy_ = Proxy::New(service_, budgets_, config);
    ASSERT_TRUE(proxy_->Reload());
    http::Handler inner = proxy_->Handler();
    // The server is already listening at this point, but no test sends a request until Start has
    // returned. `inner` is captured by value because the handler outlives this function.
    server_->SetHandler([this, inner](http::Request& r,
                                      http::ResponseWriter& w) -> asio::awaitable<void> {
      if (r.path.starts_with("/llm/call/")) {
        // The lock ends with this block, before the co_await. Held across the suspension, it could
        // block the other server threads, and the coroutine might resume on a thread that does not
        // own the mutex.
        std::lock_guard lock(hops_mu_);
        hops_.push_back(Hop{r.path, r.headers});
      }
      co_await inner(r, w);
    });
  }

  std::vector<Hop> hops() const {
    // Returns a copy made under the lock, since server threads may still be adding hops while the
    // test looks at them.
    std::lock_guard lock(hops_mu_);
    return hops_;
  }

  // Blocks until the answer is complete. Passing `headers` replaces the default list as a whole,
  // so a test with its own headers has to include the Authorization again. Each call has its own
  // io_context, so several threads can post at once, as the burst test does.
  Answer Post(std::string_view path, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {
                  {"Authorization", "Bearer " + std::string(kAppSecret)}}) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    // Longer than the default llm_timeout_ of 20 seconds, so that the gateway's own time-outs
    // answer before the test client gives up.
    req.timeout = milliseconds(30'000);
    Answer out;
    asio::io_context ctx;
    // The coroutine uses `req` and `out` by reference. That works because ctx.run() returns only
    // after the coroutine has finished, while both are still in scope.
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto done = co_await client_->Do(std::move(req));
          // No HTTP answer came back: only `error` is filled, and `status` keeps its 0.
          if (!done) {
            out.error = done.error().message();
            co_return;
          }
          out.status = done->status;
          out.headers = done->headers;
          out.body = std::move(done->body);
        },
        asio::detached);
    ctx.run();
    return out;
  }

  Answer PostChat(std::string_view slug, std::string body) {
    return Post("/ai/" + std::string(slug) + "/v1/chat/completions", std::move(body));
  }

  // Members are destroyed in reverse order, so the two vendors, declared first, outlive the proxy
  // and the server that call them.
  FakeServer a_{2};
  FakeServer b_{2};
  std::shared_ptr<MemoryService> service_;
  std::shared_ptr<SwitchableBudgets> budgets_;
  std::chrono::nanoseconds llm_timeout_{std::chrono::seconds(20)};
  std::shared_ptr<Proxy> proxy_;
  // Declared after proxy_ and so destroyed before it: the installed handler wraps the one obtained
  // from the proxy.
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> client_ = http::Client::New();
  // Guards hops_, which the handler writes on server threads and the tests read on their own.
  // Mutable so that the const hops() can lock it.
  mutable std::mutex hops_mu_;
  std::vector<Hop> hops_;
};

// Follows one failover from end to end: the answer the caller sees, the key and model each vendor
// received, and the headers of both loopback hops.
TEST_F(OpenAIRoutesTest, A503FailsOverThroughTheLoopbackWithServedAndHopHeaders) {
  a_.Route("POST", "/v1/chat/completions",
           FakeAnswer::Fixed(503, R"({"error":{"message":"overloaded"}})"));
  // The vendor answers with an event stream although the caller did not ask for one. The gateway
  // has to join "hi" and " there" into the single message "hi there".
  b_.Route("POST", "/v1/chat/completions", OpenAIStream({"hi", " there"}, "gpt-4o-mini"));
  models::LLM& primary = AddLLM("Fake A", a_);
  FailOverTo(primary, AddLLM("Fake B", b_), "gpt-4o-mini");
  Start();

  Answer a = Post("/ai/fake-a/v1/chat/completions", Chat(),
                  {{"Authorization", "Bearer " + std::string(kAppSecret)},
                   {"x-api-key", "client-side-key"},
                   {"X-Custom", "not carried"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("X-Norq-Failover"), "true");
  EXPECT_EQ(a.headers.Get("X-Norq-Served-LLM"), "fake-b");
  EXPECT_EQ(a.headers.Get("X-Norq-Served-Model"), "gpt-4o-mini");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  // A whole chat answer has no line feed at its end, unlike the error answers and the legacy
  // completion, which both do.
  EXPECT_NE(a.body.back(), '\n');
  json::value body = a.Json();
  EXPECT_EQ(body.at("object"), "chat.completion");
  EXPECT_EQ(body.at("model"), "gpt-4o-mini");
  EXPECT_EQ(body.at("choices").at(0).at("message").at("content"), "hi there");
  EXPECT_EQ(body.at("choices").at(0).at("message").at("role"), "assistant");
  EXPECT_EQ(body.at("usage").at("prompt_tokens"), 7);
  EXPECT_EQ(body.at("usage").at("completion_tokens"), 3);
  EXPECT_EQ(body.at("usage").at("total_tokens"), 10);

  // Each vendor got its own real key and the attempt's model.
  ASSERT_EQ(a_.request_count(), 1u);
  ASSERT_EQ(b_.request_count(), 1u);
  EXPECT_EQ(a_.requests()[0].headers.Get("Authorization"), "Bearer sk-Fake A");
  EXPECT_EQ(b_.requests()[0].headers.Get("Authorization"), "Bearer sk-Fake B");
  EXPECT_NE(b_.requests()[0].body.find(R"("model":"gpt-4o-mini")"), std::string::npos);

  std::vector<Hop> seen = hops();
  // One hop per attempt. The second attempt starts only after the first has failed, so the order
  // of the hops is fixed and can be checked by index.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/llm/call/fake-a/v1/chat/completions");
  EXPECT_EQ(seen[1].path, "/llm/call/fake-b/v1/chat/completions");
  for (const Hop& hop : seen) {
    SCOPED_TRACE(hop.path);
    // A hop signs in as the caller's app, with the secret the caller sent. Other caller headers,
    // here x-api-key and X-Custom, are dropped, and the placeholder key of the loopback client
    // must not show up in any header value.
    EXPECT_EQ(hop.headers.Get("Authorization"), "Bearer " + std::string(kAppSecret));
    EXPECT_FALSE(hop.headers.Has("x-api-key"));
    EXPECT_FALSE(hop.headers.Has("X-Custom"));
    for (const http::HeaderField& f : hop.headers) {
      EXPECT_EQ(f.value.find(kLoopbackPlaceholderKey), std::string::npos) << f.name;
    }
  }
  // The first attempt is an ordinary call and carries no failover headers. Only the hop to the
  // target names the LLM it came from, its attempt number and the proxy's failover token.
  EXPECT_FALSE(seen[0].headers.Has(kFailoverOriginHeader));
  EXPECT_FALSE(seen[0].headers.Has(kFailoverAttemptHeader));
  EXPECT_FALSE(seen[0].headers.Has(kFailoverTokenHeader));
  EXPECT_EQ(seen[1].headers.Get(kFailoverOriginHeader), "fake-a");
  EXPECT_EQ(seen[1].headers.Get(kFailoverAttemptHeader), "1");
  EXPECT_EQ(seen[1].headers.Get(kFailoverTokenHeader), proxy_->failover_token());
  // The hop headers stop at the gateway.
  EXPECT_FALSE(b_.requests()[0].headers.Has(kFailoverTokenHeader));
}

TEST_F(OpenAIRoutesTest, ErrorAnswersCarryTheTypeAndCodeOfTheirStatus) {
  models::LLM& open = AddLLM("Fake A", a_);
  (void)open;
  models::LLM& guarded = AddLLM("Guarded", b_);
  // Only models that start with "gpt-4" pass for this LLM, so both "o1" and an empty model are
  // refused.
  guarded.allowed_models = {"gpt-4*"};
  int vendor_status = 0;
  // The answer is built at request time from `vendor_status`, captured by reference. The test
  // changes it only between calls, when no request is running.
  a_.Route("POST", "/v1/chat/completions", [&](const FakeRequest&) {
    return FakeAnswer::Fixed(vendor_status, R"({"error":{"message":"vendor says no"}})");
  });
  Start();
  struct Case {
    std::string name;
    std::string slug;
    std::string body;
    int vendor_status;
    int status;
    std::string type;
    std::string code;
    std::string message_prefix;
  };
  // Rows with a vendor status of 0 are answered by the gateway itself. The two rows with an empty
  // model pin the order of the checks: the LLM with allowed models answers 403, so that check
  // comes before the one for required fields, which gives 400 on the unrestricted LLM.
  const std::vector<Case> cases = {
      {"unknown LLM", "nope", Chat(), 0, 404, "not_found_error", "model_not_found",
       "vendor 'nope' not found or not supported by your access rights"},
      {"not JSON", "fake-a", "{", 0, 400, "invalid_request_error", "invalid_request_error",
       "[ERROR] msg: Invalid request body err: "},
      {"model not allowed", "guarded", Chat("o1"), 0, 403, "permission_error", "permission_error",
       "Model 'o1' is not allowed"},
      {"empty model meets the allowed models first", "guarded", Chat(""), 0, 403,
       "permission_error", "permission_error", "Model '' is not allowed"},
      {"empty model", "fake-a", Chat(""), 0, 400, "invalid_request_error",
       "invalid_request_error", "missing required fields"},
      {"no messages", "fake-a", R"({"model":"gpt-4o","messages":[]})", 0, 400,
       "invalid_request_error", "invalid_request_error", "missing required fields"},
      {"vendor 400", "fake-a", Chat(), 400, 400, "invalid_request_error", "invalid_request_error",
       "[ERROR] msg: failed to generate content err: "},
      {"vendor 413", "fake-a", Chat(), 413, 413, "invalid_request_error",
       "context_length_exceeded", "[ERROR] msg: failed to generate content err: "},
      {"vendor 418", "fake-a", Chat(), 418, 418, "invalid_request_error", "invalid_request_error",
       "[ERROR] msg: failed to generate content err: "},
      {"vendor 429", "fake-a", Chat(), 429, 429, "rate_limit_error", "rate_limit_exceeded",
       "[ERROR] msg: failed to generate content err: "},
      {"vendor 500", "fake-a", Chat(), 500, 500, "api_error", "api_error",
       "[ERROR] msg: failed to generate content err: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vendor_status = c.vendor_status;
    Answer a = PostChat(c.slug, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    ASSERT_FALSE(a.body.empty());
    EXPECT_EQ(a.body.back(), '\n');
    json::value body = a.Json();
    ASSERT_TRUE(body.is_object()) << a.body;
    const json::object& error = body.at("error").as_object();
    EXPECT_EQ(error.at("type"), c.type.c_str());
    EXPECT_EQ(error.at("code"), c.code.c_str());
    // Only the start of the message is compared, because what follows "err: " is the text of the
    // underlying error.
    EXPECT_TRUE(std::string(error.at("message").as_string()).starts_with(c.message_prefix))
        << error.at("message");
    EXPECT_FALSE(error.contains("param"));
    // An error answer names no serving LLM, even when a vendor was called and its status was
    // passed on.
    EXPECT_FALSE(a.headers.Has("X-Norq-Served-LLM"));
  }
}

// A 400 is about the request itself, so it is returned without trying the target: vendor B gets no
// request and only one hop is seen.
TEST_F(OpenAIRoutesTest, A400EndsTheAttemptsAtOnce) {
  a_.Route("POST", "/v1/chat/completions",
           FakeAnswer::Fixed(400, R"({"error":{"message":"bad <input> & more"}})"));
  b_.Route("POST", "/v1/chat/completions", OpenAIStream({"never"}));
  models::LLM& primary = AddLLM("Fake A", a_);
  FailOverTo(primary, AddLLM("Fake B", b_), "gpt-4o-mini");
  Start();
  Answer a = PostChat("fake-a", Chat());
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(b_.request_count(), 0u);
  EXPECT_EQ(hops().size(), 1u);
  // The vendor's text comes back escaped for HTML contexts.
  EXPECT_EQ(a.body.find('<'), std::string::npos) << a.body;
  // Searches the raw body for the escape sequences themselves, hence the doubled backslashes.
  // After parsing, the message would contain < and & again.
  EXPECT_NE(a.body.find("\\u003cinput\\u003e \\u0026 more"), std::string::npos) << a.body;
}

TEST_F(OpenAIRoutesTest, AttemptsThatRunOutOfTimeAnswer504OrFailOver) {
  FakeAnswer slow = OpenAIStream({"late"});
  // The numbers work together: the vendor stays silent for 4 seconds, an attempt may take 1, and
  // the test allows 3.5 in all. An answer within 3.5 seconds therefore shows that the attempt was
  // cut off and not waited out.
  slow.first_byte_delay = milliseconds(4000);
  a_.Route("POST", "/v1/chat/completions", slow);
  b_.Route("POST", "/v1/chat/completions", OpenAIStream({"in time"}, "gpt-4o-mini"));
  models::LLM& alone = AddLLM("Alone", a_);
  alone.failover.triggers = models::LLMFailoverTriggers{.attempt_timeout_seconds = 1};
  models::LLM& primary = AddLLM("Fake A", a_);
  primary.failover.triggers = models::LLMFailoverTriggers{.attempt_timeout_seconds = 1};
  FailOverTo(primary, AddLLM("Fake B", b_), "gpt-4o-mini");
  Start();

  const auto start = std::chrono::steady_clock::now();
  Answer timed_out = PostChat("alone", Chat());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3500));
  // With no target to move to, the time-out itself becomes the answer. The same slow vendor behind
  // "Fake A" leads to a failover instead.
  EXPECT_EQ(timed_out.status, 504) << timed_out.body;
  EXPECT_EQ(timed_out.Json().at("error").at("type"), "api_error");

  Answer moved = PostChat("fake-a", Chat());
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.headers.Get("X-Norq-Served-LLM"), "fake-b");
  EXPECT_EQ(moved.Json().at("choices").at(0).at("message").at("content"), "in time");
}

TEST_F(OpenAIRoutesTest, LLMsWhoseClientCannotTakeTheLoopbackFailAsDriverSetup) {
  AddLLM("Hugging", a_, "huggingface");
  AddLLM("Mocked", a_, "mock");
  Start();
  struct Case {
    std::string slug;
    std::string extra;
  };
  // The streamed case is included because the failure comes before any frame is sent, so it too
  // must be answered as plain JSON with its real status.
  for (const Case& c : {Case{"hugging", ""}, Case{"mocked", ""},
                        Case{"hugging", R"(,"stream":true)"}}) {
    SCOPED_TRACE(c.slug + c.extra);
    Answer a = PostChat(c.slug, Chat("gpt-4o", c.extra));
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(a.status, 500) << a.body;
    const std::string message(a.Json().at("error").at("message").as_string());
    EXPECT_NE(message.find("driver setup failed: failed to create LLM client: vendor"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("does not support custom HTTP client"), std::string::npos) << message;
  }
  // The client could not be created, so no attempt got as far as a loopback call.
  EXPECT_TRUE(hops().empty());
}

// An Anthropic answer streamed with one text block per entry.
FakeAnswer AnthropicStream(const std::vector<std::string>& blocks) {
  FakeAnswer a;
  a.headers = {{"Content-Type", "text/event-stream"}};
  a.chunked = true;
  // Each piece is one complete event: its name, its data and the closing blank line. The lambda
  // fills `a` by reference, so the calls below must follow the order of the stream.
  auto event = [&a](std::string_view type, const std::string& data) {
    a.pieces.push_back("event: " + std::string(type) + "\ndata: " + data + "\n\n");
  };
  // The prompt tokens are reported here, at the start, and the final output tokens only in
  // message_delta. The 5 is the figure the usage check of the grouping test builds on.
  event("message_start",
        R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","model":"claude-3","content":[],"stop_reason":null,"usage":{"input_tokens":5,"output_tokens":1}}})");
  // Every block is opened, filled by one delta and closed under its own index. The text is pasted
  // into the JSON unescaped.
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string index = std::to_string(i);
    event("content_block_start", R"({"type":"content_block_start","index":)" + index +
                                     R"(,"content_block":{"type":"text","text":""}})");
    event("content_block_delta", R"({"type":"content_block_delta","index":)" + index +
                                     R"(,"delta":{"type":"text_delta","text":")" + blocks[i] +
                                     R"("}})");
    event("content_block_stop", R"({"type":"content_block_stop","index":)" + index + "}");
  }
  event("message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})");
  event("message_stop", R"({"type":"message_stop"})");
  return a;
}

TEST_F(OpenAIRoutesTest, ChoicesAreGroupedByTheCompletionsAskedFor) {
  std::vector<std::string> blocks;
  // Captures `blocks` by reference, so each case refills it before posting and the fake streams
  // that case's blocks.
  a_.Route("POST", "/v1/messages", [&](const FakeRequest&) { return AnthropicStream(blocks); });
  AddLLM("Claude", a_, "anthropic");
  Start();
  struct Case {
    std::string name;
    std::vector<std::string> blocks;
    std::string n;
    std::vector<std::string> contents;
  };
  // Two blocks for n=2 become two choices. Three blocks for n=2 do not match the number asked for
  // and are joined into the single choice "abc". Without n, the blocks are joined as well, giving
  // "ab".
  const std::vector<Case> cases = {
      {"two for two", {"one", "two"}, R"(,"n":2)", {"one", "two"}},
      {"three for two join", {"a", "b", "c"}, R"(,"n":2)", {"abc"}},
      {"n absent", {"a", "b"}, "", {"ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blocks = c.blocks;
    Answer a = PostChat("claude", Chat("claude-3", c.n));
    ASSERT_EQ(a.status, 200) << a.body;
    json::value body = a.Json();
    const json::array& choices = body.at("choices").as_array();
    ASSERT_EQ(choices.size(), c.contents.size()) << a.body;
    for (size_t i = 0; i < choices.size(); ++i) {
      EXPECT_EQ(choices[i].at("index"), static_cast<int64_t>(i));
      EXPECT_EQ(choices[i].at("message").at("content"), c.contents[i].c_str());
    }
    // Each group counts its first choice's usage.
    const int64_t groups = static_cast<int64_t>(c.contents.size());
    // The usage is added up per group, not per vendor call: two choices report 5 * 2 = 10 prompt
    // tokens although the vendor counted 5, while a joined answer reports 5.
    EXPECT_EQ(body.at("usage").at("prompt_tokens"), 5 * groups) << a.body;
  }
}

// ---- Streams -----------------------------------------------------------------

TEST_F(OpenAIRoutesTest, StreamsInOpenAIsChunkShapeEndingWithUsageAndDone) {
  a_.Route("POST", "/v1/chat/completions", OpenAIStream({"Hel", "lo", "!"}));
  AddLLM("Fake A", a_);
  Start();
  Answer a = PostChat("fake-a", Chat("gpt-4o", R"(,"stream":true)"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.headers.Get("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(a.headers.Get("X-Norq-Served-LLM"), "fake-a");
  EXPECT_FALSE(a.headers.Has("X-Norq-Failover"));
  std::vector<std::string> frames = DataFrames(a.body);
  // The least the checks below need: a first chunk, a final chunk and "[DONE]". The exact number
  // is left open, since the gateway need not keep the vendor's division into chunks.
  ASSERT_GE(frames.size(), 3u) << a.body;
  EXPECT_EQ(frames.back(), "[DONE]");
  EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n"));

  std::string text;
  std::string id;
  // Stops before the last frame, because "[DONE]" is not JSON. With five frames, i runs from 0 to
  // 3.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    SCOPED_TRACE(frames[i]);
    json::value chunk = *platform::json::Parse(frames[i]);
    EXPECT_EQ(chunk.at("object"), "chat.completion.chunk");
    EXPECT_EQ(chunk.at("model"), "gpt-4o");
    // The id of the first chunk is the reference; all later chunks must repeat it.
    if (i == 0) id = std::string(chunk.at("id").as_string());
    EXPECT_EQ(chunk.at("id").as_string(), id.c_str());
    const json::object& delta = chunk.at("choices").at(0).at("delta").as_object();
    EXPECT_EQ(delta.contains("role"), i == 0);
    if (auto* c = delta.if_contains("content")) text += c->as_string();
    // The last JSON chunk sits just before "[DONE]": with five frames that is i == 3, as 3 + 2 ==
    // 5. Only this chunk may carry the usage and a finish_reason that is not null.
    const bool last = i + 2 == frames.size();
    EXPECT_EQ(chunk.as_object().contains("usage"), last);
    if (last) {
      EXPECT_EQ(chunk.at("choices").at(0).at("finish_reason"), "stop");
      EXPECT_EQ(chunk.at("usage").at("total_tokens"), 10);
    } else {
      EXPECT_TRUE(chunk.at("choices").at(0).at("finish_reason").is_null());
    }
  }
  EXPECT_TRUE(id.starts_with("chatcmpl-")) << id;
  // 9 is the length of "chatcmpl-"; 36 characters follow it.
  EXPECT_EQ(id.size(), 9u + 36u);
  EXPECT_EQ(text, "Hello!");
}

TEST_F(OpenAIRoutesTest, AStreamFailsOverBeforeItsFirstFrameOnly) {
  a_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(503, R"({"error":{}})"));
  b_.Route("POST", "/v1/chat/completions", OpenAIStream({"from", " b"}, "gpt-4o-mini"));
  models::LLM& primary = AddLLM("Fake A", a_);
  FailOverTo(primary, AddLLM("Fake B", b_), "gpt-4o-mini");
  Start();
  Answer a = PostChat("fake-a", Chat("gpt-4o", R"(,"stream":true)"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("X-Norq-Failover"), "true");
  EXPECT_EQ(a.headers.Get("X-Norq-Served-LLM"), "fake-b");
  std::vector<std::string> frames = DataFrames(a.body);
  ASSERT_GE(frames.size(), 2u);
  // Every JSON frame names the target's model, so nothing of the failed first attempt has leaked
  // into the stream.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(platform::json::Parse(frames[i])->at("model"), "gpt-4o-mini") << frames[i];
  }
}

TEST_F(OpenAIRoutesTest, AStreamCutAfterItsFirstFramesEndsWithAnErrorFrame) {
  FakeAnswer cut = OpenAIStream({"one", "two", "three"});
  cut.end = FakeAnswer::End::kReset;
  cut.end_after = 4;  // the role delta and the three texts
  // A reset can throw away data the receiver has not read yet. The gaps give the gateway time to
  // read the early pieces before the connection breaks.
  cut.piece_interval = milliseconds(20);
  a_.Route("POST", "/v1/chat/completions", cut);
  b_.Route("POST", "/v1/chat/completions", OpenAIStream({"never"}));
  models::LLM& primary = AddLLM("Fake A", a_);
  FailOverTo(primary, AddLLM("Fake B", b_), "gpt-4o-mini");
  Start();
  Answer a = PostChat("fake-a", Chat("gpt-4o", R"(,"stream":true)"));
  // The status and headers had already gone out with the first frame, so the failure can no longer
  // change them. The stream still ends in an orderly way, which is why the client reports no
  // transport error.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.error, "");
  std::vector<std::string> frames = DataFrames(a.body);
  ASSERT_GE(frames.size(), 3u) << a.body;
  EXPECT_EQ(frames.back(), "[DONE]");
  // The error takes the place of the final chunk, directly before "[DONE]".
  json::value error = *platform::json::Parse(frames[frames.size() - 2]);
  ASSERT_TRUE(error.as_object().contains("error")) << a.body;
  EXPECT_EQ(error.at("error").at("type"), "api_error");
  EXPECT_TRUE(std::string(error.at("error").at("message").as_string()).starts_with("LLM call failed: "))
      << error;
  EXPECT_NE(a.body.find("\"content\":\"one\""), std::string::npos);
  // Once frames have reached the caller, no other LLM is tried, since a second answer would be
  // mixed into the first.
  EXPECT_EQ(b_.request_count(), 0u);
  EXPECT_EQ(a.headers.Get("X-Norq-Served-LLM"), "fake-a");
}

TEST_F(OpenAIRoutesTest, ToolCallsArriveAsFramesBeforeTheFinalChunk) {
  // The first call is split over two chunks, its name first and its arguments later under the same
  // index. The second call never gets any arguments. The two cases are checked separately below.
  std::vector<std::string> events = {
      R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]}}]})",
      R"({"id":"x","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":\"Paris\"}"}}]}}]})",
      R"({"id":"x","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_2","type":"function","function":{"name":"get_time","arguments":""}}]}}]})",
      R"({"id":"x","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
      R"({"id":"x","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13}})",
      "[DONE]"};
  a_.Route("POST", "/v1/chat/completions", FakeAnswer::Sse(events));
  AddLLM("Fake A", a_);
  Start();
  Answer a = PostChat("fake-a", Chat("gpt-4o", R"(,"stream":true)"));
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> frames = DataFrames(a.body);
  std::vector<json::value> tool_frames;
  for (const std::string& f : frames) {
    // The pattern includes the opening bracket of the array, so the final chunk, where
    // "tool_calls" is only the value of finish_reason, does not match.
    if (f.find("tool_calls\":[") != std::string::npos) tool_frames.push_back(*platform::json::Parse(f));
  }
  // Three vendor chunks become two frames: the gateway collects the pieces of a call and sends
  // each call whole.
  ASSERT_EQ(tool_frames.size(), 2u) << a.body;
  for (size_t i = 0; i < 2; ++i) {
    const json::value& call = tool_frames[i].at("choices").at(0).at("delta").at("tool_calls").at(0);
    EXPECT_EQ(call.at("index"), static_cast<int64_t>(i));
    EXPECT_EQ(call.at("type"), "function");
  }
  const json::value& first = tool_frames[0].at("choices").at(0).at("delta").at("tool_calls").at(0);
  EXPECT_EQ(first.at("id"), "call_1");
  EXPECT_EQ(first.at("function").at("name"), "get_weather");
  EXPECT_EQ(first.at("function").at("arguments"), R"({"city":"Paris"})");
  const json::value& second = tool_frames[1].at("choices").at(0).at("delta").at("tool_calls").at(0);
  // A call without arguments is sent as an empty object, so that the caller can always parse the
  // field as JSON.
  EXPECT_EQ(second.at("function").at("arguments"), "{}");
  ASSERT_GE(frames.size(), 2u);
  json::value last = *platform::json::Parse(frames[frames.size() - 2]);
  EXPECT_EQ(last.at("choices").at(0).at("finish_reason"), "tool_calls");
  EXPECT_EQ(last.at("usage").at("total_tokens"), 13);
  EXPECT_EQ(frames.back(), "[DONE]");
}

TEST_F(OpenAIRoutesTest, AStreamWhoseEveryAttemptFailsFirstAnswersJSON) {
  a_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(429, R"({"error":{}})"));
  b_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(429, R"({"error":{}})"));
  models::LLM& primary = AddLLM("Fake A", a_);
  FailOverTo(primary, AddLLM("Fake B", b_), "gpt-4o-mini");
  Start();
  Answer a = PostChat("fake-a", Chat("gpt-4o", R"(,"stream":true)"));
  // No frame was sent before the last attempt failed, so the caller gets a real status and a JSON
  // body instead of a 200 stream with an error frame.
  EXPECT_EQ(a.status, 429) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(a.headers.Has("X-Norq-Served-LLM"));
  EXPECT_FALSE(a.headers.Has("X-Norq-Failover"));
  const json::value body = a.Json();
  EXPECT_EQ(body.at("error").at("type"), "rate_limit_error");
  EXPECT_TRUE(std::string(body.at("error").at("message").as_string())
                  .starts_with("[ERROR] msg: LLM call failed err: "));
  // Shows that a 429, unlike a 400, moves on to the target. The answer is an error only because
  // the target fails as well.
  EXPECT_EQ(b_.request_count(), 1u);
}

// ---- Legacy completions ----------------------------------------------------------

TEST_F(OpenAIRoutesTest, LegacyCompletionCallsTheVendorDirectlyAndIsAccounted) {
  auto recorded = std::make_shared<RecordingAnalytics>();
  // The handler is global to the analytics module, so the test has to take it out again before it
  // ends.
  analytics::SetHandler(recorded);
  a_.Route("POST", "/v1/chat/completions",
           FakeAnswer::Fixed(200,
                             R"({"id":"c","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"once upon"},"finish_reason":"stop"}],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})"));
  AddLLM("Fake A", a_);
  Start();
  Answer a = Post("/ai/fake-a/v1/completions",
                  R"({"model":"gpt-4o","prompt":"tell me","max_tokens":5,"stop":"END"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(a.body.ends_with("}\n"));
  json::value body = a.Json();
  EXPECT_TRUE(std::string(body.at("id").as_string()).starts_with("completion-"));
  // 11 is the length of "completion-"; 36 characters follow it.
  EXPECT_EQ(body.at("id").as_string().size(), 11u + 36u);
  EXPECT_EQ(body.at("object"), "");
  EXPECT_EQ(body.at("created"), 0);
  EXPECT_EQ(body.at("model"), "gpt-4o");
  EXPECT_EQ(body.at("choices").at(0).at("text"), "once upon");
  EXPECT_TRUE(body.at("choices").at(0).at("logprobs").is_null());
  EXPECT_EQ(body.at("choices").at(0).at("finish_reason"), "stop");
  // The caller sees 0 although the vendor reported 6 tokens. The real counts go to the analytics
  // record, which is checked further down.
  EXPECT_EQ(body.at("usage").at("total_tokens"), 0);

  // No loopback: the vendor got the LLM's own key, the prompt and options.
  EXPECT_TRUE(hops().empty());
  ASSERT_EQ(a_.request_count(), 1u);
  const FakeRequest got = a_.requests()[0];
  EXPECT_EQ(got.headers.Get("Authorization"), "Bearer sk-Fake A");
  EXPECT_NE(got.body.find("tell me"), std::string::npos);
  EXPECT_NE(got.body.find("\"END\""), std::string::npos) << got.body;

  // Priced and recorded like the other routes.
  const auto until = std::chrono::steady_clock::now() + milliseconds(5000);
  // The record may arrive after the answer, so the test polls every 10 milliseconds for at most 5
  // seconds. If none comes, the size check below fails.
  while (recorded->chat_records().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Done before the ASSERTs that follow, because a failing ASSERT returns at once and would leave
  // the handler in place for later tests.
  analytics::SetHandler(nullptr);
  ASSERT_EQ(recorded->chat_records().size(), 1u);
  const models::LLMChatRecord record = recorded->chat_records()[0];
  EXPECT_EQ(record.AppID, 7u);
  EXPECT_EQ(record.PromptTokens, 4);
  EXPECT_EQ(record.ResponseTokens, 2);
  EXPECT_GT(record.Cost, 0);
  ASSERT_EQ(recorded->proxy_logs().size(), 1u);
  EXPECT_EQ(recorded->proxy_logs()[0].ResponseCode, 200);
}

TEST_F(OpenAIRoutesTest, LegacyCompletionRefusals) {
  FakeAnswer slow = FakeAnswer::Fixed(200, "{}");
  slow.first_byte_delay = milliseconds(3000);
  a_.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(503, R"({"error":{}})"));
  b_.Route("POST", "/v1/chat/completions", slow);
  models::LLM& guarded = AddLLM("Fake A", a_);
  guarded.allowed_models = {"gpt-4*"};
  AddLLM("Slow", b_);
  // Must come before Start. With a limit of 500 milliseconds and a vendor that waits 3000, the
  // "slow" row has to end in a 504.
  llm_timeout_ = milliseconds(500);
  Start();
  struct Case {
    std::string name;
    std::string slug;
    std::string body;
    bool over_budget;
    int status;
    std::string content_type;
    std::string body_part;
  };
  // The rows also pin two kinds of answer: a body that is not JSON and a request for a stream are
  // refused in plain text, all the others with the OpenAI error object.
  const std::vector<Case> cases = {
      {"unknown LLM", "nope", R"({"model":"gpt-4o"})", false, 404, "application/json",
       "model_not_found"},
      {"not JSON", "fake-a", "[", false, 400, "text/plain; charset=utf-8",
       "Invalid request body\n"},
      {"model not allowed", "fake-a", R"({"model":"o1"})", false, 403, "application/json",
       "Model 'o1' is not allowed"},
      {"stream", "fake-a", R"({"model":"gpt-4o","prompt":"x","stream":true})", false, 400,
       "text/plain; charset=utf-8", "Streaming is not supported\n"},
      {"over budget", "fake-a", R"({"model":"gpt-4o","prompt":"x"})", true, 403,
       "application/json", "Budget limit exceeded"},
      {"vendor 503", "fake-a", R"({"model":"gpt-4o","prompt":"x"})", false, 503,
       "application/json", "failed to generate completion"},
      {"vendor too slow", "slow", R"({"model":"gpt-4o","prompt":"x"})", false, 504,
       "application/json", "failed to generate completion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for every row, so the row over budget does not affect the ones after it.
    budgets_->exceeded = c.over_budget;
    Answer a = Post("/ai/" + c.slug + "/v1/completions", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers.Get("Content-Type"), c.content_type);
    EXPECT_NE(a.body.find(c.body_part), std::string::npos) << a.body;
  }
  // Only the two calls that passed every check reached a vendor.
  EXPECT_EQ(a_.request_count(), 1u);
  EXPECT_EQ(b_.request_count(), 1u);
}

// ---- Concurrency -------------------------------------------------------------------

// Every attempt is a second request to the same server. Were an attempt to
// hold its thread while it waits, a burst larger than the server's threads
// would wait on itself forever.
TEST_F(OpenAIRoutesTest, ABurstOfFailingOverRequestsCompletesOnTwoThreads) {
  // Keeps the pool for blocking work as small as the server's two I/O threads, so that waiting on
  // either would be noticed.
  platform::async::SetBlockingPoolThreads(2);
  FakeAnswer unavailable = FakeAnswer::Fixed(503, R"({"error":{}})");
  // The delay at both vendors keeps the requests open long enough to overlap; instant answers
  // might never fill the threads.
  unavailable.first_byte_delay = milliseconds(50);
  a_.Route("POST", "/v1/chat/completions", unavailable);
  FakeAnswer ok = OpenAIStream({"fine"}, "gpt-4o-mini");
  ok.first_byte_delay = milliseconds(50);
  b_.Route("POST", "/v1/chat/completions", ok);
  models::LLM& primary = AddLLM("Fake A", a_);
  FailOverTo(primary, AddLLM("Fake B", b_), "gpt-4o-mini");
  Start(/*io_threads=*/2);

  constexpr int kRequests = 16;
  // Sized before the threads start, so each one writes only its own element and the vector never
  // moves. No lock is needed.
  std::vector<Answer> answers(kRequests);
  std::vector<std::thread> callers;
  for (int i = 0; i < kRequests; ++i) {
    // Odd numbers ask for a stream: 8 of the 16 requests are streamed and 8 are whole, so both
    // paths compete for the same threads.
    const bool stream = i % 2 == 1;
    callers.emplace_back([this, &answers, i, stream] {
      answers[i] = PostChat("fake-a", Chat("gpt-4o", stream ? R"(,"stream":true)" : ""));
    });
  }
  // The answers may be read only after every caller has been joined.
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 200) << answers[i].error << answers[i].body;
    EXPECT_EQ(answers[i].headers.Get("X-Norq-Served-LLM"), "fake-b");
  }
  // Each request tries A exactly once and then B exactly once. A higher count would mean repeated
  // attempts, a lower one requests that never got there.
  EXPECT_EQ(a_.request_count(), static_cast<size_t>(kRequests));
  EXPECT_EQ(b_.request_count(), static_cast<size_t>(kRequests));
}

TEST(RespondWithOAIError, ChallengesOnlyA401ThatAsksForIt) {
  // The expected challenge follows the configuration: the metadata address is added only when one
  // is set, so the test holds either way.
  const std::string& metadata = config::GlobalConfig().ProxyOAuthMetadataURL;
  const std::string challenge =
      metadata.empty() ? std::string("Bearer realm=\"MCPResources\"")
                       : "Bearer realm=\"MCPResources\", resource_metadata_uri=\"" + metadata + "\"";
  struct Case {
    std::string name;
    int status;
    bool ask;
    std::string want;
  };
  // Both conditions are needed for the header: the status must be 401 and the caller must ask for
  // it. Asking with a 403 adds nothing.
  const std::vector<Case> cases = {{"401 asking", 401, true, challenge},
                                   {"401 not asking", 401, false, ""},
                                   {"403 asking", 403, true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w;
    const Error cause("token expired");
    RespondWithOAIError(w, c.status, "authentication required", &cause, c.ask);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(std::string(w.header().Get("WWW-Authenticate")), c.want);
    EXPECT_EQ(w.body.back(), '\n');
    EXPECT_NE(w.body.find(R"("message":"[ERROR] msg: authentication required err: token expired")"),
              std::string::npos)
        << w.body;
  }
}

// The scheme follows TLSEnabled and the port is the listener's own, which is why the fixture puts
// the server's port into the Config. "/v1" is added for openai, anthropic and ollama but not for
// vertex and google_ai. For an OpenAI client, the base of "fake-a" plus "/chat/completions" gives
// the hop path "/llm/call/fake-a/v1/chat/completions".
TEST(InternalLLMBaseURL, FollowsTheListenerAndTheVendor) {
  Config tls;
  tls.Port = 8443;
  tls.TLSEnabled = true;
  EXPECT_EQ(InternalLLMBaseURL(tls, "my-llm", "openai"), "https://127.0.0.1:8443/llm/call/my-llm/v1");
  EXPECT_EQ(InternalLLMBaseURL(tls, "my-llm", "vertex"), "https://127.0.0.1:8443/llm/call/my-llm");
  Config plain;
  plain.Port = 9000;
  EXPECT_EQ(InternalLLMBaseURL(plain, "x", "anthropic"), "http://127.0.0.1:9000/llm/call/x/v1");
  EXPECT_EQ(InternalLLMBaseURL(plain, "x", "ollama"), "http://127.0.0.1:9000/llm/call/x/v1");
  EXPECT_EQ(InternalLLMBaseURL(plain, "x", "google_ai"), "http://127.0.0.1:9000/llm/call/x");
}

}  // namespace
}  // namespace pontrel::proxy::routes
