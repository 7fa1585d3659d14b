// Plugin administration: /api/v1/plugins (records, test, health, OCI cache
// status, pre-warm) and an LLM's plugin list under /api/v1/llms/:id/plugins.
//
// Every stored change of plugins or links is followed by a reconciliation
// of the running plugins in the background, so that a plugin (a custom
// endpoint plugin especially, which no request of an LLM would load) runs,
// reloads or stops as the records now say.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "internal/api/handlers/common.h"
#include "internal/api/handlers/handlers.h"
#include "internal/api/handlers/plugin_command.h"
#include "internal/services/service_container.h"
#include "logger/logger.h"
#include "pkg/ociplugins/oci_plugin_client.h"
#include "platform/async/run_blocking.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "plugins/oci_plugins.h"
#include "plugins/plugin_manager.h"

namespace pontrel::internal::api::handlers {
namespace {

namespace http = platform::http;
namespace json = platform::json;
namespace async = platform::async;
using boost::asio::awaitable;

constexpr std::string_view kInvalidPluginID = "Invalid plugin ID";
constexpr std::string_view kPluginNotFound = "Plugin not found";
constexpr std::string_view kNoManager = "Plugin manager not available";
// Create, update and pre-warm answer with this title when the command screen refuses; the screen's
// own text goes beside it.
constexpr std::string_view kSecurityFailed = "Security validation failed";

struct LLMPluginsRequest {
  std::vector<uint64_t> plugin_ids;  // absent: none
};
BOOST_DESCRIBE_STRUCT(LLMPluginsRequest, (), (plugin_ids))

struct PreWarmRequest {
  std::string command;
};
BOOST_DESCRIBE_STRUCT(PreWarmRequest, (), (command))

// An answer whose members are not the envelope's.
void WriteJson(http::ResponseWriter& w, int status, std::string_view body) {
  // HTTP sends the fields and the status ahead of the body, so the order here must stay.
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

// Null both when the container has no plugin manager and when it holds one of another type. It is
// called while the routes are built, so a manager put into the container later is not seen by
// them.
std::shared_ptr<plugins::PluginManager> Runtime(ServiceContainer& services) {
  return std::dynamic_pointer_cast<plugins::PluginManager>(services.PluginManager);
}

// Runs after the answer; reconciliations queue behind each other.
void ReconcileInBackground(const std::shared_ptr<plugins::PluginManager>& runtime) {
  // Without a manager this does nothing, and the stored change is still answered as a success.
  if (!runtime) return;
  // The job holds its own shared_ptr, so the manager lives until the job ends even if the handler
  // is gone.
  async::PostBlocking([runtime] {
    // The change is already stored and its answer does not wait for this, so a failure is only
    // logged.
    if (Status s = runtime->ReconcilePlugins(); !s) {
      logger::Warn().Err(s.error()).Msg("Plugin reconciliation after a plugin change failed");
    }
  });
}

// Reports the first empty field in the order name, command, hook_type. It runs before the screen,
// so an empty command on create gets the field rule's text and not the screen's.
Result<services::CreatePluginRequest> DecodeCreatePlugin(const http::Request& r) {
  Result<services::CreatePluginRequest> request =
      json::FromJson<services::CreatePluginRequest>(r.body);
  if (!request) return request;
  if (request->name.empty()) {
    return std::unexpected(FieldRuleError("CreatePluginRequest", "Name", "required"));
  }
  if (request->command.empty()) {
    return std::unexpected(FieldRuleError("CreatePluginRequest", "Command", "required"));
  }
  if (request->hook_type.empty()) {
    return std::unexpected(FieldRuleError("CreatePluginRequest", "HookType", "required"));
  }
  return request;
}

}  // namespace

// Takes the page, filter and flag from the query before the job starts, so the job does not touch
// the request from the pool's thread. The same paging bounds the query and fills the answer.
Handler ListPlugins(ServiceContainer& services) {
  std::shared_ptr<services::PluginService> plugins = services.PluginService;
  return [plugins](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    const Paging paging = ReadPaging(r, 20, 100);
    const bool active = ReadActiveFlag(r);
    std::string hook_type = QueryParam(r, "hook_type").value_or("");
    auto job = [plugins, paging, active, hook_type] {
      return plugins->ListPlugins(paging.page, paging.limit, hook_type, active);
    };
    Result<database::Page<database::Plugin>> page = co_await async::RunBlocking(job);
    if (!page) {
      Fail(w, 500, "Failed to list plugins", page.error().message());
      co_return;
    }
    WriteList(w, json::ToJson(page->rows), paging, page->total);
  };
}

// Takes two trips to the pool: the first screens the command, the second stores the plugin, and a
// refusal at the first leaves nothing stored. The captured pointers live in the closure, so the
// Handler must outlive its running requests.
Handler CreatePlugin(ServiceContainer& services) {
  std::shared_ptr<services::PluginService> plugins = services.PluginService;
  // The local named plugins does not get in the way here: before "::" the lookup considers only
  // namespaces and types.
  std::shared_ptr<plugins::PluginManager> runtime = Runtime(services);
  return [plugins, runtime](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    Result<services::CreatePluginRequest> request = DecodeCreatePlugin(r);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    // Copies the command, since the whole request is still needed for the job that stores it.
    auto screen = [command = request->command] { return ValidatePluginCommandForAPI(command); };
    Status screened = co_await async::RunBlocking(screen);
    if (!screened) {
      Fail(w, 400, kSecurityFailed, screened.error().message());
      co_return;
    }
    auto job = [plugins, request = std::move(*request)] { return plugins->CreatePlugin(request); };
    Result<database::Plugin> plugin = co_await async::RunBlocking(job);
    if (!plugin) {
      // Conflict is tested before the general 500, so a client can tell a taken name from another
      // failure.
      if (IsConflictError(plugin.error())) {
        Fail(w, 409, "Conflict", plugin.error().message());
      } else {
        Fail(w, 500, "Failed to create plugin", plugin.error().message());
      }
      co_return;
    }
    ReconcileInBackground(runtime);
    WriteData(w, 201, json::ToJson(*plugin), "Plugin created successfully");
  };
}

Handler GetPlugin(ServiceContainer& services) {
  std::shared_ptr<services::PluginService> plugins = services.PluginService;
  return [plugins](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidPluginID);
    if (!id) co_return;
    auto get = [plugins, id = *id] { return plugins->GetPlugin(id); };
    Result<database::Plugin> plugin =
        co_await async::RunBlocking(get);
    if (!plugin) {
      FailNotFoundOr(w, plugin.error(), kPluginNotFound, 500, "Failed to get plugin");
      co_return;
    }
    WriteData(w, 200, json::ToJson(*plugin));
  };
}

// Reads the id, then the body, then screens, then stores, so a bad id wins over a bad body and
// nothing is stored unless the earlier steps pass.
Handler UpdatePlugin(ServiceContainer& services) {
  std::shared_ptr<services::PluginService> plugins = services.PluginService;
  std::shared_ptr<plugins::PluginManager> runtime = Runtime(services);
  return [plugins, runtime](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidPluginID);
    if (!id) co_return;
    Result<services::UpdatePluginRequest> request =
        json::FromJson<services::UpdatePluginRequest>(r.body);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    // Tests presence, not content: an update without a command skips the screen, while one with an
    // empty command goes to it and is refused.
    if (request->command) {
      auto screen = [command = *request->command] { return ValidatePluginCommandForAPI(command); };
      Status screened = co_await async::RunBlocking(screen);
      if (!screened) {
        Fail(w, 400, kSecurityFailed, screened.error().message());
        co_return;
      }
    }
    auto job = [plugins, id = *id, request = std::move(*request)] {
      return plugins->UpdatePlugin(id, request);
    };
    Result<database::Plugin> plugin = co_await async::RunBlocking(job);
    if (!plugin) {
      FailNotFoundOr(w, plugin.error(), kPluginNotFound, 500, "Failed to update plugin");
      co_return;
    }
    ReconcileInBackground(runtime);
    WriteData(w, 200, json::ToJson(*plugin), "Plugin updated successfully");
  };
}

