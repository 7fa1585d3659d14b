#include "proxy/core/credential_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "models/records.h"
#include "services/record_generation.h"

namespace pontrel::proxy::core {
namespace {

using std::chrono::milliseconds;

TEST(CredentialCache, KeepsNoMoreThanItsBound) {
  services::RecordGeneration changes;
  CredentialCache cache(&changes, milliseconds(60'000), 3);
  auto app = std::make_shared<const models::App>();
  for (int i = 0; i < 10; ++i) {
    cache.Store(CredentialCache::KeyOf("secret-" + std::to_string(i)), changes.Current(),
                {.credential_id = static_cast<uint64_t>(i), .key_id = "k", .app = app},
                std::nullopt);
    EXPECT_LE(cache.size(), 3u);
  }
  EXPECT_TRUE(cache.Find(CredentialCache::KeyOf("secret-9")));
  // A view read before a change is not kept at all.
  const uint64_t before = changes.Current();
  changes.Bump();
  cache.Store(CredentialCache::KeyOf("late"), before, {.app = app}, std::nullopt);
  EXPECT_FALSE(cache.Find(CredentialCache::KeyOf("late")));
  EXPECT_FALSE(cache.Find(CredentialCache::KeyOf("secret-9")));
}

}  // namespace
}  // namespace pontrel::proxy::core
