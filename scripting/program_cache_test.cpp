/*
 * Checks the digest against a known value, and the cache's reuse, eviction and treatment of failed
 * compilations. Hits and misses are told apart through the compilation count.
 */
#include "scripting/program_cache.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace pontrel::scripting {
namespace {

namespace tengo = platform::tengo;

TEST(Sha256, KnownDigest) {
  EXPECT_EQ(platform::encoding::HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ProgramCache, CompilesEachSourceOnceAndDropsTheLeastRecentlyUsed) {
  ProgramCache cache(2);
  tengo::CompileOptions options{.globals = {"x"}};
  auto a = cache.Get("x = 1", options);
  ASSERT_TRUE(a) << a.error().message();
  auto again = cache.Get("x = 1", options);
  ASSERT_TRUE(again);
  // The same address shows that the second lookup returned the stored program and not an equal new
  // one.
  EXPECT_EQ(a->get(), again->get());
  EXPECT_EQ(cache.compilations(), 1u);

  ASSERT_TRUE(cache.Get("x = 2", options));
  ASSERT_TRUE(cache.Get("x = 1", options));  // "x = 1" is now the most recent
  ASSERT_TRUE(cache.Get("x = 3", options));  // evicts "x = 2"
  EXPECT_EQ(cache.size(), 2u);
  // Five lookups so far: three distinct sources were compiled and the two repeats of "x = 1" were
  // hits.
  EXPECT_EQ(cache.compilations(), 3u);
  ASSERT_TRUE(cache.Get("x = 1", options));
  EXPECT_EQ(cache.compilations(), 3u);
  ASSERT_TRUE(cache.Get("x = 2", options));
  // "x = 2" was evicted, so asking for it again compiles a fourth time.
  EXPECT_EQ(cache.compilations(), 4u);
}

TEST(ProgramCache, KeepsNoFailure) {
  ProgramCache cache(4);
  tengo::CompileOptions options;
  EXPECT_FALSE(cache.Get("x = ", options));
  EXPECT_FALSE(cache.Get("x = ", options));
  // A failed compilation leaves no entry behind, even after a second try.
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace pontrel::scripting
