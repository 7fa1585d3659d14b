// App handlers: /api/v1/apps.

#include <boost/json/value.hpp>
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

constexpr std::string_view kAppNotFound = "App not found";

// The optional tells a missing list from an empty one: a body of {} leaves it unset and is refused
// with 400, while {"llm_ids":[]} holds an empty vector and goes on to the service.
struct AppLLMsRequest {
  std::optional<std::vector<uint64_t>> llm_ids;  // required; [] clears
};
BOOST_DESCRIBE_STRUCT(AppLLMsRequest, (), (llm_ids))

Result<services::CreateAppRequest> DecodeCreateApp(const http::Request& r) {
  // The rules run in order and the first one broken is the only one reported: a body with neither
  // name nor email is told about Name alone.
  Result<services::CreateAppRequest> request = json::FromJson<services::CreateAppRequest>(r.body);
  if (!request) return request;
  if (request->name.empty())
    return std::unexpected(FieldRuleError("CreateAppRequest", "Name", "required"));
  if (request->owner_email.empty()) {
    return std::unexpected(FieldRuleError("CreateAppRequest", "OwnerEmail", "required"));
  }
  // Runs after the emptiness check, so a missing address is reported as "required" and only a
  // malformed one as "email".
  if (!IsEmailAddress(request->owner_email)) {
    return std::unexpected(FieldRuleError("CreateAppRequest", "OwnerEmail", "email"));
  }
  return request;
}

// Token rows keep the value's digest under "Token". Only the creation
// answer shows anything of a token's value, so app answers list their
// tokens without that member.
void StripTokenValues(boost::json::value& app) {
  // Edits the value in place and leaves it untouched if it is no object, or if "Tokens" is absent
  // or not an array. Only the token rows directly under the app are reached.
  boost::json::object* object = app.if_object();
  if (object == nullptr) return;
  boost::json::value* tokens = object->if_contains("Tokens");
  if (tokens == nullptr || !tokens->is_array()) return;
  for (boost::json::value& token : tokens->get_array()) {
    // Elements that aren't objects are skipped, and erasing a key that isn't there does nothing.
    if (boost::json::object* t = token.if_object()) t->erase("Token");
  }
}

// Goes through a JSON value instead of straight to text so that the digests can be removed before
// anything is written. App answers must be built here or in AppsJson, or the "Token" members would
// show.
std::string AppJson(const database::App& app) {
  boost::json::value v = json::ToValue(app);
  StripTokenValues(v);
  std::string out;
  json::WriteTo(out, v, json::KeyOrder::kAsStored);
  return out;
}

// Joins the texts of AppJson by hand so that lists get the same stripping as single apps. No apps
// give "[]", and two give "[{...},{...}]".
std::string AppsJson(const std::vector<database::App>& apps) {
  std::string out = "[";
  for (size_t i = 0; i < apps.size(); ++i) {
    if (i > 0) out += ',';
    out += AppJson(apps[i]);
  }
  out += ']';
  return out;
}

// Shared by the routes that take an app id: a not-found error becomes 404 under one fixed title,
// anything else 500 under the title of the calling route. The error's own message is passed on in
// both cases.
void FailLookup(http::ResponseWriter& w, const Error& error, std::string_view other_title) {
  if (IsNotFoundError(error)) {
    Fail(w, 404, kAppNotFound, error.message());
  } else {
    Fail(w, 500, other_title, error.message());
  }
}

}  // namespace

Handler ListApps(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    const Paging paging = ReadPaging(r, 20, 100);
    const bool active = ReadActiveFlag(r);
    // Paging and flag are captured by value, so the job doesn't refer back to the request.
    auto job = [management, paging, active] {
      return management->ListApps(paging.page, paging.limit, active);
    };
    Result<database::Page<database::App>> page = co_await async::RunBlocking(job);
    if (!page) {
      Fail(w, 500, "Failed to list apps", page.error().message());
      co_return;
    }
    WriteList(w, AppsJson(page->rows), paging, page->total);
  };
}

// The body is decoded and checked before any job starts, so a bad request never reaches the
// service. The new app is answered with 201 through AppJson, which strips token values here too.
Handler CreateApp(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    Result<services::CreateAppRequest> request = DecodeCreateApp(r);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    // The request is moved into the job, so the local one must not be read after this line.
    auto job = [management, request = std::move(*request)] {
      return management->CreateApp(request);
    };
    Result<database::App> app = co_await async::RunBlocking(job);
    if (!app) {
      Fail(w, 500, "Failed to create app", app.error().message());
      co_return;
    }
    WriteData(w, 201, AppJson(*app), "App created successfully");
  };
}

