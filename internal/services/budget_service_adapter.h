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
#include "services/budget_service_interface.h"

namespace pontrel::internal::services {

using BudgetCheck = ::pontrel::services::BudgetStatus;
// Inside the adapter the name BudgetServiceInterface is its base, the
// proxy's interface; this one is the budget service's own.
using BudgetService = BudgetServiceInterface;

class BudgetServiceAdapter final : public ::pontrel::services::BudgetServiceInterface {
 public:
  BudgetServiceAdapter(std::shared_ptr<BudgetService> budgets,
                       std::shared_ptr<GatewayServiceInterface> gateway);

  // The budget service's refusal passes through unchanged ("budget
  // exceeded: ..."); `llm` may be null.
  Result<BudgetCheck> CheckBudget(const models::App& app, const models::LLM* llm) override;
  // The budget service's known status, when it has one.
  std::optional<BudgetCheck> KnownBudget(const models::App& app, const models::LLM* llm) override;
  // Reads the status and reports a failure on standard output.
  void AnalyzeBudgetUsage(const models::App& app, const models::LLM* llm) override;

 private:
  std::shared_ptr<BudgetService> budgets_;
  std::shared_ptr<GatewayServiceInterface> gateway_;  // kept for the edge's needs; unused
};

std::shared_ptr<BudgetServiceAdapter> NewBudgetServiceAdapter(
    std::shared_ptr<BudgetService> budgets,
    std::shared_ptr<GatewayServiceInterface> gateway);

}  // namespace pontrel::internal::services
