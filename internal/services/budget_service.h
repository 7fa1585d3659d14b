#pragma once
// Budgets: each app's spending against its monthly budget, kept per budget
// period in budget_usage rows. Costs of usage rows are in ten-thousandths of
// the currency unit; budgets are in whole units.
//
// Every call blocks on the database: run it on the blocking pool or a
// worker. Safe for concurrent use; counters are incremented in SQL, so
// concurrent charges add up. Error texts are part of the API (the management
// API answers 404 for those that contain "not found").

#include <boost/describe/class.hpp>
#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/database/repository.h"
#include "internal/services/plugin_manager.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"
#include "platform/time/time.h"
#include "services/record_generation.h"

namespace pontrel::internal::services {

struct BudgetPeriod {
  Time start{};
  Time end{};  // the last second of the period
};

// The period that contains `now`, in the process's local zone. Without a
// start date it is the calendar month. With one, its day of the month D is
// the anchor: the period starts on day D of this month when today is D or
// later, else on day D of the previous month, a day beyond the month's end
// rolling into the next month; it ends one calendar month later less one
// second. A start date inside that period starts the period itself (cut to
// whole seconds).
BudgetPeriod CalculateBudgetPeriod(std::optional<Time> budget_start_date, Time now);

struct BudgetStatus {
  uint64_t AppID = 0;
  std::optional<uint64_t> LLMID;
  double MonthlyBudget = 0;
  double CurrentUsage = 0;  // whole units
  double RemainingBudget = 0;
  int64_t TokensUsed = 0;
  int64_t RequestsCount = 0;
  Time PeriodStart{};
  Time PeriodEnd{};
  bool IsOverBudget = false;
  double PercentageUsed = 0;
};
BOOST_DESCRIBE_STRUCT(BudgetStatus, (),
                      (AppID, LLMID, MonthlyBudget, CurrentUsage, RemainingBudget, TokensUsed,
                       RequestsCount, PeriodStart, PeriodEnd, IsOverBudget, PercentageUsed))

struct BudgetUsage {
  uint64_t ID = 0;
  uint64_t AppID = 0;
  std::optional<uint64_t> LLMID;
  Time PeriodStart{};
  Time PeriodEnd{};
  int64_t TokensUsed = 0;
  int64_t RequestsCount = 0;
  double TotalCost = 0;  // ten-thousandths, as stored
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
};
BOOST_DESCRIBE_STRUCT(BudgetUsage, (),
                      (ID, AppID, LLMID, PeriodStart, PeriodEnd, TokensUsed, RequestsCount,
                       TotalCost, PromptTokens, CompletionTokens, CreatedAt, UpdatedAt))

struct AppOverBudget {
  uint64_t app_id = 0;
  std::string app_name;
  double monthly_budget = 0;
  double current_spent = 0;
  double over_by_amount = 0;
};
BOOST_DESCRIBE_STRUCT(AppOverBudget, (),
                      (app_id, app_name, monthly_budget, current_spent, over_by_amount))

struct BudgetSummary {
  int64_t apps_with_budgets = 0;
  double total_budget_allocated = 0;
  double total_spent_this_month = 0;
  std::vector<AppOverBudget> apps_over_budget;
  Time period_start{};
  Time period_end{};
};
BOOST_DESCRIBE_STRUCT(BudgetSummary, (),
                      (apps_with_budgets, total_budget_allocated, total_spent_this_month,
                       apps_over_budget, period_start, period_end))

// One charge, or several of one app added together.
struct UsageCharge {
  int64_t total_tokens = 0;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  double cost = 0;  // ten-thousandths
  int64_t requests = 1;
};

class BudgetServiceInterface {
 public:
  virtual ~BudgetServiceInterface() = default;
  // Refuses with "budget exceeded: current=%.2f, estimated=%.2f, limit=%.2f"
  // when spent plus `estimated_cost` (whole units) is strictly above the
  // budget; "app not found or inactive: %w"; fails closed on database errors.
  virtual Status CheckBudget(uint64_t app_id, std::optional<uint64_t> llm_id,
                             double estimated_cost) = 0;
  // Adds one request's usage to the current period. `cost` is in
  // ten-thousandths.
  virtual Status RecordUsage(uint64_t app_id, std::optional<uint64_t> llm_id, int64_t total_tokens,
                             int64_t prompt_tokens, int64_t completion_tokens, double cost) = 0;
  virtual Result<BudgetStatus> GetBudgetStatus(uint64_t app_id, std::optional<uint64_t> llm_id) = 0;
  // CheckBudget, then, when the app may spend, GetBudgetStatus; refusals
  // and errors are CheckBudget's.
  virtual Result<BudgetStatus> CheckBudgetStatus(uint64_t app_id, std::optional<uint64_t> llm_id,
                                                 double estimated_cost) {
    if (Status s = CheckBudget(app_id, llm_id, estimated_cost); !s) return Fail(s.error());
    return GetBudgetStatus(app_id, llm_id);
  }
  // What CheckBudgetStatus(app_id, llm_id, 0) would answer, when that is
  // known without a database read; only answers that let the app spend
  // are known. Never blocks.
  virtual std::optional<BudgetStatus> KnownBudgetStatus(uint64_t, std::optional<uint64_t>) {
    return std::nullopt;
  }
  virtual Result<std::vector<BudgetUsage>> GetBudgetHistory(uint64_t app_id,
                                                            std::optional<uint64_t> llm_id,
                                                            Time start, Time end) = 0;
  // "app not found: %d" when no app has the id.
  virtual Status UpdateBudget(uint64_t app_id, int reset_day, double monthly_budget) = 0;
};

class DatabaseBudgetService final : public BudgetServiceInterface {
 public:
  DatabaseBudgetService(std::shared_ptr<platform::sql::Database> db, database::Repository repo,
                        std::shared_ptr<PluginManagerInterface> plugins);

