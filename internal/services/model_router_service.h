#pragma once
// Model routers: a client addresses a named router instead of one LLM; the
// router picks the first pool (highest priority first) whose model pattern
// matches the requested model, one active vendor of that pool (by weight or
// in turn), and the model name that vendor expects.
//
// Routers are loaded from the database and compiled into an immutable table
// that is swapped whole; a selection holds the table it looked up, so a
// reload never pulls a router from under it. Selection makes no database
// call and takes no exclusive lock; rotation counters are atomics. Safe for
// concurrent use. LoadRouters blocks on the database.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/database/rows.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"
#include "platform/time/time.h"

namespace pontrel::internal::services {

inline constexpr std::string_view kErrRouterNotFound = "model router not found";
inline constexpr std::string_view kErrNoMatchingPool = "no pool matches the requested model";
inline constexpr std::string_view kErrNoActiveVendors = "no active vendors in matching pool";

// Matches `model` against a pool pattern: pieces separated by ",", each a
// glob over the whole name in which "*" and "?" do not cross "/", "[...]"
// is a class (ranges, "^" negation) and "\" quotes. The first matching piece
// wins; a malformed piece that is reached is an error, even when the name
// fails to match earlier in it.
Result<bool> MatchModelPattern(std::string_view pattern, std::string_view model);

struct CompiledPool {
  database::ModelPool pool;                                 // with its vendors and their mappings
  std::vector<const database::PoolVendor*> active_vendors;  // into pool.vendors
  mutable std::atomic<uint64_t> counter{0};
};

struct CompiledRouter {
  database::ModelRouter router;                      // without its pools (they are below)
  std::vector<std::unique_ptr<CompiledPool>> pools;  // highest priority first
};

// A selection; the pointers stay valid while `router` is held.
struct VendorSelection {
  std::shared_ptr<const CompiledRouter> router;
  const database::PoolVendor* vendor = nullptr;
  const database::ModelPool* pool = nullptr;
  std::string target_model;
};

// One routing decision, as the analytics event records it.
struct RouterMetadata {
  std::string RouterSlug;
  std::string PoolName;
  std::string SourceModel;
  std::string TargetModel;
  std::string SelectionAlgo;
  std::string SelectedLLM;
  int64_t SelectedWeight = 0;
};

// The decisions waiting for their request's proxy log. A decision is stored
// under a process-unique id and, for callers that have no id, under the
// second it was made (the newest decision of a second wins that alias).
// Taking a decision removes it under both keys. Entries are forgotten 60 s
// after they were stored; an expiry only removes the entry it was set for.
class RouterMetadataStore {
 public:
  // A new id, never reused in this process.
  std::string NewDecisionId();
  void StoreDecision(std::string_view decision_id, int64_t unix_second, RouterMetadata metadata);
  // By id when one is given, else by the second.
  std::optional<RouterMetadata> TakeDecision(std::string_view decision_id, int64_t unix_second);
  size_t size();

  // For tests: the clock the expiry reads.
  void SetClockForTesting(platform::time::Time (*now)());

 private:
  struct Entry {
    RouterMetadata metadata;
    platform::time::Time stored_at{};
    int64_t second = 0;
  };
  void SweepLocked(platform::time::Time now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> by_id_;
  std::unordered_map<int64_t, std::string> by_second_;  // second -> id of its newest decision
  platform::time::Time last_sweep_{};
  std::atomic<uint64_t> next_id_{1};
  platform::time::Time (*now_)() = &platform::time::Now;
};

// The process's one store.
RouterMetadataStore& GetRouterMetadataStore();

class ModelRouterService {
 public:
  explicit ModelRouterService(std::shared_ptr<platform::sql::Database> db);

  // Loads the active routers (of `namespace_` and of no namespace, or of
  // every namespace when it is empty), compiles them outside the lock and
  // swaps them in. A query failure keeps the routers in place; a router
  // that does not compile is skipped with a warning.
  Status LoadRouters(std::string_view namespace_);
  std::shared_ptr<const CompiledRouter> GetRouter(std::string_view slug) const;
  // kErrRouterNotFound, kErrNoMatchingPool or kErrNoActiveVendors.
  Result<VendorSelection> SelectVendor(std::string_view router_slug, std::string_view model);
  bool RouterExists(std::string_view slug) const;
  std::vector<std::string> GetRouterSlugs() const;
  size_t GetRouterCount() const;

 private:
  using Table = std::map<std::string, std::shared_ptr<const CompiledRouter>, std::less<>>;

  std::shared_ptr<platform::sql::Database> db_;
  mutable std::shared_mutex mu_;  // guards the pointer only
  std::shared_ptr<const Table> routers_;
};

std::shared_ptr<ModelRouterService> NewModelRouterService(
    std::shared_ptr<platform::sql::Database> db);

}  // namespace pontrel::internal::services
