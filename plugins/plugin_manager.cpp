#include "plugins/plugin_manager.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <future>
#include <thread>

#include "logger/logger.h"
#include "pkg/ociplugins/oci_plugin_client.h"
#include "platform/procplugin/plugin_client.h"
#include "platform/text/format.h"
#include "plugins/plugin_config.h"
#include "plugins/plugin_sources.h"
#include "plugins/pontrel_plugin_client.h"
#include "proto/services/plugin_management_server.h"

namespace pontrel::plugins {
namespace {

using platform::text::Errorf;
using Clock = std::chrono::steady_clock;
namespace procplugin = platform::procplugin;

constexpr std::string_view kGatewayHookTypes[] = {"pre_auth",    "auth",
                                                  "post_auth",   "on_response",
                                                  "custom_endpoint", "data_collection"};

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

Error RpcError(const grpc::Status& s) {
  return Error(Errorf("rpc error: code = %s desc = %s", CodeName(s.error_code()), s.error_message()));
}

void SetDeadline(grpc::ClientContext& ctx, std::chrono::milliseconds timeout) {
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
}

std::chrono::nanoseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

}  // namespace

bool SupportsHookType(const PluginData& plugin, std::string_view hook_type) {
  if (plugin.hook_type == hook_type) return true;
  for (const std::string& h : plugin.hook_types) {
    if (h == hook_type) return true;
  }
  return false;
}

bool HasAnySupportedGatewayHook(const PluginData& plugin) {
  for (std::string_view kind : kGatewayHookTypes) {
    if (SupportsHookType(plugin, kind)) return true;
  }
  return false;
}

struct PluginManager::InFlight {
  std::promise<Result<std::shared_ptr<LoadedPlugin>>> promise;
  std::shared_future<Result<std::shared_ptr<LoadedPlugin>>> future = promise.get_future().share();
};

// A process handle not yet connected: how to start or attach to the plugin.
struct PluginManager::Handle {
  procplugin::ClientConfig config;
  std::shared_ptr<procplugin::PluginClient> client;
  bool external = false;
  std::shared_ptr<const void> executable_pin;  // an OCI plugin's cached executable
};

PluginManager::PluginManager(std::shared_ptr<PluginSource> source, PluginManagerOptions options)
    : source_(std::move(source)), options_(options) {}

PluginManager::~PluginManager() {
  // Whatever is still loaded stops with the manager (each client kills and
  // reaps its process, or detaches).
  Shutdown(options_.stop_bound);
}

std::shared_ptr<PluginManager> NewPluginManager(std::shared_ptr<PluginSource> source,
                                                PluginManagerOptions options) {
  return std::make_shared<PluginManager>(std::move(source), options);
}

void PluginManager::SetManagementServer(
    std::shared_ptr<proto::services::UnimplementedPontrelManagementServiceServer> server) {
  std::unique_lock lock(mu_);
  management_server_ = std::move(server);
}

void PluginManager::SetEventServer(std::shared_ptr<grpc::Service> server) {
  std::unique_lock lock(mu_);
  event_server_ = std::move(server);
}

void PluginManager::SetOCIClient(std::shared_ptr<pkg::ociplugins::OCIPluginClient> client) {
  std::unique_lock lock(mu_);
  oci_client_ = std::move(client);
}

std::shared_ptr<pkg::ociplugins::OCIPluginClient> PluginManager::GetOCIClient() const {
  std::shared_lock lock(mu_);
  return oci_client_;
}

void PluginManager::RecordStatus(uint64_t id, PluginStatus status, const Error* error,
                                 std::chrono::nanoseconds load_time, const PluginData& row) {
  PluginHealthStatus record;
  record.ID = id;
  record.Name = row.name;
  record.Command = row.command;
  record.HookType = row.hook_type;
  record.Status = status;
  record.LastAttempt = platform::time::Now();
  record.IsOCI = row.command.starts_with("oci://");
  record.IsCached = false;
  if (record.IsOCI) {
    std::shared_ptr<pkg::ociplugins::OCIPluginClient> oci = GetOCIClient();
    auto parsed = pkg::ociplugins::ParseOCICommand(row.command);
    if (oci && parsed) record.IsCached = oci->HasPlugin(parsed->first.digest, parsed->second.architecture);
  }
  record.LoadTime = load_time;
  if (error != nullptr) record.ErrorMessage = error->message();
  logger::Debug()
      .Int("plugin_id", static_cast<int64_t>(id))
      .Str("name", record.Name)
      .Str("status", PluginStatusName(status))
      .Bool("is_oci", record.IsOCI)
      .Bool("is_cached", record.IsCached)
      .Msg("Plugin health status updated");
  std::unique_lock lock(mu_);
  plugin_health_[id] = std::move(record);
}

Result<std::shared_ptr<LoadedPlugin>> PluginManager::LoadPlugin(uint64_t plugin_id) {
  Clock::time_point start = Clock::now();
  std::shared_ptr<LoadedPlugin> loaded;
  std::shared_ptr<InFlight> other, mine;
  {
    std::unique_lock lock(mu_);
    if (auto it = loaded_plugins_.find(plugin_id); it != loaded_plugins_.end()) {
      loaded = it->second;
    } else if (auto f = loads_in_flight_.find(plugin_id); f != loads_in_flight_.end()) {
      other = f->second;
    } else {
      mine = std::make_shared<InFlight>();
      loads_in_flight_[plugin_id] = mine;
    }
  }
  if (loaded) {
    PluginData row{.id = plugin_id, .name = loaded->Name, .hook_type = loaded->HookType};
    RecordStatus(plugin_id, PluginStatus::kReady, nullptr, Since(start), row);
    return loaded;
  }
  if (other) return other->future.get();

  Result<std::shared_ptr<LoadedPlugin>> result = Load(plugin_id, start);
  {
    std::unique_lock lock(mu_);
    loads_in_flight_.erase(plugin_id);
    if (result) loaded_plugins_[plugin_id] = *result;
  }
  mine->promise.set_value(result);
  if (result) {
    logger::Debug()
        .Int("plugin_id", static_cast<int64_t>(plugin_id))
        .Str("plugin_name", (*result)->Name)
        .Str("hook_type", (*result)->HookType)
        .Int("load_time", std::chrono::duration_cast<std::chrono::milliseconds>(Since(start)).count())
        .Msg("Plugin loaded successfully");
  }
  return result;
}

Result<std::shared_ptr<LoadedPlugin>> PluginManager::Load(uint64_t plugin_id,
                                                          Clock::time_point start) {
  Result<PluginData> row = source_->GetPlugin(plugin_id);
  if (!row) {
    RecordStatus(plugin_id, PluginStatus::kFailed, &row.error(), Since(start),
                 PluginData{.id = plugin_id});
    return Fail(Wrap("failed to get plugin from database", row.error()));
  }
  if (!row->is_active) {
    Error inactive(Errorf("plugin %d is not active", plugin_id));
    RecordStatus(plugin_id, PluginStatus::kFailed, &inactive, Since(start), *row);
    return Fail(inactive);
  }
  RecordStatus(plugin_id, PluginStatus::kLoading, nullptr, std::chrono::nanoseconds(0), *row);

  std::shared_ptr<procplugin::PluginClient> client;
  // The status keeps the failing step's own text; the caller gets it wrapped.
  auto fail = [&](const Error& own, std::string_view context) {
    if (client) client->Kill(std::chrono::seconds(1));
    RecordStatus(plugin_id, PluginStatus::kFailed, &own, Since(start), *row);
    return Fail(Wrap(context, own));
  };

  Result<std::unique_ptr<Handle>> handle = CreatePluginClient(row->command);
  if (!handle) return fail(handle.error(), "failed to create plugin client");
  Status connected = ConnectWithRetry(**handle, row->command);
  client = (*handle)->client;
  if (!connected) return fail(connected.error(), "failed to connect to plugin");

  std::shared_ptr<grpc::Channel> channel = client->Channel();
  if (!channel) {
    return fail(Error("plugin does not implement PluginServiceClient interface"),
                "failed to dispense plugin");
  }
  auto grpc_client = std::make_shared<PontrelPluginClient>(channel, client->broker());

  Result<std::map<std::string, std::string>> config = FlattenPluginConfig(row->config);
  if (!config) return fail(config.error(), "failed to parse plugin config");
  (*config)["_plugin_id"] = std::to_string(plugin_id);

  std::shared_ptr<proto::services::UnimplementedPontrelManagementServiceServer> management;
  std::shared_ptr<grpc::Service> events;
  {
    std::shared_lock lock(mu_);
    management = management_server_;
    events = event_server_;
  }
  if (management) {
    logger::Debug()
        .Int("plugin_id", static_cast<int64_t>(plugin_id))
        .Bool("has_event_server", events != nullptr)
        .Msg("Setting up service broker for plugin");
    if (!events) logger::Warn().Msg("eventServer is nil - plugin will NOT be able to subscribe to events");
    Result<uint32_t> broker_id =
        grpc_client->SetupServiceBrokerWithEvents(management, events, static_cast<uint32_t>(plugin_id));
    if (!broker_id) {
      logger::Warn()
          .Err(broker_id.error())
          .Int("plugin_id", static_cast<int64_t>(plugin_id))
          .Msg("Failed to setup service broker for plugin - service API will not be available");
    } else {
      logger::Debug()
          .Int("plugin_id", static_cast<int64_t>(plugin_id))
          .Int("broker_id", *broker_id)
          .Bool("has_event_server", events != nullptr)
          .Msg("Service broker setup complete");
      (*config)["_service_broker_id"] = std::to_string(*broker_id);
    }
  } else {
    logger::Warn().Msg("managementServer is nil - skipping service broker setup");
  }

  plugin::InitRequest init;
  for (const auto& [k, v] : *config) (*init.mutable_config())[k] = v;
  plugin::InitResponse answer;
  grpc::ClientContext ctx;
  SetDeadline(ctx, options_.initialize_timeout);
  grpc::Status s = grpc_client->Stub().Initialize(&ctx, init, &answer);
  if (!s.ok()) return fail(RpcError(s), "failed to initialize plugin");
  if (!answer.success()) {
    Error refused(Errorf("plugin initialization failed: %s", answer.error_message()));
    client->Kill(std::chrono::seconds(1));
    RecordStatus(plugin_id, PluginStatus::kFailed, &refused, Since(start), *row);
    return Fail(refused);
  }

  auto loaded = std::make_shared<LoadedPlugin>();
  loaded->ID = plugin_id;
  loaded->Name = row->name;
  loaded->HookType = row->hook_type;
  loaded->Client = client;
  loaded->GRPCClient = grpc_client;
  loaded->Config = std::move(*config);
  loaded->RawConfig = row->config;
  loaded->Checksum = row->checksum;
  loaded->IsHealthy = true;
  loaded->IsExternal = (*handle)->external;
  loaded->ExecutablePin = (*handle)->executable_pin;
  RecordStatus(plugin_id, PluginStatus::kReady, nullptr, Since(start), *row);
  return loaded;
}

Result<std::unique_ptr<PluginManager::Handle>> PluginManager::CreatePluginClient(
    const std::string& command) {
  auto handle = std::make_unique<Handle>();
  handle->config.handshake = {.protocol_version = 1,
                              .magic_cookie_key = std::string(kMagicCookieKey),
                              .magic_cookie_value = std::string(kMagicCookieValue)};
  handle->config.start_timeout = options_.start_timeout;
  if (command.starts_with("oci://")) {
    std::shared_ptr<pkg::ociplugins::OCIPluginClient> oci = GetOCIClient();
    if (!oci) return Fail("OCI client not initialized - pontrel must be configured with OCI support");
    Result<pkg::ociplugins::OCIExecutable> exe = pkg::ociplugins::OpenOCIPluginExecutable(*oci, command);
    if (!exe) return Fail(exe.error());
    handle->config.executable_fd = exe->fd;
    handle->config.executable_name = exe->path;
    handle->executable_pin = std::move(exe->pin);
    return handle;
  }
  if (command.starts_with("grpc://")) {
    Result<procplugin::ReattachConfig> reattach = ParseGRPCReattachConfig(command);
    if (!reattach) return Fail(Wrap("failed to parse gRPC address", reattach.error()));
    logger::Debug()
        .Str("command", command)
        .Str("address", reattach->address)
        .Msg("Creating client for external gRPC plugin");
    handle->config.reattach = *reattach;
    handle->external = true;
    return handle;
  }
  std::string_view path = command;
  if (path.starts_with("file://")) path.remove_prefix(7);
  Result<ValidatedExecutable> exe = ValidatePluginPath(path);
  if (!exe) return Fail(Wrap("plugin security validation failed", exe.error()));
  logger::Debug()
      .Str("command", command)
      .Str("path", exe->path)
      .Msg("✅ Creating client for validated local plugin executable");
  handle->config.executable_fd = exe->fd;
  handle->config.executable_name = exe->path;
  return handle;
}

Status PluginManager::ConnectWithRetry(Handle& handle, const std::string& command) {
  if (!handle.external) {
    handle.client = std::make_shared<procplugin::PluginClient>(std::move(handle.config));
    return handle.client->Connect(Clock::now() + options_.start_timeout +
                                  options_.attach_attempt_timeout);
  }
  Error last("no attempt made");
  for (int attempt = 1; attempt <= options_.attach_attempts; ++attempt) {
    if (attempt > 1) {
      logger::Debug()
          .Str("command", command)
          .Int("attempt", attempt)
          .Int("max_retries", options_.attach_attempts)
          .Int("delay", options_.attach_retry_delay.count())
          .Msg("Retrying connection to external gRPC plugin");
      std::this_thread::sleep_for(options_.attach_retry_delay);
    }
    auto client = std::make_shared<procplugin::PluginClient>(handle.config);
    Clock::time_point deadline = Clock::now() + options_.attach_attempt_timeout;
    if (Status s = client->Connect(deadline); !s) {
      logger::Warn().Err(s.error()).Str("command", command).Int("attempt", attempt).Msg(
          "Failed to connect to external gRPC plugin");
      last = s.error();
      client->Kill();
      continue;
    }
    auto stub = plugin::PluginService::NewStub(client->Channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
    plugin::PingRequest ping;
    ping.set_timestamp(platform::time::ToUnixSeconds(platform::time::Now()));
    plugin::PingResponse pong;
    grpc::Status s = stub->Ping(&ctx, ping, &pong);
    if (!s.ok()) {
      last = RpcError(s);
      logger::Warn().Err(last).Str("command", command).Int("attempt", attempt).Msg(
          "Plugin ping failed during connection test");
      client->Kill();
      continue;
    }
    logger::Debug().Str("command", command).Int("attempt", attempt).Msg(
        "Successfully connected to external gRPC plugin");
    handle.client = std::move(client);
    return {};
  }
  return Fail(WrapWithText(Errorf("failed to connect to external gRPC plugin after %d attempts: %s",
                                  options_.attach_attempts, last.message())
                               .message(),
                           last));
}

void PluginManager::StopPlugin(const LoadedPlugin& plugin, std::chrono::milliseconds bound,
                               Error* shutdown_error) {
  // A plugin the gateway did not start is not the gateway's to stop.
  if (!plugin.IsExternal && plugin.GRPCClient) {
    grpc::ClientContext ctx;
    SetDeadline(ctx, std::min(bound, std::chrono::milliseconds(std::chrono::seconds(10))));
    plugin::ShutdownRequest req;
    req.set_timeout_seconds(5);
    plugin::ShutdownResponse resp;
    grpc::Status s = plugin.GRPCClient->Stub().Shutdown(&ctx, req, &resp);
    if (!s.ok() && shutdown_error != nullptr) *shutdown_error = RpcError(s);
  }
  if (plugin.Client) plugin.Client->Kill(bound);
}

Status PluginManager::UnloadPlugin(uint64_t plugin_id) {
  std::shared_ptr<LoadedPlugin> plugin;
  {
    std::unique_lock lock(mu_);
    auto it = loaded_plugins_.find(plugin_id);
    if (it == loaded_plugins_.end()) return Fail(Errorf("plugin %d is not loaded", plugin_id));
    plugin = it->second;
    loaded_plugins_.erase(it);
    reattach_configs_.erase(plugin_id);
    for (auto& [llm, ids] : llm_plugin_map_) std::erase(ids, plugin_id);
  }
  Error failed;
  StopPlugin(*plugin, options_.stop_bound, &failed);
  if (!failed.message().empty()) {
    logger::Warn().Int("plugin_id", static_cast<int64_t>(plugin_id)).Err(failed).Msg(
        "Failed to shutdown plugin gracefully");
  }
  logger::Debug()
      .Int("plugin_id", static_cast<int64_t>(plugin_id))
      .Str("plugin_name", plugin->Name)
      .Msg("Plugin unloaded successfully");
  return {};
}

Status PluginManager::Shutdown(std::chrono::milliseconds deadline) {
  std::map<uint64_t, std::shared_ptr<LoadedPlugin>> plugins;
  {
    std::unique_lock lock(mu_);
    plugins = std::exchange(loaded_plugins_, {});
    reattach_configs_.clear();
    llm_plugin_map_.clear();
    plugin_health_.clear();
  }
  // Closing ends only the client's cache collection; executables of the
  // plugins still stopping stay pinned by their records.
  if (std::shared_ptr<pkg::ociplugins::OCIPluginClient> oci = GetOCIClient()) {
    logger::Debug().Msg("Shutting down OCI plugin client...");
    (void)oci->Close();
    logger::Debug().Msg("OCI plugin client shutdown completed");
  }
  if (plugins.empty()) return {};
  std::chrono::milliseconds bound = std::min(deadline, options_.stop_bound);
  // One after another, a few slow plugins would outlast the server's own
  // shutdown time-out; they stop side by side.
  std::vector<Error> errors(plugins.size());
  std::vector<std::thread> stoppers;
  size_t i = 0;
  for (const auto& [id, plugin] : plugins) {
    stoppers.emplace_back([this, plugin, bound, slot = &errors[i++]] { StopPlugin(*plugin, bound, slot); });
  }
  for (std::thread& t : stoppers) t.join();
  std::string collected;
  i = 0;
  for (const auto& [id, plugin] : plugins) {
    const Error& e = errors[i++];
    if (e.message().empty()) continue;
    if (!collected.empty()) collected += ' ';
    collected += Errorf("failed to shutdown plugin %d: %s", id, e.message()).message();
  }
  if (!collected.empty()) return Fail(Errorf("errors during shutdown: [%s]", collected));
  return {};
}

Status PluginManager::SaveReattachConfig(uint64_t plugin_id) {
  std::unique_lock lock(mu_);
  auto it = loaded_plugins_.find(plugin_id);
  if (it == loaded_plugins_.end() || !it->second->Client) {
    return Fail(Errorf("plugin %d is not loaded", plugin_id));
  }
  std::optional<procplugin::ReattachConfig> config = it->second->Client->ReattachInfo();
  if (!config) return Fail(Errorf("plugin %d does not support reattach", plugin_id));
  reattach_configs_[plugin_id] = std::make_shared<const procplugin::ReattachConfig>(*config);
  logger::Debug().Int("plugin_id", static_cast<int64_t>(plugin_id)).Msg(
      "Reattach config saved for plugin");
  return {};
}

Status PluginManager::ReattachPlugin(uint64_t plugin_id,
                                     const procplugin::ReattachConfig& config) {
  auto already = [&] { return Fail(Errorf("plugin %d is already loaded", plugin_id)); };
  {
    std::shared_lock lock(mu_);
    if (loaded_plugins_.contains(plugin_id) || loads_in_flight_.contains(plugin_id)) return already();
  }
  Result<PluginData> row = source_->GetPlugin(plugin_id);
  if (!row) return Fail(Wrap("failed to get plugin from database", row.error()));
  procplugin::ClientConfig client_config;
  client_config.handshake = {.protocol_version = 1,
                             .magic_cookie_key = std::string(kMagicCookieKey),
                             .magic_cookie_value = std::string(kMagicCookieValue)};
  client_config.reattach = config;
  auto client = std::make_shared<procplugin::PluginClient>(std::move(client_config));
  if (Status s = client->Connect(Clock::now() + options_.attach_attempt_timeout); !s) {
    client->Kill();
    return Fail(Wrap("failed to connect to plugin", s.error()));
  }
  Result<std::map<std::string, std::string>> parsed = FlattenPluginConfig(row->config);
  if (!parsed) {
    client->Kill();
    return Fail(Wrap("failed to parse plugin config", parsed.error()));
  }
  auto loaded = std::make_shared<LoadedPlugin>();
  loaded->ID = plugin_id;
  loaded->Name = row->name;
  loaded->HookType = row->hook_type;
  loaded->Client = client;
  loaded->GRPCClient = std::make_shared<PontrelPluginClient>(client->Channel(), client->broker());
  loaded->Config = std::move(*parsed);
  loaded->Checksum = row->checksum;
  loaded->IsHealthy = true;
  loaded->IsExternal = true;
  {
    std::unique_lock lock(mu_);
    if (loaded_plugins_.contains(plugin_id)) {
      lock.unlock();
      client->Kill();
      return already();
    }
    loaded_plugins_[plugin_id] = loaded;
    reattach_configs_[plugin_id] = std::make_shared<const procplugin::ReattachConfig>(config);
  }
  logger::Debug()
      .Int("plugin_id", static_cast<int64_t>(plugin_id))
      .Str("plugin_name", row->name)
      .Msg("Plugin reattached successfully");
  return {};
}

std::shared_ptr<LoadedPlugin> PluginManager::GetPlugin(uint64_t plugin_id) const {
  std::shared_lock lock(mu_);
  auto it = loaded_plugins_.find(plugin_id);
  return it == loaded_plugins_.end() ? nullptr : it->second;
}

std::vector<uint64_t> PluginManager::LoadedPluginIDs() const {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> ids;
  for (const auto& [id, p] : loaded_plugins_) ids.push_back(id);
  return ids;
}

std::map<uint64_t, PluginHealthStatus> PluginManager::GetPluginHealth() const {
  std::shared_lock lock(mu_);
  return plugin_health_;
}

Status PluginManager::ExecuteDataCollection(const internal::services::ProxyLogData&) { return {}; }
Status PluginManager::ExecuteDataCollection(const internal::services::AnalyticsData&) { return {}; }
Status PluginManager::ExecuteDataCollection(const internal::services::BudgetUsageData&) { return {}; }

bool PluginManager::IsAllPluginsReady() {
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : plugin_health_) {
    if (s.Status != PluginStatus::kReady) return false;
  }
  return true;
}

std::map<std::string, int64_t> PluginManager::GetPluginHealthSummary() {
  std::map<std::string, int64_t> summary = {
      {"total_plugins", 0},   {"ready_plugins", 0}, {"loading_plugins", 0},
      {"failed_plugins", 0},  {"unknown_plugins", 0}, {"oci_plugins", 0},
      {"cached_oci_plugins", 0}};
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : plugin_health_) {
    ++summary["total_plugins"];
    switch (s.Status) {
      case PluginStatus::kReady: ++summary["ready_plugins"]; break;
      case PluginStatus::kLoading: ++summary["loading_plugins"]; break;
      case PluginStatus::kFailed: ++summary["failed_plugins"]; break;
    }
    if (s.IsOCI) ++summary["oci_plugins"];
    if (s.IsCached) ++summary["cached_oci_plugins"];
  }
  return summary;
}

}  // namespace pontrel::plugins
