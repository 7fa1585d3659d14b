#pragma once
// Repository: the API gateway module's TTL cache. Entries live for a
// time-out given when they are set (or the cache's default lifetime); an
// expired entry is no longer found, and a periodic sweep on the process's
// SweepTimer removes expired entries so that Count() shrinks again.
//
// Values are held as std::any: callers store one type per key and read it
// back with std::any_cast. Thread-safe; every operation takes the cache's
// own lock for a few lines.

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pontrel::support::gateway {

class Repository {
 public:
  virtual ~Repository() = default;
  // Entries held, expired ones not yet swept included.
  virtual size_t Count() const = 0;
  virtual void Delete(std::string_view key) = 0;
  // Removes every entry.
  virtual void Flush() = 0;
  // The value under `key`, or nullopt when there is none or it expired.
  virtual std::optional<std::any> Get(std::string_view key) const = 0;
  // Stores `value` for `timeout_s` seconds; 0 or less means the cache's
  // default lifetime.
  virtual void Set(std::string_view key, std::any value, int64_t timeout_s) = 0;
};

// A cache whose entries live `default_expiration_s` seconds unless Set says
// otherwise (0 or less: they never expire), swept every
// `cleanup_interval_s` seconds when that is positive (otherwise never; the
// sweep schedule ends with the cache).
std::unique_ptr<Repository> New(int64_t default_expiration_s, int64_t cleanup_interval_s);

}  // namespace pontrel::support::gateway
