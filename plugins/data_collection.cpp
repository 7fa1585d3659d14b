// The plugin manager's global data-collection plugins (declared in
// plugin_manager.h).

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "internal/config/plugin_config_loader.h"
#include "internal/plugins/analytics_pulse_plugin.h"
#include "logger/logger.h"
#include "platform/json/writer.h"
#include "platform/procplugin/plugin_client.h"
#include "platform/time/time.h"
#include "plugins/plugin_manager.h"
#include "plugins/plugin_manager_handle.h"
#include "plugins/pontrel_plugin_client.h"

namespace pontrel::plugins {
namespace {

namespace svc = internal::services;
using Config = internal::config::DataCollectionPluginConfig;

// Bounds one RPC from the moment the worker starts it, not from when the record was queued.
// Dispatch derives its own waiting limit from the same value, so the two change together.
constexpr std::chrono::milliseconds kDeliveryTimeout = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kInitializeTimeout = std::chrono::seconds(10);
// Records waiting for one plugin at most; a plugin this far behind fails.
constexpr size_t kQueueSize = 1000;

int64_t Seconds(svc::Time t) { return platform::time::ToUnixSeconds(t); }

// Keeps the message and drops the gRPC status code, so code further up can't tell a timeout from a
// refused connection except by its text.
Error RpcFailure(const grpc::Status& s) { return Error(s.error_message()); }

}  // namespace

// One running global plugin: its process, its delivery queue and the
// thread that drains it.
struct GlobalDataPlugin {
  using Delivery = std::function<Status(GlobalDataPlugin&)>;
  // One queued delivery. Its promise is answered exactly once: by Run after the delivery, or by
  // Stop for a job that is still queued.
  struct Job {
    Delivery deliver;
    std::promise<Status> done;
  };

  // Filled in before the worker starts and the plugin enters the map. It is read without a lock
  // afterwards, so it must not change from then on.
  Config config;
  // Null, like grpc, for a built-in plugin. Deliveries and Stop tell the two sorts apart by these
  // pointers.
  std::shared_ptr<platform::procplugin::PluginClient> client;
  std::shared_ptr<PontrelPluginClient> grpc;
  // The built-in pulse plugin instead of a process.
  std::shared_ptr<internal::plugins::AnalyticsPulsePlugin> builtin;
  // Copied from the handle at load. When true, Stop sends no Shutdown RPC, but Kill is still
  // called on the client.
  bool external = false;
  // Atomic because dispatching threads write it while other threads read it without a lock.
  // Nothing sets it back to true: a plugin recovers by being loaded again under its name, which
  // makes a new object.
  std::atomic<bool> healthy{true};

  // Covers the queue and the stop flag, and is not held while a delivery runs, so callers can go
  // on queueing behind a slow plugin.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> jobs;  // guarded by mu
  bool stopping = false;                  // guarded by mu
  // Must be joined through Stop before the last reference goes, because destroying a joinable
  // std::thread terminates the program.
  std::thread worker;

  // Compares exactly, including case: a plugin configured with "Analytics" gets no "analytics"
  // records.
  bool Handles(std::string_view kind) const {
    for (const auto& k : config.hook_types) {
      if (k == kind) return true;
    }
    return false;
  }

  // The job's future, or nothing when the queue is full or stopping.
  std::optional<std::future<Status>> Offer(Delivery deliver) {
    auto job = std::make_shared<Job>();
    job->deliver = std::move(deliver);
    // Taken before the job is moved into the queue, since the worker may run it as soon as the
    // lock is released.
    std::future<Status> done = job->done.get_future();
    {
      std::lock_guard lock(mu);
      // The job being delivered has already left the queue and doesn't count: with 1000 waiting,
      // the next one is refused even though one more is in progress. Refusing at once keeps a
      // stuck plugin from blocking its callers here.
      if (stopping || jobs.size() >= kQueueSize) return std::nullopt;
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
    return done;
  }

  // The worker's loop. One thread per plugin means that a plugin gets its records one at a time,
  // in the order they were queued.
  void Run() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        // The wait ends with an empty queue only when stopping is set, so this is the thread's one
        // way out.
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs outside the lock. The caller may have given up waiting by now; setting the value is
      // still valid, and the result is simply not read.
      job->done.set_value(job->deliver(*this));
    }
  }

