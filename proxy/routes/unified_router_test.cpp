// The unified router: the base path setting, the model name split, the
// rewrite onto the "/ai/" routes as seen by the handler behind it, and the
// model list and the rewrite through the proxy's real request chain, with
// the stored configuration in memory.

#include "proxy/routes/unified_router.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>

#include "logger/captured_log.h"
#include "platform/http/recorder.h"
#include "proxy/core/context.h"
#include "proxy/proxy.h"
#include "proxy/testing/test_support.h"
#include "services/budget_service_interface.h"
#include "services/service_interface.h"

namespace pontrel::proxy::routes {
using namespace pontrel::proxy::testing;
using namespace pontrel::proxy::core;
namespace {

namespace http = platform::http;

TEST(NormalizeUnifiedRouterBasePath, CleansTheSettingOrFallsBack) {
  struct Case {
    std::string_view setting, want;
  };
  // The dot cases exercise the cleaning: in "/a/./b/../c" the ".." takes "b" away and leaves
  // "/a/c", while "/.." cannot climb above the root, ends as "/" and so becomes the default. "/my
  // api" and "/api/v%1" survive the cleaning and fail on a character outside the segment set.
  const Case cases[] = {
      {"", "/v1"},
      {"  v1/ ", "/v1"},
      {"/api//llm/", "/api/llm"},
      {"/", "/v1"},
      {"//", "/v1"},
      {"/a/./b/../c", "/a/c"},
      {"/..", "/v1"},
      {"gw/openai.v2~x_y-z", "/gw/openai.v2~x_y-z"},
      {"/my api", "/v1"},
      {"/api/v%1", "/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(NormalizeUnifiedRouterBasePath(c.setting), c.want);
  }
}

TEST(NormalizeUnifiedRouterBasePath, WarnsAboutTheSegmentItRefuses) {
  logger::CapturedLog log;
  EXPECT_EQ(NormalizeUnifiedRouterBasePath(" /api/my gw/ "), "/v1");
  EXPECT_EQ(NormalizeUnifiedRouterBasePath("/api/gw"), "/api/gw");
  const std::vector<std::string> lines = log.Lines();
  // Two calls but one line: the accepted setting logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  // The warning quotes the setting as it was given, with its outer spaces and trailing slash, but
  // the segment as it stands after cleaning.
  EXPECT_NE(lines[0].find("WRN Invalid unified router base path \" /api/my gw/ \" (segment "
                          "\"my gw\"); falling back to /v1"),
            std::string::npos)
      << lines[0];
}

TEST(ParseUnifiedModel, SplitsAtTheFirstSlash) {
  struct Case {
    std::string_view name, slug, model;  // slug empty: refused
  };
  // "a/b" is the shortest name that passes: the slash is at 1 and 2 is still below the size of 3.
  // The "hf" case keeps its second slash inside the model, because the split looks for the first
  // one only.
  const Case cases[] = {
      {"openai/gpt-4o", "openai", "gpt-4o"},
      {"hf/meta-llama/Llama-3", "hf", "meta-llama/Llama-3"},
      {"a/b", "a", "b"},
      {"gpt-4o", "", ""},
      {"openai/", "", ""},
      {"/gpt-4o", "", ""},
      {"/", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UnifiedModel> got = ParseUnifiedModel(c.name);
    if (c.slug.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "model '" + std::string(c.name) + "' is not in '<vendor>/<model>' format");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->route_slug, c.slug);
    EXPECT_EQ(got->model, c.model);
  }
}

// What the handler behind the router was given.
struct Seen {
  // Stays 0 when the router answers by itself, which is how the tests tell a refusal from a
  // request passed on.
  int calls = 0;
  std::string method, path, target, body, content_length;
};

// The handler keeps a reference to `seen`, so `seen` must outlive it. The table tests make a fresh
// one for each case, so the count starts at 0 again.
http::Handler Recording(Seen& seen) {
  return [&seen](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    ++seen.calls;
    seen.method = r.method;
    seen.path = r.path;
    seen.target = r.target;
    seen.body = r.body;
    seen.content_length = std::string(r.headers.Get("Content-Length"));
    w.WriteHeader(299);
    co_return;
  };
}

// A body that does not parse gives a null value and no exception, so the caller's is_object()
// assertion fails and prints the body.
boost::json::value ParseBody(const http::ResponseRecorder& w) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(w.body, ec);
  return ec ? boost::json::value() : v;
}

TEST(UnifiedRouter, RewritesChatAndCompletionRequestsOntoTheAIRoutes) {
  struct Case {
    std::string name, base, target, body, want_target, want_body;
  };
  // In the sorted case "z" moves from first to last, while the inner "b" stays before "a", because
  // sorting touches the top level alone. The 30-digit seed would lose digits if it went through a
  // double. In the duplicate case the route is "o" and not "x", since the later member has
  // replaced the earlier one before the name is read.
  const std::vector<Case> cases = {
      {"chat", "/v1", "/v1/chat/completions",
       R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"hi"}]})",
       "/ai/openai/v1/chat/completions",
       R"({"messages":[{"role":"user","content":"hi"}],"model":"gpt-4o"})"},
      {"completion", "/v1", "/v1/completions", R"({"prompt":"x","model":"my_llm-2/gpt"})",
       "/ai/my_llm-2/v1/completions", R"({"model":"gpt","prompt":"x"})"},
      {"model of three parts", "/v1", "/v1/chat/completions",
       R"({"model":"hf/meta-llama/Llama-3"})", "/ai/hf/v1/chat/completions",
       R"({"model":"meta-llama/Llama-3"})"},
      {"members sorted, values compacted and kept as sent", "/v1", "/v1/chat/completions",
       "{ \"z\" : [1 , 2.50, 1e2 ,{\"b\" : \"a b\",\"a\":null}] ,\n \"model\":\"o/m\",\t"
       "\"seed\": 123456789012345678901234567890, \"a\":true }",
       "/ai/o/v1/chat/completions",
       R"({"a":true,"model":"m","seed":123456789012345678901234567890,"z":[1,2.50,1e2,{"b":"a b","a":null}]})"},
      {"escapes kept, <>& escaped", "/v1", "/v1/chat/completions",
       R"({"model":"o/m","s":"<b> & \"q\" \u00e9 é"})", "/ai/o/v1/chat/completions",
       R"({"model":"m","s":"\u003cb\u003e \u0026 \"q\" \u00e9 é"})"},
      {"a later duplicate wins", "/v1", "/v1/chat/completions",
       R"({"model":"x/first","n":1,"model":"o/second"})", "/ai/o/v1/chat/completions",
       R"({"model":"second","n":1})"},
      {"query kept", "/v1", "/v1/chat/completions?trace=1", R"({"model":"o/m"})",
       "/ai/o/v1/chat/completions?trace=1", R"({"model":"m"})"},
      {"base path of its own", "api//gw/", "/api/gw/chat/completions", R"({"model":"o/m"})",
       "/ai/o/v1/chat/completions", R"({"model":"m"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    // The base goes in as the case spells it. "api//gw/" then has to match a request to
    // "/api/gw/...", which shows that the handler normalises the setting itself.
    http::Handler router = NewUnifiedRouterHandler(Recording(seen), c.base);
    http::Request r = http::NewRequest("POST", c.target, c.body);
    http::ResponseRecorder w = http::ServeRecorded(router, r);
    ASSERT_EQ(seen.calls, 1) << w.body;
    // The path carries no query. Without a "?" find gives npos and substr keeps the whole target.
    const std::string want_path = c.want_target.substr(0, c.want_target.find('?'));
    EXPECT_EQ(seen.path, want_path);
    EXPECT_EQ(seen.target, c.want_target);
    EXPECT_EQ(seen.body, c.want_body);
    // size() counts bytes, as Content-Length does, so the case with "é" also checks that
    // characters are not counted instead.
    EXPECT_EQ(seen.content_length, std::to_string(c.want_body.size()));
  }
}

