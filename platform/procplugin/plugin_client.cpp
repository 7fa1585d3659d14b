/*
 * Runs one plugin connection from start to teardown. Connect() starts a process and reads its
 * handshake, or takes a given address, then dials, checks health, publishes the channel and opens
 * the broker and stdio streams. Background threads drain the child's pipes and the two streams
 * until end of file, cancellation or a signal on stop_fd. Kill() undoes this in a fixed order:
 * streams, shutdown request, process, socket, pipe readers. The channel is set only after a passed
 * health check, and Kill() uses its presence to decide whether the plugin can be asked to stop.
 */
#include "platform/procplugin/plugin_client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "platform/procplugin/child_process.h"
#include "platform/procplugin/handshake.h"
#include "platform/text/format.h"
#include "proto/go_plugin/grpc_broker.grpc.pb.h"
#include "proto/go_plugin/grpc_controller.grpc.pb.h"
#include "proto/go_plugin/grpc_stdio.grpc.pb.h"
#include "proto/go_plugin/health.grpc.pb.h"

namespace pontrel::platform::procplugin {
namespace {

using text::Errorf;
using Clock = std::chrono::steady_clock;

// Loops because write() may accept only part of the data. On an error other than EINTR the rest is
// dropped, since output forwarding has nobody to report to.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads lines from a pipe until end of file or until `stop_fd` is
// signalled, handing each complete line (and a last unterminated one) to
// `on_line`.
void ReadLines(int fd, int stop_fd, std::string pending,
               const std::function<void(std::string_view)>& on_line) {
  auto flush_lines = [&] {
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // The view points into pending, so on_line has to finish with it before the erase below.
      std::string_view line(pending.data(), nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
      on_line(line);
      pending.erase(0, nl + 1);
    }
  };
  // Text handed in by the caller may already hold complete lines, which must not wait for the next
  // read.
  flush_lines();
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // What the child wrote before it exited is read before a stop request
    // is honoured, so its last lines are not lost.
    if (fds[0].revents == 0) {
      // Reached only when the pipe has nothing to read and has not hung up, so a stop request ends
      // the loop after the buffered output is drained.
      if (fds[1].revents != 0) break;
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    flush_lines();
  }
  // Whatever follows the last line break is delivered as it stands, including a trailing "\r".
  if (!pending.empty()) on_line(pending);
}

// Whole seconds print as seconds: 60000 ms gives "60s", while 1500 ms gives "1500ms".
std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return text::Sprintf("%ds", d.count() / 1000);
  return text::Sprintf("%dms", d.count());
}

}  // namespace

// The threads started here capture this object's address, so it must stay in place until Kill()
// has joined them.
struct PluginClient::Impl {
  ClientConfig config;
  std::optional<ChildProcess> child;
  int stop_fd = -1;  // eventfd that ends the pipe readers

  std::jthread stderr_reader;
  std::jthread stdout_reader;
  std::mutex stderr_mu;
  std::condition_variable stderr_cv;
  std::string stderr_last_line;  // guarded by stderr_mu
  bool stderr_eof = false;       // guarded by stderr_mu

  mutable std::mutex mu;
  std::shared_ptr<grpc::Channel> channel;     // guarded by mu
  std::optional<ReattachConfig> reattach;     // guarded by mu
  std::unique_ptr<Broker> broker;             // set once in Connect, reset in Kill
  bool killed = false;                        // guarded by mu

  // Broker stream (the host is the client of plugin.GRPCBroker).
  std::unique_ptr<plugin::GRPCBroker::Stub> broker_stub;
  // The context must outlive the stream opened with it, and it is the handle through which
  // StopStreams() unblocks a pending Read.
  std::unique_ptr<grpc::ClientContext> broker_ctx;
  std::unique_ptr<grpc::ClientReaderWriter<plugin::ConnInfo, plugin::ConnInfo>> broker_stream;
  std::mutex broker_write_mu;  // one Write at a time on the stream
  std::jthread broker_reader;

  std::unique_ptr<grpc::ClientContext> stdio_ctx;
  std::jthread stdio_reader;

  Status StartProcess(Clock::time_point deadline, Handshake& handshake);
  Status ReadHandshake(Clock::time_point deadline, Handshake& handshake);
  std::string StderrTail();
  Status Dial(const std::string& network, const std::string& address,
              Clock::time_point deadline);
  void OpenStreams();
  void StopStreams();
};

PluginClient::PluginClient(ClientConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
}

// Kill() comes first because the pipe readers poll stop_fd until they are joined. The executable
// descriptor is still set here only if no start was attempted.
PluginClient::~PluginClient() {
  Kill();
  if (impl_->config.executable_fd >= 0) ::close(impl_->config.executable_fd);
  if (impl_->stop_fd >= 0) ::close(impl_->stop_fd);
}

