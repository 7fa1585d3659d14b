/*
 * Turns the proxy's app and LLM records into the ids the budget service takes, and the service's
 * status back into the two figures the proxy wants. A null `llm` becomes an empty id in all three
 * methods, and nothing is kept between calls. The methods differ in what a failure becomes: an
 * error handed back, an empty optional, or a line on standard output.
 */
#include "internal/services/budget_service_adapter.h"

#include <cstdio>
#include <utility>

#include "platform/text/format.h"

namespace pontrel::internal::services {

BudgetServiceAdapter::BudgetServiceAdapter(std::shared_ptr<BudgetService> budgets,
                                           std::shared_ptr<GatewayServiceInterface> gateway)
    : budgets_(std::move(budgets)), gateway_(std::move(gateway)) {}

std::shared_ptr<BudgetServiceAdapter> NewBudgetServiceAdapter(
    std::shared_ptr<BudgetService> budgets,
    std::shared_ptr<GatewayServiceInterface> gateway) {
  return std::make_shared<BudgetServiceAdapter>(std::move(budgets), std::move(gateway));
}

Result<BudgetCheck> BudgetServiceAdapter::CheckBudget(const models::App& app,
                                                      const models::LLM* llm) {
  std::optional<uint64_t> llm_id;
  if (llm) llm_id = llm->id;
  // The estimate is 0, so only recorded usage counts: 1.5 spent of 2 passes, 2.5 is refused.
  auto status = budgets_->CheckBudgetStatus(app.id, llm_id, 0);
  if (!status) return Fail(status.error());
  return BudgetCheck{status->CurrentUsage, status->MonthlyBudget};
}

std::optional<BudgetCheck> BudgetServiceAdapter::KnownBudget(const models::App& app,
                                                            const models::LLM* llm) {
  std::optional<uint64_t> llm_id;
  if (llm) llm_id = llm->id;
  std::optional<BudgetStatus> status = budgets_->KnownBudgetStatus(app.id, llm_id);
  // Empty means that no status is known, which is not a refusal.
  if (!status) return std::nullopt;
  return BudgetCheck{status->CurrentUsage, status->MonthlyBudget};
}

void BudgetServiceAdapter::AnalyzeBudgetUsage(const models::App& app, const models::LLM* llm) {
  std::optional<uint64_t> llm_id;
  if (llm) llm_id = llm->id;
  auto status = budgets_->GetBudgetStatus(app.id, llm_id);
  // The figures are dropped here; only a failed read is reported.
  if (status) return;
  std::string line =
      llm ? platform::text::Sprintf("Budget analysis failed for app %d, llm %v: %v\n", app.id,
                                    llm->id, status.error().message())
          : platform::text::Sprintf("Budget analysis failed for app %d, llm : %v\n", app.id,
                                    status.error().message());
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace pontrel::internal::services
