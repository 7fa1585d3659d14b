/*
 * Tests the router end to end over a real database file and service container, created afresh for
 * each RouterTest case. Build turns the services into a handler, Call sends one recorded request
 * through it, and Json parses the answer. The two Recovery tests need none of this: one runs the
 * middleware on a throwing handler, the other puts it behind a live server to see a timeout cut
 * the handler.
 */
#include "internal/api/router.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include "internal/database/database.h"
#include "internal/services/service_container.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/json/reader.h"

namespace pontrel::internal::api {
namespace {

namespace http = platform::http;

// Holds the database, the services and two tokens of one app, "admin" with the admin scope and
// "reader" with only "read". Handlers made by Build keep a raw pointer to the container, so they
// must not be used after TearDown.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name keep test runs in parallel out of each other's directories; the
    // removal below clears what an earlier run with the same process ID may have left behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("api_router_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = database::Connect({.dsn = (dir_ / "gw.db").string()});
    ASSERT_TRUE(db) << db.error().message();
    // The tables must exist before the container is built and the app and tokens are stored.
    ASSERT_TRUE(database::Migrate(**db));
    db_ = *db;
    config::Config cfg;
    cfg.Security.EncryptionKey = "0123456789abcdef0123456789abcdef";
    cfg.OCIPlugins.CacheDir.clear();  // no OCI plugin cache under /var/lib
    auto container = services::NewServiceContainer(db_, cfg);
    ASSERT_TRUE(container) << container.error().message();
    services_ = std::move(*container);
    auto app = services_->Management->CreateApp({.name = "ops", .owner_email = "ops@example.invalid"});
    ASSERT_TRUE(app) << app.error().message();
    auto admin = services_->AuthProvider->GenerateToken(app->id, "admin", std::vector<std::string>{"admin"}, {});
    auto reader = services_->AuthProvider->GenerateToken(app->id, "reader", std::vector<std::string>{"read"}, {});
    ASSERT_TRUE(admin && reader);
    admin_ = *admin;
    reader_ = *reader;
    app_id_ = app->id;
  }
  void TearDown() override {
    // The services go before the database they were built on, and the files go last. The check on
    // db_ covers a SetUp that stopped before connecting, and the result of Close is dropped
    // because ReadinessFollowsTheDatabase has closed the database already.
    services_.reset();
    if (db_) (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }

  // Leaves ReloadGateway, ReloadCoordinator and Mounts empty, so the table holds just the built-in
  // routes, plus /swagger/ on request.
  http::Handler Build(bool swagger = false) {
    RouterConfig cfg{.AuthProvider = services_->AuthProvider,
                     .Services = services_.get(),
                     .EnableSwagger = swagger,
                     .Build = {"1.2.3", "abc123", "2026-01-01T00:00:00Z"}};
    auto engine = SetupRouter(cfg);
    // EXPECT is used because gtest's fatal ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_TRUE(engine) << engine.error().message();
    return http::Engine::AsHandler(*engine);
  }

  static http::ResponseRecorder Call(const http::Handler& h, std::string method, std::string target,
                                     std::string token = {}, std::string body = {}) {
    http::Request r = http::NewRequest(method, target, std::move(body));
    // The host is fixed because the API description repeats it, which SwaggerAtDebugLevels
    // compares.
    r.host = "gw.example:8080";
    // An empty token sends no Authorization header at all, which is how the cases without a token
    // are made.
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
    return http::ServeRecorded(h, r);
  }

  static boost::json::value Json(const http::ResponseRecorder& rec) {
    auto v = platform::json::Parse(rec.body);
    EXPECT_TRUE(v) << rec.body;
    // A body that does not parse fails the test above and yields a null value, so the caller has
    // something to return from.
    return v ? *v : boost::json::value();
  }

  std::filesystem::path dir_;
  std::shared_ptr<platform::sql::Database> db_;
  std::unique_ptr<services::ServiceContainer> services_;
  std::string admin_, reader_;
  uint64_t app_id_ = 0;
};

TEST_F(RouterTest, RouteTableAndGuards) {
  http::Handler h = Build();
  struct Case {
    std::string name, method, target, token, body;
    int want_status;
    std::string want_body;  // exact when not empty
  };
  // An empty want_body leaves the body unchecked, for answers that vary, such as the statistics. A
  // known path with the wrong method gets the plain 404, not 405, and an unknown path under
  // /api/v1 gets that same 404 with an admin token.
  const Case cases[] = {
      {"health", "GET", "/health", "", "", 200, R"({"service":"pontrel","status":"ok"})"},
      {"root", "GET", "/", "", "", 200,
       R"({"build_hash":"abc123","build_time":"2026-01-01T00:00:00Z","service":"pontrel","status":"running","version":"1.2.3"})"},
      {"health is GET only", "DELETE", "/health", "", "", 404, "404 page not found"},
      {"info without token", "GET", "/api/v1/system/info", "", "", 401,
       R"({"error":"Unauthorized","message":"Missing or invalid authorization token"})"},
      {"info with unknown token", "GET", "/api/v1/system/info", "nope", "", 401,
       R"({"error":"Unauthorized","message":"Invalid token"})"},
      {"info without admin scope", "GET", "/api/v1/system/info", "READER", "", 403,
       R"({"error":"Forbidden","message":"Insufficient permissions"})"},
      {"info as admin", "GET", "/api/v1/system/info", "ADMIN", "", 200, ""},
      {"resource routes behind the guard", "GET", "/api/v1/llms", "", "", 401, ""},
      {"resource routes as admin", "GET", "/api/v1/llms", "ADMIN", "", 200,
       R"({"data":[],"pagination":{"limit":20,"page":1,"total":0,"total_pages":0}})"},
      {"plugin routes as admin", "GET", "/api/v1/plugins", "ADMIN", "", 200,
       R"({"data":[],"pagination":{"limit":20,"page":1,"total":0,"total_pages":0}})"},
      {"unknown resources are absent", "GET", "/api/v1/no-such-resource", "ADMIN", "", 404,
       "404 page not found"},
      {"no swagger at info level", "GET", "/swagger/index.html", "", "", 404, "404 page not found"},
      {"validate needs a token member", "POST", "/api/v1/auth/validate", "", "{}", 400, ""},
      {"validate refuses bad JSON", "POST", "/api/v1/auth/validate", "", "{", 400, ""},
      {"validate unknown token", "POST", "/api/v1/auth/validate", "", R"({"token":"nope"})", 401,
       R"({"error":"Invalid token","message":"Invalid token","valid":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tokens are generated anew in SetUp and cannot be written in the table, so the words
    // ADMIN and READER select them here; other text, such as "nope", is sent as it is.
    std::string token = c.token == "ADMIN" ? admin_ : c.token == "READER" ? reader_ : c.token;
    http::ResponseRecorder rec = Call(h, c.method, c.target, token, c.body);
    EXPECT_EQ(rec.code, c.want_status) << rec.body;
    if (!c.want_body.empty()) {
      EXPECT_EQ(rec.body, c.want_body);
    }
    // Checked for each case, so refusals by the guard and 404s must carry an ID as well as
    // successes.
    EXPECT_EQ(rec.headers().Get("X-Request-ID").rfind("req_", 0), 0u);
  }
}

TEST_F(RouterTest, SystemInfoCarriesBuildAndTokenStats) {
  http::ResponseRecorder rec = Call(Build(), "GET", "/api/v1/system/info", admin_);
  ASSERT_EQ(rec.code, 200) << rec.body;
  EXPECT_EQ(rec.headers().Get("Content-Type"), "application/json; charset=utf-8");
  boost::json::value v = Json(rec);
  const boost::json::object& data = v.at("data").as_object();
  EXPECT_EQ(data.at("service"), "pontrel");
  EXPECT_EQ(data.at("version"), "1.2.3");
  EXPECT_EQ(data.at("status"), "running");
  // The counts follow from SetUp: two tokens, admin and reader, both owned by the one app "ops".
  EXPECT_EQ(data.at("stats").at("tokens").at("TotalTokens").as_int64(), 2);
  EXPECT_EQ(data.at("stats").at("tokens").at("AppsWithTokens").as_int64(), 1);
  EXPECT_TRUE(data.at("stats").at("analytics").is_object());
}

TEST_F(RouterTest, ValidateAnswersAValidToken) {
  http::ResponseRecorder rec =
      Call(Build(), "POST", "/api/v1/auth/validate", "", R"({"token":")" + admin_ + R"("})");
  ASSERT_EQ(rec.code, 200) << rec.body;
  boost::json::value v = Json(rec);
  EXPECT_EQ(v.at("valid"), true);
  EXPECT_EQ(v.at("app_id").as_int64(), static_cast<int64_t>(app_id_));
  EXPECT_EQ(v.at("scopes"), boost::json::array({"admin"}));
  // SetUp gives the token no expiry, and the answer must then carry the member as null and not
  // leave it out.
  EXPECT_TRUE(v.at("expires_at").is_null());
}

TEST_F(RouterTest, ReadinessFollowsTheDatabase) {
  http::Handler h = Build();
  http::ResponseRecorder ready = Call(h, "GET", "/ready");
  EXPECT_EQ(ready.code, 200) << ready.body;
  EXPECT_EQ(Json(ready).at("status"), "ready");
  http::ResponseRecorder detailed = Call(h, "GET", "/health/detailed");
  EXPECT_EQ(detailed.code, 200) << detailed.body;
  EXPECT_EQ(Json(detailed).at("database").at("status"), "healthy");
  EXPECT_EQ(Json(detailed).at("plugins").at("all_ready"), true);

  // Closing the database under the running handler makes it fail without rebuilding anything.
  // /health must stay 200, since it tells only that the process answers, while /ready and
  // /health/detailed must turn to 503.
  ASSERT_TRUE(db_->Close());
  EXPECT_EQ(Call(h, "GET", "/health").code, 200);
  ready = Call(h, "GET", "/ready");
  EXPECT_EQ(ready.code, 503) << ready.body;
  boost::json::value r = Json(ready);
  EXPECT_EQ(r.at("status"), "not ready");
  // Only the start of the message is compared, because the text after it comes from the database
  // layer.
  EXPECT_EQ(std::string(r.at("error").as_string()).rfind("database unhealthy: ", 0), 0u) << ready.body;
  EXPECT_TRUE(r.at("plugin_health").is_object());
  detailed = Call(h, "GET", "/health/detailed");
  EXPECT_EQ(detailed.code, 503) << detailed.body;
  boost::json::value d = Json(detailed);
  EXPECT_EQ(d.at("status"), "unhealthy");
  EXPECT_EQ(d.at("database").at("status"), "unhealthy");
}

TEST_F(RouterTest, SwaggerAtDebugLevels) {
  // "doc.json" is as good as any other name here: the route is a wildcard and its handler does not
  // look at the path.
  http::ResponseRecorder rec = Call(Build(true), "GET", "/swagger/doc.json");
  ASSERT_EQ(rec.code, 200);
  boost::json::value v = Json(rec);
  EXPECT_EQ(v.at("host"), "gw.example:8080");
  EXPECT_EQ(v.at("basePath"), "/api/v1");
}

TEST(Recovery, AnswersAnEscapedException500) {
  http::Handler boom = [](http::Request&, http::ResponseWriter&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception is thrown while the
    // middleware awaits it, as with a real handler, and not at the call.
    co_return;
  };
  http::Request r = http::NewRequest("GET", "/x");
  http::ResponseRecorder rec = http::ServeRecorded(Recovery()(boom), r);
  EXPECT_EQ(rec.code, 500);
  EXPECT_EQ(rec.body, "");
}

TEST(Recovery, LeavesACancelledRequestToTheServer) {
  // The server's write deadline cuts the handler where it waits: not a
  // panic, and no answer made up for a client whose time ran out.
  http::Handler waits = [](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::seconds(20));
    // The wait would take 20 seconds and the server's write timeout is 300 milliseconds, so the
    // timeout always comes first. The cut wait throws out of this line, and "late" is not written.
    co_await t.async_wait(boost::asio::use_awaitable);
    w.Write("late");
  };
  auto server = http::Server::New({.host = "127.0.0.1",
                                   .port = 0,
                                   .io_threads = 1,
                                   .write_timeout = std::chrono::milliseconds(300)},
                                  http::Chain(waits, {Recovery()}));
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->Start());
  // Recovery reports crashes on stderr, so the capture has to begin before the request is sent.
  testing::internal::CaptureStderr();
  std::string got;
  {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::socket sock(ctx);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), (*server)->port()});
    timeval tv{10, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    boost::asio::write(sock, boost::asio::buffer(std::string_view("GET /x HTTP/1.1\r\nHost: x\r\n\r\n")));
    char buf[1024];
    for (;;) {
      boost::system::error_code ec;
      size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      if (ec) {
        // The server may end the connection with a plain close or with a reset, and both count as
        // closed. Another error adds text to `got`, which makes the comparison with the empty
        // string below fail.
        if (ec != boost::asio::error::eof && ec != boost::asio::error::connection_reset) got += "still open";
        break;
      }
      got.append(buf, n);
    }
  }
  // The server is shut down before the capture is read, so that a late report of the request would
  // still be in it.
  ASSERT_TRUE((*server)->Shutdown(std::chrono::seconds(5)));
  std::string logged = testing::internal::GetCapturedStderr();
  // Not a single byte may arrive, not even a 500: the middleware has to rethrow the cancellation
  // instead of answering it.
  EXPECT_EQ(got, "");
  EXPECT_EQ(logged.find("panic recovered"), std::string::npos) << logged;
}

}  // namespace
}  // namespace pontrel::internal::api
