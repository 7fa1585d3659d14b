#pragma once
// The admin-token command: the first token that opens the management API.

#include <string>
#include <string_view>

#include "internal/database/rows.h"
#include "platform/base/error.h"

namespace pontrel::internal::services {
class ServiceContainer;
}

namespace pontrel::cmd::pontrel {

// App 1 when it exists (whatever it is), else a new "Admin System" app.
// Error: "failed to create admin app: %w".
Result<internal::database::App> EnsureAdminAppExists(internal::services::ServiceContainer& services);

// A token with the scope "admin" for the admin app, named `name`, living
// `lifetime` (a duration text; "0" or less never expires). Errors:
// "invalid expiration format '%s' (use format like '24h', '720h'): %w",
// "failed to create admin app: %w", "failed to generate admin token: %w".
Result<std::string> CreateAdminTokenCommand(internal::services::ServiceContainer& services,
                                            std::string_view name, std::string_view lifetime);

}  // namespace pontrel::cmd::pontrel
