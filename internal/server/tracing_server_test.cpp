// The server with tracing: the proxy's spans at a fake OTLP collector, the
// trace context a vendor receives, and the server's tracing log lines.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/database/database.h"
#include "internal/server/server.h"
#include "internal/services/management_service.h"
#include "internal/services/service_container.h"
#include "internal/services/token_service.h"
#include "logger/logger.h"
#include "proxy/core/proxy_span.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/otlp/fake_collector.h"

namespace pontrel::internal::server {
namespace {

using namespace std::chrono_literals;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeCollector;
using tests::fakes::FakeServer;
using tests::fakes::ReceivedSpan;

constexpr char kTraceId[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kParentSpan[] = "00f067aa0ba902b7";
// The two ids above in the W3C form version-trace-parent-flags, where the final 01 marks the trace
// as sampled. The three constants have to be changed together.
constexpr char kTraceparent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
constexpr std::string_view kChatAnswer =
    R"({"id":"c1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";
constexpr std::string_view kChatRequest =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}]})";

// curl may deliver a body in several pieces without a terminator, so each is appended by length.
// Returning less than size * n would make curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Returns the HTTP status, or 0 when the transfer itself failed, so comparing with an expected
// status also catches a connection that broke. `extra` holds whole header lines.
long Post(uint16_t port, const std::string& path, std::string_view body,
          const std::vector<std::string>& extra) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const std::string& h : extra) headers = curl_slist_append(headers, h.c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  // curl does not copy what CURLOPT_POSTFIELDS points to and takes its length from the terminator.
  // A string_view need not have one, hence this copy, which lives until the transfer is done.
  const std::string text(body);
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return status;
}

// Keeps the process logger's lines.
class LogLines final : public logger::Sink {
 public:
  // Server threads log while the test reads, so the writer and both readers take the lock.
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  bool Has(std::string_view piece) const {
    std::lock_guard lock(mu_);
    return text_.find(piece) != std::string::npos;
  }
  // Returns a copy, as a reference would be read after the lock is gone.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Runs one server per test with a configuration the test can still change. The order is
// EnableTracing if wanted, StartServer, the requests, and StopServer before the spans are counted.
// Unlike in ServerTest the services are built in StartServer and not in SetUp, so they see the
// final settings.
class TracingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before anything else, so that start-up lines are caught. The logger gets a plain
    // pointer to a member, which TearDown has to take back before the fixture is destroyed.
    logger::SetSink(&log_);
    dir_ = std::filesystem::temp_directory_path() /
           ("tracing_server_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = database::Connect({.dsn = (dir_ / "gw.db").string()});
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(database::Migrate(**db));
    db_ = *db;
    config_.Security.EncryptionKey = "0123456789abcdef0123456789abcdef";
    config_.OCIPlugins.CacheDir.clear();  // no OCI plugin cache under /var/lib
    config_.Server.Host = "127.0.0.1";
    // The OpenAI-compatible route calls the gateway on its own port, so
    // the port is fixed before the server starts.
    boost::asio::io_context ctx;
    // Binding to port 0 lets the kernel pick a free port. The probe closes when SetUp returns,
    // which frees the port for the server.
    boost::asio::ip::tcp::acceptor probe(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    config_.Server.Port = probe.local_endpoint().port();
  }
  void TearDown() override {
    // The server goes first because it uses the services, and they use the database; only then are
    // its files deleted. The log sink is removed last, so lines written during the shutdown still
    // have somewhere to go. When the test has already stopped the server, this call does nothing.
    StopServer();
    services_.reset();
    if (db_) (void)db_->Close();
    std::filesystem::remove_all(dir_);
    logger::SetSink(nullptr);
  }

  // Builds the services and the server with the configuration so far, an
  // OpenAI LLM on `vendor`, and an app token for it.
  void StartServer(const FakeServer& vendor) {
    // A failed assertion in here leaves only this method and not the test. That is why each caller
    // checks `server_` right after the call.
    auto container = services::NewServiceContainer(db_, config_);
    ASSERT_TRUE(container) << container.error().message();
    services_ = std::move(*container);
    auto llm = services_->Management->CreateLLM({.name = "Fake OpenAI",
                                                 .vendor = "openai",
                                                 .endpoint = vendor.url() + "/v1",
                                                 .api_key = "sk-vendor",
                                                 .default_model = "gpt-4o"});
    ASSERT_TRUE(llm) << llm.error().message();
    auto app = services_->Management->CreateApp({.name = "app",
                                                 .owner_email = "dev@example.com",
                                                 .monthly_budget = 100,
                                                 .llm_ids = {llm->id}});
    ASSERT_TRUE(app);
    auto token = services_->Token->GenerateToken({.app_id = app->id, .name = "key"});
    ASSERT_TRUE(token);
    // Kept as a complete header line, ready to be passed to Post.
    auth_ = "Authorization: Bearer " + token->token;
    // The version "9.9.9" comes back as the service.version of the exported spans.
    auto server = Server::New(config_, *services_, {"9.9.9", "h", "t"});
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { (void)server_->Start(); });
  }
  Status StopServer(std::chrono::milliseconds deadline = 10s) {
    if (!server_) return {};
    // Start blocks the serving thread until Shutdown is called, so the join can only follow it.
    // The status is kept and returned at the end, so the thread is joined and the server dropped
    // even when Shutdown reports an error.
    Status s = server_->Shutdown(deadline);
    serving_.join();
    server_.reset();
    return s;
  }
  // Only changes the configuration, so it has no effect on a server that is already running.
  void EnableTracing(const std::string& endpoint) {
    config_.Observability.EnableTracing = true;
    config_.Observability.TracingEndpoint = endpoint;
  }
  // An empty result means the collector cannot be used and the test should skip. The skip itself
  // is left to the test, because GTEST_SKIP returns only from the function it stands in.
  std::string Protos() {
    std::string why;
    std::string dir = tests::fakes::PublishedOtlpProtos(&why);
    if (dir.empty()) skip_reason_ = why;
    return dir;
  }

