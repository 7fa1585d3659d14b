/*
 * Checks the spelling of canonical header names, the multimap under mixed-case names, and path
 * cleaning along with its quick test, using tables of input and expected output for the two text
 * conversions.
 */
#include "platform/http/headers.h"

#include <gtest/gtest.h>

#include "platform/http/path.h"

namespace pontrel::platform::http {
namespace {

TEST(CanonicalHeaderKey, FollowsTheWireConvention) {
  struct Case { std::string_view in, want; };
  // A space or a non-ASCII byte leaves the whole name as it was, including a first letter that
  // would otherwise be raised. A leading hyphen counts as a hyphen like the rest, so "-x" becomes
  // "-X".
  const Case cases[] = {{"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"},
                        {"mcp-session-id", "Mcp-Session-Id"}, {"a", "A"},
                        {"with space", "with space"}, {"x-\xC3\xA9", "x-\xC3\xA9"},
                        {"-x", "-X"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(Headers, CaseInsensitiveMultimap) {
  Headers h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.Add("content-type", "text/plain");
  EXPECT_EQ(h.Get("X-a"), "1");
  EXPECT_EQ(h.Values("x-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(h.begin()->name, "X-A");
  h.Set("x-a", "3");
  // Both earlier values collapse into one field; the size of 2 below is that field plus
  // Content-Type.
  EXPECT_EQ(h.Values("X-A"), (std::vector<std::string_view>{"3"}));
  EXPECT_EQ(h.size(), 2u);
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(CleanPath, LexicalCleanUp) {
  struct Case { std::string_view in, want; };
  // Climbing above the root stays at the root. A final slash survives, but a final dot segment
  // does not leave one: "/a/." gives "/a", "/a/./" gives "/a/". Names such as ".a" and "..." are
  // ordinary segments.
  const Case cases[] = {{"", "/"}, {"/", "/"}, {"/a/b", "/a/b"}, {"/a//b", "/a/b"},
                        {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"},
                        {"/a/b/", "/a/b/"}, {"/a/..", "/"}, {"a/b", "/a/b"}, {"/a/b/..", "/a"},
                        {"/a/b/../", "/a/"}, {"//", "/"}, {"///a", "/a"}, {"/a/b//", "/a/b/"},
                        {"/.", "/"}, {"/..", "/"}, {"/a/.", "/a"}, {"/a/./", "/a/"},
                        {"/.a/..b/c.", "/.a/..b/c."}, {"/.../a", "/.../a"}, {".", "/"},
                        {"a/", "/a/"}, {"/llm/rest/x/v1/chat/completions",
                                        "/llm/rest/x/v1/chat/completions"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
    // The quick test agrees with the cleaning it spares.
    EXPECT_EQ(IsCleanPath(c.in), c.in == c.want);
  }
}

}  // namespace
}  // namespace pontrel::platform::http
