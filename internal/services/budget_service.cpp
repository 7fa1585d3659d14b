/*
 * Decides whether an app may spend, records what it spent, and reports on budgets. Checks and
 * charges derive the budget period from the app's start date through CalculateBudgetPeriod, then
 * use the usage row of that period. CheckBudgetStatus keeps statuses that allow spending in
 * known_, from which KnownBudgetStatus answers without a read. ApplyCharge writes a charge and, as
 * it returns, updates those kept statuses or drops them. known_ and the per-app charge counts
 * share known_mu_, which is not held across a database call. The summary works on the calendar
 * month instead of each app's own period.
 */
#include "internal/services/budget_service.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/database/mapper.h"
#include "logger/logger.h"
#include "platform/text/format.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
using platform::text::Errorf;
using platform::text::Sprintf;
using std::chrono::seconds;

// How long a status that lets an app spend is trusted without a read:
// charges and changes made in this process end it at once; this bounds
// how late a charge made by another process sharing the database is seen.
constexpr auto kKnownStatusLife = std::chrono::seconds(1);
// Apps and LLMs with a known status at most; when full they start over.
constexpr size_t kMaxKnownStatuses = 10000;

// Goes one calendar month on and one second back: a start of 15 January 00:00:00 gives 14 February
// 23:59:59. A December start passes month 13 and relies on FromLocal to carry it into the next
// year.
Time EndOfPeriod(Time start) {
  platform::time::CivilTime c = platform::time::ToLocal(start);
  return platform::time::FromLocal(c.year, c.month + 1, c.day, c.hour, c.minute, c.second) -
         seconds(1);
}

// The database keeps microseconds; periods are whole seconds, so a period
// computed twice matches its stored row exactly.
Time Stored(Time t) { return std::chrono::floor<std::chrono::microseconds>(t); }

// The figures of a status that follow from its budget and usage.
void FillDerived(BudgetStatus& st) {
  // With a budget of 100 and a usage of 125 this gives 0 remaining, over budget, 125 percent. A
  // usage equal to the budget is not over it, and without a budget the percentage stays 0, which
  // also avoids dividing by zero.
  st.RemainingBudget = std::max(0.0, st.MonthlyBudget - st.CurrentUsage);
  st.IsOverBudget = st.MonthlyBudget > 0 && st.CurrentUsage > st.MonthlyBudget;
  st.PercentageUsed = st.MonthlyBudget > 0 ? st.CurrentUsage / st.MonthlyBudget * 100 : 0;
}

// TotalCost is copied in ten-thousandths, unlike the usage in a BudgetStatus, which is divided by
// 10000.
BudgetUsage ToUsage(const db::BudgetUsage& r) {
  BudgetUsage u;
  u.ID = r.id;
  u.AppID = r.app_id;
  u.LLMID = r.llm_id;
  u.PeriodStart = r.period_start;
  u.PeriodEnd = r.period_end;
  u.TokensUsed = r.tokens_used;
  u.RequestsCount = r.requests_count;
  u.TotalCost = r.total_cost;
  u.PromptTokens = r.prompt_tokens;
  u.CompletionTokens = r.completion_tokens;
  u.CreatedAt = r.created_at;
  u.UpdatedAt = r.updated_at;
  return u;
}

}  // namespace

BudgetPeriod CalculateBudgetPeriod(std::optional<Time> budget_start_date, Time now) {
  using platform::time::FromLocal;
  using platform::time::ToLocal;
  platform::time::CivilTime today = ToLocal(now);
  BudgetPeriod p;
  if (!budget_start_date) {
    p.start = FromLocal(today.year, today.month, 1);
    p.end = EndOfPeriod(p.start);
    return p;
  }
  const int anchor = ToLocal(*budget_start_date).day;
  // With a start date on the 15th, 20 March falls in the period from 15 March to 14 April, and 10
  // March in the one from 15 February to 14 March. In January the second case passes month 0,
  // which FromLocal has to carry back to December.
  p.start = today.day >= anchor ? FromLocal(today.year, today.month, anchor)
                                : FromLocal(today.year, today.month - 1, anchor);
  p.end = EndOfPeriod(p.start);
  // This applies to the app's first period: a start date of 15 January 10:30 moves the start from
  // midnight to 10:30. The end was computed before this step, so it stays at 14 February 23:59:59
  // and does not inherit the time of day.
  if (*budget_start_date > p.start && *budget_start_date < p.end) {
    p.start = std::chrono::floor<seconds>(*budget_start_date);
  }
  return p;
}

