#pragma once
// CredentialCache: the outcome of recent successful API-token checks, so
// that a client's next requests are let in without a trip to the database.
//
// An entry maps the SHA-256 digest of a presented secret (the secret itself
// is never kept) to the token's credential id and its app, and is served
// only while all of these hold: it is younger than the cache's time to
// live, its token has not expired, and the change counter still reads what
// it read before the records were looked up. Any stored change to tokens,
// apps, LLMs and the rest moves the counter, so a revoked token, a
// deactivated app or a changed link is seen by the very next request.
// Refusals are never stored: what is refused is asked again every time.
//
// Without a counter, or with a time to live of zero, the cache keeps
// nothing. It holds at most `max_entries`; when full it drops what is
// stale, and everything if nothing is. Safe from any thread; no lock is
// held beyond a map access.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "models/records.h"
#include "platform/time/time.h"
#include "services/record_generation.h"

namespace pontrel::proxy::core {

class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct View {
    uint64_t credential_id = 0;
    std::string key_id;
    std::shared_ptr<const models::App> app;
  };

  // `changes` may be null (nothing is kept) and must outlive the cache.
  CredentialCache(const services::RecordGeneration* changes, std::chrono::milliseconds ttl,
                  size_t max_entries);

  bool enabled() const { return changes_ != nullptr && ttl_.count() > 0 && max_entries_ > 0; }

  // The key of a secret: its SHA-256 digest, raw bytes. Empty when the
  // digest failed: every secret would share that key, so Find never finds
  // it and Store never keeps it.
  static std::string KeyOf(std::string_view secret);

  // The counter as read now: take it before looking the records up, and
  // give it to Store with what was read.
  uint64_t Generation() const { return changes_ == nullptr ? 0 : changes_->Current(); }

  // The view stored under `key` when it may still be served.
  std::optional<View> Find(const std::string& key);

  // Keeps `view` for `key`, read after the counter showed `generation`;
  // `expires_at` is the token's own end, if it has one. Nothing is kept
  // when the counter moved meanwhile or the token is already past its end.
  void Store(std::string key, uint64_t generation, View view,
             std::optional<platform::time::Time> expires_at);

  // Drops every entry (a reload of the proxy).
  void Clear();

  size_t size() const;

 private:
  struct Entry {
    View view;
    uint64_t generation = 0;
    Clock::time_point until;
    std::optional<platform::time::Time> expires_at;
  };
  bool Servable(const Entry& entry, Clock::time_point now) const;
  void EvictLocked(Clock::time_point now);

  const services::RecordGeneration* changes_;
  const std::chrono::milliseconds ttl_;
  const size_t max_entries_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace pontrel::proxy::core
