#pragma once
// Broker: the host side of the process-plugin protocol's connection broker
// for one plugin connection. The host serves extra gRPC servers to the
// plugin: each gets a broker ID, listens on a fresh unix socket in a private
// temporary directory, and is announced to the plugin over the broker stream
// (plugin.GRPCBroker/StartStream) as ConnInfo{service_id, "unix", path}; the
// plugin dials it by that ID.
//
// Thread-safe. Close() (or destruction) stops every brokered server and
// removes its socket and directory; AcceptAndServe after Close fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace grpc {
class ServerBuilder;
}

namespace pontrel::platform::procplugin {

class Broker {
 public:
  // Sends one ConnInfo on the connection's broker stream.
  using Announce = std::function<Status(uint32_t id, const std::string& network,
                                        const std::string& address)>;
  explicit Broker(Announce announce);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Reserves the next broker ID (1, 2, ...).
  uint32_t NextId();

  // Builds a gRPC server whose services `register_services` adds (they must
  // outlive this broker or its Close), starts it on a new unix socket and
  // announces it under `id`. Returns once the server accepts connections.
  // Errors: "broker closed", "failed to start brokered server: ...",
  // "failed to announce brokered server: ...".
  Status AcceptAndServe(uint32_t id, const std::function<void(grpc::ServerBuilder&)>& register_services);

  // Socket paths of the servers still running.
  std::vector<std::string> SocketPaths() const;

  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontrel::platform::procplugin
