/*
 * Runs a plugin process's gRPC server from the cookie check to shutdown. The protocol services and
 * the Host given to the plugin meet in one Shared object: the broker stream stores announcements
 * that DialBroker waits for, Push queues output that the stdio stream sends, and Shutdown sets the
 * flag that Serve waits on. Serve prints the handshake only once the server listens, then blocks
 * until that flag or SIGTERM.
 */
#include "plugins/sdk/serve.h"

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#include "platform/text/format.h"
#include "proto/go_plugin/grpc_broker.grpc.pb.h"
#include "proto/go_plugin/grpc_controller.grpc.pb.h"
#include "proto/go_plugin/grpc_stdio.grpc.pb.h"
#include "proto/go_plugin/health.grpc.pb.h"

namespace pontrel::plugins::sdk {
namespace {

using platform::text::Errorf;

volatile sig_atomic_t g_terminate = 0;
// A signal handler may not lock a mutex or notify a condition variable, so it only sets a flag
// that Serve polls.
void OnTerminate(int) { g_terminate = 1; }

// State shared by the protocol services of one plugin process.
struct Shared {
  std::mutex mu;
  // Shared by waiters with different conditions, hence notify_all throughout: notify_one could
  // wake the wrong one.
  std::condition_variable cv;
  bool stopping = false;                         // guarded by mu
  std::map<uint32_t, plugin::ConnInfo> brokered;  // guarded by mu
  std::deque<plugin::StdioData> stdio;            // guarded by mu
};

class HealthService final : public grpc::health::v1::Health::Service {
 public:
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* resp) override {
    // In the gRPC health protocol an empty name asks about the server as a whole.
    if (!req->service().empty() && req->service() != "plugin") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    }
    resp->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  explicit BrokerService(Shared& shared) : shared_(shared) {}
  grpc::Status StartStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override {
    plugin::ConnInfo info;
    while (stream->Read(&info)) {
      std::lock_guard lock(shared_.mu);
      // A repeated announcement replaces the earlier one. Entries are not erased, so an ID can be
      // dialled again.
      shared_.brokered[info.service_id()] = info;
      shared_.cv.notify_all();
    }
    return grpc::Status::OK;
  }

 private:
  Shared& shared_;
};

class ControllerService final : public plugin::GRPCController::Service {
 public:
  ControllerService(Shared& shared, bool ignore) : shared_(shared), ignore_(ignore) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    // Reports success without setting the flag, which leaves SIGTERM as the way to end Serve.
    if (ignore_) return grpc::Status::OK;
    std::lock_guard lock(shared_.mu);
    shared_.stopping = true;
    shared_.cv.notify_all();
    return grpc::Status::OK;
  }

 private:
  Shared& shared_;
  bool ignore_;
};

class StdioService final : public plugin::GRPCStdio::Service {
 public:
  explicit StdioService(Shared& shared) : shared_(shared) {}
  grpc::Status StreamStdio(grpc::ServerContext* ctx, const google::protobuf::Empty*,
                           grpc::ServerWriter<plugin::StdioData>* writer) override {
    for (;;) {
      plugin::StdioData next;
      {
        std::unique_lock lock(shared_.mu);
        // The wait is bounded because a cancelled call does not notify the variable; cancellation
        // is noticed within about 100 ms.
        shared_.cv.wait_for(lock, std::chrono::milliseconds(100),
                            [&] { return shared_.stopping || !shared_.stdio.empty(); });
        // Stopping is tested before the queue, so output still queued at that point is not sent.
        if (shared_.stopping || ctx->IsCancelled()) return grpc::Status::OK;
        if (shared_.stdio.empty()) continue;
        next = std::move(shared_.stdio.front());
        shared_.stdio.pop_front();
      }
      // Written after the lock is released, because Write can block on a slow reader and would
      // hold up Push and the other services.
      if (!writer->Write(next)) return grpc::Status::OK;
    }
  }

 private:
  Shared& shared_;
};

class HostImpl final : public Host {
 public:
  explicit HostImpl(Shared& shared) : shared_(shared) {}