  Status CheckBudget(uint64_t app_id, std::optional<uint64_t> llm_id,
                     double estimated_cost) override;
  Status RecordUsage(uint64_t app_id, std::optional<uint64_t> llm_id, int64_t total_tokens,
                     int64_t prompt_tokens, int64_t completion_tokens, double cost) override;
  Result<BudgetStatus> GetBudgetStatus(uint64_t app_id, std::optional<uint64_t> llm_id) override;
  // One read of the app and one of its usage, where the two calls take two
  // of each: this runs before every proxied request.
  Result<BudgetStatus> CheckBudgetStatus(uint64_t app_id, std::optional<uint64_t> llm_id,
                                         double estimated_cost) override;
  // The last status CheckBudgetStatus gave for the app and LLM when it let
  // the app spend, for at most a second and only while nothing it read
  // can have changed without it: a charge of the app stored here
  // (ApplyCharge) is added to it, as the database adds it, and a status the
  // charge takes over the budget is forgotten, as is every status of the
  // app when a charge could not be stored; any change counted in
  // CountChangesIn's counter (the app's budget, its activity) or the end
  // of the budget period forgets it too.
  std::optional<BudgetStatus> KnownBudgetStatus(uint64_t app_id,
                                                std::optional<uint64_t> llm_id) override;
  Result<std::vector<BudgetUsage>> GetBudgetHistory(uint64_t app_id, std::optional<uint64_t> llm_id,
                                                    Time start, Time end) override;
  Status UpdateBudget(uint64_t app_id, int reset_day, double monthly_budget) override;
  Result<BudgetSummary> GetBudgetSummary();

  // RecordUsage with the period of `at` and the charge's request count: what
  // the charge queue applies for charges it added together.
  Status ApplyCharge(uint64_t app_id, std::optional<uint64_t> llm_id, const UsageCharge& charge,
                     Time at);
  // The app's budget start date, read without its links; nullopt for a
  // missing app.
  Result<std::optional<Time>> BudgetStartDate(uint64_t app_id);

  // Counts every change this service stores in `changes` from now on;
  // before the service is shared between threads.
  void CountChangesIn(std::shared_ptr<pontrel::services::RecordGeneration> changes) {
    changes_ = std::move(changes);
  }

 private:
  std::shared_ptr<platform::sql::Database> db_;
  database::Repository repo_;
  // The check, with the usage read also for an app without a budget when
  // `with_usage`.
  Result<BudgetStatus> CheckSpend(uint64_t app_id, std::optional<uint64_t> llm_id,
                                  double estimated_cost, bool with_usage,
                                  double* stored_cost = nullptr);

  std::shared_ptr<PluginManagerInterface> plugins_;  // may be null
  std::shared_ptr<pontrel::services::RecordGeneration> changes_;  // may be null

  // Statuses that let an app spend, by app and LLM (0 for none).
  struct Known {
    BudgetStatus status;
    double stored_cost = 0;  // the usage row's total, as stored
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point until;
  };
  uint64_t Generation() const { return changes_ == nullptr ? 0 : changes_->Current(); }
  std::mutex known_mu_;
  std::map<std::pair<uint64_t, uint64_t>, Known> known_;  // guarded by known_mu_
  // Charges applied per app, so that a status read before a charge is not
  // kept after it.
  std::map<uint64_t, uint64_t> charges_applied_;  // guarded by known_mu_
};

std::shared_ptr<DatabaseBudgetService> NewDatabaseBudgetService(
    std::shared_ptr<platform::sql::Database> db, database::Repository repo,
    std::shared_ptr<PluginManagerInterface> plugins);

}  // namespace pontrel::internal::services
