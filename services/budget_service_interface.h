#pragma once
// BudgetServiceInterface: the proxy's view of app budgets. Calls block on
// the database: run them on the blocking pool. Implementations are safe
// for concurrent use.

#include <optional>

#include "models/records.h"
#include "platform/base/error.h"

namespace pontrel::services {

struct BudgetStatus {
  double current_usage = 0;   // this period's spend, whole currency units
  double monthly_budget = 0;  // the app's budget, whole currency units
};

class BudgetServiceInterface {
 public:
  virtual ~BudgetServiceInterface() = default;
  // Fails when the app may not spend any more ("budget exceeded: ..."), is
  // unknown or inactive, or its usage cannot be read. `llm` may be null.
  virtual Result<BudgetStatus> CheckBudget(const models::App& app, const models::LLM* llm) = 0;
  // What CheckBudget would answer, when the implementation knows it without
  // blocking; only answers that let the app spend are known this way.
  // Safe on an I/O thread. Without one, call CheckBudget on the pool.
  virtual std::optional<BudgetStatus> KnownBudget(const models::App&, const models::LLM*) {
    return std::nullopt;
  }
  virtual void AnalyzeBudgetUsage(const models::App& app, const models::LLM* llm) = 0;
};

}  // namespace pontrel::services