  LogLines log_;
  std::filesystem::path dir_;
  config::Config config_;
  std::shared_ptr<platform::sql::Database> db_;
  std::unique_ptr<services::ServiceContainer> services_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::string auth_;
  std::string skip_reason_;
};

// A version 00 traceparent has 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, and the trace id
// starts after "00-". Any other length gives an empty string, which matches no real id.
std::string TraceIdOf(std::string_view traceparent) {
  return traceparent.size() == 55 ? std::string(traceparent.substr(3, 32)) : std::string();
}
// The span id starts at 2 + 1 + 32 + 1 = 36 and has 16 digits.
std::string SpanIdOf(std::string_view traceparent) {
  return traceparent.size() == 55 ? std::string(traceparent.substr(36, 16)) : std::string();
}

// Follows one refused call on both sides: the headers the vendor received and the span the
// collector received must describe the same hop.
TEST_F(TracingServerTest, PassThroughSpanReachesTheCollectorAsChildOfTheCaller) {
  const std::string protos = Protos();
  if (protos.empty()) GTEST_SKIP() << skip_reason_;
  FakeCollector collector(protos);
  ASSERT_TRUE(collector.ok());
  FakeServer vendor;
  // The vendor's 429 is deliberate. It has to reach the caller unchanged and also mark the span as
  // failed.
  vendor.Route("POST", "/v1/chat/completions",
               FakeAnswer::Fixed(429, R"({"error":{"message":"slow down"}})"));
  EnableTracing(collector.endpoint());
  StartServer(vendor);
  ASSERT_TRUE(server_);
  EXPECT_TRUE(log_.Has("OpenTelemetry tracing enabled")) << log_.text();
  EXPECT_TRUE(log_.Has(collector.endpoint())) << log_.text();

  EXPECT_EQ(Post(server_->port(), "/llm/rest/fake-openai/v1/chat/completions", kChatRequest,
                 {auth_, std::string("traceparent: ") + kTraceparent,
                  "tracestate: congo=t61rcWkgMzE"}),
            429);
  ASSERT_TRUE(vendor.WaitForRequests(1, 10s));
  const tests::fakes::FakeRequest seen = vendor.requests().at(0);
  const std::string sent = std::string(seen.headers.Get("traceparent"));
  // The trace stays the caller's, but the parent is now the gateway's own span. The sampled flag
  // and the tracestate go on as they came.
  EXPECT_EQ(TraceIdOf(sent), kTraceId);
  EXPECT_NE(SpanIdOf(sent), kParentSpan) << "the vendor sees the gateway's span as parent";
  EXPECT_TRUE(sent.ends_with("-01")) << sent;
  EXPECT_EQ(seen.headers.Get("tracestate"), "congo=t61rcWkgMzE");

  ASSERT_TRUE(StopServer());  // flushes the spans
  std::vector<ReceivedSpan> spans = collector.WaitForSpans(1, 10s);
  EXPECT_TRUE(collector.decode_errors().empty());
  // The wait asks for one span. The exact size then shows that the request did not produce a
  // second.
  ASSERT_EQ(spans.size(), 1u);
  const ReceivedSpan& span = spans[0];
  EXPECT_EQ(span.scope, "loomdesk/proxy");
  EXPECT_EQ(span.name, "chat gpt-4o");
  EXPECT_EQ(span.kind, 2);  // server
  EXPECT_EQ(span.trace_id, kTraceId);
  EXPECT_EQ(span.parent_span_id, kParentSpan);
  // Ties the two sides together: the exported span is the very one the vendor was given as its
  // parent.
  EXPECT_EQ(span.span_id, SpanIdOf(sent));
  EXPECT_EQ(std::get<std::string>(span.resource.at("service.name")), "norq-pontrel");
  EXPECT_EQ(std::get<std::string>(span.resource.at("service.version")), "9.9.9");
  EXPECT_EQ(std::get<std::string>(span.attributes.at("gen_ai.operation.name")), "chat");
  EXPECT_EQ(std::get<std::string>(span.attributes.at("gen_ai.provider.name")), "openai");
  EXPECT_EQ(std::get<std::string>(span.attributes.at("gen_ai.request.model")), "gpt-4o");
  // Status code 2 is "error" in OTLP, and the message is the standard reason phrase for 429.
  EXPECT_EQ(span.status_code, 2);
  EXPECT_EQ(span.status_message, "Too Many Requests");
  EXPECT_EQ(std::get<int64_t>(span.attributes.at("http.response.status_code")), 429);
}

