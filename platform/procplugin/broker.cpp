/*
 * Serves gRPC services on Unix sockets, each in its own new temporary directory, and passes each
 * address to the announce callback. A server joins the shared list only after it listens and has
 * been announced; Close() empties that list, stops the servers and removes their sockets and
 * directories. The mutex guards the list and the closed flag and is not held while servers start
 * or stop.
 */
#include "platform/procplugin/broker.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/text/format.h"

namespace pontrel::platform::procplugin {
namespace {

using text::Errorf;

struct Served {
  std::unique_ptr<grpc::Server> server;
  std::string dir;
  std::string socket;
};

// The socket goes first, since rmdir removes only an empty directory.
void Remove(const Served& s) {
  ::unlink(s.socket.c_str());
  ::rmdir(s.dir.c_str());
}

}  // namespace

struct Broker::Impl {
  Announce announce;
  std::atomic<uint32_t> next_id{0};
  mutable std::mutex mu;
  bool closed = false;          // guarded by mu
  std::vector<Served> servers;  // guarded by mu
};

Broker::Broker(Announce announce) : impl_(std::make_unique<Impl>()) {
  impl_->announce = std::move(announce);
}

Broker::~Broker() { Close(); }

// fetch_add returns the old value, so the first ID is 1.
uint32_t Broker::NextId() { return impl_->next_id.fetch_add(1) + 1; }

Status Broker::AcceptAndServe(uint32_t id,
                              const std::function<void(grpc::ServerBuilder&)>& register_services) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return Fail("broker closed");
  }
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/pontrel-broker-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    return Fail(Errorf("failed to start brokered server: %s", std::strerror(errno)));
  }
  Served s;
  s.dir = tmpl;
  s.socket = s.dir + "/broker.sock";
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + s.socket, grpc::InsecureServerCredentials());
  // -1 means no limit; by default gRPC caps the size of received messages.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  register_services(builder);
  s.server = builder.BuildAndStart();
  if (!s.server) {
    Remove(s);
    return Fail(Errorf("failed to start brokered server: cannot listen on %s", s.socket));
  }
  if (Status a = impl_->announce(id, "unix", s.socket); !a) {
    s.server->Shutdown(std::chrono::system_clock::now());
    Remove(s);
    return Fail(Wrap("failed to announce brokered server", a.error()));
  }
  std::lock_guard lock(impl_->mu);
  // Close() may have run since the first check. A server added now would go on serving after it,
  // so it is stopped here instead.
  if (impl_->closed) {
    s.server->Shutdown(std::chrono::system_clock::now());
    Remove(s);
    return Fail("broker closed");
  }
  impl_->servers.push_back(std::move(s));
  return {};
}

std::vector<std::string> Broker::SocketPaths() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> paths;
  for (const Served& s : impl_->servers) paths.push_back(s.socket);
  return paths;
}

void Broker::Close() {
  std::vector<Served> servers;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    // Taking the list under the lock leaves a second Close() nothing to stop, and lets the waits
    // below run without holding up other callers.
    servers = std::exchange(impl_->servers, {});
  }
  for (Served& s : servers) {
    // A plugin's calls in flight get a moment to finish; the plugin is
    // going away with its connection anyway.
    s.server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    s.server->Wait();
    Remove(s);
  }
}

}  // namespace pontrel::platform::procplugin
