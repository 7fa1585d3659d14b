/*
 * Answers the system information, token validation and reload requests of the management API. The
 * handlers do their slow work, such as reading statistics or looking up a token, on the blocking
 * pool through RunBlockingJob and write the JSON once the job is done, which keeps the I/O threads
 * free meanwhile. Failures are told apart by status: bad input, a refused token and a failing
 * service each get their own.
 */
#include "internal/api/system.h"

#include <functional>
#include <optional>

#include <boost/json/value.hpp>

#include "internal/api/envelope.h"
#include "internal/services/service_container.h"
#include "platform/async/run_blocking.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::internal::api {
namespace {

namespace http = platform::http;
namespace json = platform::json;

struct ValidateTokenRequest {
  std::string token;
};
// Makes the member known to the JSON reader, which takes its name as the key, so renaming the
// member changes the request format.
BOOST_DESCRIBE_STRUCT(ValidateTokenRequest, (), (token))

}  // namespace

http::Handler GetSystemInfo(services::ServiceContainer& services, const BuildInfo& build) {
  // Kept as a plain pointer, so the container must outlive the handler.
  services::ServiceContainer* container = &services;
  // The build data does not change, so the text before and after the statistics is put together
  // once. A request then only joins head, {"analytics":...,"tokens":...} and tail, and the members
  // come out in alphabetical order.
  std::string head = "{\"data\":{\"build_hash\":";
  json::AppendString(head, build.BuildHash);
  head += ",\"build_time\":";
  json::AppendString(head, build.BuildTime);
  head += R"(,"service":"pontrel","stats":)";
  std::string tail = ",\"status\":\"running\",\"version\":";
  json::AppendString(tail, build.Version);
  tail += "}}";
  return [container, head = std::move(head), tail = std::move(tail)](
             http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    // The slot is shared with the job, so it remains valid for whichever of the two finishes last.
    auto slot = std::make_shared<std::optional<services::ContainerStats>>();
    std::function<void()> job = [container, slot] { slot->emplace(container->GetStats()); };
    co_await platform::async::RunBlockingJob(std::move(job));
    const services::ContainerStats& stats = **slot;
    std::string body = head;
    body += "{\"analytics\":";
    json::AppendJson(body, stats.analytics);
    // Token statistics are optional; without them the "tokens" member is left out and not written
    // as null.
    if (stats.tokens) {
      body += ",\"tokens\":";
      json::AppendJson(body, *stats.tokens);
    }
    body += '}';
    body += tail;
    WriteJSON(w, 200, body);
  };
}

http::Handler ValidateTokenEndpoint(std::shared_ptr<services::AuthProvider> provider) {
  return [provider = std::move(provider)](http::Request& r,
                                          http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    Result<ValidateTokenRequest> request = json::FromJson<ValidateTokenRequest>(r.body);
    // A missing or empty token is turned into the same kind of error as unreadable JSON, so both
    // take the one 400 branch below.
    if (request && request->token.empty()) {
      request = std::unexpected(Error(
          "Key: 'ValidateTokenRequest.Token' Error:Field validation for 'Token' failed on the "
          "'required' tag"));
    }
    if (!request) {
      WriteError(w, 400, "Invalid request format", request.error().message());
      co_return;
    }
    auto slot = std::make_shared<std::pair<std::string, std::optional<Result<services::AuthResult>>>>(
        std::move(request->token), std::nullopt);
    std::function<void()> job = [provider, slot] {
      slot->second.emplace(provider->ValidateToken(slot->first));
    };
    co_await platform::async::RunBlockingJob(std::move(job));
    const Result<services::AuthResult>& result = *slot->second;
    // Two outcomes must not be mixed up: an error here means the check itself could not be made
    // (500), while a result with `valid` false means the token was checked and refused (401).
    if (!result) {
      WriteError(w, 500, "Failed to validate token", result.error().message());
      co_return;
    }
    std::string body;
    if (!result->valid) {
      body = R"({"error":"Invalid token","message":)";
      json::AppendString(body, result->error);
      body += R"(,"valid":false})";
      WriteJSON(w, 401, body);
      co_return;
    }
    body = "{\"app_id\":" + std::to_string(result->app_id) + ",\"expires_at\":";
    json::AppendJson(body, result->expires_at);
    body += ",\"scopes\":";
    json::AppendJson(body, result->scopes);
    body += ",\"valid\":true}";
    WriteJSON(w, 200, body);
  };
}

platform::http::Handler ReloadConfiguration(std::function<Status()> reload) {
  return [reload = std::move(reload)](platform::http::Request&,
                                      platform::http::ResponseWriter& w)
             -> boost::asio::awaitable<void> {
    // An empty std::function tests false, and calling it would throw std::bad_function_call, so a
    // gateway without a proxy is answered here.
    if (!reload) {
      WriteError(w, 503, "Gateway not available", "AI Gateway is not initialized");
      co_return;
    }
    Status result;
    auto job = [&reload, &result] { result = reload(); };
    co_await platform::async::RunBlockingJob(std::move(job));
    if (!result) {
      WriteError(w, 500, "Failed to reload configuration", result.error().message());
      co_return;
    }
    WriteJSON(w, 200, R"({"message":"AI Gateway configuration reloaded successfully"})");
  };
}

}  // namespace pontrel::internal::api
