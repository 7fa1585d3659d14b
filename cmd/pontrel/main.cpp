// pontrel: the gateway server. Standalone mode serves the management API on
// one listener; control mode adds the hub-spoke control server beside it;
// edge mode first connects to its control side and serves the
// configuration it hands over.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "cmd/pontrel/admin_token.h"
#include "cmd/pontrel/edge_mode.h"
#include "cmd/pontrel/edge_services.h"
#include "cmd/pontrel/flags.h"
#include "cmd/pontrel/logging.h"
#include "cmd/pontrel/version.h"
#include "internal/config/config.h"
#include "internal/config/env_file.h"
#include "internal/database/database.h"
#include "internal/grpc/control_server.h"
#include "internal/server/server.h"
#include "internal/services/reload_coordinator.h"
#include "internal/services/service_container.h"
#include "logger/logger.h"
#include "platform/time/time.h"
#include "support/init_all.h"

namespace {

namespace app = pontrel::cmd::pontrel;
namespace config = pontrel::internal::config;
namespace database = pontrel::internal::database;
namespace services = pontrel::internal::services;

// The HTTP task's one slot for its failure; the main task polls it while it
// waits for a signal.
struct ServerErrorSlot {
  std::mutex mu;
  std::optional<pontrel::Error> error;
  std::atomic<bool> set{false};
};

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

}  // namespace