// Both pass-through routes end their span with the status they recorded.
TEST_F(TracingServerTest, PassThroughRoutesRecordTheVendorsStatus) {
  const std::string protos = Protos();
  if (protos.empty()) GTEST_SKIP() << skip_reason_;
  FakeCollector collector(protos);
  FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions",
               FakeAnswer::Fixed(503, R"({"error":{"message":"down"}})"));
  EnableTracing(collector.endpoint());
  StartServer(vendor);
  ASSERT_TRUE(server_);
  constexpr std::string_view kStreamRequest =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"hello"}]})";
  struct Case {
    std::string path;
    std::string_view body;
  };
  // All three paths lead to the same vendor route. The last two ask for a stream, but the vendor
  // fails before any event, so the caller still gets a plain 503.
  const Case cases[] = {{"/llm/rest/fake-openai/v1/chat/completions", kChatRequest},
                        {"/llm/stream/fake-openai/v1/chat/completions", kStreamRequest},
                        {"/llm/call/fake-openai/v1/chat/completions", kStreamRequest}};
  for (const Case& c : cases) {
    EXPECT_EQ(Post(server_->port(), c.path, c.body, {auth_}), 503) << c.path;
  }
  ASSERT_TRUE(StopServer());
  // One span per request. The loop expects the same of each, so the order in which they arrive
  // does not matter.
  std::vector<ReceivedSpan> spans = collector.WaitForSpans(3, 10s);
  ASSERT_EQ(spans.size(), 3u);
  for (const ReceivedSpan& span : spans) {
    EXPECT_EQ(span.name, "chat gpt-4o");
    EXPECT_EQ(span.status_code, 2);
    EXPECT_EQ(span.status_message, "Service Unavailable");
    EXPECT_EQ(std::get<int64_t>(span.attributes.at("http.response.status_code")), 503);
  }
}