  // Ends the worker (jobs still queued are answered with an error) and
  // stops the process.
  void Stop(std::chrono::milliseconds bound) {
    std::deque<std::shared_ptr<Job>> left;
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Emptying the queue in the same locked section that sets stopping leaves no gap: a later
      // Offer is refused, and each earlier job is either in this list or already with the worker.
      // No future is left without an answer.
      left = std::move(jobs);
    }
    cv.notify_all();
    for (auto& job : left) job->done.set_value(Fail("plugin is stopping"));
    // Waits for a delivery in progress, which for an RPC ends at its own deadline. Only after this
    // is the plugin shut down, so no delivery of this worker still uses it.
    if (worker.joinable()) worker.join();
    if (builtin) (void)builtin->Stop();
    if (!external && grpc) {
      grpc::ClientContext ctx;
      // The smaller of the two limits applies: a bound of 2 s gives the RPC 2 s, a bound of 30 s
      // gives it 5 s.
      ctx.set_deadline(std::chrono::system_clock::now() + std::min(bound, std::chrono::milliseconds(5000)));
      plugin::ShutdownRequest req;
      req.set_timeout_seconds(5);
      plugin::ShutdownResponse resp;
      (void)grpc->Stub().Shutdown(&ctx, req, &resp);
    }
    // Follows whether or not the Shutdown RPC succeeded, as its status is ignored.
    if (client) client->Kill(bound);
  }
};

// The registry behind globals_, keyed by the configured plugin name. Its lock guards the map
// alone; each plugin has its own lock for its queue.
struct PluginManager::GlobalPlugins {
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<GlobalDataPlugin>> plugins;  // guarded by mu

  // Copies the pointers so that callers can wait on plugins without holding the registry lock. A
  // plugin replaced or unloaded meanwhile stays alive as long as the copy does, but refuses new
  // jobs once it is stopping. The order is that of the names.
  std::vector<std::shared_ptr<GlobalDataPlugin>> Snapshot() const {
    std::shared_lock lock(mu);
    std::vector<std::shared_ptr<GlobalDataPlugin>> out;
    out.reserve(plugins.size());
    for (const auto& [name, p] : plugins) out.push_back(p);
    return out;
  }
};

// GlobalPlugins is a complete type only in this file, so the instance has to be made here.
std::shared_ptr<PluginManager::GlobalPlugins> PluginManager::MakeGlobalPlugins() {
  return std::make_shared<GlobalPlugins>();
}

