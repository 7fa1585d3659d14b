// LLM handlers: /api/v1/llms.

#include <memory>
#include <string>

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

// GetLLM, UpdateLLM, DeleteLLM and GetLLMStats hand this to RequireID. plugins.cpp spells the same
// text as a literal for its /llms/:id/plugins routes, so the two change together.
constexpr std::string_view kInvalidLLMID = "Invalid LLM ID";

// Parses the body, then tests name, vendor and default_model in that order and reports the first
// empty one. With name "a" and the other two empty, the error names Vendor only. A name of blanks
// passes, since the test is empty() alone.
Result<services::CreateLLMRequest> DecodeCreateLLM(const http::Request& r) {
  Result<services::CreateLLMRequest> request = json::FromJson<services::CreateLLMRequest>(r.body);
  if (!request) return request;
  if (request->name.empty())
    return std::unexpected(FieldRuleError("CreateLLMRequest", "Name", "required"));
  if (request->vendor.empty()) {
    return std::unexpected(FieldRuleError("CreateLLMRequest", "Vendor", "required"));
  }
  if (request->default_model.empty()) {
    return std::unexpected(FieldRuleError("CreateLLMRequest", "DefaultModel", "required"));
  }
  return request;
}

// The stats as the API shows them. GetLLMStats fills it by position, and the first two members
// share a type, so swapping them would still compile and exchange the counts.
struct LLMStatsAnswer {
  int64_t request_count = 0;
  int64_t total_tokens = 0;
  double total_cost = 0;
};
// Boost.Describe reflects just the members listed here; a new member left out of the list compiles
// but stays invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(LLMStatsAnswer, (), (request_count, total_tokens, total_cost))

}  // namespace

// The shared_ptr is copied out of the container when the route is built. The captures live in the
// closure, not in the coroutine frame, so the stored Handler must outlive each request it has
// running; the same holds for the handlers below.
Handler ListLLMs(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    const Paging paging = ReadPaging(r, 20, 100);
    const bool active = ReadActiveFlag(r);
    std::string vendor = QueryParam(r, "vendor").value_or("");
    // Captures copies and not r, because the job runs on another thread. As a named local it lives
    // in the coroutine frame until the await is over.
    auto job = [management, paging, active, vendor] {
      return management->ListLLMs(paging.page, paging.limit, vendor, active);
    };
    Result<database::Page<database::LLM>> page = co_await async::RunBlocking(job);
    if (!page) {
      Fail(w, 500, "Failed to list LLMs", page.error().message());
      co_return;
    }
    WriteList(w, json::ToJson(page->rows), paging, page->total);
  };
}

Handler CreateLLM(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    Result<services::CreateLLMRequest> request = DecodeCreateLLM(r);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    // Moves the decoded body into the job; the outer request is moved-from after this and must not
    // be read again.
    auto job = [management, request = std::move(*request)] {
      return management->CreateLLM(request);
    };
    Result<database::LLM> llm = co_await async::RunBlocking(job);
    if (!llm) {
      if (IsConflictError(llm.error())) {
        Fail(w, 409, "Conflict", llm.error().message());
      } else {
        Fail(w, 500, "Failed to create LLM", llm.error().message());
      }
      co_return;
    }
    WriteData(w, 201, json::ToJson(*llm), "LLM created successfully");
  };
}

Handler GetLLM(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidLLMID);
    // RequireID was given w and the error text, so an empty id just ends the request.
    if (!id) co_return;
    auto job = [management, id = *id] { return management->GetLLM(id); };
    Result<database::LLM> llm = co_await async::RunBlocking(job);
    if (!llm) {
      // The choice between 404 and 500 rests on the error's text, so rewording it in the service
      // changes the status.
      FailNotFoundOr(w, llm.error(), "LLM not found", 500, "Failed to get LLM");
      co_return;
    }
    WriteData(w, 200, json::ToJson(*llm));
  };
}

Handler UpdateLLM(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidLLMID);
    if (!id) co_return;
    // No required-field rule follows the parse, unlike on create; what the body holds goes to the
    // service as decoded.
    Result<services::UpdateLLMRequest> request = json::FromJson<services::UpdateLLMRequest>(r.body);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    auto job = [management, id = *id, request = std::move(*request)] {
      return management->UpdateLLM(id, request);
    };
    Result<database::LLM> llm = co_await async::RunBlocking(job);
    if (!llm) {
      FailNotFoundOr(w, llm.error(), "LLM not found", 500, "Failed to update LLM");
      co_return;
    }
    WriteData(w, 200, json::ToJson(*llm), "LLM updated successfully");
  };
}

Handler DeleteLLM(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidLLMID);
    if (!id) co_return;
    auto job = [management, id = *id] { return management->DeleteLLM(id); };
    Status deleted = co_await async::RunBlocking(job);
    if (!deleted) {
      FailNotFoundOr(w, deleted.error(), "LLM not found", 500, "Failed to delete LLM");
      co_return;
    }
    WriteMessage(w, "LLM deleted successfully");
  };
}

Handler GetLLMStats(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  // The cast is done once, when the route is built, and gives null when the container holds
  // another kind of gateway or none.
  std::shared_ptr<services::DatabaseGatewayService> gateway =
      std::dynamic_pointer_cast<services::DatabaseGatewayService>(services.GatewayService);
  return [management, gateway](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidLLMID);
    if (!id) co_return;
    // The LLM is looked up first, so an unknown id answers 404 even when stats are not available;
    // 501 is reached for an existing LLM only.
    auto check = [management, id = *id] { return management->GetLLM(id); };
    Result<database::LLM> llm = co_await async::RunBlocking(check);
    if (!llm) {
      FailNotFoundOr(w, llm.error(), "LLM not found", 500, "Failed to verify LLM");
      co_return;
    }
    if (gateway == nullptr) {
      FailTitleOnly(w, 501, "LLM stats not available");
      co_return;
    }
    auto job = [gateway, id = *id] { return gateway->GetLLMStats(id); };
    Result<services::LLMStats> stats = co_await async::RunBlocking(job);
    if (!stats) {
      Fail(w, 500, "Failed to get LLM stats", stats.error().message());
      co_return;
    }
    WriteData(
        w, 200,
        json::ToJson(LLMStatsAnswer{stats->request_count, stats->total_tokens, stats->total_cost}));
  };
}

// Stops at the first route that fails and returns its error; nothing here takes back the routes
// added before it. With the group at /api/v1, "/:id/stats" becomes /api/v1/llms/:id/stats.
Status RegisterLLMRoutes(http::RouterGroup& group, ServiceContainer& services) {
  http::RouterGroup llms = group.Group("/llms");
  if (Status s = llms.GET("", ListLLMs(services)); !s) return s;
  if (Status s = llms.POST("", CreateLLM(services)); !s) return s;
  if (Status s = llms.GET("/:id", GetLLM(services)); !s) return s;
  if (Status s = llms.PUT("/:id", UpdateLLM(services)); !s) return s;
  if (Status s = llms.DELETE("/:id", DeleteLLM(services)); !s) return s;
  return llms.GET("/:id/stats", GetLLMStats(services));
}

}  // namespace pontrel::internal::api::handlers