// The OpenAI-compatible route's span is the caller's child, and the
// pass-through span of its loopback call is the route's child: one trace.
TEST_F(TracingServerTest, ChatRouteAndItsLoopbackCallShareTheCallersTrace) {
  const std::string protos = Protos();
  if (protos.empty()) GTEST_SKIP() << skip_reason_;
  FakeCollector collector(protos);
  ASSERT_TRUE(collector.ok());
  FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kChatAnswer)));
  EnableTracing(collector.endpoint());
  StartServer(vendor);
  ASSERT_TRUE(server_);
  EXPECT_EQ(Post(server_->port(), "/ai/fake-openai/v1/chat/completions", kChatRequest,
                 {auth_, std::string("traceparent: ") + kTraceparent}),
            200);
  ASSERT_TRUE(StopServer());
  std::vector<ReceivedSpan> spans = collector.WaitForSpans(2, 10s);
  ASSERT_EQ(spans.size(), 2u);
  const ReceivedSpan* route = nullptr;
  const ReceivedSpan* hop = nullptr;
  // Sorts the two spans by parent and not by arrival, since the inner one can end first. If both
  // or neither had the caller's span as parent, one pointer would stay null and the assertions
  // below would fail.
  for (const ReceivedSpan& s : spans) (s.parent_span_id == kParentSpan ? route : hop) = &s;
  ASSERT_NE(route, nullptr);
  ASSERT_NE(hop, nullptr);
  EXPECT_EQ(route->trace_id, kTraceId);
  EXPECT_EQ(hop->trace_id, kTraceId);
  // The loopback request must carry the route's span in its headers; otherwise the second span
  // would hang beside the first or start a trace of its own.
  EXPECT_EQ(hop->parent_span_id, route->span_id);
  for (const ReceivedSpan* s : {route, hop}) {
    EXPECT_EQ(s->name, "chat gpt-4o");
    EXPECT_EQ(s->kind, 2);
    // Status code 0 is "unset" in OTLP. A successful call leaves it so and adds no response status
    // attribute, unlike the 429 and 503 cases above.
    EXPECT_EQ(s->status_code, 0);
    EXPECT_EQ(s->attributes.count("http.response.status_code"), 0u);
  }
}

// There is no known id to compare with here, so the header the vendor received serves as the
// reference for the exported span.
TEST_F(TracingServerTest, RequestWithoutTraceHeadersStartsAFreshTrace) {
  const std::string protos = Protos();
  if (protos.empty()) GTEST_SKIP() << skip_reason_;
  FakeCollector collector(protos);
  FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kChatAnswer)));
  EnableTracing(collector.endpoint());
  StartServer(vendor);
  ASSERT_TRUE(server_);
  EXPECT_EQ(Post(server_->port(), "/llm/rest/fake-openai/v1/chat/completions", kChatRequest, {auth_}),
            200);
  ASSERT_TRUE(vendor.WaitForRequests(1, 10s));
  const std::string sent(vendor.requests().at(0).headers.Get("traceparent"));
  ASSERT_TRUE(StopServer());
  std::vector<ReceivedSpan> spans = collector.WaitForSpans(1, 10s);
  ASSERT_EQ(spans.size(), 1u);
  // An empty parent id marks the root of a trace.
  EXPECT_EQ(spans[0].parent_span_id, "");
  EXPECT_EQ(spans[0].trace_id, TraceIdOf(sent));
  EXPECT_EQ(spans[0].span_id, SpanIdOf(sent));
}

