/*
 * Runs a real server on loopback and checks its answers, the rows it leaves in the database and
 * the way it starts and stops. A test that goes over the network builds the server with New, binds
 * it with Listen, reads the port, and runs the blocking Start on a second thread. Shutdown makes
 * Start return, so it comes before the join of that thread. Requests go out through curl, or
 * through a raw socket where a test has to send headers without their body or see the answer's
 * exact bytes. Each server is local to its test and is gone before TearDown drops the services and
 * the database.
 */
#include "internal/server/server.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/database/database.h"
#include "internal/server/server_fixture_test.h"
#include "internal/services/service_container.h"
#include "internal/services/management_service.h"
#include "internal/services/token_service.h"
#include "platform/http/engine.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/peak_rss.h"

namespace pontrel::internal::server {
namespace {

using tests::fakes::PeakRssKiB;

// Sends `text` on a fresh loopback connection and reads until the server
// closes it; "still open" when it stays silent for 10 s.
std::string Exchange(uint16_t port, std::string_view text) {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket sock(ctx);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval tv{10, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  boost::system::error_code ec;
  // A failed write is not the end of the exchange: the server may have answered and closed before
  // it took all the text, and that answer can still be read. The first read overwrites `ec`.
  boost::asio::write(sock, boost::asio::buffer(text), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    size_t n = sock.read_some(boost::asio::buffer(buf), ec);
    // A reset counts as a close too. A server that closes while request bytes are still unread
    // makes the kernel send a reset instead of an orderly end, which is normal when it refuses a
    // request early. Whatever arrived before is returned.
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return out;
    if (ec) return out + "still open";
    out.append(buf, n);
  }
}


// Takes one server through its whole life: bind, serve, shut down, and refuse to start again.
TEST_F(ServerTest, ServesOverLoopbackAndStopsForGood) {
  auto server = Server::New(config_, *services_, {"9.9.9", "h", "t"});
  ASSERT_TRUE(server) << server.error().message();
  // The configured port is 0, so the kernel chooses one and port() reports it. The requests below
  // do not wait for Start to be reached; they rely on the socket taking connections as soon as
  // Listen has returned.
  ASSERT_TRUE((*server)->Listen());
  const uint16_t port = (*server)->port();
  ASSERT_NE(port, 0);
  // Written by the serving thread and read only after the join, which is what makes it fit to read
  // without a lock.
  Status served;
  std::thread http([&] { served = (*server)->Start(); });

  Answer health = Get(port, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"service":"pontrel","status":"ok"})");
  // Only the prefix is compared, as the rest of the id is not known to the test. The 404 below
  // must carry the header as well, so ids are not tied to a route that exists.
  EXPECT_NE(health.headers.find("X-Request-Id: req_"), std::string::npos) << health.headers;
  Answer missing = Get(port, "/api/v1/no-such-resource");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.headers.find("X-Request-Id: req_"), std::string::npos);

  // Shutdown has to come before the join: Start returns only once the server is told to stop.
  ASSERT_TRUE((*server)->Shutdown(std::chrono::seconds(5)));
  http.join();
  // Start reports an orderly stop as an error too, so a caller has to tell this message from a
  // real failure.
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "http: Server closed");
  // Stopped for good: a second start fails at once.
  Status again = (*server)->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "http: Server closed");
}

