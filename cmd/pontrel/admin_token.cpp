#include "cmd/pontrel/admin_token.h"

#include "internal/services/service_container.h"
#include "logger/logger.h"
#include "platform/text/duration.h"

namespace pontrel::cmd::pontrel {

Result<internal::database::App> EnsureAdminAppExists(internal::services::ServiceContainer& services) {
  if (Result<internal::database::App> app = services.Management->GetApp(1)) return app;
  Result<internal::database::App> created = services.Management->CreateApp({
      .name = "Admin System",
      .description = "Administrative access for pontrel management",
      .owner_email = "admin@pontrel.local",
      .monthly_budget = 0,
      .budget_reset_day = 1,
      .rate_limit_rpm = 0,
  });
  if (!created) return std::unexpected(Wrap("failed to create admin app", created.error()));
  logger::Debug().Uint("app_id", created->id).Msg("Created admin app for token management");
  return created;
}

Result<std::string> CreateAdminTokenCommand(internal::services::ServiceContainer& services,
                                            std::string_view name, std::string_view lifetime) {
  Result<std::chrono::nanoseconds> duration = platform::text::ParseDuration(lifetime);
  if (!duration) {
    return std::unexpected(Error("invalid expiration format '" + std::string(lifetime) +
                                 "' (use format like '24h', '720h'): " + duration.error().message()));
  }
  Result<internal::database::App> app = EnsureAdminAppExists(services);
  if (!app) return std::unexpected(Wrap("failed to create admin app", app.error()));
  Result<std::string> token = services.AuthProvider->GenerateToken(
      app->id, name, std::vector<std::string>{"admin"}, *duration);
  if (!token) return std::unexpected(Wrap("failed to generate admin token", token.error()));
  return token;
}

}  // namespace pontrel::cmd::pontrel