Handler DeletePlugin(ServiceContainer& services) {
  std::shared_ptr<services::PluginService> plugins = services.PluginService;
  std::shared_ptr<plugins::PluginManager> runtime = Runtime(services);
  return [plugins, runtime](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidPluginID);
    if (!id) co_return;
    auto remove = [plugins, id = *id] { return plugins->DeletePlugin(id); };
    Status deleted =
        co_await async::RunBlocking(remove);
    if (!deleted) {
      FailNotFoundOr(w, deleted.error(), kPluginNotFound, 500, "Failed to delete plugin");
      co_return;
    }
    // Queued after the delete has succeeded; a reconciliation started earlier could still read the
    // old record.
    ReconcileInBackground(runtime);
    WriteMessage(w, "Plugin deleted successfully");
  };
}

// Hands the body to the service as the test's payload. No manager is captured and no
// reconciliation follows.
Handler TestPlugin(ServiceContainer& services) {
  std::shared_ptr<services::PluginService> plugins = services.PluginService;
  return [plugins](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", kInvalidPluginID);
    if (!id) co_return;
    boost::json::object payload;
    // With an error_code, parse reports bad JSON through it and does not throw.
    boost::system::error_code ec;
    boost::json::value body = boost::json::parse(r.body, ec);
    // A body that is missing, malformed or not an object gives an empty payload and no 400: "[1]"
    // and "" both become {}.
    if (!ec && body.is_object()) payload = std::move(body.as_object());
    auto job = [plugins, id = *id, payload = std::move(payload)] {
      return plugins->TestPlugin(id, payload);
    };
    Result<services::PluginTestReport> report = co_await async::RunBlocking(job);
    if (!report) {
      FailNotFoundOr(w, report.error(), kPluginNotFound, 500, "Failed to test plugin");
      co_return;
    }
    WriteData(w, 200, json::ToJson(*report), "Plugin test completed successfully");
  };
}