DatabaseBudgetService::DatabaseBudgetService(std::shared_ptr<platform::sql::Database> db,
                                             db::Repository repo,
                                             std::shared_ptr<PluginManagerInterface> plugins)
    : db_(std::move(db)), repo_(std::move(repo)), plugins_(std::move(plugins)) {}

std::shared_ptr<DatabaseBudgetService> NewDatabaseBudgetService(
    std::shared_ptr<platform::sql::Database> db, db::Repository repo,
    std::shared_ptr<PluginManagerInterface> plugins) {
  return std::make_shared<DatabaseBudgetService>(std::move(db), std::move(repo),
                                                 std::move(plugins));
}

Status DatabaseBudgetService::CheckBudget(uint64_t app_id, std::optional<uint64_t> llm_id,
                                          double estimated_cost) {
  // Passing false for the usage lets an app without a budget pass after the app read alone.
  Result<BudgetStatus> status = CheckSpend(app_id, llm_id, estimated_cost, false);
  if (!status) return Fail(status.error());
  return {};
}

Result<BudgetStatus> DatabaseBudgetService::CheckBudgetStatus(uint64_t app_id,
                                                              std::optional<uint64_t> llm_id,
                                                              double estimated_cost) {
  // Only a changes counter tells when a kept status may be out of date.
  if (changes_ == nullptr || estimated_cost != 0) {
    return CheckSpend(app_id, llm_id, estimated_cost, true);
  }
  // Both counters are read before the database, so that a change made during the read shows up as
  // a difference afterwards.
  const uint64_t generation = Generation();
  uint64_t charges = 0;
  {
    std::lock_guard lock(known_mu_);
    if (auto it = charges_applied_.find(app_id); it != charges_applied_.end()) charges = it->second;
  }
  double stored_cost = 0;
  Result<BudgetStatus> status = CheckSpend(app_id, llm_id, 0, true, &stored_cost);
  // Refusals and errors return here and are never kept, so the next check reads the database
  // again.
  if (!status) return status;
  std::lock_guard lock(known_mu_);
  auto it = charges_applied_.find(app_id);
  const uint64_t charges_now = it == charges_applied_.end() ? 0 : it->second;
  // If a charge started or ended, or a counted change happened, since the first look, the status
  // may already be out of date. The caller still gets it, but it is not kept. Comparing and
  // inserting under one lock stops a charge from being counted between the two.
  if (charges_now != charges || Generation() != generation) return status;
  if (known_.size() >= kMaxKnownStatuses) known_.clear();
  // A missing LLM is filed under 0, the same key KnownBudgetStatus looks up. The raw stored_cost
  // is kept beside the status so that later charges can be added in the database's unit.
  known_.insert_or_assign(
      std::make_pair(app_id, llm_id.value_or(0)),
      Known{*status, stored_cost, generation, std::chrono::steady_clock::now() + kKnownStatusLife});
  return status;
}

std::optional<BudgetStatus> DatabaseBudgetService::KnownBudgetStatus(
    uint64_t app_id, std::optional<uint64_t> llm_id) {
  if (changes_ == nullptr) return std::nullopt;
  // The steady clock measures the entry's life, so setting the system clock cannot prolong it. The
  // end of the period is a calendar time and needs the wall clock.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(known_mu_);
  auto it = known_.find(std::make_pair(app_id, llm_id.value_or(0)));
  if (it == known_.end()) return std::nullopt;
  const Known& k = it->second;
  // The period's end is a whole second; a status is for its own period.
  if (now >= k.until || k.generation != Generation() ||
      (k.status.PeriodEnd != Time{} && platform::time::Now() > k.status.PeriodEnd)) {
    known_.erase(it);
    return std::nullopt;
  }
  return k.status;
}