// Returns the last non-empty line seen so far, even when end of file does not arrive within the
// 500 ms.
std::string PluginClient::Impl::StderrTail() {
  std::unique_lock lock(stderr_mu);
  // The child's last words may still be in the pipe when its standard
  // output closes; give the reader a moment to reach end of file.
  stderr_cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return stderr_eof; });
  return stderr_last_line;
}

Status PluginClient::Impl::StartProcess(Clock::time_point deadline, Handshake& handshake) {
  // ChildProcess::Start closes the descriptor in every case, so ownership is given up first;
  // otherwise the destructor would close the number a second time.
  int fd = std::exchange(config.executable_fd, -1);
  if (fd < 0) return Fail("no plugin executable to start");
  std::vector<std::string> env = {
      config.handshake.magic_cookie_key + "=" + config.handshake.magic_cookie_value,
      text::Sprintf("PLUGIN_PROTOCOL_VERSIONS=%d", config.handshake.protocol_version),
      text::Sprintf("PLUGIN_MIN_PORT=%d", config.min_port),
      text::Sprintf("PLUGIN_MAX_PORT=%d", config.max_port),
  };
  Result<ChildProcess> started = ChildProcess::Start(fd, config.executable_name, env);
  if (!started) return Fail(started.error());
  child.emplace(std::move(*started));
  logger::Debug()
      .Str("logger", "plugin")
      .Str("path", config.executable_name)
      .Int("pid", child->pid())
      .Msg("plugin started");

  std::string name = config.executable_name;
  int pid = child->pid();
  // Started before the handshake is read, so a child that writes a lot to standard error cannot
  // block on a full pipe, and StderrTail() has a line to report if the child dies early.
  stderr_reader = std::jthread([this, name, pid, fd = child->stderr_fd()] {
    ReadLines(fd, stop_fd, {}, [&](std::string_view line) {
      logger::Debug().Str("logger", "plugin").Str("path", name).Int("pid", pid).Msg(
          std::string(line));
      std::lock_guard lock(stderr_mu);
      // Blank lines are logged but do not replace the last useful text for the error message.
      if (!line.empty()) stderr_last_line = std::string(line);
    });
    std::lock_guard lock(stderr_mu);
    stderr_eof = true;
    stderr_cv.notify_all();
  });
  // The earlier limit wins: with 10 s left on the deadline and a start_timeout of 60 s, the
  // handshake gets 10 s.
  return ReadHandshake(std::min(deadline, Clock::now() + config.start_timeout), handshake);
}

// Collects output until the first line break, parses that line and passes the remainder to a
// reader thread. Until then this call is the only reader of the pipe, so no part of the handshake
// can end up in the log.
Status PluginClient::Impl::ReadHandshake(Clock::time_point deadline, Handshake& handshake) {
  std::string buf;
  char chunk[1024];
  int fd = child->stdout_fd();
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      // One read can return more than the handshake line. These bytes seed the reader's pending
      // text so that they are still logged.
      std::string rest = buf.substr(nl + 1);
      Result<Handshake> parsed = ParseHandshakeLine(line, config.handshake.protocol_version);
      if (!parsed) return Fail(parsed.error());
      handshake = std::move(*parsed);
      std::string name = config.executable_name;
      int pid = child->pid();
      stdout_reader = std::jthread([this, name, pid, fd, rest = std::move(rest)]() mutable {
        ReadLines(fd, stop_fd, std::move(rest), [&](std::string_view line) {
          logger::Debug().Str("logger", "plugin").Str("path", name).Int("pid", pid).Msg(
              std::string(line));
        });
      });
      return {};
    }
    auto now = Clock::now();
    if (now >= deadline) {
      return Fail(Errorf("timed out after %s waiting for the plugin handshake",
                         FormatDuration(config.start_timeout)));
    }
    // The cast rounds down and the added 1 makes up for it: 2.7 ms left waits 3 ms, and 0.4 ms
    // waits 1 ms instead of spinning on zero-length polls.
    int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    // A timeout goes back to the top, where the deadline check produces the error.
    if (r <= 0) continue;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file: the child closed its standard output, which in
      // practice means it exited.
      int status = child->WaitOrKill(std::chrono::seconds(1));
      // Asked for after the child is reaped, when its end of the error pipe is closed and the
      // reader can reach end of file.
      std::string tail = StderrTail();
      std::string text = Errorf("plugin exited before completing the handshake (%s)",
                                DescribeWaitStatus(status))
                             .message();
      if (!tail.empty()) text += ": " + tail;
      return Fail(std::move(text));
    }
    buf.append(chunk, static_cast<size_t>(n));
    // Bounds the memory a plugin can make the host use. The size is tested before the next search
    // for a line break, so a line that ends only in the chunk passing 65536 bytes is refused too.
    if (buf.size() > 64 * 1024) {
      return Fail("invalid plugin handshake: no line break in the first 64 KiB of output");
    }
  }
}

