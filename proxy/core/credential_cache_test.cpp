#include "proxy/core/credential_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The key is the secret's SHA-256 however often a thread asks: each call
// starts its digest afresh.
TEST(CredentialCache, KeysAreTheSecretsDigest) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Hex(CredentialCache::KeyOf("abc")), abc);
    EXPECT_EQ(Hex(CredentialCache::KeyOf("")), empty);
  }
  std::string other;
  std::thread([&other] { other = Hex(CredentialCache::KeyOf("abc")); }).join();
  EXPECT_EQ(other, abc);

  // The key of a failed digest is empty and is never kept.
  services::RecordGeneration changes;
  CredentialCache cache(&changes, milliseconds(60'000), 3);
  cache.Store("", changes.Current(), {.app = std::make_shared<const models::App>()}, std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.Find(""));
}

}  // namespace
}  // namespace pontrel::proxy::core