// Reads the app, then the usage of its current period, and refuses if usage plus estimate exceeds
// the budget. An app that is missing or inactive fails at the first read. When stored_cost is
// given, it receives the row's total before conversion.
Result<BudgetStatus> DatabaseBudgetService::CheckSpend(uint64_t app_id,
                                                       std::optional<uint64_t> llm_id,
                                                       double estimated_cost, bool with_usage,
                                                       double* stored_cost) {
  // The app row alone: this runs on every proxied request, and the links
  // that Repository::GetApp preloads play no part in the check.
  static const std::string kApp =
      db::SelectSql<db::App>("id = ? AND is_active = ?", "ORDER BY \"id\" LIMIT 1");
  auto app = db::First<db::App>(*db_, kApp, app_id, true);
  if (!app) return Fail(Errorf("app not found or inactive: %w", app.error()));
  BudgetStatus st;
  st.AppID = app_id;
  st.LLMID = llm_id;
  st.MonthlyBudget = app->monthly_budget;
  // Without a budget there is nothing to check, and the usage is read only
  // for a caller that wants it.
  if (app->monthly_budget <= 0 && !with_usage) return st;
  BudgetPeriod period = CalculateBudgetPeriod(app->budget_start_date, platform::time::Now());
  st.PeriodStart = period.start;
  st.PeriodEnd = period.end;
  auto usage = repo_.GetBudgetUsage(app_id, llm_id, Stored(period.start), Stored(period.end));
  if (usage) {
    // Usage rows hold ten-thousandths and budgets whole units, so a stored 495000 becomes 49.50
    // before the comparison.
    st.CurrentUsage = usage->total_cost / 10000;
    st.TokensUsed = usage->tokens_used;
    st.RequestsCount = usage->requests_count;
    // Left untouched when the period has no row yet, so the caller must set it to 0 first.
    if (stored_cost != nullptr) *stored_cost = usage->total_cost;
  } else if (!IsNotFound(usage.error())) {
    // A missing row means nothing has been spent in this period, and the zeros in st stand. Any
    // other error refuses the spend, because the usage is unknown.
    return Fail(Errorf("failed to get budget usage: %w", usage.error()));
  }
  // Reaching the budget exactly is allowed: with a limit of 50 and 49.50 used, an estimate of 0.50
  // passes and 0.51 is refused.
  if (app->monthly_budget > 0 && st.CurrentUsage + estimated_cost > app->monthly_budget) {
    return Fail(Error(Sprintf("budget exceeded: current=%.2f, estimated=%.2f, limit=%.2f",
                              st.CurrentUsage, estimated_cost, app->monthly_budget),
                      ErrorKind::kResourceExhausted));
  }
  FillDerived(st);
  return st;
}

// There are two levels to tell apart: an error when the lookup fails, and a success holding
// nullopt when the app has no start date.
Result<std::optional<Time>> DatabaseBudgetService::BudgetStartDate(uint64_t app_id) {
  auto app = db::Get<db::App>(*db_, app_id);
  if (!app) return Fail(app.error());
  return app->budget_start_date;
}

Status DatabaseBudgetService::RecordUsage(uint64_t app_id, std::optional<uint64_t> llm_id,
                                          int64_t total_tokens, int64_t prompt_tokens,
                                          int64_t completion_tokens, double cost) {
  // A single request is a charge with a request count of 1, written at once in the caller's
  // thread.
  UsageCharge charge{total_tokens, prompt_tokens, completion_tokens, cost, 1};
  return ApplyCharge(app_id, llm_id, charge, platform::time::Now());
}

