// Model price handlers: /api/v1/pricing.

#include <memory>
#include <string>
#include <vector>

#include "internal/api/handlers/common.h"
#include "internal/api/handlers/handlers.h"
#include "internal/database/mapper.h"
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

// Shared by the get, update and delete handlers, so a bad ID gets the same message from all three.
constexpr std::string_view kInvalidPriceID = "Invalid price ID";

// Decodes the body, then checks vendor, model_name, cpt and cpit in that order and reports only
// the first rule broken: an empty vendor together with a cpt of -1 is refused for Vendor alone.
// The caller turns an error from here into a 400.
Result<services::CreateModelPriceRequest> DecodeCreatePrice(const http::Request& r) {
  using services::CreateModelPriceRequest;
  Result<CreateModelPriceRequest> request = json::FromJson<CreateModelPriceRequest>(r.body);
  if (!request) return request;
  constexpr std::string_view kRecord = "CreateModelPriceRequest";
  if (request->vendor.empty())
    return std::unexpected(FieldRuleError(kRecord, "Vendor", "required"));
  if (request->model_name.empty()) {
    return std::unexpected(FieldRuleError(kRecord, "ModelName", "required"));
  }
  // The zero test and the sign test stay apart because they name different rules: 0 breaks
  // "required", even when the body states it, and -1 breaks "min".
  if (request->cpt == 0) return std::unexpected(FieldRuleError(kRecord, "CPT", "required"));
  if (request->cpt < 0) return std::unexpected(FieldRuleError(kRecord, "CPT", "min"));
  if (request->cpit == 0) return std::unexpected(FieldRuleError(kRecord, "CPIT", "required"));
  if (request->cpit < 0) return std::unexpected(FieldRuleError(kRecord, "CPIT", "min"));
  return request;
}

}  // namespace

// The service pointer is copied into the handler, which then shares ownership and does not go back
// to the container. The query is read in the coroutine; only the service call goes through
// RunBlocking.
Handler ListModelPrices(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    // A missing vendor and an empty one look the same from here on: both reach the service as an
    // empty string.
    std::string vendor = QueryParam(r, "vendor").value_or("");
    auto job = [management, vendor] { return management->ListModelPrices(vendor); };
    Result<std::vector<database::ModelPrice>> prices = co_await async::RunBlocking(job);
    if (!prices) {
      Fail(w, 500, "Failed to list model prices", prices.error().message());
      co_return;
    }
    WriteData(w, 200, json::ToJson(*prices));
  };
}

// Decoding comes before RunBlocking, so a bad body is answered with 400 and no job is started.
// Past that point an error from the service is a 500.
Handler CreateModelPrice(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    Result<services::CreateModelPriceRequest> request = DecodeCreatePrice(r);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    // The job takes over the decoded request; the outer one is left moved-from and must not be
    // read below.
    auto job = [management, request = std::move(*request)] {
      return management->CreateModelPrice(request);
    };
    Result<database::ModelPrice> price = co_await async::RunBlocking(job);
    if (!price) {
      Fail(w, 500, "Failed to create model price", price.error().message());
      co_return;
    }
    WriteData(w, 201, json::ToJson(*price), "Model price created successfully");
  };
}

// Reads the row through the database mapper, where the other handlers here go through the
// management service.
Handler GetModelPrice(ServiceContainer& services) {
  std::shared_ptr<platform::sql::Database> db = services.DB;
  return [db](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidPriceID);
    if (!id) co_return;
    auto job = [db, id = *id] { return database::Get<database::ModelPrice>(*db, id); };
    Result<database::ModelPrice> price = co_await async::RunBlocking(job);
    if (!price) {
      Fail(w, 404, "Model price not found", price.error().message());
      co_return;
    }
    WriteData(w, 200, json::ToJson(*price));
  };
}

// The ID is checked before the body, so a request with both wrong hears about the ID. The body is
// only decoded: the field rules of DecodeCreatePrice are not applied here.
Handler UpdateModelPrice(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidPriceID);
    if (!id) co_return;
    Result<services::UpdateModelPriceRequest> request =
        json::FromJson<services::UpdateModelPriceRequest>(r.body);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    auto job = [management, id = *id, request = std::move(*request)] {
      return management->UpdateModelPrice(id, request);
    };
    Result<database::ModelPrice> price = co_await async::RunBlocking(job);
    if (!price) {
      Fail(w, 500, "Failed to update model price", price.error().message());
      co_return;
    }
    WriteData(w, 200, json::ToJson(*price), "Model price updated successfully");
  };
}

// The service returns a Status without a value, so success carries a message and no data.
Handler DeleteModelPrice(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidPriceID);
    if (!id) co_return;
    auto job = [management, id = *id] { return management->DeleteModelPrice(id); };
    Status deleted = co_await async::RunBlocking(job);
    if (!deleted) {
      Fail(w, 500, "Failed to delete model price", deleted.error().message());
      co_return;
    }
    WriteMessage(w, "Model price deleted successfully");
  };
}

// The factories copy their pointers out of services now, so replacing a member of the container
// later does not reach handlers already registered. The first failed registration is returned, and
// the routes added before it stay.
Status RegisterPricingRoutes(http::RouterGroup& group, ServiceContainer& services) {
  http::RouterGroup pricing = group.Group("/pricing");
  if (Status s = pricing.GET("", ListModelPrices(services)); !s) return s;
  if (Status s = pricing.POST("", CreateModelPrice(services)); !s) return s;
  if (Status s = pricing.GET("/:id", GetModelPrice(services)); !s) return s;
  if (Status s = pricing.PUT("/:id", UpdateModelPrice(services)); !s) return s;
  return pricing.DELETE("/:id", DeleteModelPrice(services));
}

}  // namespace pontrel::internal::api::handlers
