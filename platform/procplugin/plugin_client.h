#pragma once
// PluginClient: the host side of one plugin connection in the process-plugin
// protocol over gRPC, as the widely used Go process-plugin library speaks it,
// so that plugins built with that library work unchanged.
//
// A local plugin is started with no arguments, the parent's environment plus
// the magic cookie, PLUGIN_PROTOCOL_VERSIONS, PLUGIN_MIN_PORT and
// PLUGIN_MAX_PORT; its first line on standard output is the handshake
// (handshake.h), after which the host dials the address, checks the standard
// health service for the service name "plugin", opens the broker stream
// (broker.h) and reads the plugin's stdio stream into `stdout_sink` and
// `stderr_sink` (a plugin without that service is tolerated). Anything else
// the child writes to its real standard output or error goes to the process
// logger at debug level (logger "plugin").
//
// A plugin that already runs (reattach) is only dialled; Kill() then detaches
// from it and never tells it to shut down, since the host does not own it.
//
// Connect once, then use Channel() for the application's stubs. Kill() (also
// run by the destructor) leaves no child process, zombie, brokered server or
// socket behind. Channel(), broker(), pid() and Kill() are safe to call from
// any thread; Connect() and Kill() must not run at the same time.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/procplugin/broker.h"

namespace grpc {
class Channel;
}

namespace pontrel::platform::procplugin {

// What a plugin must present, and what it is told.
struct HandshakeConfig {
  // The application's protocol version; the plugin's handshake must name it.
  int protocol_version = 1;
  // Set in the plugin's environment; a plugin refuses to run without it.
  std::string magic_cookie_key;
  std::string magic_cookie_value;
};

// How to reach a plugin that is already running.
struct ReattachConfig {
  std::string protocol = "grpc";
  std::string network = "tcp";  // "tcp" or "unix"
  std::string address;          // host:port or socket path
  int pid = 0;                  // 0 when unknown (an address given by hand)
};

using OutputSink = std::function<void(std::string_view data)>;

struct ClientConfig {
  HandshakeConfig handshake;
  // A local plugin: the opened executable, owned by the client from here on
  // (closed once started, or with the client), and a name for argv[0] and
  // the logs. Ignored when `reattach` is set.
  int executable_fd = -1;
  std::string executable_name;
  // An already running plugin; no process is started.
  std::optional<ReattachConfig> reattach;
  // Time for the handshake line to appear.
  std::chrono::milliseconds start_timeout = std::chrono::minutes(1);
  // Port range offered to plugins that listen on TCP.
  int min_port = 10000;
  int max_port = 25000;
  // Where the plugin's stdio stream goes; empty writes to this process's
  // standard output and error.
  OutputSink stdout_sink;
  OutputSink stderr_sink;
};

class PluginClient {
 public:
  explicit PluginClient(ClientConfig config);
  ~PluginClient();
  PluginClient(const PluginClient&) = delete;
  PluginClient& operator=(const PluginClient&) = delete;

  // Starts (or attaches), handshakes, dials and checks health; each step
  // waits at most until `deadline`, the handshake at most start_timeout.
  // Errors read "plugin exited before completing the handshake (exit status
  // 1): <last line of its standard error>", "timed out after 60s waiting
  // for the plugin handshake", the texts of ParseHandshakeLine,
  // "failed to dial plugin at <address>: ...", "plugin health check failed:
  // ...". On error the caller still calls Kill() (or drops the client).
  Status Connect(std::chrono::steady_clock::time_point deadline);

  // The connection to the plugin's gRPC server; null before Connect and
  // after Kill.
  std::shared_ptr<grpc::Channel> Channel() const;
  // The connection's broker; null before a successful Connect.
  Broker* broker();
  // Process ID of a started plugin, the reattach pid, or 0.
  int pid() const;
  // How to reach this plugin again; empty before Connect.
  std::optional<ReattachConfig> ReattachInfo() const;
  // True once a started plugin has exited (it is then reaped).
  bool Exited();
  // Started plugins: asks the plugin to shut down (GRPCController), waits
  // up to `bound` for it to exit, then SIGKILL, and reaps it. Attached
  // plugins: detaches. Stops the broker and the streams either way.
  // Idempotent.
  void Kill(std::chrono::milliseconds bound = std::chrono::seconds(2));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontrel::platform::procplugin
