/*
 * Sends in-memory requests through two routers, Engine and Mux, and compares the recorded answers.
 * Test handlers write their own name and the path parameters into the body, and test middleware
 * appends to X-Chain, so an answer tells which route ran, what it captured and which middleware it
 * passed. The last tests work below the routers: they generate many paths for a template and
 * require its matcher to agree with the RE2 match, which serves as the reference.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "platform/http/engine.h"
#include "platform/http/mux.h"
#include "platform/http/mux_internal.h"
#include "platform/http/recorder.h"

namespace pontrel::platform::http {
namespace {

using boost::asio::awaitable;

// A handler answering its name and the path parameters it saw.
Handler Named(std::string name) {
  // The coroutine reads name out of the closure, not out of its own frame, so the Handler must
  // stay alive until the awaitable has finished.
  return [name](Request& r, ResponseWriter& w) -> awaitable<void> {
    std::string body = name;
    // Parameters are written in the order the router stored them, so a body such as "rest
    // llmSlug=my-llm rest=v1/chat/completions" checks order as well as values.
    for (const PathParam& p : r.params) body += " " + p.name + "=" + p.value;
    w.Write(body);
    co_return;
  };
}

Middleware Tag(std::string tag) {
  return [tag](Handler next) -> Handler {
    return [tag, next](Request& r, ResponseWriter& w) -> awaitable<void> {
      // The tag is added on the way in, before next runs, so X-Chain lists the outermost
      // middleware first.
      w.header().Add("X-Chain", tag);
      co_await next(r, w);
    };
  };
}

// A row that leaves out want_location still has Location compared with an empty string, so it also
// checks that no redirect target was sent.
struct RouteCase {
  std::string_view name, method, target;
  int want_status;
  std::string_view want_body;
  std::string_view want_location = "";
};

void RunCases(const Handler& handler, const std::vector<RouteCase>& cases) {
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each row: the router leaves its parameters on the request, and those of
    // one row must not show up in the next.
    Request req = NewRequest(c.method, c.target);
    ResponseRecorder w = ServeRecorded(handler, req);
    EXPECT_EQ(w.code, c.want_status);
    EXPECT_EQ(w.body, c.want_body);
    EXPECT_EQ(w.headers().Get("Location"), c.want_location);
  }
}

// GoogleTest builds a new fixture for each test, so the route that RefusesConflictingRoutes adds
// does not reach the others.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    engine_->Use(Tag("global"));
    // Registration reports failure through its return value. EXPECT is used because the ASSERT
    // macros return from the function, which a constructor does not allow.
    EXPECT_TRUE(engine_->GET("/health", Named("health")));
    EXPECT_TRUE(engine_->GET("/", Named("info")));
    RouterGroup api = engine_->Group("/api/v1", {Tag("auth")});
    EXPECT_TRUE(api.GET("/llms", Named("list")));
    EXPECT_TRUE(api.POST("/llms", Named("create")));
    EXPECT_TRUE(api.GET("/llms/:id", Named("get")));
    EXPECT_TRUE(api.GET("/llms/:id/stats", Named("stats")));
    EXPECT_TRUE(api.GET("/plugins/health", Named("plugin-health")));
    // Shares its position with the static "health" above. Since that one has only GET, DELETE
    // /plugins/health must fall back to the DELETE route below with id=health.
    EXPECT_TRUE(api.GET("/plugins/:id", Named("plugin")));
    EXPECT_TRUE(api.DELETE("/plugins/:id", Named("delete-plugin")));
    // The catch-all value keeps its leading slash: /llm/rest/x gives path=/rest/x, and /llm/ gives
    // path=/.
    EXPECT_TRUE(engine_->Any("/llm/*path", Named("proxy")));
  }
  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>();
};

TEST_F(EngineTest, RoutesRedirectsAndNotFound) {
  // A path that differs from a route only by its trailing slash is redirected: GET with 301 and a
  // small HTML body, POST with 307 and no body, so that the client repeats the method. The query
  // string is carried over. An empty segment does not satisfy :id, so /llms//stats is not found.
  RunCases(Engine::AsHandler(engine_), {
      {"static", "GET", "/health", 200, "health"},
      {"root", "GET", "/", 200, "info"},
      {"wrong method is 404, not 405", "DELETE", "/health", 404, "404 page not found"},
      {"unknown", "GET", "/nope", 404, "404 page not found"},
      {"param", "GET", "/api/v1/llms/7", 200, "get id=7"},
      {"param then static", "GET", "/api/v1/llms/7/stats", 200, "stats id=7"},
      {"static before param", "GET", "/api/v1/plugins/health", 200, "plugin-health"},
      {"param where static lacks method", "DELETE", "/api/v1/plugins/health", 200,
       "delete-plugin id=health"},
      {"trailing slash GET", "GET", "/api/v1/llms/", 301,
       "<a href=\"/api/v1/llms\">Moved Permanently</a>.\n\n", "/api/v1/llms"},
      {"trailing slash POST", "POST", "/api/v1/llms/", 307, "", "/api/v1/llms"},
      {"trailing slash keeps query", "POST", "/api/v1/llms/?a=1", 307, "", "/api/v1/llms?a=1"},
      {"missing slash before catch-all", "POST", "/llm", 307, "", "/llm/"},
      {"catch-all", "POST", "/llm/rest/x/v1/chat", 200, "proxy path=/rest/x/v1/chat"},
      {"catch-all empty rest", "PATCH", "/llm/", 200, "proxy path=/"},
      {"empty param segment", "GET", "/api/v1/llms//stats", 404, "404 page not found"},
  });
}

// The server asks the engine for the body policy at the head and then
// serves the request: the match made for the policy is the one served,
// unless something in between changed the request's method or path, or
// another engine made it.
TEST_F(EngineTest, TheMatchMadeForTheBodyPolicyIsServedWhileThePathStands) {
  Handler serve = Engine::AsHandler(engine_);
  struct Case {
    std::string_view name, method, target;
    std::string_view rewrite_method, rewrite_path;  // empty: left alone
    std::string_view want_body;
  };
  // The first two rows can reuse the match made for the policy. The others change the path or the
  // method afterwards and need a new lookup, including the row where the first lookup found
  // nothing.
  const Case cases[] = {
      {"as matched", "GET", "/api/v1/llms/7/stats", "", "", "stats id=7"},
      {"catch-all", "POST", "/llm/rest/x/v1/chat", "", "", "proxy path=/rest/x/v1/chat"},
      {"path rewritten", "POST", "/llm/rest/x/v1/chat", "", "/llm/stream/y", "proxy path=/stream/y"},
      {"path rewritten to another route", "GET", "/api/v1/llms/7", "", "/health", "health"},
      {"method rewritten", "DELETE", "/api/v1/plugins/9", "GET", "", "plugin id=9"},
      {"no route at the head", "GET", "/nope", "", "/api/v1/llms/3", "get id=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = NewRequest(c.method, c.target);
    (void)engine_->BodyPolicyFor(req);
    // The rewrite has to come after BodyPolicyFor and before serving, the window in which a
    // remembered match can go stale.
    if (!c.rewrite_method.empty()) req.method = std::string(c.rewrite_method);
    if (!c.rewrite_path.empty()) req.path = std::string(c.rewrite_path);
    ResponseRecorder w = ServeRecorded(serve, req);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, c.want_body);
  }
  // A match another engine made at the head is not this engine's.
  auto other = std::make_shared<Engine>();
  // Both engines know this pattern, and neither method nor path changes, so only the engine's
  // identity tells the matches apart. Reusing the wrong one would answer "other id=5".
  ASSERT_TRUE(other->GET("/api/v1/llms/:id", Named("other")));
  Request req = NewRequest("GET", "/api/v1/llms/5");
  (void)other->BodyPolicyFor(req);
  ResponseRecorder w = ServeRecorded(serve, req);
  EXPECT_EQ(w.body, "get id=5");
}

TEST_F(EngineTest, MiddlewareOrderAndNotFoundChain) {
  Handler h = Engine::AsHandler(engine_);
  Request ok = NewRequest("GET", "/api/v1/llms");
  ResponseRecorder w = ServeRecorded(h, ok);
  // The engine's own middleware wraps that of the group, so "global" comes before "auth".
  EXPECT_EQ(w.headers().Values("X-Chain"), (std::vector<std::string_view>{"global", "auth"}));
  Request missing = NewRequest("GET", "/nope");
  ResponseRecorder w404 = ServeRecorded(h, missing);
  // An unmatched request still passes the engine's middleware, but not the group's. Mux differs
  // here: its middleware is skipped on a miss.
  EXPECT_EQ(w404.headers().Values("X-Chain"), (std::vector<std::string_view>{"global"}));
  EXPECT_EQ(w404.headers().Get("Content-Type"), "text/plain");
}

TEST_F(EngineTest, RefusesConflictingRoutes) {
  EXPECT_FALSE(engine_->GET("/health", Named("again")));
  // Conflicts with /api/v1/llms/:id from the fixture: one position cannot carry two parameter
  // names for the same method.
  EXPECT_FALSE(engine_->GET("/api/v1/llms/:other", Named("other")));
  // A catch-all has to be the last part of the pattern, and a parameter needs a name after its
  // colon.
  EXPECT_FALSE(engine_->GET("/x/*rest/more", Named("bad")));
  EXPECT_FALSE(engine_->GET("/x/:", Named("bad")));
  // The same path and parameter name under a method not used there yet is no conflict.
  EXPECT_TRUE(engine_->PUT("/api/v1/llms/:id", Named("update")));
}

TEST(Engine, MethodNotAllowedWhenAsked) {
  // The option is off by default, which is why the fixture's engine answers DELETE /health with
  // 404.
  auto engine = std::make_shared<Engine>(EngineOptions{.handle_method_not_allowed = true});
  ASSERT_TRUE(engine->GET("/a", Named("a")));
  ASSERT_TRUE(engine->POST("/a", Named("a")));
  Request req = NewRequest("DELETE", "/a");
  ResponseRecorder w = ServeRecorded(Engine::AsHandler(engine), req);
  EXPECT_EQ(w.code, 405);
  EXPECT_EQ(w.headers().Get("Allow"), "GET, POST");
}

class MuxTest : public ::testing::Test {
 protected:
  MuxTest() {
    mux_->Handle("/.well-known/oauth-protected-resource", Named("meta")).Methods({"GET", "OPTIONS"});
    mux_->Handle("/llm/rest/{llmSlug}/{rest:.*}", Named("rest")).Methods({"POST"});
    mux_->Handle("/datasource/{dsSlug}", Named("ds")).Methods({"POST"});
    mux_->Handle("/datasource/{dsSlug}/vector", Named("vector")).Methods({"POST"});
    mux_->Handle("/tools/{toolSlug}", Named("tool")).Methods({"GET", "POST", "PUT", "DELETE"});
    mux_->Handle("/tools/{toolSlug}/mcp", Named("mcp")).Methods({"POST"});
    mux_->Handle("/files/{name:[a-z]+}.json", Named("file"));
    mux_->Handle("/items/{id:[0-9]+}", Named("item"));
    // Added after the routes, yet it must wrap them: MiddlewareOnlyOnMatch expects "mw" from a
    // route registered above.
    mux_->Use(Tag("mw"));
    // A bad template does not stop Handle, so the mux's status is checked once after the
    // registrations. True means no error.
    EXPECT_TRUE(mux_->error());
  }
  std::shared_ptr<Mux> mux_ = std::make_shared<Mux>();
};

TEST_F(MuxTest, RoutesInOrderWith405And404) {
  // A plain {var} takes one non-empty segment, while {rest:.*} may be empty and may cross slashes;
  // the slash before it is still required. A path that fits a route with the wrong method gives
  // 405, one that fits none 404. Matching sees the decoded path, so %0A is a real newline, which
  // "." refuses, and a lone %C3 is broken UTF-8. Paths with dot segments or double slashes are
  // redirected with 301, whatever the method.
  RunCases(Mux::AsHandler(mux_), {
      {"literal", "GET", "/.well-known/oauth-protected-resource", 200, "meta"},
      {"vars and rest", "POST", "/llm/rest/my-llm/v1/chat/completions", 200,
       "rest llmSlug=my-llm rest=v1/chat/completions"},
      {"empty rest", "POST", "/llm/rest/my-llm/", 200, "rest llmSlug=my-llm rest="},
      {"nothing after slug", "POST", "/llm/rest/my-llm", 404, "404 page not found\n"},
      {"wrong method", "GET", "/llm/rest/my-llm/v1/x", 405, ""},
      {"wrong method on literal", "DELETE", "/.well-known/oauth-protected-resource", 405, ""},
      {"segment var", "POST", "/datasource/docs", 200, "ds dsSlug=docs"},
      {"longer route", "POST", "/datasource/docs/vector", 200, "vector dsSlug=docs"},
      {"var does not cross slash", "POST", "/datasource/a/b", 404, "404 page not found\n"},
      {"custom pattern", "GET", "/files/abc.json", 200, "file name=abc"},
      {"custom pattern refuses", "GET", "/files/ab1.json", 404, "404 page not found\n"},
      {"digits pattern", "GET", "/items/42", 200, "item id=42"},
      {"digits pattern refuses", "GET", "/items/4x", 404, "404 page not found\n"},
      {"utf-8 segment", "POST", "/datasource/caf%C3%A9", 200, "ds dsSlug=caf\xc3\xa9"},
      {"invalid utf-8 segment", "POST", "/datasource/caf%C3", 404, "404 page not found\n"},
      {"control byte in segment", "POST", "/datasource/a%09b", 200, "ds dsSlug=a\tb"},
      {"newline in rest", "POST", "/llm/rest/my-llm/a%0Ab", 404, "404 page not found\n"},
      {"dot segment redirect", "POST", "/llm/rest/./x/y?k=v", 301, "", "/llm/rest/x/y?k=v"},
      {"dotdot redirect", "GET", "/tools/a/../b", 301, "", "/tools/b"},
      {"double slash redirect", "GET", "/tools//b", 301, "", "/tools/b"},
      {"unknown", "GET", "/other", 404, "404 page not found\n"},
  });
}

TEST_F(MuxTest, MiddlewareOnlyOnMatch) {
  Handler h = Mux::AsHandler(mux_);
  Request hit = NewRequest("POST", "/tools/t/mcp");
  EXPECT_EQ(ServeRecorded(h, hit).headers().Get("X-Chain"), "mw");
  Request miss = NewRequest("POST", "/nothing");
  ResponseRecorder w = ServeRecorded(h, miss);
  // The not-found answer is given outside the middleware chain.
  EXPECT_FALSE(w.headers().Has("X-Chain"));
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Mux, ReportsBadTemplates) {
  struct Case { std::string_view name, tmpl, want_prefix; };
  // Errors about a variable quote only the text between its braces, such as ":x", whereas errors
  // about balance or the pattern quote the whole template.
  const Case cases[] = {
      {"unclosed", "/a/{b", "mux: unbalanced braces in \"/a/{b\""},
      {"stray close", "/a/b}", "mux: unbalanced braces in \"/a/b}\""},
      {"empty name", "/a/{:x}", "mux: missing name or pattern in \":x\""},
      {"empty pattern", "/a/{b:}", "mux: missing name or pattern in \"b:\""},
      {"bad regex", "/a/{b:(}", "mux: invalid pattern in \"/a/{b:(}\": "},
      {"capture group", "/a/{b:(x)}",
       "mux: route /a/{b:(x)} contains capture groups in its regexp. Only non-capturing groups "
       "are accepted: e.g. (?:pattern) instead of (pattern)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mux for each row, so that an error left by an earlier template cannot satisfy the last
    // check.
    Mux mux;
    const Status& error = mux.Handle(c.tmpl, Named("x")).error();
    ASSERT_FALSE(error);
    // Only the prefix is compared, because the message for a bad pattern goes on with further text
    // after the colon.
    EXPECT_TRUE(error.error().message().starts_with(c.want_prefix)) << error.error().message();
    EXPECT_EQ(error.error().kind(), ErrorKind::kInvalidArgument);
    EXPECT_FALSE(mux.error());
  }
}

std::string PrintablePath(std::string_view path) {
  std::string out;
  // Unsigned matters: with a signed char, a byte such as 0xC3 would be negative and its shift
  // would index before kHex. Here it gives 12 and 3, printed as \xc3.
  for (unsigned char c : path) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Turns the parameters into one string, so a comparison covers names, values and order, and a
// failure prints readably.
std::string RenderParams(const std::vector<PathParam>& params) {
  std::string out;
  for (const PathParam& p : params) out += "[" + p.name + "=" + PrintablePath(p.value) + "]";
  return out;
}

// The template with every variable replaced by the value `pick` gives for
// its position.
template <class Pick>
std::string FillTemplate(std::string_view tmpl, Pick pick) {
  std::string out;
  size_t var = 0;
  while (!tmpl.empty()) {
    size_t open = tmpl.find('{');
    // Without a further brace, open is npos and substr copies the whole remaining text, after
    // which the loop ends.
    out += tmpl.substr(0, open);
    if (open == std::string_view::npos) break;
    // Needs a closing brace after each opening one, and no braces inside a pattern. PathsFor is
    // called only after Parse has accepted the template, and Parse refuses unbalanced braces.
    size_t close = tmpl.find('}', open);
    out += pick(var++);
    tmpl.remove_prefix(close + 1);
  }
  return out;
}

std::set<std::string> PathsFor(std::string_view tmpl) {
  std::string many_segments;
  for (int i = 0; i < 500; ++i) many_segments += "ab/";
  // Besides ordinary slugs, the values hold slashes, control bytes, NUL, valid UTF-8 of two to
  // four bytes, and broken UTF-8: a lone lead or continuation byte, a surrogate, an overlong form
  // and a code point above U+10FFFF.
  const std::string values[] = {
      "x", "gpt-4o", "42", "", "a/b", "v1/chat/completions", "/", "//", "x/", "%2F", "%", ".", "..",
      "a.b", "a b", "{x}", "\t", "\r", "\x7f", "\x01", std::string("a\0b", 3), std::string(1, '\0'),
      "\n", "a\nb", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\x80",
      "\xed\xa0\x80", "\xe0\x80\xaf", "\xf4\x90\x80\x80", std::string(4096, 'a'), many_segments};
  std::set<std::string> paths = {"", "/", "//", "///", "a", "/a", std::string(tmpl)};
  // Prefixes of the raw template, cut inside the braces too, must be treated as ordinary text.
  for (size_t n = 0; n < tmpl.size(); ++n) paths.insert(std::string(tmpl.substr(0, n)));
  for (const std::string& v : values) {
    // The value goes into all variables, then into the first alone, then into all but the first.
    // For "/{a}/{b}" and "42" that gives /42/42, /42/x and /x/42. Repeats, as with a single
    // variable, vanish in the set.
    const std::string filled[] = {
        FillTemplate(tmpl, [&](size_t) { return v; }),
        FillTemplate(tmpl, [&](size_t i) { return i == 0 ? v : std::string("x"); }),
        FillTemplate(tmpl, [&](size_t i) { return i == 0 ? std::string("x") : v; })};
    for (const std::string& p : filled) {
      for (std::string_view suffix : {"", "/", "x", "/x", "\n", "\xff"}) {
        paths.insert(p + std::string(suffix));
      }
    }
  }
  for (std::string_view v : {"x", "ab/c"}) {
    const std::string p = FillTemplate(tmpl, [&](size_t) { return std::string(v); });
    // Cuts a filled path at every byte, so that paths also end in the middle of a literal or just
    // before a slash.
    for (size_t n = 0; n < p.size(); ++n) paths.insert(p.substr(0, n));
  }
  return paths;
}

// Selects the paths on which the plain matcher has to agree with RE2 without any fallback.
bool AsciiWithoutNewline(std::string_view path) {
  for (unsigned char c : path) {
    if (c >= 0x80 || c == '\n') return false;
  }
  return true;
}

TEST(MuxPathTemplate, PlainMatcherAnswersAsRegexpDoes) {
  struct Case { std::string_view tmpl; bool want_plain; };
  // Rows stand on both sides of each limit: eight variables are plain and nine are not; ".*" is
  // plain at the end but not before more text; a variable must fill its segment, so {x}.json is
  // left to RE2. Writing out [^/]+ counts as a plain variable. The template holding a NUL is given
  // its length, 8, since a C string would end at that byte.
  const Case cases[] = {
      // The proxy's templates.
      {"/llm/rest/{llmSlug}/{rest:.*}", true},
      {"/llm/stream/{llmSlug}/{rest:.*}", true},
      {"/llm/call/{llmSlug}/{rest:.*}", true},
      {"/datasource/{dsSlug}", true},
      {"/datasource/{dsSlug}/vector", true},
      {"/datasource/{dsSlug}/metadata", true},
      {"/datasource/{dsSlug}/embeddings", true},
      {"/tools/{toolSlug}", true},
      {"/tools/{toolSlug}/mcp", true},
      {"/tools/{toolSlug}/mcp/sse", true},
      {"/tools/{toolSlug}/mcp/message", true},
      {"/ai/{routeId}/v1/chat/completions", true},
      {"/ai/{routeId}/v1/completions", true},
      {"/anthropic/{routeId}/v1/messages", true},
      {"/{unmatched:.*}", true},
      // Edges of what the plain matcher takes.
      {"{whole}", true},
      {"{all:.*}", true},
      {"/a/{x}/", true},
      {"/{a}/{b}/{c}", true},
      {"/{a:[^/]+}/b", true},
      {std::string_view("/n\0l/{x}", 8), true},
      {"/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}", true},
      // And of what it leaves to RE2.
      {"/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}", false},
      {"/a/{x}.json", false},
      {"/{a}{b}", false},
      {"/{a}{rest:.*}", false},
      {"/{rest:.*}/x", false},
      {"/{rest:.*}{more:.*}", false},
      {"/items/{id:[0-9]+}", false},
      {"/caf\xc3\xa9/{x}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PrintablePath(c.tmpl));
    internal::PathTemplate t = internal::PathTemplate::Parse(c.tmpl);
    ASSERT_TRUE(t.error());
    EXPECT_EQ(t.has_plain_matcher(), c.want_plain);
    int matches = 0, left_to_regexp = 0;
    for (const std::string& path : PathsFor(c.tmpl)) {
      // A match replaces the params; a miss leaves them alone.
      const std::vector<PathParam> before = {{"kept", "yes"}};
      // All three start with the same entry, so a matcher that clears or partly fills the list on
      // a miss is caught by the comparison, as is one that appends on a match.
      std::vector<PathParam> want = before, got = before, plain = before;
      const bool want_match = t.MatchRegexp(path, want);
      // Match is the call under test. It must equal the RE2 result on every generated path,
      // whichever matcher answered.
      EXPECT_EQ(t.Match(path, got), want_match) << PrintablePath(path);
      EXPECT_EQ(RenderParams(got), RenderParams(want)) << PrintablePath(path);
      matches += want_match;
      if (!c.want_plain) continue;
      // Calls the plain matcher directly, without the fallback in Match, to see where it differs
      // on its own.
      const bool plain_match = t.MatchPlain(path, plain);
      if (AsciiWithoutNewline(path)) {
        EXPECT_EQ(plain_match, want_match) << PrintablePath(path);
        EXPECT_EQ(RenderParams(plain), RenderParams(want)) << PrintablePath(path);
      } else if (plain_match != want_match) {
        // On other bytes it may differ in one direction only, by taking a path that RE2 refuses.
        // Match must not pass such an answer on, which the comparison above checks.
        EXPECT_TRUE(plain_match) << "plain matcher refused what RE2 took: " << PrintablePath(path);
        ++left_to_regexp;
      }
    }
    // Guards against an empty success: if no path matched, both sides would agree on nothing but
    // misses.
    EXPECT_GT(matches, 0);
    // The paths include some the plain matcher would get wrong on its own.
    if (c.want_plain) {
      EXPECT_GT(left_to_regexp, 0);
    }
  }
}

// A byte the plain matcher would take where RE2 does not ('\n' in ".*",
// bytes >= 0x80), at any place of paths of every length up to 40, sends the
// match to RE2.
TEST(MuxPathTemplate, OddBytesAnywhereFallBackToRegexp) {
  const std::string odd_bytes[] = {"\n", "\x80", "\xc3", "\xff", "\xed\xa0\x80"};
  for (std::string_view tmpl : {"{all:.*}", "/{x}"}) {
    SCOPED_TRACE(tmpl);
    internal::PathTemplate t = internal::PathTemplate::Parse(tmpl);
    ASSERT_TRUE(t.has_plain_matcher());
    for (size_t size = 2; size <= 40; ++size) {
      // Starts at 1 to keep the leading slash that "/{x}" needs. Sizes 2 to 40 give 780 positions,
      // so 3900 paths for each template with the five odd strings.
      for (size_t at = 1; at < size; ++at) {
        for (const std::string& odd : odd_bytes) {
          std::string path = "/" + std::string(size - 1, 'a');
          // Replaces one byte with the whole odd string: size 4 and position 2 turn "/aaa" into
          // "/a", the odd bytes, then "a". The three-byte string makes the path two bytes longer.
          path.replace(at, 1, odd);
          std::vector<PathParam> want, got;
          // The expected answer is taken from RE2 instead of being written down, since the two
          // templates need not treat each odd byte alike.
          const bool want_match = t.MatchRegexp(path, want);
          EXPECT_EQ(t.Match(path, got), want_match) << PrintablePath(path);
          EXPECT_EQ(RenderParams(got), RenderParams(want)) << PrintablePath(path);
        }
      }
    }
  }
}

}  // namespace
}  // namespace pontrel::platform::http
