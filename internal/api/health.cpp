/*
 * Builds the health, readiness and root answers, writing their JSON by hand. The two handlers that
 * look at the services gather their facts in one job on the blocking pool, leave them in a shared
 * slot, and format the answer after the await. They keep a plain pointer to the container, so it
 * must outlive them. In both, the container's health alone decides between 200 and 503; plugin
 * counts and flags are only reported.
 */
#include "internal/api/health.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "internal/api/envelope.h"
#include "internal/services/service_container.h"
#include "platform/async/run_blocking.h"
#include "platform/json/writer.h"

namespace pontrel::internal::api {
namespace {

namespace http = platform::http;
namespace json = platform::json;

// Writes the counts in the map's key order, then all_ready at the end.
// {"failed_plugins":0,"loading_plugins":1} becomes
// {"failed_plugins":0,"loading_plugins":1,"all_ready":false}; an empty map becomes
// {"all_ready":true}.
void AppendSummary(std::string& out, const std::map<std::string, int64_t>& summary) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : summary) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, key);
    out += ':';
    out += std::to_string(value);
  }
  // first is still true only if the map was empty, and then a comma here would break the JSON.
  if (!first) out += ',';
  const auto count = [&summary](const char* key) {
    auto it = summary.find(key);
    // A count that is absent is taken as 0, so a summary without it does not hold all_ready back.
    return it == summary.end() ? 0 : it->second;
  };
  out += "\"all_ready\":";
  out += count("failed_plugins") == 0 && count("loading_plugins") == 0 ? "true" : "false";
  out += '}';
}

struct Readiness {
  Status health;
  std::map<std::string, int64_t> summary;
};

struct DetailedHealth {
  Status health;
  Status select;
  std::map<std::string, int64_t> summary;
  bool all_ready = false;
  bool oci = false;
};

}  // namespace

http::Handler HealthCheck() {
  return [](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    WriteJSON(w, 200, R"({"service":"pontrel","status":"ok"})");
    // Nothing is awaited, but the lambda needs a co_return to be a coroutine at all.
    co_return;
  };
}

http::Handler ReadinessCheck(services::ServiceContainer& services) {
  services::ServiceContainer* container = &services;
  return [container](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    // The job returns nothing, so its result travels through this slot. Handler and job both hold
    // it, and it is empty until the job has run, so it may be read only after the await.
    auto slot = std::make_shared<std::optional<Readiness>>();
    std::function<void()> job = [container, slot] {
      slot->emplace(Readiness{container->Health(), container->PluginManager->GetPluginHealthSummary()});
    };
    co_await platform::async::RunBlockingJob(std::move(job));
    const Readiness& r = **slot;
    std::string body = "{";
    if (!r.health) {
      body += "\"error\":";
      json::AppendString(body, r.health.error().message());
      body += ',';
    }
    body += "\"plugin_health\":";
    AppendSummary(body, r.summary);
    body += r.health ? R"(,"service":"pontrel","status":"ready"})"
                     : R"(,"service":"pontrel","status":"not ready"})";
    WriteJSON(w, r.health ? 200 : 503, body);
  };
}

http::Handler GetDetailedHealthStatus(services::ServiceContainer& services) {
  services::ServiceContainer* container = &services;
  return [container](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    auto slot = std::make_shared<std::optional<DetailedHealth>>();
    std::function<void()> job = [container, slot] {
      DetailedHealth d;
      d.health = container->Health();
      // Only the Status of the query matters, so the row callback accepts the row and ignores it.
      d.select = container->DB->Select("SELECT 1", {}, [](const platform::sql::Row&) -> Status {
        return {};
      });
      d.summary = container->PluginManager->GetPluginHealthSummary();
      // Asked of the plugin manager directly; the all_ready inside the summary is worked out from
      // the counts by AppendSummary.
      d.all_ready = container->PluginManager->IsAllPluginsReady();
      d.oci = container->PluginManager->HasOCIClient();
      slot->emplace(std::move(d));
    };
    co_await platform::async::RunBlockingJob(std::move(job));
    const DetailedHealth& d = **slot;
    std::string body = "{\"database\":";
    if (d.select) {
      body += R"({"status":"healthy"})";
    } else {
      body += "{\"error\":";
      json::AppendString(body, d.select.error().message());
      body += R"(,"status":"unhealthy"})";
    }
    if (!d.health) {
      body += ",\"error\":";
      json::AppendString(body, d.health.error().message());
    }
    body += ",\"plugins\":{\"all_ready\":";
    body += d.all_ready ? "true" : "false";
    body += ",\"oci_stats\":{\"enabled\":";
    body += d.oci ? "true" : "false";
    body += "},\"summary\":";
    AppendSummary(body, d.summary);
    // The first brace closes "plugins", and the text ends inside an open quote that the next line
    // closes after the status word.
    body += R"(},"service":"pontrel","status":")";
    body += d.health ? "healthy\"}" : "unhealthy\"}";
    WriteJSON(w, d.health ? 200 : 503, body);
  };
}

// The body is moved into the handler, which keeps no reference to build.
http::Handler RootInfo(const BuildInfo& build) {
  std::string body = "{\"build_hash\":";
  json::AppendString(body, build.BuildHash);
  body += ",\"build_time\":";
  json::AppendString(body, build.BuildTime);
  body += R"(,"service":"pontrel","status":"running","version":)";
  json::AppendString(body, build.Version);
  body += '}';
  // Built once: the answer never changes while the process runs.
  return [body = std::move(body)](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    WriteJSON(w, 200, body);
    co_return;
  };
}

}  // namespace pontrel::internal::api
