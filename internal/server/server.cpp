/*
 * Wires the gateway's services into one HTTP server and runs that server's life. New builds the
 * proxy, its hooks and a list of mounts, hands the list to the API router and wraps the resulting
 * engine in an HTTP server that is not yet bound. Start goes through Listen to bind and then
 * waits, while Shutdown stops plugins, listener, tracing and analytics in that order. Listen, port
 * and Shutdown coordinate through two flags under one mutex. A reload drops the plugin cache
 * before the gateway reads its configuration again.
 */
#include "internal/server/server.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "analytics/handler/pontrel_analytics_handler.h"
#include "internal/server/analytics_metrics.h"
#include "internal/server/auth_hooks.h"
#include "internal/server/loopback_host.h"
#include "internal/server/plugin_endpoints.h"
#include "internal/server/response_plugin_adapter.h"
#include "internal/services/budget_service_adapter.h"
#include "internal/services/gateway_service_adapter.h"
#include "internal/services/model_router_handler.h"
#include "internal/services/service_container.h"
#include "internal/tracing/tracing.h"
#include "logger/logger.h"
#include "metrics/init.h"
#include "pkg/aigateway/aigateway.h"
#include "pkg/middleware/metrics_auth.h"
#include "platform/async/run_blocking.h"
#include "platform/http/engine.h"
#include "platform/http/server.h"
#include "plugins/auth_plugin_chain.h"
#include "plugins/plugin_manager.h"