// Starts a process client for each enabled entry in turn: create, connect, initialize, start the
// worker, publish. An entry that fails is logged and skipped, and the call still returns success,
// so one bad plugin doesn't hold back the rest.
Status PluginManager::LoadGlobalDataCollectionPlugins(const std::vector<Config>& list) {
  for (const Config& entry : list) {
    if (!entry.enabled) {
      logger::Debug().Str("plugin", entry.name).Msg("Skipping disabled plugin");
      continue;
    }
    // Decided by name alone, whatever path the entry gives. LoadDeferredBuiltinPlugins picks up
    // the same name later.
    if (entry.name == "analytics_pulse") {
      logger::Debug().Msg(
          "Deferring built-in analytics pulse plugin load until edge client is available");
      continue;
    }
    auto plugin = std::make_shared<GlobalDataPlugin>();
    plugin->config = entry;
    // Used for every failure below. The client is still null when creating the handle failed,
    // hence the test before Kill.
    auto fail = [&](const Error& e) {
      logger::Error().Err(e).Str("plugin", entry.name).Str("path", entry.path).Msg(
          "Failed to load global data collection plugin");
      if (plugin->client) plugin->client->Kill(std::chrono::seconds(1));
    };
    Result<std::unique_ptr<Handle>> handle = CreatePluginClient(entry.path);
    if (!handle) {
      fail(Wrap("failed to create plugin client for global plugin", handle.error()));
      continue;
    }
    Status connected = ConnectWithRetry(**handle, entry.path);
    // Taken over before the result of connecting is tested, so that fail has a client to kill
    // after a failed connection too.
    plugin->client = (*handle)->client;
    plugin->external = (*handle)->external;
    if (!connected) {
      fail(Wrap("failed to connect to plugin", connected.error()));
      continue;
    }
    std::shared_ptr<grpc::Channel> channel = plugin->client->Channel();
    if (!channel) {
      fail(Wrap("failed to dispense plugin", Error("plugin does not implement PluginServiceClient interface")));
      continue;
    }
    plugin->grpc = std::make_shared<PontrelPluginClient>(channel, plugin->client->broker());

    // Strings as they stand; anything else as its JSON text (1000000, not
    // 1e+06); a value that has no JSON form is left out.
    plugin::InitRequest init;
    for (const auto& [key, value] : entry.config) {
      if (value.is_string()) {
        (*init.mutable_config())[std::string(key)] = std::string(value.as_string());
      } else if (Result<std::string> text = platform::json::TryWrite(value)) {
        (*init.mutable_config())[std::string(key)] = *text;
      }
    }
    plugin::InitResponse answer;
    grpc::ClientContext ctx;
    // Entries load one after another, so without a deadline a plugin that doesn't answer would
    // hold up all those behind it.
    ctx.set_deadline(std::chrono::system_clock::now() + kInitializeTimeout);
    grpc::Status s = plugin->grpc->Stub().Initialize(&ctx, init, &answer);
    if (!s.ok()) {
      fail(Wrap("failed to initialize plugin", RpcFailure(s)));
      continue;
    }
    // A call can succeed as an RPC while the plugin itself reports failure, so both levels are
    // checked.
    if (!answer.success()) {
      fail(Error("plugin initialization failed: " + answer.error_message()));
      continue;
    }
    // The thread gets a raw pointer because a shared one would let the plugin keep itself alive
    // through its own thread. Stop joins the thread before the registry's reference is given up.
    // Starting it before publishing means that the first record offered already has a worker.
    plugin->worker = std::thread([p = plugin.get()] { p->Run(); });
    std::shared_ptr<GlobalDataPlugin> replaced;
    {
      std::unique_lock lock(globals_->mu);
      // A new name creates an empty slot, so replaced stays null. If a name appears twice in the
      // list, the later entry takes over and the earlier one is stopped.
      auto& slot = globals_->plugins[entry.name];
      replaced = std::exchange(slot, plugin);
    }
    // Done after the registry lock is released: stopping can take seconds and would block every
    // Snapshot meanwhile.
    if (replaced) replaced->Stop(options_.stop_bound);
    logger::Info().Str("plugin", entry.name).Msg("Global data collection plugin loaded");
  }
  return {};
}

Status PluginManager::LoadDeferredBuiltinPlugins(
    const std::vector<Config>& list, std::string edge_id, std::string edge_namespace,
    internal::plugins::PulseSenderGetter sender) {
  // Unlike the process loader, this one ends at the first failure and returns it, leaving the rest
  // of the list unread.
  for (const Config& entry : list) {
    if (!entry.enabled || entry.name != "analytics_pulse") continue;
    logger::Debug().Msg("Loading deferred built-in analytics pulse plugin");
    auto pulse = internal::plugins::NewAnalyticsPulsePlugin(edge_id, edge_namespace, sender, entry.config);
    if (!pulse) {
      Error e = Wrap("failed to create analytics pulse plugin", pulse.error());
      logger::Error().Err(e).Msg("Failed to load deferred built-in analytics pulse plugin");
      return Fail(e);
    }
    std::map<std::string, boost::json::value> init;
    // Values stay JSON here; they are not turned into texts as for a process, since they don't
    // cross an RPC.
    for (const auto& kv : entry.config) init.emplace(std::string(kv.key()), kv.value());
    if (Status s = (*pulse)->Initialize(init); !s) {
      Error e = Wrap("failed to initialize analytics pulse plugin", s.error());
      logger::Error().Err(e).Msg("Failed to load deferred built-in analytics pulse plugin");
      return Fail(e);
    }
    auto plugin = std::make_shared<GlobalDataPlugin>();
    plugin->config = entry;
    plugin->builtin = *pulse;
    // An in-process plugin gets a queue and a worker as well, so its handlers run off the caller's
    // thread and Dispatch treats both sorts alike.
    plugin->worker = std::thread([p = plugin.get()] { p->Run(); });
    std::shared_ptr<GlobalDataPlugin> replaced;
    {
      std::unique_lock lock(globals_->mu);
      replaced = std::exchange(globals_->plugins[entry.name], plugin);
    }
    if (replaced) replaced->Stop(options_.stop_bound);
    logger::Info().Msg("Deferred built-in analytics pulse plugin loaded successfully");
  }
  return {};
}