// Builds one server per row, all over the same services, and asks each for /metrics once.
TEST_F(ServerTest, MetricsEndpointFollowsItsSettings) {
  struct Case {
    std::string name;
    bool enabled;
    std::string token, header;
    long want_status;
  };
  // The first row presents the right token and still gets 404, so switched-off metrics look like a
  // path that does not exist. With metrics on, a missing and a wrong token both give 401.
  const Case cases[] = {
      {"off", false, "scrape-token", "Authorization: Bearer scrape-token", 404},
      {"no token presented", true, "scrape-token", "", 401},
      {"wrong token", true, "scrape-token", "Authorization: Bearer other", 401},
      {"right token", true, "scrape-token", "Authorization: Bearer scrape-token", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes a copy, so its settings do not carry over to the next row or into the
    // fixture's configuration.
    config::Config cfg = config_;
    cfg.Observability.EnableMetrics = c.enabled;
    cfg.Observability.MetricsAuthToken = c.token;
    auto server = Server::New(cfg, *services_, {"9.9.9", "h", "t"});
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE((*server)->Listen());
    Status served;
    std::thread http([&] { served = (*server)->Start(); });
    Answer got = Get((*server)->port(), "/metrics", c.header);
    EXPECT_EQ(got.status, c.want_status) << got.body;
    if (c.want_status == 200) {
      EXPECT_NE(got.body.find("target_info"), std::string::npos) << got.body;
    }
    ASSERT_TRUE((*server)->Shutdown(std::chrono::seconds(5)));
    http.join();
  }
}

// The stop is remembered even when it comes first. Start runs on the test's own thread here, so a
// Start that went on to serve would hang the test instead of failing it.
TEST_F(ServerTest, ShutdownBeforeStartMakesStartReturn) {
  auto server = Server::New(config_, *services_, {});
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Shutdown(std::chrono::seconds(1)));
  Status s = (*server)->Start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "http: Server closed");
}

