#pragma once
// BudgetChargeQueue: budget charges taken off the request path. Add() only
// adds the charge to an in-memory sum per app, LLM and second, so it never
// waits for the database and never drops a charge; Flush() turns the sums
// into one update per app, LLM and budget period. A flush that fails keeps
// what it could not write for the next one.
//
// Add is safe from any thread; Flush is meant for one worker at a time
// (concurrent flushes are safe but serialise).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "internal/services/budget_service.h"

namespace pontrel::internal::services {

class BudgetChargeQueue {
 public:
  explicit BudgetChargeQueue(std::shared_ptr<DatabaseBudgetService> budgets);

  void Add(uint64_t app_id, std::optional<uint64_t> llm_id, const UsageCharge& charge, Time at);
  // Writes every pending sum; returns the first failure (those sums stay).
  Status Flush();
  size_t pending();

 private:
  // (app, llm or 0, unix second)
  using Key = std::tuple<uint64_t, uint64_t, int64_t>;

  std::shared_ptr<DatabaseBudgetService> budgets_;
  std::mutex mu_;        // guards pending_ only, never held across a write
  std::mutex flush_mu_;  // one flush at a time
  std::map<Key, UsageCharge> pending_;
};

}  // namespace pontrel::internal::services
