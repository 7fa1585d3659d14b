#pragma once
// The plugin side of the process-plugin protocol in C++: enough to write a
// Pontrel plugin as a C++ executable.
//
//   int main() {
//     return pontrel::plugins::sdk::Serve({.make_service = [](sdk::Host& host) {
//       return std::make_unique<MyPluginService>(host);  // a plugin::PluginService::Service
//     }});
//   }
//
// Serve refuses to run unless the gateway's magic cookie is in the
// environment (a plugin is started by the gateway, not by hand), listens on
// a unix socket, serves the plugin service with the protocol's health,
// broker and controller services (and, when asked, the stdio stream), prints
// the handshake line and blocks until the gateway asks it to shut down (or
// SIGTERM arrives). It then removes its socket and returns 0.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

namespace pontrel::plugins::sdk {

inline constexpr std::string_view kMagicCookieKey = "PONTREL_PLUGIN";
inline constexpr std::string_view kMagicCookieValue = "pontrel-plugin-v1";
inline constexpr int kProtocolVersion = 1;

// What a plugin can reach of the gateway. Thread-safe.
class Host {
 public:
  virtual ~Host() = default;
  // Connects to the server the gateway announced under broker ID `id`
  // (the "_service_broker_id" of the plugin's configuration), waiting up
  // to `timeout` for the announcement.
  virtual Result<std::shared_ptr<grpc::Channel>> DialBroker(
      uint32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(5)) = 0;
  // Sends text on the stdio stream (when ServeConfig::serve_stdio), which
  // the gateway copies to its own standard output or error.
  virtual void WriteStdout(std::string_view data) = 0;
  virtual void WriteStderr(std::string_view data) = 0;
};

struct ServeConfig {
  // Builds the plugin's implementation of plugin.PluginService; called once
  // before serving. The service lives until Serve returns.
  std::function<std::unique_ptr<grpc::Service>(Host& host)> make_service;
  // Serve plugin.GRPCStdio. Off, the gateway gets Unimplemented for it, as
  // from plugins of older protocol libraries.
  bool serve_stdio = false;
  // Answer the controller's Shutdown but keep running, so that the host's
  // bound on a plugin that does not stop can be tested.
  bool ignore_shutdown_for_test = false;
};

// Returns the process exit code: 0 after a requested shutdown, 1 when the
// cookie is missing or serving fails.
int Serve(ServeConfig config);

}  // namespace pontrel::plugins::sdk