Handler GetLLMPlugins(ServiceContainer& services) {
  std::shared_ptr<services::PluginService> plugins = services.PluginService;
  return [plugins](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", "Invalid LLM ID");
    if (!id) co_return;
    auto read = [plugins, id = *id] { return plugins->GetPluginsForLLM(id); };
    Result<std::vector<database::Plugin>> list =
        co_await async::RunBlocking(read);
    if (!list) {
      Fail(w, 500, "Failed to get LLM plugins", list.error().message());
      co_return;
    }
    WriteData(w, 200, json::ToJson(*list));
  };
}

// The body's list goes to the service as it came, with no test here for duplicates, unknown ids or
// emptiness; {"plugin_ids":[]} still makes the call.
Handler UpdateLLMPlugins(ServiceContainer& services) {
  std::shared_ptr<services::PluginService> plugins = services.PluginService;
  std::shared_ptr<plugins::PluginManager> runtime = Runtime(services);
  return [plugins, runtime](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    std::optional<uint32_t> id = RequireID(r, w, "id", "Invalid LLM ID");
    if (!id) co_return;
    Result<LLMPluginsRequest> request = json::FromJson<LLMPluginsRequest>(r.body);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    auto job = [plugins, id = *id, ids = std::move(request->plugin_ids)] {
      return plugins->UpdateLLMPlugins(id, ids);
    };
    Status updated = co_await async::RunBlocking(job);
    if (!updated) {
      // Either side may be what was not found, so the title names both.
      FailNotFoundOr(w, updated.error(), "LLM or plugin not found", 500,
                     "Failed to update LLM plugins");
      co_return;
    }
    ReconcileInBackground(runtime);
    WriteMessage(w, "LLM plugins updated successfully");
  };
}

// Gathers the state of the running plugins in one pool job and writes the JSON by hand, as this
// answer has "summary" and "plugins" at its top and no "data".
Handler GetPluginHealth(ServiceContainer& services) {
  std::shared_ptr<plugins::PluginManager> runtime = Runtime(services);
  return [runtime](http::Request&, http::ResponseWriter& w) -> awaitable<void> {
    if (!runtime) {
      FailTitleOnly(w, 503, kNoManager);
      co_return;
    }
    struct HealthView {
      std::map<std::string, int64_t> summary;
      std::map<uint64_t, plugins::PluginHealthStatus> health;
      bool all_ready = false;
    };
    auto job = [runtime] {
      return HealthView{runtime->GetPluginHealthSummary(), runtime->GetPluginHealth(),
                        runtime->IsAllPluginsReady()};
    };
    HealthView view = co_await async::RunBlocking(job);
    const auto& summary = view.summary;
    const auto& health = view.health;
    std::string out = "{\"summary\":{";
    // The list fixes both the keys and their order. A key the manager does not report is written
    // as 0, and one it reports beyond these is left out.
    for (const char* key : {"total_plugins", "ready_plugins", "loading_plugins", "failed_plugins",
                            "unknown_plugins", "oci_plugins", "cached_oci_plugins"}) {
      json::AppendString(out, key);
      out += ':';
      json::AppendInt(out, summary.contains(key) ? summary.at(key) : 0);
      // A comma after each count is right, because all_ready follows the last.
      out += ',';
    }
    // Also closes the summary and opens the plugins object. With two plugins, one of them ready,
    // the text starts {"summary":{"total_plugins":2,"ready_plugins":1, and ends here with
    // "all_ready":false},"plugins":{ if the manager says not all are ready.
    out += view.all_ready ? "\"all_ready\":true},\"plugins\":{" : "\"all_ready\":false},\"plugins\":{";
    // Puts the comma before each record but the first, so no record at all gives a plain {}.
    bool first = true;
    for (const auto& [id, record] : health) {
      if (!first) out += ',';
      first = false;
      // JSON keys are strings, so id 7 becomes "7"; the map gives the ids in rising order.
      json::AppendString(out, std::to_string(id));
      out += ':';
      out += plugins::ToJson(record);
    }
    out += "}}";
    WriteJson(w, 200, out);
  };
}

