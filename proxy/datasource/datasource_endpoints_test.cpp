/*
 * Sends real HTTP requests to a server on the loopback address and compares the status and the
 * "message" member of the JSON replies. SetUp fills the service with two datasources and an app
 * that holds the first. A test then calls one of the two start methods, which build the proxy,
 * load it and hand a handler to Serve, and after that sends requests with Post. The order matters,
 * because Post asks the running server for its port. No case expects a success: a request that
 * passes the checks under test is recognised by the 500 of the search behind them.
 */
#include "proxy/datasource/datasource_endpoints.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "proxy/core/state.h"
#include "proxy/proxy.h"
#include "proxy/testing/test_support.h"

namespace pontrel::proxy::datasource {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace json = boost::json;

constexpr char kAppSecret[] = "app-secret";

// The gateway's records with two datasources; the app may use the first.
class DatasourceService : public testing::MemoryService {
 public:
  std::vector<models::Datasource> datasources;
  Result<std::vector<models::Datasource>> GetActiveDatasources() override { return datasources; }
};

// Builds a record whose id and name alone vary. The tests reach it by the lower-case form of its
// name, so "Mine" is posted to as /datasource/mine.
models::Datasource Datasource(uint64_t id, std::string name) {
  models::Datasource d;
  d.id = id;
  d.name = std::move(name);
  d.db_source_type = "qdrant";
  d.db_conn_string = "http://127.0.0.1:9";
  d.db_name = "c";
  d.embed_vendor = "openai";
  d.embed_model = "m";
  d.Active = true;
  return d;
}

// Answers each check with a default status and drops usage, so the budget calls need no records of
// their own in these tests.
class NoBudgets : public services::BudgetServiceInterface {
 public:
  Result<services::BudgetStatus> CheckBudget(const models::App&, const models::LLM*) override {
    return services::BudgetStatus{};
  }
  void AnalyzeBudgetUsage(const models::App&, const models::LLM*) override {}
};

struct Reply {
  long status = 0;
  std::string body;
  // Parses with an error code instead of exceptions, so a body that is not JSON, is no object or
  // has no "message" gives an empty text. The comparison then fails with the body printed, rather
  // than the test ending in a throw.
  std::string Message() const {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("message")) return {};
    return std::string(v.at("message").as_string());
  }
};

