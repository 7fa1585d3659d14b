#pragma once
// Server: the gateway's one HTTP listener, serving the management API and,
// through the router's mounts, everything else of the gateway.
//
// Built once (New), started once (Start, which blocks its caller until the
// listener stops), stopped once (Shutdown, from another thread). The
// container must outlive the server. Start and Shutdown may race: a
// Shutdown that comes first makes Start return "http: Server closed" at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/api/router.h"
#include "internal/config/config.h"
#include "platform/base/error.h"

namespace pontrel::internal::services {
class ReloadCoordinator;
class ServiceContainer;
}

namespace pontrel::internal::server {

class Server {
 public:
  // Builds the router and the listener (without binding). `mounts` are
  // handed to the router for the parts built elsewhere; a reload
  // coordinator (control mode) adds the reload and edge routes.
  static Result<std::unique_ptr<Server>> New(
      const config::Config& config, services::ServiceContainer& services, api::BuildInfo build,
      std::vector<std::function<Status(platform::http::Engine&)>> mounts = {},
      std::shared_ptr<services::ReloadCoordinator> reload_coordinator = nullptr);
  ~Server();

  // Binds and serves until Shutdown. Returns the bind error, or
  // "http: Server closed" once stopped.
  Status Start();
  // Binds without blocking (Start then only waits); for callers that need
  // the port before serving, such as tests on port 0.
  Status Listen();
  // Reloads the proxy's LLMs and datasources ("failed to reload AI
  // Gateway: ..."); the loaded ones stay on failure.
  Status Reload();
  // The bound port, 0 before Listen.
  uint16_t port() const;
  // Stops listening and lets requests in progress end within `deadline`.
  // Error: "server shutdown failed: %w" when requests had to be cut.
  Status Shutdown(std::chrono::milliseconds deadline);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontrel::internal::server