TEST(UnifiedRouter, PassesOtherRequestsOnUnchanged) {
  struct Case {
    std::string method, target;
  };
  // Each case misses on the method, the path or both. The GET to the chat path fails on the method
  // alone, and the POST with a trailing slash shows that the path has to match exactly.
  const Case cases[] = {
      {"GET", "/v1/chat/completions"}, {"GET", "/v1/models"}, {"POST", "/v1/chat/completions/"},
      {"POST", "/v1/embeddings"},      {"POST", "/v1/chat"},
  };
  // The router would rewrite this body on a matching route, so finding it untouched shows that no
  // rewrite took place.
  const std::string body = R"({"model":"openai/gpt-4o"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Seen seen;
    http::Handler router = NewUnifiedRouterHandler(Recording(seen), "/v1");
    http::Request r = http::NewRequest(c.method, c.target, body);
    http::ServeRecorded(router, r);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.path, r.path);
    EXPECT_EQ(seen.body, body);
    // The request was built without this header. The router sets it only along with a rewritten
    // body, so it has to be empty here.
    EXPECT_EQ(seen.content_length, "");
  }
}

TEST(UnifiedRouter, RefusesBodiesItCannotRoute) {
  const std::string kFormat =
      "must be in '<vendor>/<model>' format (e.g. 'openai/gpt-4o'); the vendor prefix is the "
      "LLM route slug configured on this gateway";
  struct Case {
    std::string name, body;
    int status;
    std::string message;  // exact, or the start when it ends in "*"
  };
  // A refusal with a cause comes out wrapped as "[ERROR] msg: ... err: ...", and one without a
  // cause is the bare message. Where the cause is the parser's own error, the case ends in "*" so
  // that the parser's wording is not pinned.
  const std::vector<Case> cases = {
      {"bare model", R"({"model":"gpt-4o"})", 400, "model 'gpt-4o' " + kFormat},
      {"no model after the slash", R"({"model":"openai/"})", 400, "model 'openai/' " + kFormat},
      {"no slug", R"({"model":"/gpt-4o"})", 400, "model '/gpt-4o' " + kFormat},
      {"dot in the slug", R"({"model":"open.ai/gpt-4o"})", 400,
       "model 'open.ai/gpt-4o' " + kFormat},
      {"no model", R"({"messages":[]})", 400, "model '' " + kFormat},
      {"numeric model", R"({"model":4})", 400, "invalid request body: 'model' must be a string"},
      {"null model", R"({"model":null})", 400, "invalid request body: 'model' must be a string"},
      {"not JSON", "{\"model\":", 400,
       "[ERROR] msg: invalid request body: expected an OpenAI-format JSON object err: *"},
      {"empty body", "", 400,
       "[ERROR] msg: invalid request body: expected an OpenAI-format JSON object err: *"},
      {"array", R"([{"model":"o/m"}])", 400,
       "[ERROR] msg: invalid request body: expected an OpenAI-format JSON object err: cannot "
       "unmarshal array into value of type object"},
      {"one byte over the limit", "", 413, "request body exceeds the 10485760 byte limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    http::Handler router = NewUnifiedRouterHandler(Recording(seen), "/v1");
    // The oversized body is all spaces and so not valid JSON either. Getting 413 and not 400 shows
    // that the size is checked before the parse.
    std::string body = c.status == 413 ? std::string(kUnifiedRouterMaxBodyBytes + 1, ' ') : c.body;
    http::Request r = http::NewRequest("POST", "/v1/chat/completions", std::move(body));
    http::ResponseRecorder w = http::ServeRecorded(router, r);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    // These refusals are about the body and not the credential, so they must not carry an
    // authentication challenge.
    EXPECT_FALSE(w.headers().Has("WWW-Authenticate"));
    ASSERT_TRUE(w.body.ends_with("}\n")) << w.body;
    boost::json::value v = ParseBody(w);
    ASSERT_TRUE(v.is_object()) << w.body;
    const boost::json::object& error = v.at("error").as_object();
    const std::string message(error.at("message").as_string());
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 1))) << message;
      // The size compared with still counts the "*", so at least two characters of error text must
      // follow the fixed part.
      EXPECT_GT(message.size(), c.message.size());
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(error.at("type"), "invalid_request_error");
    // The code sets the size refusal apart; the type is the same for all cases.
    EXPECT_EQ(error.at("code"),
              c.status == 413 ? "context_length_exceeded" : "invalid_request_error");
  }
}

