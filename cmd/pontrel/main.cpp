// pontrel: the gateway server. For now the start-up runs as far as a
// migrated and healthy database; the services and the server are not built
// yet.

#include <cstdio>
#include <ctime>
#include <iostream>

#include "cmd/pontrel/flags.h"
#include "cmd/pontrel/logging.h"
#include "cmd/pontrel/version.h"
#include "internal/config/config.h"
#include "internal/config/env_file.h"
#include "internal/database/database.h"
#include "logger/logger.h"

namespace {

namespace app = pontrel::cmd::pontrel;
namespace config = pontrel::internal::config;
namespace database = pontrel::internal::database;

int CurrentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

}  // namespace

int main(int argc, char** argv) {
  std::cout << "Starting Norq AI Pontrel\n"
            << "Copyright (c) Norq AI " << CurrentYear() << "\n\n"
            << std::flush;

  app::Flags flags;
  if (std::optional<int> status = app::ParseFlags(argc, argv, flags, std::cerr)) return *status;

  // Loaded once here so that LOG_LEVEL from the file already applies to the
  // early log lines; a missing file is reported by the configuration load.
  if (!flags.env.empty()) (void)config::LoadEnvFile(flags.env);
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

  // The services and the HTTP server follow here.
  std::cerr << "pontrel: server not implemented yet\n";
  if (pontrel::Status closed = database::Close(**db); !closed) {
    pontrel::logger::Error().Err(closed.error()).Msg("Failed to close database connection");
  }
  return 0;
}