// Connects and checks health before storing the channel. After a failure the channel stays null,
// so Kill() skips the shutdown request and kills a started process at once.
Status PluginClient::Impl::Dial(const std::string& network, const std::string& address,
                                Clock::time_point deadline) {
  grpc::ChannelArguments args;
  // -1 lifts gRPC's message size limit, here for receiving and below for sending.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // Each plugin connection is its own: never share a subchannel with an
  // earlier connection to the same address.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A socket path needs gRPC's scheme, so "/tmp/p.sock" becomes "unix:/tmp/p.sock"; a TCP
  // host:port is passed on unchanged.
  std::string target = network == "unix" ? "unix:" + address : address;
  auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  // Creating a channel does not connect it; this call does and waits. gRPC takes a system-clock
  // time here, so the remaining steady-clock time is added to the current system time.
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + (deadline - Clock::now()))) {
    return Fail(Errorf("failed to dial plugin at %s %s: not reachable", network, address));
  }
  auto health = grpc::health::v1::Health::NewStub(ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  grpc::health::v1::HealthCheckResponse resp;
  grpc::Status s = health->Check(&ctx, req, &resp);
  if (!s.ok()) return Fail(Errorf("plugin health check failed: %s", s.error_message()));
  // A successful call is not enough: the reply must also say SERVING.
  if (resp.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
    return Fail(Errorf("plugin health check failed: service \"plugin\" is %s",
                       grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status())));
  }
  std::lock_guard lock(mu);
  channel = std::move(ch);
  return {};
}

// Needs the channel that Dial() stored. It is read without the mutex, which relies on Connect()
// and Kill() not overlapping. Each context and the broker stream are set before the thread that
// uses them starts.
void PluginClient::Impl::OpenStreams() {
  auto ch = channel;
  broker_stub = plugin::GRPCBroker::NewStub(ch);
  broker_ctx = std::make_unique<grpc::ClientContext>();
  broker_stream = broker_stub->StartStream(broker_ctx.get());
  broker_reader = std::jthread([this] {
    plugin::ConnInfo info;
    // The plugin announces servers of its own here; this host dials none
    // of them, so they are only noted.
    while (broker_stream->Read(&info)) {
      logger::Debug()
          .Str("logger", "plugin")
          .Int("service_id", info.service_id())
          .Str("address", info.address())
          .Msg("plugin announced a brokered service");
    }
  });
  broker = std::make_unique<Broker>(
      [this](uint32_t id, const std::string& network, const std::string& address) -> Status {
        plugin::ConnInfo info;
        info.set_service_id(id);
        info.set_network(network);
        info.set_address(address);
        // gRPC permits one Write at a time on a stream, though a Read may run beside it. The lock
        // also keeps the stream from being reset during a Write; an announcement after the reset
        // gets the error below.
        std::lock_guard lock(broker_write_mu);
        if (!broker_stream || !broker_stream->Write(info)) return Fail("broker stream closed");
        return {};
      });

  // Created here rather than in the thread, so StopStreams() can cancel the call even if the
  // thread has barely begun.
  stdio_ctx = std::make_unique<grpc::ClientContext>();
  stdio_reader = std::jthread([this, ch] {
    auto stub = plugin::GRPCStdio::NewStub(ch);
    google::protobuf::Empty req;
    auto reader = stub->StreamStdio(stdio_ctx.get(), req);
    plugin::StdioData data;
    while (reader->Read(&data)) {
      bool err = data.channel() == plugin::StdioData::STDERR;
      const OutputSink& sink = err ? config.stderr_sink : config.stdout_sink;
      if (sink) {
        // Runs on the stdio thread, which Kill() joins, so a sink must not call Kill() itself.
        sink(data.data());
      } else {
        WriteAll(err ? 2 : 1, data.data());
      }
    }
    grpc::Status s = reader->Finish();
    // The final status is examined only for a plugin that lacks this optional service; other
    // outcomes, such as the cancellation in StopStreams(), pass silently.
    if (s.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
      logger::Debug().Str("logger", "plugin").Msg("plugin does not stream its stdio");
    }
  });
}

// Each cancel precedes its join, because the reader threads sit in a blocking Read that returns
// only when the stream ends. Members that were never set are skipped, so this also works after a
// failed Connect().
void PluginClient::Impl::StopStreams() {
  if (broker) broker->Close();
  if (broker_ctx) broker_ctx->TryCancel();
  if (broker_reader.joinable()) broker_reader.join();
  {
    // The reader is gone by now, but a caller may still be announcing a server; the lock lets that
    // Write end before the stream is finished and destroyed.
    std::lock_guard lock(broker_write_mu);
    if (broker_stream) {
      broker_stream->Finish();
      broker_stream.reset();
    }
  }
  if (stdio_ctx) stdio_ctx->TryCancel();
  if (stdio_reader.joinable()) stdio_reader.join();
}