Status DatabaseBudgetService::ApplyCharge(uint64_t app_id, std::optional<uint64_t> llm_id,
                                          const UsageCharge& charge, Time at) {
  // A status read while the charge is being written may or may not hold
  // it: counting the charge at its start and at its end keeps any such
  // status from being kept.
  {
    std::lock_guard lock(known_mu_);
    ++charges_applied_[app_id];
  }
  // Whatever way the charge ends, the app's known statuses follow it once
  // it is written: a stored charge is added to those of its period, the
  // others are forgotten. Usage is kept per app, whatever the LLM.
  struct Follow {
    // The references are sound because the object lives inside the ApplyCharge call that owns what
    // they refer to.
    DatabaseBudgetService& s;
    uint64_t app_id;
    const UsageCharge& charge;
    std::optional<Time> stored_period;  // set once the charge is stored
    // Running this in a destructor covers each return below, including the failures, without
    // repeating the code. It takes known_mu_, so ApplyCharge must not hold that lock when it
    // returns.
    ~Follow() {
      std::lock_guard lock(s.known_mu_);
      // A check that saw count 5 while this charge was running finds 6 once this is done, and does
      // not keep what it read.
      ++s.charges_applied_[app_id];
      // Keys sort by app and then LLM, so for app 7 the range runs from {7, 0} up to, but not
      // including, {8, 0}, and covers the app's entries for each LLM.
      auto it = s.known_.lower_bound({app_id, 0});
      const auto end = s.known_.lower_bound({app_id + 1, 0});
      while (it != end) {
        Known& k = it->second;
        // A charge queued just before a period ended may belong to the previous period. Adding it
        // to a status of the new one would overstate that usage, so the entry is dropped and read
        // again.
        if (!stored_period || k.status.PeriodStart != *stored_period) {
          it = s.known_.erase(it);
          continue;
        }
        // The same sum the database makes, so the figure matches a read.
        k.stored_cost += charge.cost;
        k.status.CurrentUsage = k.stored_cost / 10000;
        k.status.TokensUsed += charge.total_tokens;
        k.status.RequestsCount += charge.requests;
        FillDerived(k.status);
        // Only statuses that let the app spend are kept.
        if (k.status.MonthlyBudget > 0 && k.status.CurrentUsage > k.status.MonthlyBudget) {
          // This is the test CheckSpend makes with an estimate of 0, so KnownBudgetStatus does not
          // go on allowing an app that a fresh check would refuse.
          it = s.known_.erase(it);
          continue;
        }
        ++it;
      }
    }
  } follow{*this, app_id, charge, std::nullopt};
  std::optional<Time> start_date;
  if (auto found = BudgetStartDate(app_id)) {
    // When the lookup fails instead, start_date stays empty and the charge is still recorded,
    // under the calendar month.
    start_date = *found;
  } else {
    logger::Warn()
        .Err(found.error())
        .Uint("app_id", app_id)
        .Msg("App not found for budget period calculation, using calendar month");
  }
  // The period comes from the charge's own time, not from the current time, so a charge flushed
  // after a period has ended still counts in that period.
  BudgetPeriod period = CalculateBudgetPeriod(start_date, at);
  // Without data-collection plugins there is no record to offer and none
  // replaces the database write.
  if (plugins_ && plugins_->CollectsData()) {
    BudgetUsageData data;
    data.AppID = app_id;
    data.LLMID = llm_id.value_or(0);
    data.TokensUsed = charge.total_tokens;
    data.Cost = charge.cost;
    data.RequestsCount = charge.requests;
    data.PromptTokens = charge.prompt_tokens;
    data.CompletionTokens = charge.completion_tokens;
    data.PeriodStart = period.start;
    data.PeriodEnd = period.end;
    data.Timestamp = at;
    data.RequestID = Sprintf("budget_%d_%d", app_id, platform::time::ToUnixNanos(at));
    if (Status s = plugins_->ExecuteDataCollection(data); !s) {
      logger::Error().Err(s.error()).Msg("Failed to execute budget data collection plugins");
    }
    if (plugins_->ShouldReplaceDatabaseStorage("budget")) {
      logger::Debug().Msg("Budget database storage replaced by plugin - skipping database write");
      // stored_period is still unset here, so Follow forgets the app's known statuses instead of
      // adding a charge that the usage row does not hold.
      return {};
    }
  }
  // The row has to exist before the update, which addresses it by id. The bounds go through Stored
  // as in the reads, so that both find the same row.
  auto row = repo_.GetOrCreateBudgetUsage(app_id, llm_id, Stored(period.start), Stored(period.end));
  if (!row) return Fail(Errorf("failed to get/create budget usage: %w", row.error()));
  if (Status s = repo_.UpdateBudgetUsage(row->id, charge.total_tokens, charge.requests, charge.cost,
                                         charge.prompt_tokens, charge.completion_tokens);
      !s) {
    return Fail(Errorf("failed to update budget usage: %w", s.error()));
  }
  // Set only after the update has succeeded; any earlier and a failed write would be added to the
  // known statuses. The value is not passed through Stored, because the statuses hold the period
  // start in the same form.
  follow.stored_period = period.start;
  return {};
}