// Without tracing the gateway creates no span, so the vendor must see the caller's own span as its
// parent, together with the tracestate and baggage.
TEST_F(TracingServerTest, WithTracingOffTheVendorStillGetsTheCallersContext) {
  FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kChatAnswer)));
  StartServer(vendor);
  ASSERT_TRUE(server_);
  // Neither line may appear: tracing that was not asked for is not reported as disabled. That
  // message belongs to the failed set-up tested below.
  EXPECT_FALSE(log_.Has("OpenTelemetry tracing enabled"));
  EXPECT_FALSE(log_.Has("Tracing disabled"));
  EXPECT_EQ(Post(server_->port(), "/llm/rest/fake-openai/v1/chat/completions", kChatRequest,
                 {auth_, std::string("traceparent: ") + kTraceparent,
                  "tracestate: congo=t61rcWkgMzE", "baggage: userId=alice"}),
            200);
  EXPECT_EQ(Post(server_->port(), "/llm/rest/fake-openai/v1/chat/completions", kChatRequest,
                 {auth_}),
            200);
  ASSERT_TRUE(vendor.WaitForRequests(2, 10s));
  const std::vector<tests::fakes::FakeRequest> seen = vendor.requests();
  EXPECT_EQ(seen[0].headers.Get("traceparent"), kTraceparent);
  EXPECT_EQ(seen[0].headers.Get("tracestate"), "congo=t61rcWkgMzE");
  EXPECT_EQ(seen[0].headers.Get("baggage"), "userId=alice");
  // No trace of its own without a caller's.
  EXPECT_FALSE(seen[1].headers.Has("traceparent"));
}

// A tracing set-up that fails is logged and start-up goes on. The caller's context then passes
// through unchanged, just as with tracing off.
TEST_F(TracingServerTest, ABadEndpointLeavesTracingOffAndTheServerUp) {
  FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kChatAnswer)));
  // Only spaces, which must be treated like a missing endpoint, as the logged reason below shows.
  EnableTracing("   ");
  StartServer(vendor);
  ASSERT_TRUE(server_);
  EXPECT_TRUE(log_.Has("Tracing disabled")) << log_.text();
  EXPECT_TRUE(log_.Has("tracing is enabled but no endpoint is configured")) << log_.text();
  EXPECT_FALSE(log_.Has("OpenTelemetry tracing enabled"));
  EXPECT_EQ(Post(server_->port(), "/llm/rest/fake-openai/v1/chat/completions", kChatRequest,
                 {auth_, std::string("traceparent: ") + kTraceparent}),
            200);
  ASSERT_TRUE(vendor.WaitForRequests(1, 10s));
  EXPECT_EQ(vendor.requests().at(0).headers.Get("traceparent"), kTraceparent);
}

TEST_F(TracingServerTest, AFlushThatCannotFinishIsLoggedAndTheShutdownSucceeds) {
  const std::string protos = Protos();
  if (protos.empty()) GTEST_SKIP() << skip_reason_;
  FakeCollector collector(protos);
  // Stalled before the server starts, so no export can slip through early. The request below gives
  // the shutdown a span to flush.
  collector.Stall(true);
  FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions", FakeAnswer::Fixed(200, std::string(kChatAnswer)));
  EnableTracing(collector.endpoint());
  StartServer(vendor);
  ASSERT_TRUE(server_);
  EXPECT_EQ(Post(server_->port(), "/llm/rest/fake-openai/v1/chat/completions", kChatRequest, {auth_}),
            200);
  const auto start = std::chrono::steady_clock::now();
  // The lost flush must not turn into a failed shutdown, so the status is still good. The 4 s
  // bound leaves slack over the 1.5 s deadline but fails if the stalled export is waited for much
  // longer.
  EXPECT_TRUE(StopServer(1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(log_.Has("Failed to flush traces on shutdown")) << log_.text();
  EXPECT_TRUE(log_.Has("context deadline exceeded")) << log_.text();
}

// Three vendors are renamed and the other names come back as they are. The match is
// case-sensitive: "bedrock" becomes "aws.bedrock", while "Bedrock" is left alone.
TEST(ProxySpan, ProviderNamesOfTheVendors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"bedrock", "aws.bedrock"}, {"google_ai", "gcp.gemini"}, {"vertex", "gcp.vertex_ai"},
      {"openai", "openai"},       {"anthropic", "anthropic"},  {"Bedrock", "Bedrock"}};
  for (const auto& [vendor, want] : cases) {
    EXPECT_EQ(proxy::core::ProviderName(vendor), want) << vendor;
  }
}

}  // namespace
}  // namespace pontrel::internal::server
