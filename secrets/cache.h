#pragma once
// A bounded least-recently-used cache of texts, and the process's start-up
// instance of it (room for 4096 entries). Thread-safe.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pontrel::secrets {

class Cache {
 public:
  // A capacity of 0 keeps nothing.
  explicit Cache(size_t capacity) : capacity_(capacity) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value under key, which then counts as the most recently used.
  std::optional<std::string> Get(std::string_view key);
  // Stores or replaces the value (most recently used); when the cache is
  // full the least recently used entry goes.
  void Put(std::string_view key, std::string value);
  // Drops the entry, if any.
  void Remove(std::string_view key);
  size_t Size() const;
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  using Order = std::list<Entry>;

  const size_t capacity_;
  mutable std::mutex mu_;
  Order order_;  // most recently used first; guarded by mu_
  std::unordered_map<std::string_view, Order::iterator> index_;  // keys view into order_; guarded by mu_
};

// Created empty when first asked for; lives as long as the process.
Cache& StartupCache();

}  // namespace pontrel::secrets
