/*
 * Builds the services an edge runs beside its client and connects them through callbacks. Reload
 * requests and budget events come in from the client, and reload status goes back out through it.
 * These callbacks lock a weak pointer at each call and do nothing once their target is gone, so
 * client and handlers do not keep each other alive through them. The plugin steps are left out
 * without a plugin runtime, and the payload queue comes last because its two early returns must
 * not skip the rest.
 */
#include "cmd/pontrel/edge_services.h"

#include "internal/config/plugin_config_loader.h"
#include "internal/services/pontrel_management_server.h"
#include "logger/logger.h"
#include "pkg/eventbridge/eventbridge.h"
#include "plugins/plugin_manager.h"
#include "proto/config_sync.pb.h"

namespace pontrel::cmd::pontrel {

namespace edge = ::pontrel::internal::grpc::edge;
namespace services = ::pontrel::internal::services;
namespace logger = ::pontrel::logger;

namespace {

// The built-in plugins of an edge (the analytics pulse) come from the same
// plugin list as the global data-collection plugins; the pulse asks for
// the sender of the client's current connection at every pulse.
void LoadBuiltinPlugins(const std::shared_ptr<::pontrel::plugins::PluginManager>& runtime,
                        const std::shared_ptr<edge::SimpleEdgeClient>& client,
                        const ::pontrel::internal::config::Config& config) {
  // With neither a path nor a service address there is no plugin list to load, which is a normal
  // setup and not logged as an error.
  if (config.Plugins.ConfigPath.empty() && config.Plugins.ConfigServiceURL.empty()) return;
  auto list = ::pontrel::internal::config::NewPluginConfigLoader(config)->LoadDataCollectionPlugins({});
  if (!list) {
    logger::Error().Err(list.error()).Msg("Failed to load plugin configuration");
    return;
  }
  // The sender is handed over to the plugin runtime, so it holds the client weakly; once the
  // client is gone it returns null in place of a sender.
  std::weak_ptr<edge::SimpleEdgeClient> weak_client = client;
  auto sender = [weak_client]() -> edge::SimpleEdgeClient::PulseSender {
    auto c = weak_client.lock();
    return c ? c->GetPulseSender() : nullptr;
  };
  const auto& hub = config.HubSpoke;
  if (::pontrel::Status s = runtime->LoadDeferredBuiltinPlugins(*list, hub.EdgeID, hub.EdgeNamespace,
                                                                std::move(sender));
      !s) {
    logger::Error().Err(s.error()).Msg("Failed to load built-in plugins");
  }
}

}  // namespace

EdgeServices WireEdgeServices(const std::shared_ptr<edge::SimpleEdgeClient>& client,
                              std::shared_ptr<::pontrel::platform::sql::Database> db,
                              const ::pontrel::internal::config::Config& config,
                              services::ServiceContainer& container) {
  EdgeServices out;
  const auto& hub = config.HubSpoke;
  out.reload = std::make_shared<edge::EdgeReloadHandler>(
      edge::NewEdgeClientView(client), db,
      edge::EdgeReloadOptions{.edge_id = hub.EdgeID, .edge_namespace = hub.EdgeNamespace,
                              .changes = container.Changes});
  std::weak_ptr<edge::SimpleEdgeClient> weak_client = client;
  out.reload->SetStatusSender([weak_client](const ::pontrel::ConfigurationReloadResponse& status) {
    auto c = weak_client.lock();
    if (!c) return;
    if (::pontrel::Status s = c->SendReloadStatus(status); !s) {
      logger::Error().Err(s.error()).Msg("Failed to send reload status to control");
    }
  });
  // A reload that changed the configuration brings the running plugins in
  // line with it (started, reloaded or stopped) after the gateway reload.
  namespace plugins = ::pontrel::plugins;
  // Null when the container has no plugin manager or one of another type. The reconciler, the
  // event bus, the built-in plugins and the stop function are then all left out.
  const auto runtime = std::dynamic_pointer_cast<plugins::PluginManager>(container.PluginManager);
  if (runtime) {
    std::weak_ptr<plugins::PluginManager> weak_runtime = runtime;
    out.reload->SetPluginReconciler([weak_runtime]() -> ::pontrel::Status {
      auto rt = weak_runtime.lock();
      // A runtime that is already gone has nothing to reconcile, so this returns an empty status
      // and not an error.
      if (!rt) return {};
      return rt->ReconcilePlugins();
    });
  }
  std::weak_ptr<edge::EdgeReloadHandler> weak_reload = out.reload;
  client->SetReloadHandler([weak_reload](const ::pontrel::ConfigurationReloadRequest& request) {
    if (auto h = weak_reload.lock()) h->HandleReloadRequest(request);
  });

  out.budget_sync = services::NewBudgetSyncHandler(db);
  // Loaded before the handler is installed on the client, so that no event comes in through it
  // ahead of the stored number.
  out.budget_sync->LoadSequenceNumber();
  std::weak_ptr<services::BudgetSyncHandler> weak_budget = out.budget_sync;
  client->SetBudgetSyncHandler([weak_budget](const ::pontrel::pkg::eventbridge::Event& event) {
    if (auto h = weak_budget.lock()) h->HandleBudgetSync(event);
  });

  if (runtime) {
    // Plugins loaded from now on publish and subscribe on the edge's bus.
    runtime->SetEventBus(client->GetEventBus(), hub.EdgeID);
    logger::Debug().Str("edge_id", hub.EdgeID).Msg("Event bus wired to plugin manager for plugin event support");
    LoadBuiltinPlugins(runtime, client, config);
    // Holds the runtime strongly, unlike the callbacks above: it stays alive until the caller
    // drops the returned services, and the stop call at shutdown finds it.
    out.stop_builtin_plugins = [runtime] { runtime->StopBuiltinPlugins(); };
  }

  if (!config.ControlPayload.Enabled) {
    logger::Debug().Msg("Control payload queue disabled via configuration");
    // The reload and budget handlers are already installed here; only the queue stays null.
    return out;
  }
  logger::Debug().Msg("Creating control payload queue for edge-to-control plugin communication");
  auto queue = edge::NewControlPayloadQueue(db, config.ControlPayload, hub.EdgeID, hub.EdgeNamespace);
  if (::pontrel::Status s = queue->Start(); !s) {
    logger::Error().Err(s.error()).Msg("Failed to start control payload queue");
    // The queue is handed on only after a successful start, so neither the client nor the
    // management server sees one that failed.
    return out;
  }
  client->SetControlPayloadQueue(queue);
  logger::Debug().Msg("Control payload queue wired to edge client");
  if (container.PluginManagementServer) {
    container.PluginManagementServer->SetControlPayloadQueue(queue);
    logger::Debug().Msg("Control payload queue wired to management server");
  }
  // Moved last, since the steps above still use the local pointer.
  out.payload_queue = std::move(queue);
  return out;
}

}  // namespace pontrel::cmd::pontrel
