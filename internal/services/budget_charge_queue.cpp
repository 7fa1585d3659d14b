/*
 * Collects usage charges in memory and later writes them through
 * DatabaseBudgetService::ApplyCharge. Flush swaps the whole pending map out, merges seconds that
 * fall in the same budget period, and makes one write per group. A group whose write fails goes
 * back under its original second keys, added to whatever arrived there meanwhile.
 */
#include "internal/services/budget_charge_queue.h"

#include <unordered_map>
#include <utility>

#include "logger/logger.h"

namespace pontrel::internal::services {
namespace {

void AddTo(UsageCharge& sum, const UsageCharge& c) {
  sum.total_tokens += c.total_tokens;
  sum.prompt_tokens += c.prompt_tokens;
  sum.completion_tokens += c.completion_tokens;
  sum.cost += c.cost;
  sum.requests += c.requests;
}

}  // namespace

BudgetChargeQueue::BudgetChargeQueue(std::shared_ptr<DatabaseBudgetService> budgets)
    : budgets_(std::move(budgets)) {}

void BudgetChargeQueue::Add(uint64_t app_id, std::optional<uint64_t> llm_id,
                            const UsageCharge& charge, Time at) {
  Key key{app_id, llm_id.value_or(0), platform::time::ToUnixSeconds(at)};
  std::lock_guard lock(mu_);
  auto [it, inserted] = pending_.try_emplace(key, charge);
  if (!inserted) AddTo(it->second, charge);
}

size_t BudgetChargeQueue::pending() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

Status BudgetChargeQueue::Flush() {
  std::lock_guard flush_lock(flush_mu_);
  std::map<Key, UsageCharge> taken;
  {
    std::lock_guard lock(mu_);
    // The swap leaves pending_ empty at once, so Add waits only for this exchange and charges that
    // arrive during the writes go to the next flush.
    taken.swap(pending_);
  }
  if (taken.empty()) return {};
  // Group the seconds by budget period; each app's start date is read once.
  struct Group {
    uint64_t app_id;
    uint64_t llm_id;
    Time at;
    UsageCharge sum;
    std::vector<Key> keys;
  };
  std::unordered_map<uint64_t, std::optional<Time>> start_dates;
  std::map<std::tuple<uint64_t, uint64_t, int64_t>, Group> groups;
  for (const auto& [key, charge] : taken) {
    const auto [app, llm, second] = key;
    auto sd = start_dates.find(app);
    if (sd == start_dates.end()) {
      auto read = budgets_->BudgetStartDate(app);
      sd = start_dates.emplace(app, read ? *read : std::nullopt).first;
    }
    const Time at = platform::time::FromUnixSeconds(second);
    BudgetPeriod period = CalculateBudgetPeriod(sd->second, at);
    auto gk = std::make_tuple(app, llm, platform::time::ToUnixSeconds(period.start));
    // ApplyCharge works out the period again from the group's time, so one second of the group is
    // enough to stand for the rest.
    auto [it, inserted] = groups.try_emplace(gk, Group{app, llm, at, charge, {key}});
    if (!inserted) {
      AddTo(it->second.sum, charge);
      it->second.keys.push_back(key);
    }
  }
  Status first;
  for (auto& [gk, g] : groups) {
    std::optional<uint64_t> llm = g.llm_id ? std::optional<uint64_t>(g.llm_id) : std::nullopt;
    Status s = budgets_->ApplyCharge(g.app_id, llm, g.sum, g.at);
    if (s) continue;
    logger::Warn()
        .Err(s.error())
        .Uint("app_id", g.app_id)
        .Float("cost", g.sum.cost)
        .Msg("Failed to record budget usage, keeping it for the next flush");
    // A Status tests true on success, so only the first failure is kept while the remaining groups
    // are still tried.
    if (first) first = s;
    std::lock_guard lock(mu_);
    for (const Key& k : g.keys) {
      // taken still holds each second's own sum, so the next flush can group these seconds afresh.
      auto [it, inserted] = pending_.try_emplace(k, taken[k]);
      if (!inserted) AddTo(it->second, taken[k]);
    }
  }
  return first;
}

}  // namespace pontrel::internal::services
