// pontrel: the gateway server. For now the start-up runs as far as a loaded
// and validated configuration; the server itself is not built yet.

#include <cstdio>
#include <ctime>
#include <iostream>

#include "cmd/pontrel/flags.h"
#include "cmd/pontrel/logging.h"
#include "cmd/pontrel/version.h"
#include "internal/config/config.h"
#include "internal/config/env_file.h"
#include "logger/logger.h"

namespace {

namespace app = pontrel::cmd::pontrel;
namespace config = pontrel::internal::config;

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

  // The database connection, migrations (-migrate), services and the HTTP
  // server follow here.
  std::cerr << "pontrel: server not implemented yet\n";
  return 0;
}