// The plugins stay registered and their workers keep running, so a later unload calls Stop on the
// same built-in plugin again.
void PluginManager::StopBuiltinPlugins() {
  for (const auto& p : globals_->Snapshot()) {
    if (p->builtin) (void)p->builtin->Stop();
  }
}

// Goes straight to the first built-in plugin, past its queue, and looks at neither hook types nor
// health.
void PluginManager::BufferComplianceEvents(std::vector<svc::ComplianceEventBuffer> events) {
  for (const auto& p : globals_->Snapshot()) {
    if (p->builtin) {
      p->builtin->BufferComplianceEvents(std::move(events));
      // Must return here: the vector has been moved from, and another built-in plugin would not
      // get the events.
      return;
    }
  }
  // Reached only when nothing was moved out, so the count is that of the events dropped.
  logger::Debug().Int("count", static_cast<int64_t>(events.size())).Msg(
      "No analytics pulse plugin found for compliance events - events dropped");
}

// Takes the same direct way as BufferComplianceEvents, with the same regard for the first built-in
// plugin alone.
void PluginManager::BufferToolCalls(std::vector<svc::ToolCallBuffer> calls) {
  for (const auto& p : globals_->Snapshot()) {
    if (p->builtin) {
      p->builtin->BufferToolCalls(std::move(calls));
      return;
    }
  }
  logger::Debug().Int("count", static_cast<int64_t>(calls.size())).Msg(
      "No analytics pulse plugin found for tool calls - calls dropped");
}

void PluginManager::UnloadGlobalPlugins() {
  std::map<std::string, std::shared_ptr<GlobalDataPlugin>> plugins;
  {
    std::unique_lock lock(globals_->mu);
    // Emptying the map first makes new dispatches find no plugins while the old ones are being
    // stopped.
    plugins = std::exchange(globals_->plugins, {});
  }
  // One thread per plugin, so the total is about that of the slowest stop: three plugins needing 2
  // s each take about 2 s, not 6.
  std::vector<std::thread> stops;
  for (auto& [name, p] : plugins) {
    stops.emplace_back([p, name, bound = options_.stop_bound] {
      p->Stop(bound);
      logger::Debug().Str("plugin", name).Msg("Unloaded global data collection plugin");
    });
  }
  // Every thread has to be joined before the vector goes, and the join also makes the unload
  // complete when this returns.
  for (auto& t : stops) t.join();
}

std::vector<std::string> PluginManager::GetGlobalPluginsForHookType(std::string_view kind) const {
  std::vector<std::string> names;
  for (const auto& p : globals_->Snapshot()) {
    if (p->healthy && p->Handles(kind)) names.push_back(p->config.name);
  }
  return names;
}

// Counts registered plugins whatever their health or kinds, so it can be true when no plugin would
// take a given record.
bool PluginManager::CollectsData() {
  std::shared_lock lock(globals_->mu);
  return !globals_->plugins.empty();
}

// One healthy replacing plugin is enough. Ask after ExecuteDataCollection has returned: a plugin
// that failed on the record is marked by then, and the answer falls back to the database.
bool PluginManager::ShouldReplaceDatabaseStorage(std::string_view kind) {
  for (const auto& p : globals_->Snapshot()) {
    if (p->healthy && p->config.replace_database && p->Handles(kind)) return true;
  }
  return false;
}