Status PluginClient::Connect(Clock::time_point deadline) {
  Impl& m = *impl_;
  std::string network, address;
  if (m.config.reattach) {
    // This path has no handshake line, so the protocol check that ParseHandshakeLine makes is
    // repeated here.
    if (m.config.reattach->protocol != "grpc") {
      return Fail(Errorf("unsupported plugin protocol %q, only grpc is allowed",
                         m.config.reattach->protocol));
    }
    network = m.config.reattach->network;
    address = m.config.reattach->address;
  } else {
    Handshake handshake;
    if (Status s = m.StartProcess(deadline, handshake); !s) return s;
    network = handshake.network;
    address = handshake.address;
  }
  if (Status s = m.Dial(network, address, deadline); !s) return s;
  {
    std::lock_guard lock(m.mu);
    ReattachConfig info;
    info.network = network;
    info.address = address;
    // The reattach pid is passed through, including 0 for unknown; otherwise it is the pid of the
    // child just started.
    info.pid = m.config.reattach ? m.config.reattach->pid : (m.child ? m.child->pid() : 0);
    m.reattach = info;
  }
  m.OpenStreams();
  return {};
}

std::shared_ptr<grpc::Channel> PluginClient::Channel() const {
  std::lock_guard lock(impl_->mu);
  return impl_->channel;
}

// Kill() closes the broker but keeps the object, so the pointer remains valid after it; the client
// owns it.
Broker* PluginClient::broker() { return impl_->broker.get(); }

int PluginClient::pid() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->child) return impl_->child->pid();
  return impl_->config.reattach ? impl_->config.reattach->pid : 0;
}

std::optional<ReattachConfig> PluginClient::ReattachInfo() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reattach;
}

bool PluginClient::Exited() {
  std::lock_guard lock(impl_->mu);
  // False for an attached plugin, whose process is not this host's child and cannot be waited for.
  return impl_->child && impl_->child->Exited();
}

void PluginClient::Kill(std::chrono::milliseconds bound) {
  Impl& m = *impl_;
  std::shared_ptr<grpc::Channel> ch;
  {
    std::lock_guard lock(m.mu);
    // The flag is set before the work begins, so a second caller returns at once, possibly while
    // the first is still stopping the plugin.
    if (m.killed) return;
    m.killed = true;
    // This copy keeps the connection usable for the shutdown request and later tells whether there
    // was one.
    ch = m.channel;
  }
  // Brokered servers and sockets go first, so the plugin can no longer
  // call into the host while it stops.
  m.StopStreams();
  if (m.child && ch && !m.child->Exited()) {
    auto controller = plugin::GRPCController::NewStub(ch);
    grpc::ClientContext ctx;
    // The request and the wait further down each get the full bound, so the default of 2 s can add
    // up to about 4 s.
    ctx.set_deadline(std::chrono::system_clock::now() + bound);
    plugin::Empty req, resp;
    // The plugin may stop before it answers; its exit is what counts.
    controller->Shutdown(&ctx, req, &resp);
  }
  std::string plugin_socket;
  {
    std::lock_guard lock(m.mu);
    m.channel.reset();
    // Only the socket of a plugin started here is noted for removal; an attached plugin goes on
    // using its own.
    if (m.child && m.reattach && m.reattach->network == "unix") plugin_socket = m.reattach->address;
  }
  if (m.child) {
    // Without a connection nobody asked the plugin to stop: kill at once.
    int status = m.child->WaitOrKill(ch ? bound : std::chrono::milliseconds(0));
    logger::Debug()
        .Str("logger", "plugin")
        .Str("path", m.config.executable_name)
        .Int("pid", m.child->pid())
        .Str("status", DescribeWaitStatus(status))
        .Msg("plugin process exited");
    // A plugin that was killed leaves its listening socket behind.
    struct stat st;
    // lstat does not follow a symbolic link, and the type check limits the removal to a socket, so
    // another kind of file at that path stays.
    if (!plugin_socket.empty() && ::lstat(plugin_socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      ::unlink(plugin_socket.c_str());
    }
  }
  if (m.stop_fd >= 0) {
    // The counter is never read back, so stop_fd stays readable and one write wakes both readers.
    // They need it when another process still holds a pipe open and end of file does not come.
    uint64_t one = 1;
    ssize_t ignored = ::write(m.stop_fd, &one, sizeof one);
    (void)ignored;
  }
  // Joined while the child object still exists, because it owns the descriptors that these threads
  // read.
  if (m.stdout_reader.joinable()) m.stdout_reader.join();
  if (m.stderr_reader.joinable()) m.stderr_reader.join();
}

}  // namespace pontrel::platform::procplugin
