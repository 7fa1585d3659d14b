/*
 * Checks the metrics endpoint at three depths: the header comparison as a plain function, the
 * mounted route through recorded requests, and the gateway's own instruments over a real loopback
 * socket. Mount builds a new engine and registry for one configuration and keeps the result and
 * the warnings, so table rows do not influence each other. The last test fetches with curl and
 * compares the body with what the registry renders itself.
 */
#include "pkg/middleware/metrics_auth.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/prometheus/handler.h"
#include "platform/prometheus/registry.h"

namespace pontrel::pkg::middleware {
namespace {

namespace http = platform::http;
namespace prom = platform::prometheus;

const std::string kToken = "s3cret-token";

// A registry with one series, so the exposition is recognisable.
std::shared_ptr<prom::Registry> SmallRegistry() {
  // One increment gives the line "scrapes_total 1" that GuardTable searches for; another Inc here
  // would break that test.
  auto r = std::make_shared<prom::Registry>();
  (*r->Add({.name = "scrapes_total", .help = "Scrapes"}))->With({}).Inc();
  return r;
}

// The Warn callback built in Mount holds a pointer to `warnings`, so an object of this type must
// stay at one address for as long as the callback may run.
struct Mounted {
  std::shared_ptr<http::Engine> engine = std::make_shared<http::Engine>();
  std::vector<std::string> warnings;
  bool mounted = false;
};

// Returns a heap object so that the address captured by Warn survives the return. An empty token
// means none is configured, and with_handler false passes an empty Handler, the "metrics are off"
// case.
std::unique_ptr<Mounted> Mount(std::string token, bool open, bool with_handler = true) {
  auto m = std::make_unique<Mounted>();
  MetricsEndpointConfig config{
      .Path = "/metrics",
      .Handler = with_handler ? prom::NewHandler(SmallRegistry()) : http::Handler(),
      .AuthToken = std::move(token),
      .AllowUnauthenticated = open,
      .Warn = [w = &m->warnings](std::string_view text) { w->emplace_back(text); },
  };
  m->mounted = RegisterMetricsEndpoint(*m->engine, config);
  return m;
}

// The refused rows mostly differ from the good header in one respect, such as the last letter's
// case, a blank too many or a missing letter. In the last row nothing follows "Bearer ", which
// equals the empty token, so a comparison alone would admit it; the refusal needs its own test for
// an empty token.
TEST(MetricsBearerAllowed, Table) {
  struct Case {
    const char* header;
    const char* token;
    bool allowed;
  } cases[] = {
      {"Bearer s3cret-token", "s3cret-token", true},
      {"Bearer s3cret-tokeN", "s3cret-token", false},
      {"Bearer s3cret-token ", "s3cret-token", false},
      {"Bearer s3cret-toke", "s3cret-token", false},
      {"bearer s3cret-token", "s3cret-token", false},
      {"Bearer  s3cret-token", "s3cret-token", false},
      {"s3cret-token", "s3cret-token", false},
      {"Basic s3cret-token", "s3cret-token", false},
      {"", "s3cret-token", false},
      {"Bearer ", "", false},  // no token configured never admits anyone
  };
  for (const auto& c : cases) {
    // The quotes around the header make leading, trailing and doubled blanks visible in a failure
    // message.
    EXPECT_EQ(MetricsBearerAllowed(c.header, c.token), c.allowed) << "'" << c.header << "'";
  }
}

// The open flag counts only when no token is set: with both, a request without a header still gets
// 401. With neither, even a well-formed header gets 404, because there is no route and so no guard
// to answer.
TEST(RegisterMetricsEndpoint, GuardTable) {
  struct Case {
    const char* what;
    std::string token;
    bool open;
    const char* target;
    const char* authorization;  // null: no header
    int status;
  } cases[] = {
      {"right token", kToken, false, "/metrics", "Bearer s3cret-token", 200},
      {"wrong token", kToken, false, "/metrics", "Bearer nope", 401},
      {"missing header", kToken, false, "/metrics", nullptr, 401},
      {"lower-case scheme", kToken, false, "/metrics", "bearer s3cret-token", 401},
      {"token in the query", kToken, false, "/metrics?token=s3cret-token", nullptr, 401},
      {"token wins over open access", kToken, true, "/metrics", nullptr, 401},
      {"open access", "", true, "/metrics", nullptr, 200},
      {"neither: not mounted", "", false, "/metrics", "Bearer s3cret-token", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Mount(c.token, c.open);
    http::Request req = http::NewRequest("GET", c.target);
    // A null entry leaves the header absent, which is a different request from one with an empty
    // Authorization value.
    if (c.authorization) req.headers.Set("Authorization", c.authorization);
    http::ResponseRecorder rec = http::ServeRecorded(http::Engine::AsHandler(m->engine), req);
    EXPECT_EQ(rec.code, c.status);
    // The body is checked for each outcome, so a guard that set the right status but still ran the
    // exposition handler would fail here.
    if (c.status == 200) {
      EXPECT_NE(rec.body.find("scrapes_total 1\n"), std::string::npos) << rec.body;
    } else if (c.status == 401) {
      EXPECT_EQ(rec.body, R"({"error":"unauthorized"})");
      EXPECT_EQ(rec.headers().Get("WWW-Authenticate"), "Bearer");
    } else {
      EXPECT_EQ(rec.body.find("scrapes_total"), std::string::npos);
    }
  }
}

TEST(RegisterMetricsEndpoint, WarningsAndResult) {
  auto guarded = Mount(kToken, false);
  EXPECT_TRUE(guarded->mounted);
  EXPECT_TRUE(guarded->warnings.empty());

  auto closed = Mount("", false);
  EXPECT_FALSE(closed->mounted);
  EXPECT_EQ(closed->warnings,
            std::vector<std::string>{
                "/metrics endpoint disabled: set METRICS_AUTH_TOKEN to protect it with a bearer "
                "token, or METRICS_ALLOW_UNAUTHENTICATED=true to serve it without auth"});

  auto open = Mount("", true);
  EXPECT_TRUE(open->mounted);
  EXPECT_EQ(open->warnings,
            std::vector<std::string>{
                "Serving /metrics without authentication (METRICS_ALLOW_UNAUTHENTICATED=true); "
                "ensure it is not reachable from untrusted networks"});

  // Without a handler neither the token nor the open flag matters, and unlike the closed case
  // above there is no warning, since nothing was meant to be served.
  auto off = Mount(kToken, true, /*with_handler=*/false);
  EXPECT_FALSE(off->mounted);
  EXPECT_TRUE(off->warnings.empty());

  // Only GET is routed.
  http::Request post = http::NewRequest("POST", "/metrics");
  // The right token is sent so that the 404 can come only from the method and not from the guard.
  post.headers.Set("Authorization", "Bearer " + kToken);
  EXPECT_EQ(http::ServeRecorded(http::Engine::AsHandler(guarded->engine), post).code, 404);

  // A path already taken mounts nothing and says why; no Warn is fine.
  auto engine = std::make_shared<http::Engine>();
  // Takes the path first. The config below leaves Warn empty, and calling an empty std::function
  // throws, so the refusal also has to cope with having nobody to tell.
  ASSERT_TRUE(engine->GET("/metrics", prom::NewHandler(SmallRegistry())));
  EXPECT_FALSE(RegisterMetricsEndpoint(
      *engine, {.Path = "/metrics", .Handler = prom::NewHandler(SmallRegistry()),
                .AuthToken = kToken}));
}

// Write callback for curl, which may deliver one body in several pieces, hence the append.
// Returning any number other than size * n would make curl abort the transfer with a write error.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(RegisterMetricsEndpoint, ServesTheGatewayMetricsOverLoopback) {
  auto instruments = metrics::Instruments::New(true);
  ASSERT_TRUE(instruments.has_value());
  (*instruments)->RecordRequest("1", "openai", "gpt", 200);

  auto engine = std::make_shared<http::Engine>();
  ASSERT_TRUE(RegisterMetricsEndpoint(
      *engine, {.Path = "/metrics", .Handler = prom::NewHandler((*instruments)->registry()),
                .AuthToken = kToken}));
  // Port 0 lets the system choose a free port, so the URL can be built only after Start, from the
  // port the server reports.
  auto server = http::Server::New({.host = "127.0.0.1", .port = 0, .io_threads = 1},
                                  http::Engine::AsHandler(engine));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  ASSERT_TRUE((*server)->Start());
  std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/metrics";

  struct Case {
    const char* what;
    const char* authorization;
    bool gzip;
    long status;
  } cases[] = {
      {"token, plain", "Authorization: Bearer s3cret-token", false, 200},
      {"token, gzip", "Authorization: Bearer s3cret-token", true, 200},
      {"no token", nullptr, false, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new handle for each row keeps the header list and the gzip option of one row from carrying
    // over to the next.
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string body;
    curl_slist* headers = nullptr;
    if (c.authorization) headers = curl_slist_append(headers, c.authorization);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // curl keeps only the pointer to the list, so it must live until the transfer is done and is
    // freed after it. For the row without a token the list is null and adds no header.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (c.gzip) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    // curl writes a long through this pointer, so the variable must not be narrowed to int.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    EXPECT_EQ(status, c.status);
    // Exposition renders the text anew, so the equality also relies on a scrape leaving the series
    // unchanged.
    if (status == 200) {
      // curl undoes the gzip, so both must read as the registry's text.
      EXPECT_EQ(body, (*instruments)->registry()->Exposition());
      EXPECT_NE(body.find("loomdesk_llm_requests_total{app_id=\"1\""), std::string::npos);
    }
  }
  EXPECT_TRUE((*server)->Shutdown(std::chrono::milliseconds(2000)));
}

}  // namespace
}  // namespace pontrel::pkg::middleware