// Unlike CheckSpend, this does not refuse an app that is over its budget but reports it in the
// status. It neither uses nor fills the known statuses.
Result<BudgetStatus> DatabaseBudgetService::GetBudgetStatus(uint64_t app_id,
                                                            std::optional<uint64_t> llm_id) {
  auto app = db::Get<db::App>(*db_, app_id);
  if (!app) return Fail(Errorf("app not found: %w", app.error()));
  BudgetPeriod period = CalculateBudgetPeriod(app->budget_start_date, platform::time::Now());
  BudgetStatus st;
  st.AppID = app_id;
  st.LLMID = llm_id;
  st.MonthlyBudget = app->monthly_budget;
  st.PeriodStart = period.start;
  st.PeriodEnd = period.end;
  auto usage = repo_.GetBudgetUsage(app_id, llm_id, Stored(period.start), Stored(period.end));
  if (usage) {
    st.CurrentUsage = usage->total_cost / 10000;
    st.TokensUsed = usage->tokens_used;
    st.RequestsCount = usage->requests_count;
  } else if (!IsNotFound(usage.error())) {
    return Fail(Errorf("failed to get budget usage: %w", usage.error()));
  }
  FillDerived(st);
  return st;
}

Result<std::vector<BudgetUsage>> DatabaseBudgetService::GetBudgetHistory(
    uint64_t app_id, std::optional<uint64_t> llm_id, Time start, Time end) {
  // A period has to lie wholly inside the range: asking for 1 to 31 March leaves out one that runs
  // from 15 February to 14 March.
  static const std::string kAll = db::SelectSql<db::BudgetUsage>(
      "app_id = ? AND period_start >= ? AND period_end <= ?", "ORDER BY \"period_start\" DESC");
  static const std::string kByLLM = db::SelectSql<db::BudgetUsage>(
      "app_id = ? AND period_start >= ? AND period_end <= ? AND llm_id = ?",
      "ORDER BY \"period_start\" DESC");
  // Arguments bind to the question marks by position, which is why the LLM comes last here as it
  // does in kByLLM.
  auto rows = llm_id ? db::Find<db::BudgetUsage>(*db_, kByLLM, app_id, start, end, *llm_id)
                     : db::Find<db::BudgetUsage>(*db_, kAll, app_id, start, end);
  if (!rows) return Fail(Errorf("failed to get budget history: %w", rows.error()));
  std::vector<BudgetUsage> out;
  out.reserve(rows->size());
  for (const db::BudgetUsage& r : *rows) out.push_back(ToUsage(r));
  return out;
}