Handler GetApp(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    // RequireID takes the writer and the title for a bad id, so the handler just returns when it
    // yields nothing and must not answer again.
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidAppID);
    if (!id) co_return;
    auto job = [management, id = *id] { return management->GetApp(id); };
    Result<database::App> app = co_await async::RunBlocking(job);
    if (!app) {
      FailLookup(w, app.error(), "Failed to get app");
      co_return;
    }
    WriteData(w, 200, AppJson(*app));
  };
}

// The id is checked before the body, so a request with both wrong hears only about the id. Beyond
// decoding, no field rules are applied here, unlike in DecodeCreateApp.
Handler UpdateApp(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidAppID);
    if (!id) co_return;
    Result<services::UpdateAppRequest> request = json::FromJson<services::UpdateAppRequest>(r.body);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    auto job = [management, id = *id, request = std::move(*request)] {
      return management->UpdateApp(id, request);
    };
    Result<database::App> app = co_await async::RunBlocking(job);
    if (!app) {
      FailLookup(w, app.error(), "Failed to update app");
      co_return;
    }
    WriteData(w, 200, AppJson(*app), "App updated successfully");
  };
}

Handler DeleteApp(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidAppID);
    if (!id) co_return;
    auto job = [management, id = *id] { return management->DeleteApp(id); };
    // Deletion yields a Status with no value, so success is answered with a message and no data.
    Status deleted = co_await async::RunBlocking(job);
    if (!deleted) {
      FailLookup(w, deleted.error(), "Failed to delete app");
      co_return;
    }
    WriteMessage(w, "App deleted successfully");
  };
}

// Failures go through FailLookup, so an app that isn't found gives 404 while other errors give 500
// with this route's title.
Handler GetAppLLMs(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidAppID);
    if (!id) co_return;
    auto job = [management, id = *id] { return management->GetAppLLMs(id); };
    Result<std::vector<database::LLM>> llms = co_await async::RunBlocking(job);
    if (!llms) {
      FailLookup(w, llms.error(), "Failed to get app LLMs");
      co_return;
    }
    WriteData(w, 200, json::ToJson(*llms));
  };
}

Handler UpdateAppLLMs(ServiceContainer& services) {
  std::shared_ptr<services::ManagementService> management = services.Management;
  return [management](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidAppID);
    if (!id) co_return;
    Result<AppLLMsRequest> request = json::FromJson<AppLLMsRequest>(r.body);
    // The missing list is turned into an error in the same Result, so one branch below answers
    // both it and a failed decode. Testing request first matters, as a failed Result must not be
    // dereferenced.
    if (request && !request->llm_ids) {
      request = std::unexpected(FieldRuleError("UpdateAppLLMsRequest", "LLMIDs", "required"));
    }
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    // The double dereference is valid only because the checks above have ruled out both a failed
    // decode and an unset list. The vector is moved out, leaving the request unusable afterwards.
    auto job = [management, id = *id, ids = std::move(*request->llm_ids)] {
      return management->UpdateAppLLMs(id, ids);
    };
    Status updated = co_await async::RunBlocking(job);
    if (!updated) {
      FailLookup(w, updated.error(), "Failed to update app LLMs");
      co_return;
    }
    WriteMessage(w, "App LLMs updated successfully");
  };
}

// Stops at the first route that can't be added and returns its status. The ":id" segment must keep
// its name, since the handlers ask RequireID for "id". Each handler copies the Management pointer
// at this point, so replacing services.Management later would not affect routes already
// registered.
Status RegisterAppRoutes(http::RouterGroup& group, ServiceContainer& services) {
  http::RouterGroup apps = group.Group("/apps");
  if (Status s = apps.GET("", ListApps(services)); !s) return s;
  if (Status s = apps.POST("", CreateApp(services)); !s) return s;
  if (Status s = apps.GET("/:id", GetApp(services)); !s) return s;
  if (Status s = apps.PUT("/:id", UpdateApp(services)); !s) return s;
  if (Status s = apps.DELETE("/:id", DeleteApp(services)); !s) return s;
  if (Status s = apps.GET("/:id/llms", GetAppLLMs(services)); !s) return s;
  return apps.PUT("/:id/llms", UpdateAppLLMs(services));
}

}  // namespace pontrel::internal::api::handlers