// Holds one request open for longer than the shutdown may take and expects Shutdown to report
// that.
TEST_F(ServerTest, DeadlinePassingWithARequestInFlightIsReported) {
  // Set by the handler on a server thread and polled by the test thread, hence atomic. The handler
  // keeps a reference to it, so it is declared before the server and outlives it.
  std::atomic<bool> entered{false};
  // Adds a test-only route to the server's engine. It goes to New in the list of mount functions,
  // and its Status tells New whether the route could be registered.
  auto slow = [&entered](platform::http::Engine& e) -> Status {
    return e.GET("/slow", [&entered](platform::http::Request&, platform::http::ResponseWriter& w)
                              -> boost::asio::awaitable<void> {
      entered = true;
      // The handler waits 30 s and the shutdown below only 50 ms, so the request cannot finish in
      // time by itself.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
      boost::system::error_code ec;
      // With redirect_error a cancelled timer ends the wait through `ec` instead of throwing out
      // of the handler.
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      w.Write("late");
    });
  };
  auto server = Server::New(config_, *services_, {}, {slow});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Listen());
  const uint16_t port = (*server)->port();
  std::thread http([&] { (void)(*server)->Start(); });
  // The answer is ignored, since the connection may be cut off under the request. Get gives up
  // after 20 s at the latest, which bounds the join below.
  std::thread client([port] { (void)Get(port, "/slow"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Shutdown must not run before the handler has been entered: with nothing in flight it would
  // have nothing to wait for and could succeed. The 10 s limit turns a request that never arrives
  // into a failed assertion instead of an endless loop.
  while (!entered && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(entered);
  Status s = (*server)->Shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(s);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // cause that follows it open.
  EXPECT_EQ(s.error().message().rfind("server shutdown failed: ", 0), 0u) << s.error().message();
  // A failed Shutdown must still stop the server: this join returns only when Start does.
  http.join();
  client.join();
}

// A mount function that claims a route the server already has makes New fail, so the clash shows
// at construction and not at the first request.
TEST_F(ServerTest, MountCollisionFailsConstruction) {
  auto clash = [](platform::http::Engine& e) -> Status {
    // The engine's refusal of the second GET /health is returned as it is. New puts its own prefix
    // in front, which is all that is checked below.
    return e.GET("/health", [](platform::http::Request&, platform::http::ResponseWriter&)
                                -> boost::asio::awaitable<void> { co_return; });
  };
  auto server = Server::New(config_, *services_, {}, {clash});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message().rfind("failed to set up router: ", 0), 0u) << server.error().message();
}

// Follows one paid exchange from the app's token to the vendor and into the analytics and budget
// tables, and checks along the way the routes that share the listener.
TEST_F(ServerTest, ServesTheProxyAndRecordsTheExchange) {
  tests::fakes::FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions",
               tests::fakes::FakeAnswer::Fixed(200, std::string(kChatAnswer)));
  // The record's name "Fake OpenAI" appears in the proxy's paths as fake-openai. It is created
  // before the server, because the proxy picks up a later one only on a reload, as shown further
  // down.
  auto llm = CreateFakeOpenAI(vendor);
  ASSERT_TRUE(llm) << llm.error().message();
  // 1 per million prompt tokens, 2 per million completion tokens.
  ASSERT_TRUE(services_->Management->CreateModelPrice(
      {.vendor = "openai", .model_name = "gpt-4o", .cpt = 0.000002, .cpit = 0.000001}));
  // Made here and not through AppTokenFor, because the app's id is needed again for the admin
  // token.
  auto app = services_->Management->CreateApp({.name = "app",
                                               .owner_email = "dev@example.com",
                                               .monthly_budget = 100,
                                               .llm_ids = {llm->id}});
  ASSERT_TRUE(app) << app.error().message();
  auto token = services_->Token->GenerateToken({.app_id = app->id, .name = "key"});
  ASSERT_TRUE(token) << token.error().message();
  const std::string secret = token->token;

  auto server = Server::New(config_, *services_, {});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Listen());
  const uint16_t port = (*server)->port();
  std::thread http([&] { (void)(*server)->Start(); });

  const std::string chat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}]})";
  Answer refused = Post(port, "/llm/rest/fake-openai/v1/chat/completions", chat,
                        "Authorization: Bearer wrong");
  EXPECT_EQ(refused.status, 401);
  Answer served = Post(port, "/llm/rest/fake-openai/v1/chat/completions", chat,
                       "Authorization: Bearer " + secret);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_NE(served.body.find("\"content\":\"hi\""), std::string::npos) << served.body;
  // Two requests were sent and the vendor saw one, so the call with the wrong token was stopped
  // inside the gateway.
  ASSERT_EQ(vendor.request_count(), 1u);
  // The app's token stays at the gateway. The vendor is called with the key stored in the LLM
  // record.
  EXPECT_EQ(vendor.requests()[0].headers.Get("Authorization"), "Bearer sk-vendor");

  // One exchange, one analytics row, written in the background.
  // An LLM added after start-up is served once the proxy reloads.
  auto later = services_->Management->CreateLLM({.name = "Later LLM",
                                                 .vendor = "openai",
                                                 .endpoint = vendor.url() + "/v1",
                                                 .api_key = "sk-vendor",
                                                 .default_model = "gpt-4o"});
  ASSERT_TRUE(later);
  // Belongs to the same app as the first token and differs in its scope. That makes the next two
  // answers a test of the scope alone: 403 without it, 200 with it.
  auto admin = services_->Token->GenerateToken(
      {.app_id = app->id, .name = "admin", .scopes = std::vector<std::string>{"admin"}});
  ASSERT_TRUE(admin);
  EXPECT_EQ(Post(port, "/api/v1/system/reload", "", "Authorization: Bearer " + secret).status, 403);
  Answer reloaded = Post(port, "/api/v1/system/reload", "", "Authorization: Bearer " + admin->token);
  EXPECT_EQ(reloaded.status, 200);
  EXPECT_EQ(reloaded.body, R"({"message":"AI Gateway configuration reloaded successfully"})");
  Answer unknown_llm = Post(port, "/llm/rest/later-llm/v1/chat/completions", chat,
                            "Authorization: Bearer " + secret);
  EXPECT_EQ(unknown_llm.status, 401) << unknown_llm.body;  // loaded now, but not the app's

  // The model router's routes sit beside the proxy's and answer its errors.
  Answer router = Post(port, "/router/nope/v1/chat/completions", chat, "X-Any: 1");
  // Post requires a header line, so X-Any fills the place and the request carries no credentials.
  // The 404 therefore comes from the router's own lookup and not from a token check.
  EXPECT_EQ(router.status, 404);
  EXPECT_NE(router.body.find("\"type\":\"model_router_error\""), std::string::npos) << router.body;

  // Plugin endpoints: nothing is registered in this build.
  Answer plugin = Post(port, "/plugins/audit/v1/hook", "{}", "X-Any: 1");
  EXPECT_EQ(plugin.status, 404);
  EXPECT_EQ(plugin.body, R"({"error":"no endpoint registered for POST /plugins/audit/v1/hook"})");
  // Two dots inside a segment are enough for a 400. Such a path is turned down as malformed and
  // does not get the 404 of an unknown endpoint.
  EXPECT_EQ(Post(port, "/plugins/audit/a..b", "{}", "X-Any: 1").status, 400);

  // One exchange: one analytics row with its tokens and cost, one budget
  // charge; both written in the background.
  auto count = [this](const char* sql) {
    // The -1 stays if the query fails or yields no row. It keeps the wait below going and cannot
    // be mistaken for one of the expected counts.
    int64_t n = -1;
    EXPECT_TRUE(db_->Select(sql, {}, [&n](const platform::sql::Row& r) -> Status {
      n = r.Int64(0);
      return {};
    }));
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for both tables, because the analytics row and the budget charge need not land at the
  // same moment. Only a budget row with a counted request ends the wait.
  while ((count("SELECT COUNT(*) FROM analytics_events") < 1 ||
          count("SELECT COUNT(*) FROM budget_usage WHERE requests_count > 0") < 1) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The wait ends at the first row. The exact counts are taken after the server has stopped, when
  // no request can add to them.
  ASSERT_TRUE((*server)->Shutdown(std::chrono::seconds(5)));
  http.join();
  // Exactly one row, although many more requests were posted: the refused call, the reloads, and
  // the router and plugin errors must leave none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_events"), 1);
  EXPECT_EQ(count("SELECT total_tokens FROM analytics_events"), 5);
  EXPECT_EQ(count("SELECT prompt_tokens FROM analytics_events"), 3);
  // At the prices set above the exchange costs 3 x 0.000001 + 2 x 0.000002 = 0.000007. The check
  // is for more than zero, so it fails if so small a cost is rounded away.
  EXPECT_EQ(count("SELECT COUNT(*) FROM analytics_events WHERE cost > 0"), 1);
  // Summed over all budget rows, a double charge shows whether it raised one row's count or added
  // a row of its own.
  EXPECT_EQ(count("SELECT SUM(requests_count) FROM budget_usage"), 1);
  EXPECT_EQ(count("SELECT SUM(tokens_used) FROM budget_usage"), 5);
}

// The OpenAI-compatible chat route calls the vendor through the gateway's
// own listener, so the server must hand the proxy the port it listens on.
TEST_F(ServerTest, ServesTheOpenAIChatRouteThroughItsOwnListener) {
  // Has to run before New, which receives the configuration. With port 0 in it the route would
  // have no address to call back on.
  PickAFreePort();
  tests::fakes::FakeServer vendor;
  // The vendor answers in server-sent events although the client below does not ask for a stream.
  // The route has to join the text and the finish reason into one JSON answer.
  vendor.Route("POST", "/v1/chat/completions",
               tests::fakes::FakeAnswer::Sse(
                   {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"hi"}}]})",
                    R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"}));
  auto llm = CreateFakeOpenAI(vendor);
  ASSERT_TRUE(llm) << llm.error().message();
  const std::string token = AppTokenFor(llm->id);
  ASSERT_FALSE(token.empty());

  auto server = Server::New(config_, *services_, {});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Listen());
  const uint16_t port = (*server)->port();
  // The loopback call goes to the configured port, so the listener must really be on that one.
  ASSERT_EQ(port, config_.Server.Port);
  std::thread http([&] { (void)(*server)->Start(); });
  Answer served =
      Post(port, "/ai/fake-openai/v1/chat/completions",
           R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}]})",
           "Authorization: Bearer " + token);
  EXPECT_EQ(served.status, 200) << served.body;
  // The closing quote matters: it keeps "chat.completion.chunk", the object name of a streamed
  // piece, from matching.
  EXPECT_NE(served.body.find(R"("object":"chat.completion")"), std::string::npos) << served.body;
  EXPECT_NE(served.body.find(R"("content":"hi")"), std::string::npos) << served.body;
  // The request passes the gateway twice, once on /ai and once on the loopback call, but must
  // reach the vendor once.
  ASSERT_EQ(vendor.request_count(), 1u);
  EXPECT_EQ(vendor.requests()[0].headers.Get("Authorization"), "Bearer sk-vendor");
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  http.join();
}