Status DatabaseBudgetService::UpdateBudget(uint64_t app_id, int reset_day, double monthly_budget) {
  // Declared before the write and alive until the return, so it spans the update.
  // KnownBudgetStatus compares that counter to notice a changed budget.
  pontrel::services::ScopedChange counted(changes_.get());
  static const std::string kSql = db::UpdateSql<db::App>(
      "\"monthly_budget\" = ?, \"budget_reset_day\" = ?, \"updated_at\" = ?", "id = ?");
  auto n = db_->Exec(kSql, monthly_budget, reset_day, db::StampNow(), app_id);
  if (!n) return Fail(Errorf("failed to update budget: %w", n.error()));
  // The update reports no error for an unknown id; zero changed rows is the only sign of it.
  if (*n == 0) return Fail(platform::base::NotFoundError(Sprintf("app not found: %d", app_id)));
  return {};
}

Result<BudgetSummary> DatabaseBudgetService::GetBudgetSummary() {
  BudgetSummary out;
  // Passing no start date selects the calendar month for all apps, whatever their own start dates.
  BudgetPeriod month = CalculateBudgetPeriod(std::nullopt, platform::time::Now());
  out.period_start = month.start;
  out.period_end = month.end;
  static const std::string kCount = db::CountSql<db::App>("monthly_budget > 0 AND is_active = ?");
  auto n = db::Count(*db_, kCount, true);
  if (!n) return Fail(Errorf("failed to count apps with budgets: %w", n.error()));
  out.apps_with_budgets = *n;
  static const std::string kTotal =
      "SELECT COALESCE(SUM(monthly_budget), 0) FROM \"apps\" WHERE is_active = ? AND "
      "deleted_at IS NULL";
  Status s = db_->Query(
      kTotal,
      [&](const platform::sql::Row& r) -> Status {
        out.total_budget_allocated = r.Double(0);
        return {};
      },
      true);
  if (!s) return Fail(Errorf("failed to get total budget allocated: %w", s.error()));
  // The sum has no condition on the app, so rows of inactive or deleted apps count as well.
  // COALESCE turns the NULL of an empty sum into 0.
  s = db_->Query(
      "SELECT COALESCE(SUM(total_cost), 0) FROM \"budget_usage\" WHERE period_start >= ? AND "
      "period_end <= ?",
      [&](const platform::sql::Row& r) -> Status {
        out.total_spent_this_month = r.Double(0) / 10000;
        return {};
      },
      Stored(month.start), Stored(month.end));
  if (!s) return Fail(Errorf("failed to get total spent: %w", s.error()));
  // Soft-deleted apps are left out: a deleted app cannot be over budget.
  static const std::string kOver =
      "SELECT a.id, a.name, a.monthly_budget, COALESCE(SUM(b.total_cost), 0) / 10000.0 "
      "FROM \"apps\" a LEFT JOIN \"budget_usage\" b ON b.app_id = a.id AND b.period_start >= ? "
      "AND b.period_end <= ? WHERE a.is_active = ? AND a.monthly_budget > 0 AND a.deleted_at IS "
      "NULL GROUP BY a.id, a.name, a.monthly_budget HAVING COALESCE(SUM(b.total_cost), 0) > "
      "a.monthly_budget * 10000 ORDER BY COALESCE(SUM(b.total_cost), 0) / 10000.0 - "
      "a.monthly_budget DESC";
  // The sum is compared in stored units: a budget of 50 becomes 500000, so a sum of 512500 is
  // listed as 51.25 spent and 1.25 over. Apps come back with the largest excess first. An app
  // without usage in the month sums to 0 and drops out.
  s = db_->Query(
      kOver,
      [&](const platform::sql::Row& r) -> Status {
        AppOverBudget a;
        // Column numbers follow the SELECT list of kOver, so a change to its order must be made
        // here too.
        a.app_id = static_cast<uint64_t>(r.Int64(0));
        a.app_name = std::string(r.Text(1));
        a.monthly_budget = r.Double(2);
        a.current_spent = r.Double(3);
        a.over_by_amount = a.current_spent - a.monthly_budget;
        out.apps_over_budget.push_back(std::move(a));
        return {};
      },
      Stored(month.start), Stored(month.end), true);
  if (!s) return Fail(Errorf("failed to get apps over budget: %w", s.error()));
  return out;
}

}  // namespace pontrel::internal::services
