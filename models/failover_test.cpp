/*
 * Tests how gaps in the failover triggers are filled, which status codes survive, and that a
 * target is what enables failover. Results are compared as whole structs.
 */
#include "models/failover.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pontrel::models {
namespace {

TEST(LLMFailover, EffectiveTriggersFillGapsAndDropCodesThatCannotTrigger) {
  // Written out rather than taken from DefaultFailoverStatusCodes, so a changed default fails
  // here.
  const std::set<int> kDefaults = {408, 429, 500, 502, 503, 504};
  struct Case {
    std::string name;
    std::optional<LLMFailoverTriggers> triggers;
    ResolvedFailoverTriggers want;
  };
  // For example, {404, 503, 503, 429} loses 404 and one 503, leaving {429, 503}. At the range
  // ends, 407 and 600 fall out while 408, 500 and 599 stay.
  const Case cases[] = {
      {"no triggers", std::nullopt, {kDefaults, true, true, 0}},
      {"codes filtered and deduplicated", LLMFailoverTriggers{{404, 503, 503, 429}, {}, {}, 0},
       {{429, 503}, true, true, 0}},
      {"present but empty codes keep defaults", LLMFailoverTriggers{{}, {}, {}, 0},
       {kDefaults, true, true, 0}},
      {"only unusable codes give no code", LLMFailoverTriggers{{400, 401, 600, 499}, {}, {}, 0},
       {{}, true, true, 0}},
      {"range ends", LLMFailoverTriggers{{407, 408, 500, 599, 600}, {}, {}, 0},
       {{408, 500, 599}, true, true, 0}},
      {"on_timeout false, on_connection_error absent", LLMFailoverTriggers{{}, false, {}, 0},
       {kDefaults, false, true, 0}},
      {"on_connection_error false", LLMFailoverTriggers{{}, {}, false, 0},
       {kDefaults, true, false, 0}},
      {"negative attempt timeout", LLMFailoverTriggers{{}, {}, {}, -5}, {kDefaults, true, true, 0}},
      {"attempt timeout taken", LLMFailoverTriggers{{}, true, true, 12},
       {kDefaults, true, true, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target only fills the struct; EffectiveTriggers does not read it.
    LLMFailover failover{{{7, "gpt-4o"}}, c.triggers};
    EXPECT_EQ(failover.EffectiveTriggers(), c.want);
  }
}

TEST(LLMFailover, OnlyTargetsEnableFailover) {
  EXPECT_FALSE(LLMFailover{}.Enabled());
  EXPECT_FALSE((LLMFailover{{}, LLMFailoverTriggers{{429}, true, true, 5}}.Enabled()));
  // An empty model name still counts as a target.
  EXPECT_TRUE((LLMFailover{{{2, ""}}, std::nullopt}.Enabled()));
}

}  // namespace
}  // namespace pontrel::models