TEST(UnifiedRouter, TakesABodyOfExactlyTheLimit) {
  Seen seen;
  http::Handler router = NewUnifiedRouterHandler(Recording(seen), "/v1");
  std::string body = R"({"model":"o/m"})";
  // Pads 15 bytes of JSON with spaces up to the limit. Trailing space is valid after a JSON value,
  // and the rebuilt body drops it.
  body.resize(kUnifiedRouterMaxBodyBytes, ' ');
  http::Request r = http::NewRequest("POST", "/v1/completions", std::move(body));
  http::ServeRecorded(router, r);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.body, R"({"model":"m"})");
}

// ---- Through the proxy's request chain ---------------------------------------

constexpr std::string_view kSecret = "unified-app-secret";


// The stored configuration: LLMs and one app with one credential.
using testing::MemoryService;

// Gives a default status to every check and ignores usage, so no test has to set up budgets.
class OpenBudgets : public services::BudgetServiceInterface {
 public:
  Result<services::BudgetStatus> CheckBudget(const models::App&, const models::LLM*) override {
    return services::BudgetStatus{};
  }
  void AnalyzeBudgetUsage(const models::App&, const models::LLM*) override {}
};

// Runs the real proxy on an in-memory service. A test that needs other data or another Config must
// arrange it before Build, which creates the proxy and loads it.
class UnifiedThroughProxy : public ::testing::Test {
 protected:
  UnifiedThroughProxy() {
    // Each LLM covers one case of the model list: the first has its default among the allowed
    // models, the second has nothing but a default, the third is never linked to the app, and the
    // fourth has an empty name, a repeated name and no default.
    service_->llms = {
        LLM(1, "OpenAI Prod", "openai", {"gpt-4o", "gpt-4o-mini"}, "gpt-4o"),
        LLM(2, "Claude", "anthropic", {}, "claude-3-5-sonnet"),
        LLM(3, "Not Linked", "openai", {"gpt-4o"}, "gpt-4o"),
        LLM(4, "Only Default Empty", "ollama", {"", "llama3", "llama3"}, ""),
    };
    models::App& app = service_->app;
    app = testing::ActiveApp(kSecret, "unified app");
    // Index 2, "Not Linked", is left out on purpose: the proxy loads it, but the app may not use
    // it. The tests for the list and for the credential check both depend on that gap.
    app.llms = {service_->llms[0], service_->llms[1], service_->llms[3]};
  }

