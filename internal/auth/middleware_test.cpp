/*
 * Tests the token guard from its helpers up to the assembled chain. Two table tests call
 * ExtractToken and HasRequiredScopes directly, while the other two run requests through handlers
 * wrapped by the middlewares and compare status and body. A provider held in memory stands in for
 * the database: a test fills its map of tokens, the guard looks the presented token up there, and
 * the inner handler reports the app it sees.
 */
#include "internal/auth/middleware.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/http/recorder.h"

namespace pontrel::internal::auth {
namespace {

namespace http = platform::http;

// Tokens known by their text; "broken" makes validation itself fail.
class FakeProvider final : public services::AuthProvider {
 public:
  // The transparent comparator lets ValidateToken look up a string_view without building a
  // std::string.
  std::map<std::string, services::AuthResult, std::less<>> tokens;

  Result<std::string> GenerateToken(uint64_t, std::string_view, const services::Scopes&,
                                    std::chrono::nanoseconds) override {
    return std::unexpected(Error("not used"));
  }
  Result<services::TokenInfo> GetTokenInfo(std::string_view) override {
    return std::unexpected(Error("not used"));
  }
  Status RevokeToken(std::string_view) override { return std::unexpected(Error("not used")); }
  // Separates two kinds of failure: an error in the Result means validation could not be done and
  // becomes a 500, while a result that carries error text without valid set is an answer about the
  // token and becomes a 401.
  Result<services::AuthResult> ValidateToken(std::string_view token) override {
    if (token == "broken") return std::unexpected(Error("token validation failed: disk I/O error"));
    auto it = tokens.find(token);
    if (it == tokens.end()) return services::AuthResult{.error = std::string(services::kInvalidToken)};
    return it->second;
  }
};

services::AuthResult Valid(uint64_t app, services::Scopes scopes) {
  return services::AuthResult{.valid = true, .app_id = app, .scopes = std::move(scopes)};
}

TEST(ExtractToken, HeaderThenQuery) {
  struct Case {
    std::string_view name;
    std::string target;
    std::string header;  // empty: no header
    std::string want;
  };
  // "Bearer " yields empty text because the header, once present, rules out the query. In
  // "a%2Bb+c" the escape becomes a plus and the bare plus a blank, giving "a+b c". "tokens=abc"
  // shows that the key must match whole.
  const Case cases[] = {
      {"bearer", "/x", "Bearer abc", "abc"},
      {"lower-case bearer is taken whole", "/x", "bearer abc", "bearer abc"},
      {"bearer and nothing", "/x", "Bearer ", ""},
      {"other scheme whole", "/x", "Token abc", "Token abc"},
      {"query without header", "/x?token=abc", "", "abc"},
      {"query decoded", "/x?a=1&token=a%2Bb+c", "", "a+b c"},
      {"header wins over query", "/x?token=good", "Bearer bad", "bad"},
      {"neither", "/x?tokens=abc", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = http::NewRequest("GET", c.target);
    if (!c.header.empty()) r.headers.Set("Authorization", c.header);
    EXPECT_EQ(ExtractToken(r), c.want);
  }
}

TEST(HasRequiredScopes, WildcardsAndExactMatches) {
  using V = std::vector<std::string>;
  struct Case {
    services::Scopes held;
    V required;
    bool want;
  };
  // The wildcards count only on the held side: holding "admin" satisfies "anything", but requiring
  // "admin" is not met by "read". Absent scopes (nullopt) and an empty list both hold nothing.
  const Case cases[] = {
      {std::nullopt, {}, true},
      {std::nullopt, {"admin"}, false},
      {V{"*"}, {"admin", "x"}, true},
      {V{"admin"}, {"anything"}, true},
      {V{"read"}, {"admin"}, false},
      {V{"Admin"}, {"admin"}, false},
      {V{"read", "write"}, {"write", "read"}, true},
      {V{"read"}, {"read", "write"}, false},
      {V{}, {"read"}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(HasRequiredScopes(cases[i].held, cases[i].required), cases[i].want);
  }
}

TEST(AdminGuard, AnswersEachRefusalAndPassesAdmins) {
  auto provider = std::make_shared<FakeProvider>();
  provider->tokens["admin-token"] = Valid(1, std::vector<std::string>{"admin"});
  provider->tokens["star-token"] = Valid(2, std::vector<std::string>{"*"});
  provider->tokens["read-token"] = Valid(3, std::vector<std::string>{"read"});
  provider->tokens["expired"] = services::AuthResult{.error = std::string(services::kTokenExpired)};

  uint64_t seen_app = 0;
  http::Handler inner = [&seen_app](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    seen_app = GetAppID(r);
    w.Write("ok");
    co_return;
  };
  // RequireAuth stands first so that its result exists when RequireScopes looks for it; the other
  // way round, even a good token would be answered with "Authentication required".
  http::Handler guarded = http::Chain(inner, {RequireAuth(provider), RequireScopes({"admin"})});

  struct Case {
    std::string_view name;
    std::string header;
    int want_status;
    std::string want_body;
    uint64_t want_app;
  };
  const Case cases[] = {
      {"no token", "", 401, R"({"error":"Unauthorized","message":"Missing or invalid authorization token"})", 0},
      {"empty bearer", "Bearer ", 401, R"({"error":"Unauthorized","message":"Missing or invalid authorization token"})", 0},
      {"unknown", "Bearer nope", 401, R"({"error":"Unauthorized","message":"Invalid token"})", 0},
      {"expired", "Bearer expired", 401, R"({"error":"Unauthorized","message":"Token expired"})", 0},
      {"store fails", "Bearer broken", 500, R"({"error":"Internal Server Error","message":"Failed to validate token"})", 0},
      {"wrong scope", "Bearer read-token", 403, R"({"error":"Forbidden","message":"Insufficient permissions"})", 0},
      {"admin", "Bearer admin-token", 200, "ok", 1},
      {"star", "Bearer star-token", 200, "ok", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler writes this variable only when it is reached, so clearing it for each case makes
    // a final 0 prove that the refusal stopped the request.
    seen_app = 0;
    http::Request r = http::NewRequest("GET", "/api/v1/system/info");
    if (!c.header.empty()) r.headers.Set("Authorization", c.header);
    http::ResponseRecorder rec = http::ServeRecorded(guarded, r);
    EXPECT_EQ(rec.code, c.want_status);
    EXPECT_EQ(rec.body, c.want_body);
    EXPECT_EQ(seen_app, c.want_app);
    if (c.want_status != 200) {
      EXPECT_EQ(rec.headers().Get("Content-Type"), "application/json; charset=utf-8");
    }
    // Nothing of the result outlives the guarded chain.
    EXPECT_EQ(GetAuthResult(r), nullptr);
  }
}

// With no scopes required, the scope comparison alone would let the request pass, so the 401 can
// only come from the missing authentication result.
TEST(RequireScopes, WithoutAuthenticationIsUnauthorized) {
  http::Handler inner = [](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Write("ok");
    co_return;
  };
  http::Request r = http::NewRequest("GET", "/x");
  http::ResponseRecorder rec = http::ServeRecorded(http::Chain(inner, {RequireScopes({})}), r);
  EXPECT_EQ(rec.code, 401);
  EXPECT_EQ(rec.body, R"({"error":"Unauthorized","message":"Authentication required"})");
}

}  // namespace
}  // namespace pontrel::internal::auth