namespace {

// Delivers one record to every healthy plugin of `kind` side by side and
// marks the failed ones unhealthy before it returns.
Status Dispatch(const std::vector<std::shared_ptr<GlobalDataPlugin>>& plugins, std::string_view kind,
                const GlobalDataPlugin::Delivery& deliver) {
  struct Pending {
    // A plain pointer is enough, because the caller's snapshot holds the plugins until Dispatch
    // returns.
    GlobalDataPlugin* plugin;
    std::optional<std::future<Status>> done;
  };
  std::vector<Pending> pending;
  // All jobs are offered before any is waited for; waiting inside this loop would make the plugins
  // run one after another.
  for (const auto& p : plugins) {
    if (!p->Handles(kind)) continue;
    if (!p->healthy) {
      logger::Warn().Str("plugin", p->config.name).Msg("Plugin is unhealthy - skipping");
      continue;
    }
    pending.push_back({p.get(), p->Offer(deliver)});
  }
  // One deadline shared by all plugins, so the whole wait is at most about 30 + 1 = 31 s, not 31 s
  // each. The extra second lets an RPC that started at once hit its own deadline first and report
  // that error.
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout + std::chrono::seconds(1);
  int delivered = 0;
  for (Pending& job : pending) {
    Status result;
    if (!job.done) {
      result = Fail("delivery queue is full");
    } else if (job.done->wait_until(deadline) != std::future_status::ready) {
      // The job is not withdrawn: it may still be queued or running and can reach the plugin
      // later, after the caller has moved on.
      result = Fail("delivery timed out");
    } else {
      result = job.done->get();
    }
    if (result) {
      ++delivered;
      continue;
    }
    logger::Error()
        .Err(result.error())
        .Str("plugin", job.plugin->config.name)
        .Str("hook_type", kind)
        .Msg("Data collection plugin execution failed");
    logger::Warn().Str("plugin", job.plugin->config.name).Msg(
        "Marking global data collection plugin as unhealthy due to execution failure");
    // Applies to the whole plugin, not just this kind, so one failure ends its deliveries for its
    // other kinds too.
    job.plugin->healthy = false;
  }
  logger::Debug()
      .Str("hook_type", kind)
      .Int("delivered", delivered)
      .Int("global_plugins", static_cast<int64_t>(plugins.size()))
      .Msg("Data collection plugin execution summary");
  // Success even when plugins failed or none handled the kind; failures show in the health flags
  // and the log.
  return {};
}

Status Answered(const grpc::Status& s, const plugin::DataCollectionResponse& resp) {
  if (!s.ok()) return Fail(RpcFailure(s));
  if (!resp.success()) return Fail("plugin execution failed: " + resp.error_message());
  return {};
}

// Only an error of an in-process plugin counts; its answer is not read.
Status Builtin(const Result<interfaces::DataCollectionResponse>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// A fixed request ID for all built-in calls; the real one travels in the record itself.
interfaces::PluginContext BuiltinContext() {
  interfaces::PluginContext ctx;
  ctx.RequestID = "builtin-execution";
  return ctx;
}

// The deadline is a point in time, so this must be called inside the delivery. Set while queueing,
// it would count the time spent waiting behind other records.
void SetDeliveryDeadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + kDeliveryTimeout);
}

}  // namespace

Status PluginManager::ExecuteDataCollection(const svc::ProxyLogData& r) {
  auto plugins = globals_->Snapshot();
  if (plugins.empty()) return {};  // no message built for nobody
  plugin::ProxyLogRequest req;
  req.set_app_id(static_cast<uint32_t>(r.AppID));
  req.set_user_id(static_cast<uint32_t>(r.UserID));
  req.set_vendor(r.Vendor);
  req.set_request_body(r.RequestBody);
  req.set_response_body(r.ResponseBody);
  req.set_response_code(static_cast<int32_t>(r.ResponseCode));
  // The message carries whole seconds, so anything finer in the timestamp is lost.
  req.set_timestamp(Seconds(r.Timestamp));
  req.set_request_id(r.RequestID);
  req.mutable_context()->set_request_id(r.RequestID);
  req.mutable_context()->set_app_id(static_cast<uint32_t>(r.AppID));
  req.mutable_context()->set_user_id(static_cast<uint32_t>(r.UserID));
  // Both are captured by copy because the job can outlive this call after a timeout. The message
  // serves processes, the record built-in plugins; which one is needed is known only inside the
  // delivery.
  return Dispatch(plugins, "proxy_log", [req, r](GlobalDataPlugin& g) {
    if (g.builtin) return Builtin(g.builtin->HandleProxyLog(r, BuiltinContext()));
    PontrelPluginClient& c = *g.grpc;
    grpc::ClientContext ctx;
    SetDeliveryDeadline(ctx);
    plugin::DataCollectionResponse resp;
    return Answered(c.Stub().HandleProxyLog(&ctx, req, &resp), resp);
  });
}