namespace pontrel::internal::server {
namespace {

// Anything finer than a millisecond is cut off toward zero, so 1.9 ms becomes 1 ms.
std::chrono::milliseconds Millis(config::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

// Members are destroyed in reverse order of declaration, so the HTTP server goes before the plugin
// manager, gateway and analytics references that its handlers may rely on. Keep http below them.
struct Server::Impl {
  // A copy, so that Start can read its settings without depending on the object passed to New.
  config::Config config;
  std::shared_ptr<analytics::PontrelAnalyticsHandler> analytics;
  std::shared_ptr<pkg::aigateway::Gateway> gateway;
  // Held by its interface, which may be null or another implementation; Reload casts it to the
  // concrete manager before using the plugin cache.
  std::shared_ptr<services::PluginManagerInterface> plugins;
  std::unique_ptr<platform::http::Server> http;
  tracing::Shutdown shutdown_tracing;
  std::mutex mu;  // guards the two flags
  // Set once by a successful Listen and not cleared by Shutdown.
  bool listening = false;
  // Set by Shutdown or by a failed bind and never cleared, so a server cannot be started again
  // afterwards.
  bool closed = false;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because unique_ptr needs the full definition to
// delete it.
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(
    const config::Config& config, services::ServiceContainer& services, api::BuildInfo build,
    std::vector<std::function<Status(platform::http::Engine&)>> mounts,
    std::shared_ptr<services::ReloadCoordinator> reload_coordinator) {
  const config::ObservabilityConfig& obs = config.Observability;
  if (obs.EnableMetrics) {
    Result<platform::http::Handler> exposition = metrics::Init();
    if (!exposition) return std::unexpected(Wrap("failed to initialize metrics", exposition.error()));
    logger::Info().Msg("Prometheus metrics enabled");
    // What the analytics facade counts (requests, tokens, cost, tool calls)
    // goes to the same instruments.
    analytics::SetMetricsRecorder(NewAnalyticsMetricsRecorder());
    // The mount runs after this block has ended, so it carries its own copies of the handler, path
    // and token; a reference to exposition would dangle by then.
    mounts.push_back([endpoint = pkg::middleware::MetricsEndpointConfig{
                          .Path = obs.MetricsPath,
                          .Handler = *exposition,
                          .AuthToken = obs.MetricsAuthToken,
                          .AllowUnauthenticated = obs.MetricsAllowUnauthenticated,
                          .Warn = [](std::string_view text) { logger::Warn().Msg(text); },
                      }](platform::http::Engine& engine) -> Status {
      pkg::middleware::RegisterMetricsEndpoint(engine, endpoint);
      return {};
    });
  }
  // The LLM proxy, over the gateway's services, mounted under its prefixes.
  // The adapter's plugin-authentication path has the plugin runtime's auth
  // chain (it is taken only while a current-LLM context is set).
  auto auth_runtime = std::dynamic_pointer_cast<plugins::PluginManager>(services.PluginManager);
  // auth_runtime is null both when the container has no plugin manager and when it holds another
  // implementation. In either case the adapter is given no authentication chain.
  auto gateway_service = services::NewGatewayServiceAdapter(
      {.gateway = services.GatewayService,
       .crypto = services.Crypto,
       .db = services.DB,
       .changes = services.Changes,
       .plugin_service = services.PluginService,
       .plugin_manager = auth_runtime ? plugins::NewAuthPluginChain(auth_runtime) : nullptr,
       .management = services.Management,
       .plugin_credential_ttl = std::chrono::duration_cast<std::chrono::milliseconds>(
           config.Gateway.CredentialCacheTTL)});
  auto budgets = services::NewBudgetServiceAdapter(services.BudgetService, services.GatewayService);
  auto analytics_handler = analytics::NewPontrelAnalyticsHandler({.db = services.DB,
                                                                  .config = config.Analytics,
                                                                  .plugins = services.PluginManager,
                                                                  .budgets = services.BudgetService});
  logger::Debug().Msg("Creating AI Gateway for mounting in management server");
  std::shared_ptr<pkg::aigateway::Gateway> gateway = pkg::aigateway::NewWithAnalytics(
      gateway_service, budgets, analytics_handler,
      {.Port = config.Server.Port,
       .TLSEnabled = config.Server.TLSEnabled,
       .LLMTimeout = config.Gateway.Timeout,
       .UnifiedRouterBasePath = config.Gateway.UnifiedRouterPath,
       .DisableUnifiedRouter = config.Gateway.UnifiedRouterDisabled,
       .MaxRequestBodyBytes = config.Gateway.MaxRequestSize,
       .CredentialCacheTTL = std::chrono::duration_cast<std::chrono::milliseconds>(
           config.Gateway.CredentialCacheTTL)});
  logger::Debug().Msg("Loading AI Gateway resources...");
  // The first load happens while the server is being built, so New fails instead of returning a
  // server whose gateway has no resources. The analytics handler already exists at this point and
  // is stopped before the error is returned.
  if (Status s = gateway->Reload(); !s) {
    analytics_handler->Stop();
    return std::unexpected(Wrap("failed to load AI Gateway resources", s.error()));
  }
  logger::Debug().Msg("AI Gateway resources loaded successfully");
  // The plugin runtime's manager, unless a seam put another in its place
  // (then no LLM runs request or response plugins).
  auto runtime = std::dynamic_pointer_cast<plugins::PluginManager>(services.PluginManager);
  if (runtime != nullptr) {
    // Which kinds any LLM lists, so that the first requests need not ask.
    runtime->RefreshPluginIndex();
    // Every mode loads the plugins it must keep running once, in the
    // background: a plugin that only serves custom endpoints is loaded by
    // nothing else.
    platform::async::PostBlocking([runtime] {
      // The task holds its own shared pointer, so the manager stays alive until pre-warming ends,
      // even if the server is gone. A failure is only logged and does not keep the server from
      // starting.
      if (Status s = runtime->PrewarmAllPlugins(); !s) {
        logger::Warn().Err(s.error()).Msg("Plugin pre-warming failed");
      }
    });
    gateway->SetAuthHooks(CreateAuthHooks({.gateway = services.GatewayService,
                                           .plugins = runtime,
                                           .edge_id = services.EdgeID,
                                           .edge_namespace = services.EdgeNamespace}));
  }
  logger::Debug().Msg("Setting up gRPC response plugin adapter");
  // Added even when runtime is null: the adapter then reports that it passes answers through. The
  // hook is registered before the gateway's handler is mounted.
  gateway->AddResponseHook(NewGRPCResponsePluginAdapter(runtime));
  logger::Debug().Msg("gRPC response plugin adapter registered with AI Gateway");
  // Captures the gateway by shared pointer, so the local one can be moved into Impl further down
  // without affecting the mounted routes.
  mounts.push_back([gateway, routers = services.ModelRouterService](
                       platform::http::Engine& engine) -> Status {
    logger::Debug().Msg("Mounting AI Gateway handler (plugins integrated via hooks)");
    // The proxy authenticates its callers itself and dispatches on the
    // whole path; every prefix gets a chain of its own.
    for (std::string_view prefix :
         {"/.well-known", "/llm", "/tools", "/datasource", "/ai", "/anthropic"}) {
      if (Status s = engine.Any(std::string(prefix) + "/*path", gateway->Handler(),
                                gateway->BodyPolicy());
          !s) {
        return s;
      }
    }
    // An empty base path means there is no unified router to mount. Otherwise the base gets the
    // same catch-all, handler and body policy as the fixed prefixes.
    if (std::string base = gateway->UnifiedRouterBasePath(); !base.empty()) {
      logger::Debug().Str("path", base).Msg("Mounting unified router ingress");
      if (Status s = engine.Any(base + "/*path", gateway->Handler(), gateway->BodyPolicy()); !s) {
        return s;
      }
    }
    // The model router routes exist only when the container supplies that service. Requests to
    // them go through a handler built on top of the gateway's own.
    if (routers != nullptr) {
      logger::Debug().Msg("Mounting Model Router handler (Enterprise)");
      // The routes own the handler: it lives as long as the router.
      std::shared_ptr<const services::ModelRouterHandler> handler =
          services::NewModelRouterHandler(routers, gateway->Handler());
      platform::http::Handler serve = [handler](platform::http::Request& r,
                                                platform::http::ResponseWriter& w) {
        return handler->Serve(r, w);
      };
      // Unlike the gateway prefixes, these are two exact POST paths, with the router's slug as a
      // path parameter.
      for (const char* path :
           {"/router/:routerSlug/v1/chat/completions", "/router/:routerSlug/v1/completions"}) {
        if (Status s = engine.POST(path, serve); !s) return s;
      }
    }
    return {};
  });
  if (services.PluginManager != nullptr) {
    PluginEndpointRelay relay = NewPluginEndpointRelay(
        {.plugins = std::dynamic_pointer_cast<plugins::PluginManager>(services.PluginManager),
         .gateway = services.GatewayService,
         .management = services.Management,
         .max_body_bytes = config.Gateway.PluginEndpointMaxBodySize,
         .stream_timeout = Millis(config.Gateway.PluginEndpointStreamTimeout)});
    // The relay moves into the mount, which takes both the handler and the body policy from it, so
    // the two stay paired.
    mounts.push_back([relay = std::move(relay)](platform::http::Engine& engine) -> Status {
      logger::Debug().Msg("Mounting custom plugin endpoint handler at /plugins/*path");
      return engine.Any("/plugins/*path", relay.handler, relay.body_policy);
    });
  }

  // Copied now because build is moved into the router configuration below, while tracing still
  // needs the version after that.
  const std::string version = build.Version;
  const std::string& level = obs.LogLevel;
  // Every mount must have been added by this point, since the list is moved away here. Swagger is
  // tied to the log level by an exact comparison: "debug" and "trace" turn it on, "info" leaves it
  // off.
  api::RouterConfig router_config{.AuthProvider = services.AuthProvider,
                                  .Services = &services,
                                  .EnableSwagger = level == "debug" || level == "trace",
                                  .Build = std::move(build),
                                  .ReloadGateway =
                                      [gateway, runtime] {
                                        // A reload reads the plugin links afresh too.
                                        if (runtime != nullptr) runtime->InvalidatePluginCache();
                                        // Must follow the invalidation above; the other way round,
                                        // the gateway could load with plugin links from before the
                                        // reload.
                                        return gateway->Reload();
                                      },
                                  .MaxRequestBodyBytes = config.Server.APIMaxRequestSize,
                                  .ReloadCoordinator = std::move(reload_coordinator),
                                  .Mounts = std::move(mounts)};
  Result<std::shared_ptr<const platform::http::Engine>> router = api::SetupRouter(router_config);
  if (!router) return std::unexpected(Wrap("failed to set up router", router.error()));

  WarnIfHostRefusesLoopback(config.Server.Host, config.Server.Port);
  // With port 0 the system picks a free port when the listener binds, and port() reports it
  // afterwards.
  platform::http::ServerOptions options{
      .host = config.Server.Host,
      .port = static_cast<uint16_t>(config.Server.Port),
      .read_timeout = Millis(config.Server.ReadTimeout),
      .write_timeout = Millis(config.Server.WriteTimeout),
      .idle_timeout = Millis(config.Server.IdleTimeout),
      .tls_enabled = config.Server.TLSEnabled,
      .tls_cert_path = config.Server.TLSCertPath,
      .tls_key_path = config.Server.TLSKeyPath,
  };
  // Handler and body policy are both derived from the same engine, so the policy applied to a
  // request belongs to the routes that will serve it.
  Result<std::unique_ptr<platform::http::Server>> http =
      platform::http::Server::New(std::move(options), platform::http::Engine::AsHandler(*router),
                                  platform::http::Engine::AsBodyPolicy(*router));
  if (!http) return std::unexpected(Wrap("failed to create HTTP server", http.error()));

  // Tracing is set up last, once nothing else can fail: its exporter
  // thread then belongs to a server that exists.
  tracing::InitResult traced = tracing::Init({.Enabled = obs.EnableTracing,
                                              .Endpoint = obs.TracingEndpoint,
                                              .ServiceName = "norq-pontrel",
                                              .ServiceVersion = version});
  // Tracing is optional: if it cannot be set up, the error is logged and the server is still
  // returned.
  if (!traced.status) {
    logger::Error().Err(traced.status.error()).Msg("Tracing disabled");
  } else if (obs.EnableTracing) {
    logger::Info().Str("endpoint", obs.TracingEndpoint).Msg("OpenTelemetry tracing enabled");
  }

  auto impl = std::make_unique<Impl>();
  impl->config = config;
  // Taken over whether or not tracing started. Shutdown calls it without a test, so tracing::Init
  // must supply a callable function in every case.
  impl->shutdown_tracing = std::move(traced.shutdown);
  impl->analytics = std::move(analytics_handler);
  impl->gateway = std::move(gateway);
  impl->plugins = services.PluginManager;
  impl->http = std::move(*http);
  // Uses new because the constructor is private and make_unique could not reach it.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Calling it again after a successful bind does nothing and succeeds, which lets Start follow an
// earlier Listen. The closed flag is tested first, so a server that was shut down reports that
// even if it had been listening.
Status Server::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return std::unexpected(Error("http: Server closed"));
  if (impl_->listening) return {};
  // The mutex stays held while binding, so a concurrent Shutdown sees the server either before the
  // bind or fully listening. A failed bind closes the server for good: a second Listen returns
  // "http: Server closed" and does not try again.
  if (Status s = impl_->http->Start(); !s) {
    impl_->closed = true;
    return s;
  }
  impl_->listening = true;
  return {};
}

Status Server::Start() {
  logger::Debug()
      .Int("port", impl_->config.Server.Port)
      .Msg("Starting unified server with management API and mounted AI Gateway");
  logger::Debug()
      .Str("management_endpoints", "/api/v1/*")
      .Str("gateway_endpoints", "/llm/* /tools/* /datasource/*")
      .Msg("Available endpoints on single port");
  logger::Debug().Msg(impl_->config.Server.TLSEnabled ? "Starting server with TLS"
                                                      : "Starting server without TLS");
  if (Status s = Listen(); !s) return s;
  // Waits without holding the mutex; Listen has released it by now. Otherwise Shutdown could not
  // take the mutex to stop the listener.
  return impl_->http->Wait();
}

Status Server::Reload() {
  logger::Debug().Msg("Reloading AI Gateway configuration...");
  // The cast gives null for a missing manager as well as for another implementation, and the cache
  // step is then skipped. The cache is dropped before the gateway reload and stays dropped if that
  // reload fails.
  if (auto runtime = std::dynamic_pointer_cast<plugins::PluginManager>(impl_->plugins)) {
    runtime->InvalidatePluginCache();
  }
  if (Status s = impl_->gateway->Reload(); !s) {
    logger::Error().Err(s.error()).Msg("Failed to reload AI Gateway configuration");
    return std::unexpected(Wrap("failed to reload AI Gateway", s.error()));
  }
  logger::Debug().Msg("AI Gateway configuration reloaded successfully");
  return {};
}

// Reads the flag under the mutex because Listen may be running on another thread. After Shutdown
// it still asks the HTTP server, as listening remains set.
uint16_t Server::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->listening ? impl_->http->port() : 0;
}

Status Server::Shutdown(std::chrono::milliseconds deadline) {
  // Fixed as a point in time before any work starts, so the trace flush is measured against the
  // caller's original limit however long the earlier steps take.
  const auto deadline_at = std::chrono::steady_clock::now() + deadline;
  logger::Debug().Msg("Shutting down unified server...");
  // Plugins stop first, so none is left running however the rest goes;
  // the listener gets what is left of the deadline.
  if (impl_->plugins) {
    auto started = std::chrono::steady_clock::now();
    // A failure here is logged and not returned, so the listener is still stopped.
    if (Status s = impl_->plugins->Shutdown(deadline); !s) {
      logger::Error().Err(s.error()).Msg("Failed to shutdown plugin manager");
    }
    // The time the plugins used is subtracted, with zero as the floor. From a deadline of 10
    // seconds, plugins that take 4 leave 6 for the listener, and plugins that take 12 leave 0
    // instead of a negative duration.
    deadline = std::max(std::chrono::milliseconds(0),
                        deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started));
  }
  // The flag is copied out so that the mutex is free during the listener's shutdown, which may
  // last as long as the remaining deadline. Setting closed in the same locked section makes a
  // later Listen fail, and a server that never listened skips the HTTP shutdown.
  bool listening = false;
  {
    std::lock_guard lock(impl_->mu);
    listening = impl_->listening;
    impl_->closed = true;
  }
  if (listening) {
    if (Status s = impl_->http->Shutdown(deadline); !s) {
      return std::unexpected(Wrap("server shutdown failed", s.error()));
    }
  }
  // The spans of the requests that just ended go out within the same
  // deadline; a failed flush is logged and does not fail the shutdown.
  if (Status s = impl_->shutdown_tracing(deadline_at, {}); !s) {
    logger::Error().Err(s.error()).Msg("Failed to flush traces on shutdown");
  }
  // What the last requests recorded is written before the process ends:
  // their analyses first, then the analytics queue.
  if (!impl_->gateway->WaitForAnalyses(std::chrono::seconds(5))) {
    logger::Warn().Msg("analyses of answered requests still running at shutdown");
  }
  impl_->analytics->Stop();
  logger::Debug().Msg("Server stopped successfully");
  return {};
}

}  // namespace pontrel::internal::server