  static models::LLM LLM(uint64_t id, std::string name, std::string vendor,
                         std::vector<std::string> allowed, std::string default_model) {
    models::LLM l;
    l.id = id;
    l.name = std::move(name);
    l.vendor = std::move(vendor);
    // A loopback address, as no test here expects an answer from a vendor.
    l.api_endpoint = "http://127.0.0.1:9/v1";
    l.api_key = "sk-vendor";
    l.active = true;
    l.allowed_models = std::move(allowed);
    l.default_model = std::move(default_model);
    return l;
  }

  std::shared_ptr<Proxy> Build(Config config = {}) {
    auto proxy = Proxy::New(service_, std::make_shared<OpenBudgets>(), std::move(config));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(proxy->Reload());
    return proxy;
  }

  static http::ResponseRecorder Serve(const http::Handler& handler, std::string_view method,
                                      std::string_view target, std::string body = {},
                                      bool with_secret = true) {
    http::Request r = http::NewRequest(method, target, std::move(body));
    // Without the secret no Authorization header is sent at all, which is not the same case as a
    // wrong secret.
    if (with_secret) r.headers.Set("Authorization", "Bearer " + std::string(kSecret));
    return http::ServeRecorded(handler, r);
  }

  // The initializer runs before the constructor's body, so the service exists by the time the body
  // fills it.
  std::shared_ptr<MemoryService> service_ = std::make_shared<MemoryService>();
};

TEST_F(UnifiedThroughProxy, ListsTheModelsOfTheAppsOwnLLMs) {
  std::shared_ptr<Proxy> proxy = Build();
  http::ResponseRecorder w = Serve(proxy->Handler(), "GET", "/v1/models");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  // Four entries remain from the three linked LLMs: the default gpt-4o and the second llama3 are
  // dropped as repeats, and the empty names are skipped. The ids start with slugs such as
  // "openai-prod" and not with the stored name "OpenAI Prod", and they are sorted, so "claude"
  // comes before the app's first LLM.
  EXPECT_EQ(w.body, R"({"object":"list","data":[)"
                    R"({"id":"claude/claude-3-5-sonnet","object":"model","owned_by":"anthropic"},)"
                    R"({"id":"only-default-empty/llama3","object":"model","owned_by":"ollama"},)"
                    R"({"id":"openai-prod/gpt-4o","object":"model","owned_by":"openai"},)"
                    R"({"id":"openai-prod/gpt-4o-mini","object":"model","owned_by":"openai"}]})"
                    "\n");
}

TEST_F(UnifiedThroughProxy, ListsNothingForAnAppWithoutLoadedLLMs) {
  // The app is linked to id 99, which the service's own LLM list does not hold, so no loaded LLM
  // matches it. The answer is still 200, with an empty array and not null.
  service_->app.llms = {LLM(99, "Gone", "openai", {"gpt-4o"}, "gpt-4o")};
  std::shared_ptr<Proxy> proxy = Build();
  http::ResponseRecorder w = Serve(proxy->Handler(), "GET", "/v1/models");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, "{\"object\":\"list\",\"data\":[]}\n");
}

