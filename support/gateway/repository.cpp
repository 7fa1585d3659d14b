/*
 * Holds std::any values in a hash map, each with an optional deadline fixed when it is set. Get
 * treats an entry past its deadline as absent but leaves it in place; the sweep, called on
 * SweepTimer's thread, is what erases it. Callers and the sweep meet only at mu_, which guards the
 * map.
 */
#include "support/gateway/repository.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "support/gateway/sweep_timer.h"

namespace pontrel::support::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Together with std::equal_to<> this lets find take a string_view without building a std::string;
// equal characters hash alike in either form.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class TtlRepository final : public Repository {
 public:
  TtlRepository(int64_t default_expiration_s, int64_t cleanup_interval_s)
      : default_expiration_(std::chrono::seconds(default_expiration_s)) {
    // Every needs a positive interval. The schedule is made in the constructor's body, once mu_
    // and items_ exist, because the callback runs on another thread and uses both.
    if (cleanup_interval_s > 0) {
      sweep_ = SweepTimer::Process().Every(std::chrono::seconds(cleanup_interval_s),
                                           [this] { DeleteExpired(); });
    }
  }
  // The schedule goes first (its handle waits for a sweep in progress),
  // while the entries it sweeps still exist.
  ~TtlRepository() override { sweep_.reset(); }

  size_t Count() const override {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  void Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (auto it = items_.find(key); it != items_.end()) items_.erase(it);
  }

  void Flush() override {
    std::lock_guard lock(mu_);
    items_.clear();
  }

  std::optional<std::any> Get(std::string_view key) const override {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    // An entry is already gone at the very instant of its deadline; DeleteExpired applies the same
    // test.
    if (it->second.expires && *it->second.expires <= Clock::now()) return std::nullopt;
    return it->second.value;
  }

  void Set(std::string_view key, std::any value, int64_t timeout_s) override {
    std::optional<Clock::time_point> expires;
    // With a default of 300, a time-out of 5 gives 5 seconds and 0 gives 300. With a default of 0,
    // a time-out of 0 leaves `expires` empty and the entry never expires.
    if (timeout_s > 0) {
      expires = Clock::now() + std::chrono::seconds(timeout_s);
    } else if (default_expiration_.count() > 0) {
      expires = Clock::now() + default_expiration_;
    }
    std::lock_guard lock(mu_);
    // Setting an existing key replaces its deadline along with its value, so the lifetime starts
    // afresh.
    items_.insert_or_assign(std::string(key), Item{std::move(value), expires});
  }

 private:
  struct Item {
    std::any value;
    std::optional<Clock::time_point> expires;  // none: never
  };

  void DeleteExpired() {
    // One reading of the clock serves the whole pass; an entry that expires after it waits for the
    // next sweep.
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    std::erase_if(items_, [&](const auto& kv) {
      return kv.second.expires && *kv.second.expires <= now;
    });
  }

  const std::chrono::seconds default_expiration_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Item, StringHash, std::equal_to<>> items_;  // guarded by mu_
  std::unique_ptr<SweepTimer::Schedule> sweep_;
};

}  // namespace

std::unique_ptr<Repository> New(int64_t default_expiration_s, int64_t cleanup_interval_s) {
  return std::make_unique<TtlRepository>(default_expiration_s, cleanup_interval_s);
}

}  // namespace pontrel::support::gateway