  Result<std::shared_ptr<grpc::Channel>> DialBroker(uint32_t id,
                                                    std::chrono::milliseconds timeout) override {
    plugin::ConnInfo info;
    {
      std::unique_lock lock(shared_.mu);
      // The predicate is tested before sleeping, so an announcement that came earlier is found at
      // once.
      if (!shared_.cv.wait_for(lock, timeout, [&] { return shared_.brokered.contains(id); })) {
        return Fail(Errorf("timed out waiting for the gateway to announce broker %d", id));
      }
      // Copied under the lock, since the broker stream may overwrite the entry afterwards.
      info = shared_.brokered[id];
    }
    std::string target;
    if (info.network() == "unix") {
      target = "unix:" + info.address();
    } else if (info.network() == "tcp") {
      target = info.address();
    } else {
      return Fail(Errorf("unknown network %q for broker %d", info.network(), id));
    }
    grpc::ChannelArguments args;
    // Gives the channel its own connections instead of sharing them through the global pool with
    // channels to the same target.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    // The timeout starts afresh here, so with the default of 5 seconds a call can take nearly 10.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + timeout)) {
      return Fail(Errorf("failed to dial broker %d at %s", id, info.address()));
    }
    return channel;
  }

  void WriteStdout(std::string_view data) override { Push(plugin::StdioData::STDOUT, data); }
  void WriteStderr(std::string_view data) override { Push(plugin::StdioData::STDERR, data); }

 private:
  void Push(plugin::StdioData::Channel channel, std::string_view data) {
    plugin::StdioData d;
    d.set_channel(channel);
    d.set_data(std::string(data));
    std::lock_guard lock(shared_.mu);
    shared_.stdio.push_back(std::move(d));
    shared_.cv.notify_all();
  }

  Shared& shared_;
};

}  // namespace

int Serve(ServeConfig config) {
  const char* cookie = ::getenv(std::string(kMagicCookieKey).c_str());
  if (cookie == nullptr || std::string_view(cookie) != kMagicCookieValue) {
    std::fprintf(stderr,
                 "This executable is a Pontrel plugin: the gateway starts it and talks to it. "
                 "It does not run on its own.\n");
    return 1;
  }
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, OnTerminate);

  char path[] = "/tmp/pontrel-plugin-XXXXXX";
  // Only the unique name is wanted: the file is removed again and ".sock" is appended for the
  // socket.
  int fd = ::mkstemp(path);
  if (fd < 0) {
    std::perror("pontrel plugin: cannot create a socket path");
    return 1;
  }
  ::close(fd);
  ::unlink(path);
  std::string socket = std::string(path) + ".sock";

  // Declared before the services and the server, so it is destroyed after them.
  Shared shared;
  HostImpl host(shared);
  // Nothing is served yet, so a DialBroker call inside make_service would wait out its timeout:
  // announcements arrive only through the broker service.
  std::unique_ptr<grpc::Service> service = config.make_service(host);
  HealthService health;
  BrokerService broker(shared);
  ControllerService controller(shared, config.ignore_shutdown_for_test);
  StdioService stdio(shared);

  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  // -1 lifts gRPC's message size limit, which is 4 MB by default for receiving.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(&health);
  builder.RegisterService(&broker);
  builder.RegisterService(&controller);
  if (config.serve_stdio) builder.RegisterService(&stdio);
  if (service) builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "pontrel plugin: cannot listen on %s\n", socket.c_str());
    return 1;
  }
  // With protocol version 1 the line reads "1|1|unix|<socket>|grpc|". It must follow
  // BuildAndStart, as the reader may connect immediately, and needs the flush because stdout to a
  // pipe is buffered.
  std::printf("1|%d|unix|%s|grpc|\n", kProtocolVersion, socket.c_str());
  std::fflush(stdout);

  {
    std::unique_lock lock(shared.mu);
    while (!shared.stopping && !g_terminate) {
      // Releases the mutex while waiting, so the services can work, and wakes at least every 100
      // ms to look at g_terminate.
      shared.cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    // After SIGTERM the flag is not set yet; setting it here ends the stdio stream before the
    // server shuts down.
    shared.stopping = true;
    shared.cv.notify_all();
  }
  // Calls still open after one second are cancelled, so a broker stream that the peer keeps open
  // cannot block the exit.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->Wait();
  ::unlink(socket.c_str());
  return 0;
}

}  // namespace pontrel::plugins::sdk
