/*
 * Checks the choice of origin and the headers written from it. The table passes its list straight
 * to the two-argument AllowOrigin and so does not depend on the environment. The header test goes
 * through CORS_ALLOWED_ORIGINS and needs that variable to be unset or empty.
 */
#include "pkg/corsutil/corsutil.h"

#include <gtest/gtest.h>

namespace pontrel::pkg::corsutil {
namespace {

TEST(AllowOrigin, FollowsTheListInOrder) {
  struct Case {
    const char* name;
    std::string_view list, origin;
    std::string want_origin;
    bool want_vary;
  };
  const Case cases[] = {
      {"no list", "", "https://a.example", "*", false},
      {"no list, no origin", "", "", "*", false},
      {"second entry, other case", "https://a.example, https://b.example", "HTTPS://B.EXAMPLE",
       "HTTPS://B.EXAMPLE", true},
      {"unlisted origin", "https://a.example, https://b.example", "https://c.example", "", true},
      {"star first wins", "*, https://a.example", "https://a.example", "*", false},
      {"listed before star", "https://a.example, *", "https://a.example", "https://a.example", true},
      {"no origin, no star", "https://a.example", "", "", true},
      {"empty entries skipped", " , ,https://a.example", "https://a.example", "https://a.example",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllowedOrigin got = AllowOrigin(c.origin, c.list);
    EXPECT_EQ(got.origin, c.want_origin);
    EXPECT_EQ(got.vary, c.want_vary);
  }
}

TEST(SetCORSHeadersFor, KeepsOtherVaryValuesAndFillsDefaults) {
  platform::http::Headers h;
  h.Add("Vary", "Accept-Encoding");
  // The process environment has no CORS_ALLOWED_ORIGINS in tests: "*".
  SetCORSHeadersFor(h, "https://a.example", "GET, OPTIONS", "", "");
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*");
  // The answer "*" does not vary, so the earlier Accept-Encoding stays the single value.
  EXPECT_EQ(h.Values("Vary").size(), 1u);
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), "Origin, Content-Type, Accept, Authorization");
  EXPECT_FALSE(h.Has("Access-Control-Expose-Headers"));
  EXPECT_EQ(h.Get("Access-Control-Max-Age"), "43200");
  EXPECT_FALSE(h.Has("Access-Control-Allow-Credentials"));

  // A fresh header set for the opposite case: given request and exposed headers must appear as
  // passed, with the default list not mixed in.
  platform::http::Headers t;
  SetCORSHeadersFor(t, "", "GET, POST, DELETE, OPTIONS", "Origin, Mcp-Session-Id",
                    "Mcp-Session-Id, WWW-Authenticate");
  EXPECT_EQ(t.Get("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(t.Get("Access-Control-Allow-Headers"), "Origin, Mcp-Session-Id");
  EXPECT_EQ(t.Get("Access-Control-Expose-Headers"), "Mcp-Session-Id, WWW-Authenticate");
}

}  // namespace
}  // namespace pontrel::pkg::corsutil
