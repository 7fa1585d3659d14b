/*
 * Checks which keys survive eviction, the zero-capacity case and the size bound under threads. Get
 * refreshes what it finds, so the lookups in a test also decide what is evicted next.
 */
#include "secrets/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pontrel::secrets {
namespace {

TEST(Cache, EvictsTheLeastRecentlyUsed) {
  Cache cache(3);
  cache.Put("a", "1");
  cache.Put("b", "2");
  cache.Put("c", "3");
  ASSERT_EQ(cache.Get("a"), "1");  // b is now the oldest
  cache.Put("b", "2b");            // replacing refreshes: c is the oldest
  cache.Put("d", "4");
  EXPECT_EQ(cache.Get("c"), std::nullopt);
  // These three lookups leave the order d, b, a, which is why b goes later.
  EXPECT_EQ(cache.Get("a"), "1");
  EXPECT_EQ(cache.Get("b"), "2b");
  EXPECT_EQ(cache.Get("d"), "4");
  EXPECT_EQ(cache.Size(), 3u);

  cache.Remove("a");
  cache.Remove("missing");
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  cache.Put("e", "5");
  cache.Put("f", "6");  // full again: the oldest left is b
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.Size(), 3u);
}

TEST(Cache, ZeroCapacityKeepsNothing) {
  Cache cache(0);
  cache.Put("a", "1");
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(Cache, StaysWithinCapacityUnderConcurrentUse) {
  Cache cache(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // Four threads share 200 possible keys for 64 places, so evictions are constant; i = 1
        // gives key 7 in thread 0 and 8 in thread 1.
        std::string key = std::to_string((i * 7 + t) % 200);
        cache.Put(key, key);
        // Another thread may have dropped the key since the Put, so a miss is fine, but a hit must
        // carry its own key.
        if (auto v = cache.Get(key)) {
          EXPECT_EQ(*v, key);
        }
        if (i % 5 == 0) cache.Remove(std::to_string(i % 200));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(cache.Size(), 64u);
}

TEST(Cache, StartupCacheStartsEmptyWithRoomFor4096) {
  // Holds only while nothing else in this process has used the shared instance.
  EXPECT_EQ(StartupCache().Size(), 0u);
  EXPECT_EQ(StartupCache().capacity(), 4096u);
}

}  // namespace
}  // namespace pontrel::secrets
