/*
 * Turns a presented secret into a digest key and serves the view stored under it while one shared
 * test, Servable, still passes. A caller takes the key and the counter first, tries Find, and
 * after a miss looks the records up and gives the result to Store with that earlier counter value.
 * Reading, storing and making room all ask the same test, so they agree on what is stale.
 */
#include "proxy/core/credential_cache.h"

#include <openssl/evp.h>

#include <utility>

namespace pontrel::proxy::core {

CredentialCache::CredentialCache(const services::RecordGeneration* changes,
                                 std::chrono::milliseconds ttl, size_t max_entries)
    : changes_(changes), ttl_(ttl), max_entries_(max_entries) {}

std::string CredentialCache::KeyOf(std::string_view secret) {
  // Fetched once: an implicit fetch on every digest costs more than the
  // digest of a short secret.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // One digest context per thread, set up again for each secret: making
  // and freeing one per call costs a third of the whole.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (context.ctx == nullptr || EVP_DigestInit_ex2(context.ctx, kSha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, secret.data(), secret.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest, &len) != 1) {
    return {};
  }
  // SHA-256 gives 32 bytes, any of which may be zero, so the length is passed rather than found
  // from a terminator.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

bool CredentialCache::Servable(const Entry& entry, Clock::time_point now) const {
  // The end is exclusive: an entry is stale at exactly `until`. That time is on the steady clock,
  // so setting the system clock neither lengthens nor shortens it.
  if (now >= entry.until) return false;
  // The counter is not null here, since Find and Store return early when enabled() is false.
  if (entry.generation != changes_->Current()) return false;
  return !entry.expires_at || platform::time::Now() < *entry.expires_at;
}

std::optional<CredentialCache::View> CredentialCache::Find(const std::string& key) {
  if (!enabled() || key.empty()) return std::nullopt;
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (!Servable(it->second, now)) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.view;
}

void CredentialCache::Store(std::string key, uint64_t generation, View view,
                            std::optional<platform::time::Time> expires_at) {
  if (!enabled() || key.empty()) return;
  const Clock::time_point now = Clock::now();
  Entry entry{.view = std::move(view),
              .generation = generation,
              .until = now + ttl_,
              .expires_at = expires_at};
  // If the counter read 7 before the lookup and reads 8 now, the view may be out of date and is
  // dropped here, before the lock is taken.
  if (!Servable(entry, now)) return;
  std::lock_guard lock(mu_);
  // Replacing a key already present does not grow the map, so it evicts nothing.
  if (entries_.size() >= max_entries_ && !entries_.contains(key)) EvictLocked(now);
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

void CredentialCache::EvictLocked(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& item) { return !Servable(item.second, now); });
  // With a bound of 3 and three servable entries the sweep frees nothing, so the map is emptied
  // and the new entry is left alone in it.
  if (entries_.size() >= max_entries_) entries_.clear();
}

void CredentialCache::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

size_t CredentialCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace pontrel::proxy::core