int main(int argc, char** argv) {
  // The linked support libraries initialise before the gateway's own
  // start-up; their timer thread blocks the shutdown signals itself.
  pontrel::support::InitAll();

  std::cout << "Starting Norq AI Pontrel\n"
            << "Copyright (c) Norq AI " << CurrentYear() << "\n\n"
            << std::flush;

  // Blocked before any thread exists, so that every thread inherits the
  // mask and the signals wait for the main task's sigtimedwait.
  const sigset_t signals = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  app::Flags flags;
  if (std::optional<int> status = app::ParseFlags(argc, argv, flags, std::cerr)) return *status;

  // Loaded once here so that LOG_LEVEL from the file already applies to the
  // early log lines; a missing file is reported by the configuration load.
  if (!flags.env.empty()) (void)config::LoadEnvFile(flags.env);
  pontrel::platform::time::PinLocalZone();
  app::SetupEarlyLogging();

  if (flags.version) {
    std::cout << "Pontrel v" << app::Version() << "\n"
              << "Build Hash: " << app::BuildHash() << "\n"
              << "Build Time: " << app::BuildTime() << "\n"
              << std::flush;
    return 0;
  }

  pontrel::Result<config::Config> cfg = config::Load(flags.env);
  if (!cfg) pontrel::logger::Fatal().Err(cfg.error()).Msg("Failed to load configuration");
  app::SetupLogging(cfg->Observability);
  pontrel::logger::Info()
      .Str("version", app::Version())
      .Str("build", app::BuildHash())
      .Str("build_time", app::BuildTime())
      .Str("gateway_mode", cfg->HubSpoke.Mode)
      .Msg("Starting Pontrel");

  const config::DatabaseConfig& db_cfg = cfg->Database;
  pontrel::Result<std::shared_ptr<pontrel::platform::sql::Database>> db =
      database::Connect({.type = db_cfg.Type,
                         .dsn = db_cfg.DSN,
                         .max_open_conns = db_cfg.MaxOpenConns,
                         .max_idle_conns = db_cfg.MaxIdleConns,
                         .conn_max_lifetime = db_cfg.ConnMaxLifetime,
                         .log_level = db_cfg.LogLevel});
  if (!db) pontrel::logger::Fatal().Err(db.error()).Msg("Failed to connect to database");

  if (flags.migrate || db_cfg.AutoMigrate) {
    pontrel::logger::Info().Msg("Running database migrations...");
    if (pontrel::Status migrated = database::Migrate(**db); !migrated) {
      pontrel::logger::Fatal().Err(migrated.error()).Msg("Failed to run migrations");
    }
    if (flags.migrate) {
      pontrel::logger::Info().Msg("Migrations completed successfully");
      (void)database::Close(**db);
      return 0;
    }
  }
  if (pontrel::Status healthy = database::IsHealthy(**db); !healthy) {
    pontrel::logger::Fatal().Err(healthy.error()).Msg("Database health check failed");
  }

  const std::string& mode = cfg->HubSpoke.Mode;
  // An edge cannot serve without the configuration its control side hands
  // it: the edge client comes first, then the services, then the joints.
  std::shared_ptr<pontrel::internal::grpc::edge::SimpleEdgeClient> edge_client;
  std::unique_ptr<services::HubSpokeServiceContainer> hub;
  app::EdgeServices edge_services;
  if (mode == "edge") {
    auto started = app::StartEdgeClient(*cfg);
    if (!started) {
      pontrel::logger::Fatal()
          .Err(started.error())
          .Msg("Failed to connect to control server - edge cannot start without configuration");
    }
    edge_client = *started;
    auto built = services::NewHubSpokeServiceContainer(*db, *cfg);
    if (!built) pontrel::logger::Fatal().Err(built.error()).Msg("Failed to initialize hub-spoke services");
    hub = std::move(*built);
    app::WireEdge(*edge_client, edge_client, *hub, *db, *cfg);
    edge_services = app::WireEdgeServices(edge_client, *db, *cfg, *hub->container);
  }
  // A control instance serves from its own database, as a standalone one
  // does; what it adds is the control server below.
  pontrel::Result<std::unique_ptr<services::ServiceContainer>> container =
      std::unique_ptr<services::ServiceContainer>();
  if (hub) {
    *container = std::move(hub->container);
  } else {
    pontrel::logger::Debug().Msg("Initializing traditional service container for standalone mode");
    container = services::NewServiceContainer(*db, *cfg);
  }
  if (!container) pontrel::logger::Fatal().Err(container.error()).Msg("Failed to initialize services");

  if (flags.create_admin_token) {
    pontrel::Result<std::string> token =
        app::CreateAdminTokenCommand(**container, flags.admin_name, flags.admin_expires);
    if (!token) pontrel::logger::Fatal().Err(token.error()).Msg("Failed to create admin token");
    std::cout << "\u2705 Admin token created successfully!\n"
              << "Token: " << *token << "\n"
              << "Name: " << flags.admin_name << "\n"
              << "Expires: " << flags.admin_expires << "\n"
              << "\n"
              << "Save this token - it won't be shown again!\n"
              << "Use it with the CLI: export PTL_TOKEN=\"" << *token << "\"\n"
              << std::flush;
    return 0;
  }

  // In control mode the gRPC control server and the reload coordinator
  // over it; the coordinator also gives the router its reload routes.
  std::unique_ptr<pontrel::internal::grpc::ControlServer> control_server;
  std::shared_ptr<services::ReloadCoordinator> reload_coordinator;
  if (mode == "control") {
    control_server = pontrel::internal::grpc::NewControlServer(cfg->HubSpoke, *db);
    reload_coordinator = std::make_shared<services::ReloadCoordinator>(*control_server);
    control_server->SetReloadCoordinator(reload_coordinator);
  }

  pontrel::Result<std::unique_ptr<pontrel::internal::server::Server>> server =
      pontrel::internal::server::Server::New(*cfg, **container,
                                             {std::string(app::Version()), std::string(app::BuildHash()),
                                              std::string(app::BuildTime())},
                                             {}, reload_coordinator);
  if (!server) pontrel::logger::Fatal().Err(server.error()).Msg("Failed to create server");
  if (edge_services.reload) {
    edge_services.reload->SetGatewayReloader([s = server->get()] { return s->Reload(); });
  }

  std::stop_source background_stop;
  ServerErrorSlot server_error;
  std::thread http_task([&] {
    pontrel::logger::Debug()
        .Int("port", cfg->Server.Port)
        .Str("host", cfg->Server.Host)
        .Bool("tls", cfg->Server.TLSEnabled)
        .Msg("Starting HTTP server");
    if (pontrel::Status served = (*server)->Start(); !served) {
      std::lock_guard lock(server_error.mu);
      if (!server_error.error) server_error.error = pontrel::Wrap("server error", served.error());
      server_error.set = true;
    }
  });

  std::thread control_task;
  if (control_server) {
    control_task = std::thread([&] {
      if (pontrel::Status started = control_server->Start(); !started) {
        pontrel::logger::Error().Err(started.error()).Msg("gRPC control server failed to start");
      }
    });
  }

  pontrel::logger::Debug().Msg("Starting background tasks");
  (*container)->StartBackgroundTasks(background_stop.get_token());

  const timespec poll{0, 100'000'000};
  bool signalled = false;
  while (true) {
    if (sigtimedwait(&signals, nullptr, &poll) > 0) {
      signalled = true;
      break;
    }
    if (server_error.set) break;
  }
  if (signalled) {
    pontrel::logger::Info().Msg("Shutdown signal received");
  } else {
    {
      std::lock_guard lock(server_error.mu);
      pontrel::logger::Error().Err(*server_error.error).Msg("Server error occurred");
    }
    // Ends the background tasks and gives the signals their default effect
    // back, so that a signal during this shutdown ends the process at once.
    background_stop.request_stop();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  }

  pontrel::logger::Info().Msg("Starting graceful shutdown...");
  const auto deadline = std::chrono::steady_clock::now() + cfg->Server.ShutdownTimeout;
  pontrel::logger::Debug().Msg("Stopping background tasks");
  (*container)->StopBackgroundTasks();
  if (control_server) {
    pontrel::logger::Debug().Msg("Stopping gRPC control server");
    control_server->Stop();
    control_task.join();
  }
  if (edge_services.stop_builtin_plugins) edge_services.stop_builtin_plugins();
  if (edge_client) {
    pontrel::logger::Debug().Msg("Stopping edge client");
    (void)edge_client->Stop();
  }
  if (hub) hub->StopHubSpokeServices();
  edge_services = {};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (pontrel::Status stopped = (*server)->Shutdown(std::max(left, std::chrono::milliseconds(0)));
      !stopped) {
    pontrel::logger::Error().Err(stopped.error()).Msg("Server shutdown error");
  }
  http_task.join();
  (*container)->Cleanup();
  pontrel::logger::Info().Msg("Pontrel stopped gracefully");
  background_stop.request_stop();
  server->reset();
  // The server first: it holds the coordinator, which only refers to it.
  control_server.reset();
  reload_coordinator.reset();
  container->reset();

  if (pontrel::Status closed = database::Close(**db); !closed) {
    pontrel::logger::Error().Err(closed.error()).Msg("Failed to close database connection");
  }
  return 0;
}
