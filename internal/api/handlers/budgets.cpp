// Budget handlers: /api/v1/budgets.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/handlers/common.h"
#include "internal/api/handlers/handlers.h"
#include "internal/api/handlers/time_window.h"
#include "internal/services/service_container.h"
#include "platform/async/run_blocking.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::internal::api::handlers {
namespace {

namespace http = platform::http;
namespace json = platform::json;
namespace async = platform::async;
using boost::asio::awaitable;

// The handlers that take an app ID from the path share this text, so a bad ID reads the same from
// usage, update and history.
constexpr std::string_view kAppIDMustBeNumber = "app_id must be a valid number";

struct UpdateBudgetRequest {
  double monthly_budget = 0;     // required, at least 0
  int64_t budget_reset_day = 0;  // 0: the first of the month
};
// Boost.Describe sees only the members listed here. A field added to the struct but not to this
// list stays invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(UpdateBudgetRequest, (), (monthly_budget, budget_reset_day))

// "llm_id": absent or empty means none. Answers the refusal itself.
bool ReadLLMID(const http::Request& r, http::ResponseWriter& w, std::optional<uint64_t>& out) {
  // An absent parameter and "llm_id=" both collapse to an empty string, which leaves out at
  // nullopt and succeeds.
  std::string given = QueryParam(r, "llm_id").value_or("");
  if (given.empty()) return true;
  // ParseID stops at 32 bits although out holds 64, so llm_id=4294967296 answers 400. On false the
  // answer is already written, and the caller must return without writing another.
  std::optional<uint32_t> parsed = ParseID(given);
  if (!parsed) {
    Fail(w, 400, "Invalid LLM ID", "llm_id must be a valid number");
    return false;
  }
  out = *parsed;
  return true;
}

}  // namespace

// Runs once, when the route is registered; the coroutine it returns runs for each request. The
// captured shared_ptr keeps the service alive as long as the handler exists.
Handler ListBudgets(ServiceContainer& services) {
  std::shared_ptr<services::DatabaseBudgetService> budgets = services.BudgetService;
  return [budgets](http::Request&, http::ResponseWriter& w) -> awaitable<void> {
    // The container may hold no budget service; this answers 501 instead of calling through a null
    // pointer.
    if (budgets == nullptr) {
      FailTitleOnly(w, 501, "Budget summary not available");
      co_return;
    }
    // The job holds its own shared_ptr, and as a named local it stays in the coroutine frame until
    // the co_await below has finished.
    auto job = [budgets] { return budgets->GetBudgetSummary(); };
    Result<services::BudgetSummary> summary = co_await async::RunBlocking(job);
    if (!summary) {
      Fail(w, 500, "Failed to get budget summary", summary.error().message());
      co_return;
    }
    WriteData(w, 200, json::ToJson(*summary));
  };
}

Handler GetBudgetUsage(ServiceContainer& services) {
  std::shared_ptr<services::DatabaseBudgetService> budgets = services.BudgetService;
  return [budgets](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> app_id = ParseID(r.Param("appId"));
    if (!app_id) {
      Fail(w, 400, kInvalidAppID, kAppIDMustBeNumber);
      co_return;
    }
    std::optional<uint64_t> llm_id;
    // ReadLLMID has already sent the 400 when it returns false. The app ID is checked first, so a
    // request with both IDs wrong hears only about the app ID.
    if (!ReadLLMID(r, w, llm_id)) co_return;
    // Both optionals are settled by now: app_id is captured as a plain number, while llm_id stays
    // optional and nullopt means no LLM was named.
    auto job = [budgets, app_id = *app_id, llm_id] {
      return budgets->GetBudgetStatus(app_id, llm_id);
    };
    Result<services::BudgetStatus> status = co_await async::RunBlocking(job);
    if (!status) {
      // A service error whose text contains "not found" becomes 404, any other becomes 500.
      FailNotFoundOr(w, status.error(), "App not found", 500, "Failed to get budget usage");
      co_return;
    }
    WriteData(w, 200, json::ToJson(*status));
  };
}