// Warms the gateway up with a token, changes something behind it, and expects the very next
// request to feel the change.
TEST_F(ServerTest, AChangeToATokenOrItsAppIsSeenByTheNextRequest) {
  tests::fakes::FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions",
               tests::fakes::FakeAnswer::Fixed(200, std::string(kChatAnswer)));
  auto llm = CreateFakeOpenAI(vendor);
  ASSERT_TRUE(llm) << llm.error().message();
  ASSERT_TRUE(services_->Management->CreateModelPrice(
      {.vendor = "openai", .model_name = "gpt-4o", .cpt = 0.002, .cpit = 0.001}));
  auto server = Server::New(config_, *services_, {});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Listen());
  const uint16_t port = (*server)->port();
  std::thread http([&] { (void)(*server)->Start(); });

  // Tells whether a charge for this app has been written yet. The filter on the app is needed
  // because the rows of all cases pile up in one database.
  auto spent = [this](uint64_t app_id) {
    int64_t n = 0;
    EXPECT_TRUE(db_->Query(
        "SELECT COUNT(*) FROM budget_usage WHERE app_id = ? AND requests_count > 0",
        [&n](const platform::sql::Row& r) -> Status {
          n = r.Int64(0);
          return {};
        },
        app_id));
    return n > 0;
  };
  // `change` gets the app's id and the token's text and makes one change through the services, not
  // over HTTP. `status` is what the following request must get.
  struct Case {
    std::string name;
    std::function<void(uint64_t app_id, const std::string& secret)> change;
    long status;
  };
  const Case cases[] = {
      {"token revoked",
       [this](uint64_t, const std::string& secret) {
         ASSERT_TRUE(services_->Token->RevokeToken(secret));
       },
       401},
      {"app deactivated",
       [this](uint64_t id, const std::string&) {
         ASSERT_TRUE(services_->Management->UpdateApp(id, {.is_active = false}));
       },
       401},
      {"LLM unlinked",
       [this](uint64_t id, const std::string&) {
         // The empty list replaces the app's links, so the token stays valid but has no LLM left.
         // The proxy answers that with 401, as it does for an LLM the app was never given.
         ASSERT_TRUE(services_->Management->UpdateAppLLMs(id, {}));
       },
       401},
      {"app deleted",
       [this](uint64_t id, const std::string&) {
         ASSERT_TRUE(services_->Management->DeleteApp(id));
       },
       401},
      {"budget cut below the spend",
       [&](uint64_t id, const std::string&) {
         // Charges are written in the background, so the 200 answers do not prove that any spend
         // is recorded. Cutting the budget before the charge has landed would test nothing.
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         while (!spent(id) && std::chrono::steady_clock::now() < until) {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
         ASSERT_TRUE(spent(id));
         // One exchange costs 3 x 0.001 + 2 x 0.002 = 0.007 at this test's prices, far more than
         // the 0.000001 passed here. The token and the app are still good, hence 403 and not 401.
         ASSERT_TRUE(services_->BudgetService->UpdateBudget(id, 1, 0.000001));
       },
       403},
  };
  const std::string chat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}]})";
  const std::string path = "/llm/rest/fake-openai/v1/chat/completions";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own app and token, so that revoking or deleting one does not disturb the
    // next. The LLM, the vendor and the server are shared.
    auto app = services_->Management->CreateApp({.name = "app " + c.name,
                                                 .owner_email = "dev@example.com",
                                                 .monthly_budget = 100,
                                                 .llm_ids = {llm->id}});
    ASSERT_TRUE(app) << app.error().message();
    auto token = services_->Token->GenerateToken({.app_id = app->id, .name = "key"});
    ASSERT_TRUE(token) << token.error().message();
    const std::string bearer = "Authorization: Bearer " + token->token;
    // Two served requests before the change, so that anything the proxy keeps from the first one
    // is in place and has had a chance to be used.
    for (int i = 0; i < 2; ++i) {
      Answer served = Post(port, path, chat, bearer);
      ASSERT_EQ(served.status, 200) << served.body;
    }
    c.change(app->id, token->token);
    Answer refused = Post(port, path, chat, bearer);
    EXPECT_EQ(refused.status, c.status) << refused.body;
  }
  ASSERT_TRUE((*server)->Shutdown(std::chrono::seconds(5)));
  http.join();
}

