#pragma once
// The proxy's view of budgets: before a request, whether the app may still
// spend, with the period's usage and the budget (whole currency units).
// Blocks on the database (run it on the blocking pool).

#include <cstdint>
#include <memory>
#include <optional>

#include "internal/services/budget_service.h"
#include "internal/services/database_gateway_service.h"
#include "models/records.h"

namespace pontrel::internal::services {

struct BudgetCheck {
  double current_usage = 0;
  double monthly_budget = 0;
};

class BudgetServiceAdapter {
 public:
  BudgetServiceAdapter(std::shared_ptr<BudgetServiceInterface> budgets,
                       std::shared_ptr<GatewayServiceInterface> gateway);

  // The budget service's refusal passes through unchanged ("budget
  // exceeded: ..."); `llm` may be null.
  Result<BudgetCheck> CheckBudget(const models::App& app, const models::LLM* llm);
  // Reads the status and reports a failure on standard output.
  void AnalyzeBudgetUsage(const models::App& app, const models::LLM* llm);

 private:
  std::shared_ptr<BudgetServiceInterface> budgets_;
  std::shared_ptr<GatewayServiceInterface> gateway_;  // kept for the edge's needs; unused
};

std::shared_ptr<BudgetServiceAdapter> NewBudgetServiceAdapter(
    std::shared_ptr<BudgetServiceInterface> budgets,
    std::shared_ptr<GatewayServiceInterface> gateway);

}  // namespace pontrel::internal::services