// Follows the same path as the proxy log overload; the kind string passed to Dispatch decides
// which plugins get it.
Status PluginManager::ExecuteDataCollection(const svc::AnalyticsData& r) {
  auto plugins = globals_->Snapshot();
  if (plugins.empty()) return {};  // no message built for nobody
  plugin::AnalyticsRequest req;
  req.set_llm_id(static_cast<uint32_t>(r.LLMID));
  req.set_model_name(r.ModelName);
  req.set_vendor(r.Vendor);
  // Token counts are narrowed to 32 bits here, while the budget message below takes its counts
  // without a cast.
  req.set_prompt_tokens(static_cast<int32_t>(r.PromptTokens));
  req.set_response_tokens(static_cast<int32_t>(r.ResponseTokens));
  req.set_cache_write_prompt_tokens(static_cast<int32_t>(r.CacheWritePromptTokens));
  req.set_cache_read_prompt_tokens(static_cast<int32_t>(r.CacheReadPromptTokens));
  req.set_total_tokens(static_cast<int32_t>(r.TotalTokens));
  req.set_cost(r.Cost);
  req.set_currency(r.Currency);
  req.set_app_id(static_cast<uint32_t>(r.AppID));
  req.set_user_id(static_cast<uint32_t>(r.UserID));
  req.set_timestamp(Seconds(r.Timestamp));
  req.set_tool_calls(static_cast<int32_t>(r.ToolCalls));
  req.set_choices(static_cast<int32_t>(r.Choices));
  req.set_request_id(r.RequestID);
  req.mutable_context()->set_request_id(r.RequestID);
  req.mutable_context()->set_llm_id(static_cast<uint32_t>(r.LLMID));
  req.mutable_context()->set_app_id(static_cast<uint32_t>(r.AppID));
  req.mutable_context()->set_user_id(static_cast<uint32_t>(r.UserID));
  return Dispatch(plugins, "analytics", [req, r](GlobalDataPlugin& g) {
    // Must come before grpc is dereferenced, as that pointer is null for a built-in plugin.
    if (g.builtin) return Builtin(g.builtin->HandleAnalytics(r, BuiltinContext()));
    PontrelPluginClient& c = *g.grpc;
    grpc::ClientContext ctx;
    SetDeliveryDeadline(ctx);
    plugin::DataCollectionResponse resp;
    return Answered(c.Stub().HandleAnalytics(&ctx, req, &resp), resp);
  });
}

Status PluginManager::ExecuteDataCollection(const svc::BudgetUsageData& r) {
  auto plugins = globals_->Snapshot();
  if (plugins.empty()) return {};  // no message built for nobody
  plugin::BudgetUsageRequest req;
  req.set_app_id(static_cast<uint32_t>(r.AppID));
  req.set_llm_id(static_cast<uint32_t>(r.LLMID));
  req.set_tokens_used(r.TokensUsed);
  req.set_cost(r.Cost);
  req.set_requests_count(static_cast<int32_t>(r.RequestsCount));
  req.set_prompt_tokens(r.PromptTokens);
  req.set_completion_tokens(r.CompletionTokens);
  req.set_period_start(Seconds(r.PeriodStart));
  req.set_period_end(Seconds(r.PeriodEnd));
  req.set_timestamp(Seconds(r.Timestamp));
  req.set_request_id(r.RequestID);
  req.mutable_context()->set_request_id(r.RequestID);
  // The context carries just the request and app IDs; the LLM ID is in the message body alone.
  req.mutable_context()->set_app_id(static_cast<uint32_t>(r.AppID));
  return Dispatch(plugins, "budget", [req, r](GlobalDataPlugin& g) {
    if (g.builtin) return Builtin(g.builtin->HandleBudgetUsage(r, BuiltinContext()));
    PontrelPluginClient& c = *g.grpc;
    grpc::ClientContext ctx;
    SetDeliveryDeadline(ctx);
    plugin::DataCollectionResponse resp;
    return Answered(c.Stub().HandleBudgetUsage(&ctx, req, &resp), resp);
  });
}

}  // namespace pontrel::plugins