Handler UpdateBudget(ServiceContainer& services) {
  std::shared_ptr<services::DatabaseBudgetService> budgets = services.BudgetService;
  return [budgets](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> app_id = ParseID(r.Param("appId"));
    if (!app_id) {
      Fail(w, 400, kInvalidAppID, kAppIDMustBeNumber);
      co_return;
    }
    Result<UpdateBudgetRequest> request = json::FromJson<UpdateBudgetRequest>(r.body);
    // A monthly_budget of 0 is also the struct's default, so a field left out and an explicit 0
    // get the same "required" error. Rule failures overwrite request with an error, so they leave
    // through the same 400 as a decoding failure below.
    if (request && request->monthly_budget == 0) {
      request = std::unexpected(FieldRuleError("UpdateBudgetRequest", "MonthlyBudget", "required"));
    } else if (request && request->monthly_budget < 0) {
      request = std::unexpected(FieldRuleError("UpdateBudgetRequest", "MonthlyBudget", "min"));
    }
    if (!request) {
      Fail(w, 400, "Invalid request format", request.error().message());
      co_return;
    }
    // Must come before the range check, which would otherwise refuse the 0 that stands for the
    // first of the month. 28 is the last day that occurs in every month.
    if (request->budget_reset_day == 0) request->budget_reset_day = 1;
    if (request->budget_reset_day < 1 || request->budget_reset_day > 28) {
      Fail(w, 400, "Invalid budget reset day", "reset_day must be between 1 and 28");
      co_return;
    }
    auto job = [budgets, app_id = *app_id, request = *request] {
      // The day lies in 1..28 here, so narrowing it from int64_t to int loses nothing.
      return budgets->UpdateBudget(app_id, static_cast<int>(request.budget_reset_day),
                                   request.monthly_budget);
    };
    Status updated = co_await async::RunBlocking(job);
    if (!updated) {
      FailNotFoundOr(w, updated.error(), "App not found", 500, "Failed to update budget");
      co_return;
    }
    WriteMessage(w, "Budget updated successfully");
  };
}

Handler GetBudgetHistory(ServiceContainer& services) {
  std::shared_ptr<services::DatabaseBudgetService> budgets = services.BudgetService;
  return [budgets](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> app_id = ParseID(r.Param("appId"));
    if (!app_id) {
      Fail(w, 400, kInvalidAppID, kAppIDMustBeNumber);
      co_return;
    }
    // The writer goes along with the request; on nullopt this handler ends and writes nothing
    // itself.
    std::optional<TimeWindow> window = ReadTimeWindow(r, w, DefaultStart::kOneMonth);
    if (!window) co_return;
    std::optional<uint64_t> llm_id;
    if (!ReadLLMID(r, w, llm_id)) co_return;
    // The window is copied into the job, so the original is still there for the answer after the
    // wait.
    auto job = [budgets, app_id = *app_id, llm_id, window = *window] {
      return budgets->GetBudgetHistory(app_id, llm_id, window.start, window.end);
    };
    Result<std::vector<services::BudgetUsage>> history = co_await async::RunBlocking(job);
    if (!history) {
      Fail(w, 500, "Failed to get budget history", history.error().message());
      co_return;
    }
    // The window actually used is sent back, so a client that gave no times can see which period
    // the rows cover.
    WriteWindow(w, json::ToJson(*history), json::ToJson(window->start), json::ToJson(window->end));
  };
}

// The factories copy the service pointer during this call, so BudgetService has to be set in the
// container beforehand. The first route that fails to register ends the function with its error,
// and the later ones are not tried.
Status RegisterBudgetRoutes(http::RouterGroup& group, ServiceContainer& services) {
  http::RouterGroup budgets = group.Group("/budgets");
  if (Status s = budgets.GET("", ListBudgets(services)); !s) return s;
  if (Status s = budgets.GET("/:appId/usage", GetBudgetUsage(services)); !s) return s;
  if (Status s = budgets.PUT("/:appId", UpdateBudget(services)); !s) return s;
  return budgets.GET("/:appId/history", GetBudgetHistory(services));
}

}  // namespace pontrel::internal::api::handlers