// Tells three states apart: no manager answers 503, a manager without an OCI client answers 200
// with enabled false, and with a client the answer shows its cache and stats.
Handler GetOCIPluginStatus(ServiceContainer& services) {
  std::shared_ptr<plugins::PluginManager> runtime = Runtime(services);
  return [runtime](http::Request&, http::ResponseWriter& w) -> awaitable<void> {
    if (!runtime) {
      FailTitleOnly(w, 503, kNoManager);
      co_return;
    }
    std::shared_ptr<pkg::ociplugins::OCIPluginClient> client = runtime->GetOCIClient();
    if (!client) {
      WriteJson(w, 200, R"({"enabled":false,"message":"OCI plugin support not enabled"})");
      co_return;
    }
    struct OCIView {
      boost::json::object stats;
      Result<std::vector<pkg::ociplugins::LocalPlugin>> cached;
      // Stays -1 when the size cannot be read, so the answer shows -1 in cache_size in place of a
      // size.
      int64_t size = -1;
    };
    // The captured shared_ptr keeps the client alive while the raw pointers from get() are in use.
    auto view = [client] {
      OCIView s{plugins::GetOCIStats(client.get()), plugins::ListCachedOCIPlugins(client.get())};
      // A failed size does not fail the request, unlike a failed listing, which turns the whole
      // answer into a 500 below.
      if (Result<int64_t> size = client->GetCacheSize(); size) s.size = *size;
      return s;
    };
    OCIView st = co_await async::RunBlocking(view);
    if (!st.cached) {
      Fail(w, 500, "Failed to list cached OCI plugins", st.cached.error().message());
      co_return;
    }
    std::string out = "{\"cache_size\":";
    json::AppendInt(out, st.size);
    out += ",\"cached_plugins\":" + json::ToJson(*st.cached);
    out += ",\"enabled\":true,\"stats\":" + json::Write(st.stats) + "}";
    WriteJson(w, 200, out);
  };
}

// Fetches a plugin ahead of its use. The answer is written after the fetch has finished, so a
// failed fetch is reported as 500 and a slow one holds the request open.
Handler TriggerPluginPreWarm(ServiceContainer& services) {
  std::shared_ptr<plugins::PluginManager> runtime = Runtime(services);
  return [runtime](http::Request& r, http::ResponseWriter& w) -> awaitable<void> {
    if (!runtime) {
      FailTitleOnly(w, 503, kNoManager);
      co_return;
    }
    Result<PreWarmRequest> request = json::FromJson<PreWarmRequest>(r.body);
    if (!request) {
      Fail(w, 400, kInvalidFormat, request.error().message());
      co_return;
    }
    // What is fetched here may be started later: it passes the screen that
    // a stored command passes.
    auto screen = [command = request->command] { return ValidatePluginCommandForAPI(command); };
    Status screened = co_await async::RunBlocking(screen);
    if (!screened) {
      Fail(w, 400, kSecurityFailed, screened.error().message());
      co_return;
    }
    std::shared_ptr<pkg::ociplugins::OCIPluginClient> client = runtime->GetOCIClient();
    auto fetch = [client, command = request->command] {
      return plugins::PreFetchOCIPlugin(client.get(), command);
    };
    Status fetched = co_await async::RunBlocking(fetch);
    if (!fetched) {
      Fail(w, 500, "Failed to pre-warm plugin", fetched.error().message());
      co_return;
    }
    std::string out = R"({"command":)";
    // The literals on both sides hold no quotes for the value; AppendString adds them.
    json::AppendString(out, request->command);
    out += R"(,"message":"Plugin pre-warming triggered successfully"})";
    WriteJson(w, 200, out);
  };
}

// Returns the first failing route's error and adds no further ones; nothing here takes back the
// routes added before it.
Status RegisterPluginRoutes(http::RouterGroup& group, ServiceContainer& services) {
  http::RouterGroup plugins = group.Group("/plugins");
  if (Status s = plugins.GET("", ListPlugins(services)); !s) return s;
  if (Status s = plugins.POST("", CreatePlugin(services)); !s) return s;
  // The fixed paths before "/:id", which would take them otherwise.
  if (Status s = plugins.GET("/health", GetPluginHealth(services)); !s) return s;
  if (Status s = plugins.GET("/oci/status", GetOCIPluginStatus(services)); !s) return s;
  if (Status s = plugins.POST("/prewarm", TriggerPluginPreWarm(services)); !s) return s;
  if (Status s = plugins.GET("/:id", GetPlugin(services)); !s) return s;
  if (Status s = plugins.PUT("/:id", UpdatePlugin(services)); !s) return s;
  if (Status s = plugins.DELETE("/:id", DeletePlugin(services)); !s) return s;
  if (Status s = plugins.POST("/:id/test", TestPlugin(services)); !s) return s;
  // These last two hang under /llms, so they go on the parent group and not on the /plugins one.
  if (Status s = group.GET("/llms/:id/plugins", GetLLMPlugins(services)); !s) return s;
  return group.PUT("/llms/:id/plugins", UpdateLLMPlugins(services));
}

}  // namespace pontrel::internal::api::handlers