TEST_F(UnifiedThroughProxy, TheModelListNeedsAnApp) {
  std::shared_ptr<Proxy> proxy = Build();
  // Without a credential the credential check refuses first.
  http::ResponseRecorder refused = Serve(proxy->Handler(), "GET", "/v1/models", {}, false);
  // The exact status belongs to the credential check, so the test pins only that no list gets out.
  EXPECT_NE(refused.code, 200);
  EXPECT_EQ(refused.body.find("\"object\":\"list\""), std::string::npos) << refused.body;

  // The handler itself refuses a request that carries no app.
  http::Handler list = [proxy](http::Request& r,
                               http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    // Running this stage alone leaves out the credential check, so the context has no app and the
    // handler's own null check has to answer.
    static constexpr Stage kAlone[] = {&HandleUnifiedListModels};
    co_await RunStages(kAlone, proxy->state(), r, w);
  };
  http::ResponseRecorder w = Serve(list, "GET", "/v1/models", {}, false);
  EXPECT_EQ(w.code, 401);
  // Unlike the router's 400 and 413 answers, this one must carry the challenge header.
  EXPECT_TRUE(w.headers().Get("WWW-Authenticate").starts_with("Bearer realm=\"MCPResources\""))
      << w.headers().Get("WWW-Authenticate");
  boost::json::value v = ParseBody(w);
  ASSERT_TRUE(v.is_object()) << w.body;
  EXPECT_EQ(v.at("error").at("message"), "authentication required");
  EXPECT_EQ(v.at("error").at("type"), "authentication_error");
}

// The secret is valid in both requests, so the outcome depends on the model name alone.
// "not-linked/gpt-4o" is well formed, gets rewritten and is refused further on with 401, while
// "gpt-4o" stops in the router with 400.
TEST_F(UnifiedThroughProxy, RewrittenRequestsPassTheCredentialCheckOfTheirLLM) {
  std::shared_ptr<Proxy> proxy = Build();
  http::Handler handler = proxy->Handler();
  // "not-linked" is loaded but not the app's: refused as a direct "/ai/"
  // request to it would be.
  http::ResponseRecorder refused = Serve(handler, "POST", "/v1/chat/completions",
                                         R"({"model":"not-linked/gpt-4o","messages":[]})");
  EXPECT_EQ(refused.code, 401) << refused.body;
  // The text is checked as well as the status, because the model list's 401 has a different
  // message.
  EXPECT_NE(refused.body.find("Invalid API key or insufficient permissions."), std::string::npos)
      << refused.body;

  // A malformed name never reaches the credential check of an LLM.
  http::ResponseRecorder bad =
      Serve(handler, "POST", "/v1/chat/completions", R"({"model":"gpt-4o"})");
  EXPECT_EQ(bad.code, 400) << bad.body;
}

TEST_F(UnifiedThroughProxy, ADisabledRouterServesNothingUnderTheBasePath) {
  // Both the default base and one of its own are tried, since the switch has to win over a
  // configured path too.
  for (std::string_view base : {"/v1", "/gw"}) {
    SCOPED_TRACE(base);
    Config config;
    config.UnifiedRouterBasePath = std::string(base);
    config.DisableUnifiedRouter = true;
    std::shared_ptr<Proxy> proxy = Build(config);
    // An empty string is how the proxy reports that there is no unified router.
    EXPECT_EQ(proxy->UnifiedRouterBasePath(), "");
    http::Handler handler = proxy->Handler();
    const std::string b(base);
    http::ResponseRecorder list = Serve(handler, "GET", b + "/models");
    // The request carries the valid secret, so the 404 says that the route does not exist and not
    // that the caller was refused.
    EXPECT_EQ(list.code, 404) << list.body;
    http::ResponseRecorder chat = Serve(handler, "POST", b + "/chat/completions",
                                        R"({"model":"openai-prod/gpt-4o","messages":[]})");
    EXPECT_EQ(chat.code, 404) << chat.body;
  }
}

TEST_F(UnifiedThroughProxy, AConfiguredBasePathServesTheList) {
  Config config;
  // Given without a leading slash and with a trailing one, so the getter must return the
  // normalised "/openai/v2".
  config.UnifiedRouterBasePath = "openai/v2/";
  std::shared_ptr<Proxy> proxy = Build(config);
  EXPECT_EQ(proxy->UnifiedRouterBasePath(), "/openai/v2");
  http::Handler handler = proxy->Handler();
  EXPECT_EQ(Serve(handler, "GET", "/openai/v2/models").code, 200);
  // A configured base replaces the default and does not add to it, so the list is gone from "/v1".
  EXPECT_EQ(Serve(handler, "GET", "/v1/models").code, 404);
}

}  // namespace
}  // namespace pontrel::proxy::routes
