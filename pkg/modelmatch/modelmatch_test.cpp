/*
 * Runs one table through both Allowed and AllowList, so the one-shot and the precompiled form must
 * give the same answer for each row.
 */
#include "pkg/modelmatch/modelmatch.h"

#include <gtest/gtest.h>

namespace pontrel::pkg::modelmatch {
namespace {

TEST(Allowed, MatchesPatternsAnywhereInTheName) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::string model;
    bool want;
  };
  // The list {""} is not the empty list: its single pattern compiles and is found in any name,
  // whereas {} allows everything without matching. The two rows with "gpt-[4" show that a broken
  // pattern neither turns the list into an empty one nor disables its neighbours.
  const Case cases[] = {
      {"empty list allows all", {}, "anything", true},
      {"empty list allows the empty name", {}, "", true},
      {"substring", {"gpt-4o"}, "gpt-4o-mini", true},
      {"exact", {"gpt-4o"}, "gpt-4o", true},
      {"anchored refuses longer", {"^gpt-4o$"}, "gpt-4o-mini", false},
      {"anchored allows exact", {"^gpt-4o$"}, "gpt-4o", true},
      {"unescaped dot matches any character", {"gpt-3.5-turbo"}, "gpt-3x5-turbo", true},
      {"case-sensitive", {"gpt-4o"}, "GPT-4O", false},
      {"case-insensitive flag", {"(?i)gpt-4o"}, "GPT-4O", true},
      {"only a broken pattern allows nothing", {"gpt-[4"}, "gpt-[4", false},
      {"a broken pattern is skipped", {"gpt-[4", "gpt-4o"}, "gpt-4o", true},
      {"the empty pattern allows all", {""}, "claude", true},
      {"no pattern matches", {"^claude", "gemini"}, "gpt-4o", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Allowed(c.patterns, c.model), c.want);
    EXPECT_EQ(AllowList(c.patterns).Allows(c.model), c.want);
  }
}

}  // namespace
}  // namespace pontrel::pkg::modelmatch
