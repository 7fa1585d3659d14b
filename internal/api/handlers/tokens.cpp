// API token handlers: /api/v1/tokens.

#include <memory>
#include <string>
#include <vector>

#include "internal/api/handlers/common.h"
#include "internal/api/handlers/handlers.h"
#include "internal/auth/middleware.h"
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

// Checks app_id before name and reports the first that fails. An app_id of 0 counts as missing, so
// it is refused even when the body states it.
Result<services::GenerateTokenRequest> DecodeCreateToken(const http::Request& r) {
  Result<services::GenerateTokenRequest> request =
      json::FromJson<services::GenerateTokenRequest>(r.body);
  if (!request) return request;
  if (request->app_id == 0) {
    return std::unexpected(FieldRuleError("GenerateTokenRequest", "AppID", "required"));
  }
  if (request->name.empty()) {
    return std::unexpected(FieldRuleError("GenerateTokenRequest", "Name", "required"));
  }
  return request;
}

}  // namespace

// Settles the app first, then lists. A non-empty app_id parameter wins; otherwise the ID from
// auth::GetAppID is used. With ?app_id=7 the list is for app 7, while ?app_id= gives an empty
// value and takes the second way.
Handler ListTokens(ServiceContainer& services) {
  std::shared_ptr<services::TokenService> tokens = services.Token;
  return [tokens](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    uint64_t app_id = 0;
    std::string given = QueryParam(r, "app_id").value_or("");
    if (!given.empty()) {
      std::optional<uint32_t> parsed = ParseID(given);
      // Text that ParseID refuses ends in a 400; it does not fall back to the ID from
      // auth::GetAppID, so a mistyped parameter cannot silently list another app.
      if (!parsed) {
        Fail(w, 400, "Invalid app ID", "app_id must be a valid number");
        co_return;
      }
      app_id = *parsed;
    } else {
      app_id = auth::GetAppID(r);
      // 0 stands for "no app known", so with no parameter either there is nothing to list by.
      if (app_id == 0) {
        Fail(w, 400, "Missing app ID", "app_id query parameter is required");
        co_return;
      }
    }
    auto job = [tokens, app_id] { return tokens->ListTokens(app_id); };
    Result<std::vector<services::TokenInfo>> list = co_await async::RunBlocking(job);
    if (!list) {
      Fail(w, 500, "Failed to list tokens", list.error().message());
      co_return;
    }
    WriteData(w, 200, json::ToJson(*list));
  };
}

Handler CreateToken(ServiceContainer& services) {
  std::shared_ptr<services::TokenService> tokens = services.Token;
  return [tokens](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    Result<services::GenerateTokenRequest> request = DecodeCreateToken(r);
    if (!request) {
      Fail(w, 400, "Invalid request format", request.error().message());
      co_return;
    }
    // The job owns the request after the move, so the outer one must not be read below.
    auto job = [tokens, request = std::move(*request)] { return tokens->GenerateToken(request); };
    Result<services::TokenResponse> created = co_await async::RunBlocking(job);
    if (!created) {
      // A not-found error is kept apart from the rest: here it concerns the app the token is for,
      // and other errors become a 500.
      FailNotFoundOr(w, created.error(), "App not found", 500, "Failed to create token");
      co_return;
    }
    WriteData(w, 201, json::ToJson(*created), "Token created successfully");
  };
}

Handler GetTokenInfo(ServiceContainer& services) {
  std::shared_ptr<services::TokenService> tokens = services.Token;
  return [tokens](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    // The path parameter is copied into a string of its own, which then moves into the job, so the
    // lookup does not lean on the request's storage.
    std::string token(r.Param("token"));
    if (token.empty()) {
      Fail(w, 400, "Missing token", "Token parameter is required");
      co_return;
    }
    auto job = [tokens, token = std::move(token)] { return tokens->GetTokenInfo(token); };
    Result<services::TokenInfo> info = co_await async::RunBlocking(job);
    if (!info) {
      FailNotFoundOr(w, info.error(), "Token not found", 500, "Failed to get token info");
      co_return;
    }
    WriteData(w, 200, json::ToJson(*info));
  };
}

// Takes the token from the path just as GetTokenInfo does and answers errors the same way, but the
// service returns only a Status, so success is a message without data.
Handler RevokeToken(ServiceContainer& services) {
  std::shared_ptr<services::TokenService> tokens = services.Token;
  return [tokens](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::string token(r.Param("token"));
    if (token.empty()) {
      Fail(w, 400, "Missing token", "Token parameter is required");
      co_return;
    }
    auto job = [tokens, token = std::move(token)] { return tokens->RevokeToken(token); };
    Status revoked = co_await async::RunBlocking(job);
    if (!revoked) {
      FailNotFoundOr(w, revoked.error(), "Token not found", 500, "Failed to revoke token");
      co_return;
    }
    WriteMessage(w, "Token revoked successfully");
  };
}

// Reading and revoking share the path /tokens/:token and differ only in the method. A fixed GET
// path added directly under /tokens would overlap with token values.
Status RegisterTokenRoutes(http::RouterGroup& group, ServiceContainer& services) {
  http::RouterGroup tokens = group.Group("/tokens");
  if (Status s = tokens.GET("", ListTokens(services)); !s) return s;
  if (Status s = tokens.POST("", CreateToken(services)); !s) return s;
  if (Status s = tokens.DELETE("/:token", RevokeToken(services)); !s) return s;
  return tokens.GET("/:token", GetTokenInfo(services));
}

}  // namespace pontrel::internal::api::handlers
