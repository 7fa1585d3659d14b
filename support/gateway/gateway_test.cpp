/*
 * Checks the module's error chain and its start-up values. Both tests use the one Module that
 * Init() keeps for the whole process, so whichever runs first builds it. The check of the sweep
 * intervals depends on that order and runs only when nothing was registered before.
 */
#include "support/gateway/gateway.h"

#include <gtest/gtest.h>

#include "support/gateway/sweep_timer.h"

namespace pontrel::support::gateway {
namespace {

TEST(GatewayModule, StorageConnectionErrorWrapsRedisDown) {
  const Module& m = Init();
  EXPECT_EQ(m.ErrRedisIsDown.message(), "storage: Redis is either down or was not configured");
  EXPECT_EQ(m.ErrStorageConn.message(),
            "Error trying to get singleton instance: storage: Redis is either down or was not "
            "configured");
  EXPECT_TRUE(IsRedisDown(m.ErrStorageConn));
  EXPECT_TRUE(IsRedisDown(m.ErrRedisIsDown));
  // Three links deep: the walk passes both wrapping texts and matches at the innermost cause.
  EXPECT_TRUE(IsRedisDown(Wrap("failed to save session", m.ErrStorageConn)));
  // The same words without the cause are not the error.
  EXPECT_FALSE(IsRedisDown(Error(m.ErrStorageConn.message())));
  EXPECT_FALSE(IsRedisDown(Error("storage: Redis is up")));
  ASSERT_NE(m.ErrStorageConn.cause(), nullptr);
  EXPECT_EQ(m.ErrStorageConn.Root().message(), m.ErrRedisIsDown.message());
}

TEST(GatewayModule, StartUpValues) {
  // Read before Init(), because building the module registers the sweeps; once the other test has
  // run in the same process, the count is no longer 0.
  const size_t before = SweepTimer::Process().Intervals().size();
  Module& m = Init();
  const auto intervals = SweepTimer::Process().Intervals();
  if (before == 0) {
    // The ten regular-expression caches sweep every 300 s.
    ASSERT_EQ(intervals.size(), 10u);
    for (auto interval : intervals) EXPECT_EQ(interval, std::chrono::seconds(300));
  }
  for (const RegexCache& c : m.regex_caches) {
    EXPECT_TRUE(c.isEnabled);
    EXPECT_EQ(c.ttl, std::chrono::seconds(60));
    EXPECT_EQ(c.cache->Count(), 0u);
  }
  EXPECT_EQ(m.eventMap.at("RateLimitSmoothingUp"), "Rate limit increased with smoothing");
  EXPECT_EQ(m.eventMap.at("RateLimitSmoothingDown"), "Rate limit decreased with smoothing");
  EXPECT_TRUE(m.translations.empty());
  EXPECT_EQ(m.rawLog.GetLevel(), LogLevel::kInfo);
  EXPECT_EQ(&Init(), &m);
}

}  // namespace
}  // namespace pontrel::support::gateway