// Announces bodies that are too large and checks which refusal each route group gives, then stores
// a large record that is within the limit.
TEST_F(ServerTest, BodyLimitsHoldAtTheHeadersOnEveryRouteGroup) {
  auto app = services_->Management->CreateApp({.name = "ops", .owner_email = "ops@example.com"});
  ASSERT_TRUE(app) << app.error().message();
  auto admin = services_->Token->GenerateToken(
      {.app_id = app->id, .name = "admin", .scopes = std::vector<std::string>{"admin"}});
  ASSERT_TRUE(admin) << admin.error().message();
  auto server = Server::New(config_, *services_, {});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Listen());
  const uint16_t port = (*server)->port();
  std::thread http([&] { (void)(*server)->Start(); });

  // Only the headers are sent: each answer must come without the body.
  auto head = [](std::string_view target, uint64_t length, std::string extra = {}) {
    // The length is only a promise, as no body follows; a server that waited for it would not
    // answer. `extra` must bring its own line ends, because the blank line that closes the head
    // comes right after it.
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: gw\r\nContent-Length: " +
           std::to_string(length) + "\r\nContent-Type: application/json\r\n" + extra + "\r\n";
  };
  const std::string bearer = "Authorization: Bearer " + admin->token + "\r\n";
  struct Case {
    std::string_view name;
    std::string send;
    std::string_view want_status, want_text;
  };
  // The limit of 10485760 bytes is 10 x 1024 x 1024. The rows also fix the order of the checks:
  // /llm routes look at the size before any token, the management API looks at the token first
  // (401) and then at the size (413), and a path without a POST handler stays a 404 whatever the
  // length.
  const Case cases[] = {
      {"an /llm route, unauthenticated", head("/llm/rest/any/v1/chat/completions", 250'000'000),
       "HTTP/1.1 413 ", "request body exceeds 10485760 bytes"},
      {"the unified router", head("/v1/chat/completions", 20'000'000), "HTTP/1.1 413 ",
       "request body exceeds the 10485760 byte limit"},
      {"a path served only for GET", head("/health", 200'000'000), "HTTP/1.1 404 ",
       "404 page not found"},
      {"the management API without a token", head("/api/v1/apps", 200'000'000), "HTTP/1.1 401 ",
       ""},
      {"the management API with a token", head("/api/v1/apps", 200'000'000, bearer),
       "HTTP/1.1 413 ", R"("message":"request body exceeds the 10485760 byte limit")"},
      {"expecting 100 Continue", head("/api/v1/apps", 200'000'000, bearer + "Expect: 100-continue\r\n"),
       "HTTP/1.1 413 ", "byte limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Exchange(port, c.send);
    // The wanted status has to be the first thing sent. In the Expect case an interim "100
    // Continue" ahead of the 413 would fail here, since it would invite the client to send the
    // body.
    EXPECT_TRUE(got.starts_with(c.want_status)) << got.substr(0, 400);
    EXPECT_NE(got.find(c.want_text), std::string::npos) << got.substr(0, 400);
  }

  // Under the limit the management API still takes a large record.
  const std::string name(2u << 20, 'n');
  // The name is 2 x 1048576 = 2097152 bytes, well under the limit. `bearer` ends in a line break
  // for the raw requests above; curl adds its own, so the last two characters are cut off.
  Answer stored = Post(port, "/api/v1/apps",
                       R"({"name":")" + name + R"(","owner_email":"big@example.com"})", bearer.substr(0, bearer.size() - 2));
  EXPECT_EQ(stored.status, 201) << stored.body.substr(0, 400);
  int64_t longest = 0;
  EXPECT_TRUE(db_->Select("SELECT MAX(LENGTH(name)) FROM apps", {},
                          [&longest](const platform::sql::Row& r) -> Status {
                            longest = r.Int64(0);
                            return {};
                          }));
  // The only other app is called "ops", so the longest name must be the new one, and equal lengths
  // show that it was not cut short.
  EXPECT_EQ(longest, static_cast<int64_t>(name.size()));
  ASSERT_TRUE((*server)->Shutdown(std::chrono::seconds(5)));
  http.join();
}

