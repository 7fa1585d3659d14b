// Analytics handlers: /api/v1/analytics.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/handlers/common.h"
#include "internal/api/handlers/handlers.h"
#include "internal/api/handlers/time_window.h"
#include "internal/auth/middleware.h"
#include "internal/database/mapper.h"
#include "internal/services/service_container.h"
#include "platform/async/run_blocking.h"
#include "platform/json/writer.h"

namespace pontrel::internal::api::handlers {
namespace {

namespace http = platform::http;
namespace json = platform::json;
namespace async = platform::async;
namespace ptime = platform::time;
using boost::asio::awaitable;

// The app a read is about: "app_id" when given, else the caller's own.
// Answers the refusal itself and returns nullopt.
std::optional<uint64_t> ResolveAppID(const http::Request& r, http::ResponseWriter& w) {
  // An absent app_id and an empty one are treated alike: both fall through to the caller's own
  // app.
  std::string given = QueryParam(r, "app_id").value_or("");
  if (!given.empty()) {
    // An app_id that doesn't parse ends in a 400 and never falls back to the caller's app, so a
    // mistyped id can't quietly return another app's figures. The 32-bit result widens to the
    // 64-bit return type.
    std::optional<uint32_t> parsed = ParseID(given);
    if (!parsed) {
      Fail(w, 400, "Invalid app ID", "app_id must be a valid number");
      return std::nullopt;
    }
    return *parsed;
  }
  // An id of 0 stands for "no app known", so the request is refused instead of being read as app
  // 0.
  const uint64_t caller = auth::GetAppID(r);
  if (caller == 0) {
    Fail(w, 400, "Missing app ID", "app_id query parameter is required");
    return std::nullopt;
  }
  return caller;
}

// The answer of the request-body route. It is filled by position in GetAnalyticsEventRequest, so
// the order of the members must match the initializer there; timestamp takes the row's created_at.
struct EventRequestBody {
  uint64_t event_id = 0;
  std::string request_body;
  std::string endpoint;
  std::string method;
  ptime::Time timestamp{};
};
BOOST_DESCRIBE_STRUCT(EventRequestBody, (), (event_id, request_body, endpoint, method, timestamp))

struct EventResponseBody {
  uint64_t event_id = 0;
  std::string response_body;
  std::string endpoint;
  int64_t status_code = 0;
  ptime::Time timestamp{};
};
BOOST_DESCRIBE_STRUCT(EventResponseBody, (),
                      (event_id, response_body, endpoint, status_code, timestamp))

// Both body routes read the stored row whatever app it belongs to.
template <class Answer, class Fill>
Handler EventBody(ServiceContainer& services, Fill fill) {
  // The handler holds its own shared_ptr and no reference to services, so the database stays alive
  // as long as the handler does.
  std::shared_ptr<platform::sql::Database> db = services.DB;
  // The captures live in the closure and not in the coroutine's frame, so the Handler must outlive
  // each running call; r and w, taken by reference, must stay valid until the coroutine ends.
  return [db, fill](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = ParseID(r.Param("id"));
    if (!id) {
      Fail(w, 400, "Invalid event ID", "Event ID must be a valid number");
      co_return;
    }
    // The job captures copies of the pointer and the id, so it depends on nothing in the request
    // while it runs through RunBlocking.
    auto job = [db, id = *id] { return database::Get<database::AnalyticsEvent>(*db, id); };
    Result<database::AnalyticsEvent> event = co_await async::RunBlocking(job);
    if (!event) {
      Fail(w, 404, "Event not found", event.error().message());
      co_return;
    }
    WriteData(w, 200, json::ToJson(fill(*event)));
  };
}

// The common course of the summary and cost routes: resolve the app, read the window, run the
// query, answer with the window used. Answer must be named by the caller because no parameter
// mentions it, while Read is deduced. The handler keeps failure as a string_view, so its text must
// outlive the handler; both callers pass string literals.
template <class Answer, class Read>
Handler WindowRead(ServiceContainer& services, DefaultStart default_start, std::string_view failure,
                   Read read) {
  std::shared_ptr<services::DatabaseAnalyticsService> analytics = services.AnalyticsService;
  return [analytics, default_start, failure, read](http::Request& r,
                                                   http::ResponseWriter& w) -> awaitable<void> {
    // ResolveAppID has already written the refusal when it returns nullopt, so the handler only
    // returns; a second answer here would follow the first. The window check below works the same
    // way.
    std::optional<uint64_t> app_id = ResolveAppID(r, w);
    if (!app_id) co_return;
    std::optional<TimeWindow> window = ReadTimeWindow(r, w, default_start);
    if (!window) co_return;
    // The window is copied into the job, as its start and end are needed again for the answer.
    auto job = [analytics, read, app_id = *app_id, window = *window] {
      return read(*analytics, app_id, window.start, window.end);
    };
    Result<Answer> answer = co_await async::RunBlocking(job);
    if (!answer) {
      Fail(w, 500, failure, answer.error().message());
      co_return;
    }
    WriteWindow(w, json::ToJson(*answer), json::ToJson(window->start), json::ToJson(window->end));
  };
}

}  // namespace

// The pair from GetEvents holds the rows first and the count second; the same paging value drives
// both the read and the list answer, so the two agree.
Handler GetAnalyticsEvents(ServiceContainer& services) {
  std::shared_ptr<services::DatabaseAnalyticsService> analytics = services.AnalyticsService;
  return [analytics](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint64_t> app_id = ResolveAppID(r, w);
    if (!app_id) co_return;
    const Paging paging = ReadPaging(r, 50, 1000);
    auto job = [analytics, paging, app_id = *app_id] {
      return analytics->GetEvents(app_id, paging.page, paging.limit);
    };
    Result<std::pair<std::vector<services::AnalyticsEventView>, int64_t>> events =
        co_await async::RunBlocking(job);
    if (!events) {
      Fail(w, 500, "Failed to get analytics events", events.error().message());
      co_return;
    }
    WriteList(w, json::ToJson(events->first), paging, events->second);
  };
}

Handler GetAnalyticsEventRequest(ServiceContainer& services) {
  return EventBody<EventRequestBody>(services, [](const database::AnalyticsEvent& e) {
    return EventRequestBody{e.id, e.request_body, e.endpoint, e.method, e.created_at};
  });
}

Handler GetAnalyticsEventResponse(ServiceContainer& services) {
  return EventBody<EventResponseBody>(services, [](const database::AnalyticsEvent& e) {
    return EventResponseBody{e.id, e.response_body, e.endpoint, e.status_code, e.created_at};
  });
}

// The lambda adapts GetSummary to the Read signature that WindowRead expects. When the request
// gives no start, the choice of default is the only difference in window handling from the cost
// route.
Handler GetAnalyticsSummary(ServiceContainer& services) {
  return WindowRead<services::AnalyticsSummary>(
      services, DefaultStart::kSevenDays, "Failed to get analytics summary",
      [](services::DatabaseAnalyticsService& a, uint64_t app, ptime::Time start, ptime::Time end) {
        return a.GetSummary(app, start, end);
      });
}

Handler GetCostAnalysis(ServiceContainer& services) {
  return WindowRead<services::CostAnalysis>(
      services, DefaultStart::kOneMonth, "Failed to get cost analysis",
      [](services::DatabaseAnalyticsService& a, uint64_t app, ptime::Time start, ptime::Time end) {
        return a.GetCostAnalysis(app, start, end);
      });
}

// Registration stops at the first route that fails and returns its status; routes added before it
// stay registered. The ":id" segment must keep that name because EventBody looks it up as "id".
Status RegisterAnalyticsRoutes(http::RouterGroup& group, ServiceContainer& services) {
  http::RouterGroup analytics = group.Group("/analytics");
  if (Status s = analytics.GET("/events", GetAnalyticsEvents(services)); !s) return s;
  if (Status s = analytics.GET("/events/:id/request", GetAnalyticsEventRequest(services)); !s)
    return s;
  if (Status s = analytics.GET("/events/:id/response", GetAnalyticsEventResponse(services)); !s) {
    return s;
  }
  if (Status s = analytics.GET("/summary", GetAnalyticsSummary(services)); !s) return s;
  return analytics.GET("/costs", GetCostAnalysis(services));
}

}  // namespace pontrel::internal::api::handlers