// curl may deliver one body in several pieces, hence the append. Returning anything but the full
// byte count would make curl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class DatasourceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<DatasourceService>();
    service_->datasources = {Datasource(1, "Mine"), Datasource(2, "Theirs")};
    service_->app = testing::ActiveApp(kAppSecret);
    // Only the first record is granted. "Theirs" is still known to the service, which is what
    // separates the 403 case from the 404 one.
    service_->app.datasources = {service_->datasources[0]};
  }
  void TearDown() override {
    // The server is null when a test stopped before Serve stored one. The result is dropped, so a
    // failed shutdown does not fail the test.
    if (server_) (void)server_->Shutdown(std::chrono::milliseconds(2000));
  }

  // The proxy's own routes, with a plugin that authenticates every caller
  // as the app (so the credential check leaves the datasource to the route).
  void StartWithPluginAuth(core::Config config = {}) {
    proxy_ = Proxy::New(service_, std::make_shared<NoBudgets>(), config);
    ASSERT_TRUE(proxy_->Reload());
    // The hook ignores the token, so the made-up bearer value sent by Post is accepted. The app's
    // id is captured by value because the hook is called long after this method has returned. It
    // lives in the closure rather than in the coroutine's frame, so the stored hook has to outlive
    // the calls it starts.
    proxy_->SetAuthHooks(core::AuthHooks{
        .CustomAuth = [app = service_->app.id](std::string, http::Request&)
            -> asio::awaitable<Result<core::CustomAuthResult>> {
          co_return core::CustomAuthResult{.app_id = app, .authenticated = true};
        }});
    Serve(proxy_->Handler());
  }

  // The route's stage alone, without the credential check before it.
  void StartStageOnly() {
    proxy_ = Proxy::New(service_, std::make_shared<NoBudgets>(), core::Config{});
    ASSERT_TRUE(proxy_->Reload());
    auto mux = std::make_shared<http::Mux>();
    // The pattern has a single segment after /datasource, so tests using this start post to the
    // plain path. The captured pointer keeps the proxy alive as long as the route.
    mux->Handle("/datasource/{dsSlug}", [proxy = proxy_](http::Request& r, http::ResponseWriter& w)
                                            -> asio::awaitable<void> {
      static constexpr core::Stage kStages[] = {&HandleDatasourceRequest};
      co_await core::RunStages(kStages, proxy->state(), r, w);
    });
    Serve(http::Mux::AsHandler(mux));
  }

  void Serve(http::Handler handler) {
    http::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Post reads the
    // chosen one back from the server.
    options.port = 0;
    options.io_threads = 1;
    auto server = http::Server::New(options, std::move(handler));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Start());
  }

  // Sends one blocking request. If the transfer itself fails, the status stays 0 and matches no
  // expected HTTP status.
  Reply Post(const std::string& path, const std::string& body) {
    Reply r;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // curl keeps only the pointer to these bytes, so the body must live until the transfer is
    // done. The reference parameter ensures that here.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    // The option is read through a variadic call as a long, so the size has to be cast to exactly
    // that type.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_slist* list = curl_slist_append(nullptr, "Authorization: Bearer whatever");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // curl does not copy the header list, so it can be freed only after the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return r;
  }

  // Members are destroyed in reverse order: the server goes first, then the proxy its handler
  // uses, then the service.
  std::shared_ptr<DatasourceService> service_;
  std::shared_ptr<Proxy> proxy_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(DatasourceRoutes, TheRouteChecksTheDatasourceAndTheAppItself) {
  StartWithPluginAuth();
  struct Case {
    const char* name;
    std::string path;
    long status;
    std::string message;
  };
  // The cases follow the order of the checks: an unknown name stops at 404, a known one without a
  // grant at 403, and only a granted one gets as far as the search.
  const Case cases[] = {
      {"not loaded", "/datasource/nope", 404, "datasource not found: nope"},
      {"not the app's", "/datasource/theirs/vector", 403, "app does not have access to this datasource"},
      {"the app's, refused by its store", "/datasource/mine/vector", 500, "failed to search by vector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(c.path, R"({"embedding":[1]})");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Message(), c.message) << r.body;
  }
}

TEST_F(DatasourceRoutes, WithoutAnAppTheRouteRefuses) {
  StartStageOnly();
  const Reply r = Post("/datasource/mine", R"({"query":"q"})");
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.Message(), "app authentication required for datasource access");
}

TEST_F(DatasourceRoutes, ConfiguredLimitsHold) {
  core::Config config;
  config.DatasourceMaxBodyBytes = 64;
  config.DatasourceMaxResults = 3;
  config.DatasourceMaxEmbedTexts = 2;
  StartWithPluginAuth(config);
  struct Case {
    const char* name;
    std::string path, body;
    long status;
    std::string message;
  };
  // The first body is 10 + 60 + 2 = 72 bytes against a limit of 64. The others are 30 bytes or
  // fewer, so they pass the size check and meet the limit they are meant for. A limit of 3 is
  // accepted and fails only later with 500, which shows that the bound is inclusive.
  const Case cases[] = {
      {"body over the limit", "/datasource/mine", R"({"query":")" + std::string(60, 'q') + R"("})", 400,
       "request body too large"},
      {"limit over the results limit", "/datasource/mine/metadata", R"({"filter":{"a":"b"},"limit":4})",
       400, "limit must not exceed 3"},
      {"limit at the results limit", "/datasource/mine/metadata", R"({"filter":{"a":"b"},"limit":3})",
       500, "failed to query by metadata"},
      {"texts over the limit", "/datasource/mine/embeddings", R"({"texts":["a","b","c"]})", 400,
       "texts array must not exceed 2 items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Message(), c.message) << r.body;
  }
}

}  // namespace
}  // namespace pontrel::proxy::datasource
