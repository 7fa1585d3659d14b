/*
 * Keeps the entries in a list ordered by use and finds them through a hash index that holds
 * iterators into it. Every change to one is matched in the other under the same lock.
 */
#include "secrets/cache.h"

namespace pontrel::secrets {

std::optional<std::string> Cache::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Splicing relinks the node without copying it, so the iterator in the index stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->value;
}

void Cache::Put(std::string_view key, std::string value) {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->value = std::move(value);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_) {
    // The index entry goes first, because its key is a view of the string that pop_back destroys.
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  // List nodes never move, so the index may view the key stored in them.
  order_.push_front(Entry{std::string(key), std::move(value)});
  index_.emplace(order_.front().key, order_.begin());
}

void Cache::Remove(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  // Copied out first, as erasing the index entry invalidates it.
  Order::iterator entry = it->second;
  index_.erase(it);
  order_.erase(entry);
}

size_t Cache::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

Cache& StartupCache() {
  // Never deleted, so it can still be used while other statics are destroyed at exit.
  static Cache* cache = new Cache(4096);
  return *cache;
}

}  // namespace pontrel::secrets
