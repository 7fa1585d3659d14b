// Filter handlers: /api/v1/filters and an LLM's ordered filter list under
// /api/v1/llms/:id/filters.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/handlers/common.h"
#include "internal/api/handlers/handlers.h"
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

// Shared by the handlers that take a filter ID from the path, so they refuse a bad one in the same
// words.
constexpr std::string_view kInvalidFilterID = "Invalid filter ID";
constexpr std::string_view kFilterNotFound = "Filter not found";

struct LLMFiltersRequest {
  std::vector<uint64_t> filter_ids;  // absent or null: no filters
};
// Boost.Describe exposes only the members named here, so a new field must be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(LLMFiltersRequest, (), (filter_ids))

Result<services::CreateFilterRequest> DecodeCreateFilter(const http::Request& r) {
  // Decoding errors and failed field rules come back through the same Result, so CreateFilter
  // needs just one branch to answer 400.
  Result<services::CreateFilterRequest> request =
      json::FromJson<services::CreateFilterRequest>(r.body);
  if (!request) return request;
  // A name left out and an empty one look the same here, and both fail "required". Name is tested
  // before script, so a body lacking both reports only the name.
  if (request->name.empty())
    return std::unexpected(FieldRuleError("CreateFilterRequest", "Name", "required"));
  if (request->script.empty()) {
    return std::unexpected(FieldRuleError("CreateFilterRequest", "Script", "required"));
  }
  return request;
}

}  // namespace

// The outer function runs once, at registration, and takes a shared_ptr to the service; the
// coroutine it returns serves each request and keeps the service alive through that pointer.
Handler ListFilters(ServiceContainer& services) {
  std::shared_ptr<services::FilterService> filters = services.FilterService;
  return [filters](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    // Bad paging values never refuse the request: limit=500 exceeds 100 and is served as 20.
    const Paging paging = ReadPaging(r, 20, 100);
    const bool active = ReadActiveFlag(r);
    // Everything the job needs is captured by value, so it does not touch the request while it
    // runs on the blocking pool.
    auto job = [filters, paging, active] {
      return filters->ListFilters(paging.page, paging.limit, active);
    };
    Result<database::Page<database::Filter>> page = co_await async::RunBlocking(job);
    if (!page) {
      Fail(w, 500, "Failed to list filters", page.error().message());
      co_return;
    }
    // The answer shows the paging after normalisation, so a client that asked for limit=500 reads
    // 20 here.
    WriteList(w, json::ToJson(page->rows), paging, page->total);
  };
}

Handler CreateFilter(ServiceContainer& services) {
  std::shared_ptr<services::FilterService> filters = services.FilterService;
  return [filters](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    Result<services::CreateFilterRequest> request = DecodeCreateFilter(r);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    // The decoded request is moved into the job, so *request must not be read after this line.
    auto job = [filters, request = std::move(*request)] { return filters->CreateFilter(request); };
    Result<database::Filter> filter = co_await async::RunBlocking(job);
    if (!filter) {
      // Each error from the service answers 400 here, whatever its cause, with the service's text
      // as the message.
      Fail(w, 400, "Failed to create filter", filter.error().message());
      co_return;
    }
    WriteData(w, 201, json::ToJson(*filter), "Filter created successfully");
  };
}

Handler GetFilter(ServiceContainer& services) {
  std::shared_ptr<services::FilterService> filters = services.FilterService;
  return [filters](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    // RequireID sends the 400 itself, so the handler only has to stop.
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidFilterID);
    if (!id) co_return;
    auto job = [filters, id = *id] { return filters->GetFilter(id); };
    Result<database::Filter> filter = co_await async::RunBlocking(job);
    if (!filter) {
      FailNotFoundOr(w, filter.error(), kFilterNotFound, 500, "Failed to get filter");
      co_return;
    }
    WriteData(w, 200, json::ToJson(*filter));
  };
}

