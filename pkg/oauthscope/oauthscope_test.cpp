/*
 * Runs Grants over a table of scope texts and checks that a scope matches only as a whole, with
 * Unicode white space as the separator.
 */
#include "pkg/oauthscope/oauthscope.h"

#include <gtest/gtest.h>

namespace pontrel::pkg::oauthscope {
namespace {

TEST(Grants, MatchesWholeScopesExactly) {
  struct Case {
    const char* name;
    std::string_view scope_text;
    std::string_view required;
    bool want;
  };
  // The double space and the tab let one text cover both a run of separators and a single one.
  constexpr std::string_view kMixed = "read:llms  write:apps\tadmin";
  // "two words together" repeats the text's own double space and still fails, because Grants
  // compares one scope at a time.
  const Case cases[] = {
      {"first of three", kMixed, "read:llms", true},
      {"after double space", kMixed, "write:apps", true},
      {"after tab", kMixed, "admin", true},
      {"other case", kMixed, "Admin", false},
      {"two words together", kMixed, "read:llms  write:apps", false},
      {"two words single space", kMixed, "read:llms write:apps", false},
      {"prefix of a scope", kMixed, "read", false},
      {"empty text", "", "admin", false},
      {"empty required", kMixed, "", false},
      {"only space", " \t ", "", false},
      {"leading and trailing space", "\n admin \r\n", "admin", true},
      {"unicode space separates", "a\xE2\x80\x83" "admin", "admin", true},
      {"non-breaking space separates", "a\xC2\xA0" "b", "b", true},
      {"single scope", "admin", "admin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Grants(c.scope_text, c.required), c.want);
  }
}

}  // namespace
}  // namespace pontrel::pkg::oauthscope