TEST_F(ServerTest, UnauthenticatedOversizedUploadsDoNotRaisePeakMemory) {
  // Twenty clients push 24 MiB each at an /llm route (limit 10 MiB) and
  // at /health. Buffered, they would add about 480 MiB.
  constexpr int kClients = 20;
  constexpr size_t kBody = 24u << 20;
  ::signal(SIGPIPE, SIG_IGN);
  auto server = Server::New(config_, *services_, {});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Listen());
  const uint16_t port = (*server)->port();
  std::thread http([&] { (void)(*server)->Start(); });
  // Taken once the server is up, so its start-up memory is not counted. Clients and server share
  // this process, so what the clients allocate counts as well.
  const long before = PeakRssKiB(/*reset=*/true);
  if (before < 0) GTEST_SKIP() << "cannot reset the peak RSS here";
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // `i` is copied because the loop goes on changing it while the threads run. Even numbers go to
    // the /llm route and odd ones to /health, ten clients each.
    clients.emplace_back([port, i] {
      boost::asio::io_context ctx;
      boost::asio::ip::tcp::socket sock(ctx);
      sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
      std::string head = std::string("POST ") +
                         (i % 2 == 0 ? "/llm/rest/any/v1/chat/completions" : "/health") +
                         " HTTP/1.1\r\nHost: gw\r\nContent-Length: " + std::to_string(kBody) +
                         "\r\n\r\n";
      // One block of 64 KiB is sent again and again, 384 times for a full body. Twenty clients
      // thus hold about 1.25 MiB themselves, little beside the bound checked below.
      const std::string piece(64 << 10, 'u');
      boost::system::error_code ec;
      boost::asio::write(sock, boost::asio::buffer(head), ec);
      // Stops at the first failed write, which is how a client notices that the server has closed
      // on it. The answer itself is not read.
      for (size_t sent = 0; !ec && sent < kBody; sent += piece.size()) {
        boost::asio::write(sock, boost::asio::buffer(piece), ec);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  const long added_kib = PeakRssKiB() - before;
  RecordProperty("peak_rss_added_kib", static_cast<int>(added_kib));
  // The bound is 65536 KiB, or 64 MiB. Even a server that buffered only up to its 10 MiB limit for
  // the ten /llm clients could reach 100 MiB and fail.
  EXPECT_LT(added_kib, 64 << 10) << "peak RSS grew by " << added_kib / 1024 << " MiB";
  ASSERT_TRUE((*server)->Shutdown(std::chrono::seconds(5)));
  http.join();
}

// Sends a model name with a NUL in it through the OpenAI-compatible route and inspects the
// answer's header bytes.
TEST_F(ServerTest, AControlByteInTheModelNameStaysOutOfTheAnswerHeaders) {
  PickAFreePort();
  tests::fakes::FakeServer vendor;
  vendor.Route("POST", "/v1/chat/completions",
               tests::fakes::FakeAnswer::Fixed(200, std::string(kChatAnswer)));
  auto llm = CreateFakeOpenAI(vendor);
  ASSERT_TRUE(llm) << llm.error().message();
  const std::string token = AppTokenFor(llm->id);
  ASSERT_FALSE(token.empty());
  auto server = Server::New(config_, *services_, {});
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Listen());
  const uint16_t port = (*server)->port();
  std::thread http([&] { (void)(*server)->Start(); });

  const std::string body =
      R"({"model":"gpt\u0000-4o","messages":[{"role":"user","content":"hello"}]})";
  // A raw exchange keeps the header bytes just as they were sent. "Connection: close" makes the
  // server end the connection after the answer, which is what Exchange waits for.
  std::string got = Exchange(
      port, "POST /ai/fake-openai/v1/chat/completions HTTP/1.1\r\nHost: gw\r\n"
            "Authorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  const size_t end_of_head = got.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos) << got;
  const std::string answer_head = got.substr(0, end_of_head);
  // The status is left open: serving the request and refusing it are both acceptable, as long as
  // the headers hold no control byte.
  EXPECT_TRUE(answer_head.starts_with("HTTP/1.1 ")) << answer_head;
  for (char c : answer_head) {
    // Where char is signed, a byte of 0x80 or more would be negative and count as less than 0x20.
    // The cast keeps such bytes out of the check.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_FALSE((u < 0x20 && c != '\r' && c != '\n' && c != '\t') || u == 0x7f)
        << "control byte " << int(u) << " in " << answer_head;
  }
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  http.join();
}

}  // namespace
}  // namespace pontrel::internal::server