Handler UpdateFilter(ServiceContainer& services) {
  std::shared_ptr<services::FilterService> filters = services.FilterService;
  return [filters](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidFilterID);
    if (!id) co_return;
    // Unlike creation, an update checks no required fields here; whatever decodes is handed to the
    // service. The ID was read first, so a bad ID is reported before a bad body.
    Result<services::UpdateFilterRequest> request =
        json::FromJson<services::UpdateFilterRequest>(r.body);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    auto job = [filters, id = *id, request = std::move(*request)] {
      return filters->UpdateFilter(id, request);
    };
    Result<database::Filter> filter = co_await async::RunBlocking(job);
    if (!filter) {
      // Errors other than not-found answer 400, while reading and deleting a filter answer 500 for
      // them.
      FailNotFoundOr(w, filter.error(), kFilterNotFound, 400, "Failed to update filter");
      co_return;
    }
    WriteData(w, 200, json::ToJson(*filter), "Filter updated successfully");
  };
}

Handler DeleteFilter(ServiceContainer& services) {
  std::shared_ptr<services::FilterService> filters = services.FilterService;
  return [filters](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidFilterID);
    if (!id) co_return;
    auto job = [filters, id = *id] { return filters->DeleteFilter(id); };
    // Deleting yields only a Status, so success is answered with a message and no data.
    Status deleted = co_await async::RunBlocking(job);
    if (!deleted) {
      FailNotFoundOr(w, deleted.error(), kFilterNotFound, 500, "Failed to delete filter");
      co_return;
    }
    WriteMessage(w, "Filter deleted successfully");
  };
}

Handler GetLLMFilters(ServiceContainer& services) {
  std::shared_ptr<services::FilterService> filters = services.FilterService;
  return [filters](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    // The path's id names an LLM on this route, not a filter, hence the different title.
    std::optional<uint32_t> id = RequireID(r, w, "id", "Invalid LLM ID");
    if (!id) co_return;
    auto job = [filters, id = *id] { return filters->GetFiltersForLLM(id); };
    Result<std::vector<database::Filter>> list = co_await async::RunBlocking(job);
    if (!list) {
      // Errors are not sorted by text here: one that says "not found" also answers 500.
      Fail(w, 500, "Failed to get LLM filters", list.error().message());
      co_return;
    }
    // The list goes out whole, without paging, in the order the service returned it.
    WriteData(w, 200, json::ToJson(*list));
  };
}

Handler UpdateLLMFilters(ServiceContainer& services) {
  std::shared_ptr<services::FilterService> filters = services.FilterService;
  return [filters](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", "Invalid LLM ID");
    if (!id) co_return;
    Result<LLMFiltersRequest> request = json::FromJson<LLMFiltersRequest>(r.body);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    // The IDs move out of the request in the order the client gave them, duplicates included. An
    // empty list is passed on too, and nothing here refuses it.
    auto job = [filters, id = *id, ids = std::move(request->filter_ids)] {
      return filters->UpdateLLMFilters(id, ids);
    };
    Status updated = co_await async::RunBlocking(job);
    if (!updated) {
      // The not-found test sees only the words "not found" and cannot tell which record was
      // missing, so the title names both; the error's own text follows as the message.
      FailNotFoundOr(w, updated.error(), "LLM or filter not found", 500, "Failed to update LLM filters");
      co_return;
    }
    WriteMessage(w, "LLM filters updated successfully");
  };
}

// The handler factories copy the service pointer during this call, so FilterService must already
// be set in the container. Registration stops at the first failure and returns it.
Status RegisterFilterRoutes(http::RouterGroup& group, ServiceContainer& services) {
  http::RouterGroup filters = group.Group("/filters");
  if (Status s = filters.GET("", ListFilters(services)); !s) return s;
  if (Status s = filters.POST("", CreateFilter(services)); !s) return s;
  if (Status s = filters.GET("/:id", GetFilter(services)); !s) return s;
  if (Status s = filters.PUT("/:id", UpdateFilter(services)); !s) return s;
  if (Status s = filters.DELETE("/:id", DeleteFilter(services)); !s) return s;
  // These two routes hang on the parent group because their path starts with /llms; on the filters
  // group they would end up under /filters/llms.
  if (Status s = group.GET("/llms/:id/filters", GetLLMFilters(services)); !s) return s;
  return group.PUT("/llms/:id/filters", UpdateLLMFilters(services));
}

}  // namespace pontrel::internal::api::handlers
