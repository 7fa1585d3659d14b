/*
 * Keeps an edge registered with its control server and holds one two-way stream to it. Start
 * dials, registers with a unary call and opens the stream on the caller's thread, then hands it to
 * a supervisor thread that reads messages, runs the callbacks and, when the stream ends,
 * reconnects after a back-off delay until the client is stopped. A heartbeat thread per stream
 * reports the applied configuration and flushes queued payloads. Public methods and these threads
 * share state by copying pointers out under `mu` and working on the copies. Handlers should be set
 * before Start if they are to see the first configuration.
 */
#include "internal/grpc/edge/edge_client.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "internal/grpc/edge/backoff.h"
#include "internal/grpc/edge/control_payload_queue.h"
#include "logger/logger.h"
#include "pkg/eventbridge/eventbridge.h"
#include "platform/text/format.h"
#include "proto/config_sync.grpc.pb.h"

namespace pontrel::internal::grpc::edge {
namespace {

namespace eb = pkg::eventbridge;
using Stub = ::pontrel::ConfigurationSyncService::Stub;
using Stream = ::grpc::ClientReaderWriter<::pontrel::EdgeMessage, ::pontrel::ControlMessage>;

// Returns a value in [0, 1). The generator is seeded once per process and shared, and the lock is
// needed because a standard generator must not be used by two threads at once.
double ProcessRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Only a failed open is an error here; an empty file gives an empty string.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits the clock reading into whole seconds and the rest: 12.5 s after the epoch becomes seconds
// = 12 and nanos = 500000000.
void SetNow(google::protobuf::Timestamp* ts) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  ts->set_seconds(secs.count());
  ts->set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count()));
}

// Puts the numeric code into the text, for example "rpc error: code = 14 desc = ...". RunStream
// hands this same text to CategorizeStreamError, so changing the wording can change how a lost
// stream is classified.
Error FromStatus(const ::grpc::Status& status) {
  return Error(platform::text::Sprintf("rpc error: code = %d desc = %s",
                                       static_cast<int>(status.error_code()),
                                       status.error_message()));
}

// One open change stream with the tasks that belong to it.
struct StreamState {
  ::grpc::ClientContext ctx;
  // Declared after `ctx` so that it is destroyed first: a gRPC stream must not outlive its client
  // context.
  std::unique_ptr<Stream> rw;
  std::shared_ptr<eb::StreamAdapter> adapter;
  std::unique_ptr<eb::Bridge> bridge;
  // Ends the heartbeat thread.
  std::mutex mu;
  // Notified once `done` is set, so the heartbeat thread ends at once instead of sleeping out its
  // interval.
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  // Set before TryCancel wherever this side ends a running stream, so that RunStream logs the end
  // as a cancellation and not as a lost connection.
  std::atomic<bool> cancelled_by_us{false};
};

}  // namespace

// Must be owned by a shared_ptr: OpenStream takes weak_from_this for the bridge's send callback,
// and the supervisor thread holds a reference of its own.
struct SimpleEdgeClient::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(EdgeClientOptions o) : opt(std::move(o)), bus(std::make_shared<eb::PubSubBus>()) {
    logger::Debug().Msg("Event bridge bus initialized for edge client");
  }

  EdgeClientOptions opt;
  std::shared_ptr<eb::PubSubBus> bus;

  mutable std::mutex mu;  // the state lock; never held across a call or a callback
  std::shared_ptr<::grpc::Channel> channel;                    // guarded by mu
  std::shared_ptr<Stub> stub;                                  // guarded by mu
  std::shared_ptr<StreamState> stream;                         // guarded by mu
  std::shared_ptr<const ::pontrel::ConfigurationSnapshot> received;  // guarded by mu
  std::string applied_checksum, applied_version;               // guarded by mu
  SnapshotHandler on_config;                                   // guarded by mu
  ReloadRequestHandler on_reload;                              // guarded by mu
  std::shared_ptr<ControlPayloadQueue> payload_queue;          // guarded by mu
  // Goes from false to true only, by Stop or by a fatal error from the control server. A stopped
  // client therefore can't be started again: RunStream would cancel the new stream at once.
  bool stopped = false;                                        // guarded by mu
  int registrations = 0;                                       // guarded by mu
  std::condition_variable stop_cv;

  // Serialises every write on the stream; taken after mu is released.
  std::mutex send_mu;

  std::mutex join_mu;
  std::thread supervisor;  // guarded by join_mu
  // Lets Stop see that it was called from a callback on the supervisor thread, which must not join
  // itself.
  std::atomic<std::thread::id> supervisor_id{};

  bool Stopped() const {
    std::lock_guard lock(mu);
    return stopped;
  }

  void Auth(::grpc::ClientContext& ctx) const {
    ctx.AddMetadata("authorization", "Bearer " + opt.hub.ClientToken);
  }
  // Captures the token by value, so the returned function can be used by the payload queue or a
  // pulse sender without reference to this object.
  CallDecorator AuthDecorator() const {
    return [token = "Bearer " + opt.hub.ClientToken](::grpc::ClientContext& ctx) {
      ctx.AddMetadata("authorization", token);
    };
  }

  // After each heartbeat: send what plugins queued, then drop old sent rows.
  void FlushPayloads() {
    std::shared_ptr<ControlPayloadQueue> queue;
    {
      std::lock_guard lock(mu);
      queue = payload_queue;
    }
    // With nothing pending, the cleanup below is skipped as well. Errors from either step are only
    // logged, so a failed batch doesn't disturb the heartbeat thread, and the next heartbeat tries
    // again.
    if (!queue || queue->GetPendingCount() == 0) return;
    if (Status s = queue->SendPendingBatch(); !s) {
      logger::Error().Err(s.error()).Msg("Failed to send control payload batch");
    }
    if (Status s = queue->CleanupOldPayloads(); !s) {
      logger::Warn().Err(s.error()).Msg("Failed to cleanup old control payloads");
    }
  }
  void Deadline(::grpc::ClientContext& ctx) const {
    // A zero or negative SyncTimeout counts as unset and gives 10 seconds, so the unary calls that
    // use this can't wait without limit.
    const auto timeout = opt.hub.SyncTimeout > std::chrono::nanoseconds::zero()
                             ? opt.hub.SyncTimeout
                             : std::chrono::nanoseconds(std::chrono::seconds(10));
    ctx.set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  }

  // Picks one of three kinds of credentials: plaintext, which needs AllowInsecure as well as TLS
  // being off; TLS without server verification; or ordinary TLS. Files are read afresh on each
  // dial, so replaced certificates are picked up at the next reconnect.
  Result<std::shared_ptr<::grpc::ChannelCredentials>> Credentials() const {
    const auto& h = opt.hub;
    if (!h.ClientTLSEnabled) {
      if (!h.AllowInsecure) {
        return Fail(
            "🔒 SECURITY: Insecure gRPC connections are disabled by default. To enable for "
            "development, set EDGE_ALLOW_INSECURE=true");
      }
      logger::Warn().Msg(
          "⚠️  SECURITY WARNING: Using insecure credentials for gRPC connection - DEVELOPMENT ONLY");
      return ::grpc::InsecureChannelCredentials();
    }
    std::string cert, key, roots;
    // A client certificate needs both paths. With only one set, neither file is read and the
    // connection offers no client certificate.
    const bool with_client_cert = !h.ClientTLSCertPath.empty() && !h.ClientTLSKeyPath.empty();
    if (with_client_cert) {
      auto c = ReadFile(h.ClientTLSCertPath);
      auto k = ReadFile(h.ClientTLSKeyPath);
      if (!c) return std::unexpected(Wrap("failed to load client certificates", c.error()));
      if (!k) return std::unexpected(Wrap("failed to load client certificates", k.error()));
      cert = std::move(*c);
      key = std::move(*k);
    }
    // Done before SkipTLSVerify is looked at, so an unreadable CA file fails the dial in either
    // TLS mode.
    if (!h.ClientTLSCAPath.empty()) {
      auto r = ReadFile(h.ClientTLSCAPath);
      if (!r) return std::unexpected(Wrap("failed to load CA certificate", r.error()));
      roots = std::move(*r);
    }
    if (h.SkipTLSVerify) {
      logger::Warn().Msg(
          "🔒 SECURITY: TLS certificate verification disabled - not recommended for production");
      ::grpc::experimental::TlsChannelCredentialsOptions options;
      // Verification has separate parts in this API: the certificate chain, the host name on each
      // call, and the verifier object. All three have to be switched off for an unverified server
      // to be accepted.
      options.set_verify_server_certs(false);
      options.set_check_call_host(false);
      options.set_certificate_verifier(
          std::make_shared<::grpc::experimental::NoOpCertificateVerifier>());
      if (with_client_cert) {
        // The pair takes the private key first and the certificate chain second.
        std::vector<::grpc::experimental::IdentityKeyCertPair> pairs{{key, cert}};
        options.set_certificate_provider(
            std::make_shared<::grpc::experimental::StaticDataCertificateProvider>(pairs));
        // Without this the channel would not ask the provider for the pair, and no client
        // certificate would be presented.
        options.watch_identity_key_cert_pairs();
      }
      logger::Debug().Bool("skip_verify", true).Msg("Using secure TLS credentials for gRPC connection");
      return ::grpc::experimental::TlsCredentials(options);
    }
    ::grpc::SslCredentialsOptions ssl;
    // Empty strings are meaningful here: empty roots make gRPC use its default root certificates,
    // and an empty key and chain mean no client certificate.
    ssl.pem_root_certs = roots;
    ssl.pem_cert_chain = cert;
    ssl.pem_private_key = key;
    logger::Debug().Bool("skip_verify", false).Msg("Using secure TLS credentials for gRPC connection");
    return ::grpc::SslCredentials(ssl);
  }

  // Creating a channel doesn't connect it. An unreachable server therefore shows up in Register,
  // the first call on the channel, while errors from here come from the credentials.
  Result<std::shared_ptr<::grpc::Channel>> Dial() const {
    auto creds = Credentials();
    if (!creds) return std::unexpected(creds.error());
    ::grpc::ChannelArguments args;
    // A ping goes out after 30 s without activity and must be answered within 5 s, so a peer that
    // vanished silently is noticed after about 35 s. The third setting keeps pings going when no
    // call is open.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // Subchannels of its own: a redial must really dial, not inherit the
    // connection back-off of the channel it replaces.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // Snapshots arrive as single messages, so this bounds their size. Zero or less selects
    // 16777216 bytes (16 * 1024 * 1024), above gRPC's usual 4 MiB receive limit.
    args.SetMaxReceiveMessageSize(opt.hub.MaxMessageSize > 0 ? opt.hub.MaxMessageSize : 16777216);
    return ::grpc::CreateCustomChannel(opt.hub.ControlEndpoint, *creds, args);
  }

  ::pontrel::EdgeRegistrationRequest Registration(std::string_view health_message) const {
    ::pontrel::EdgeRegistrationRequest r;
    // The same request is sent twice per connection, once by the unary registration and once as
    // the first message on the stream; only the health text and the time differ.
    r.set_edge_id(opt.hub.EdgeID);
    r.set_edge_namespace(opt.hub.EdgeNamespace);
    r.set_version(opt.version);
    r.set_build_hash(opt.build_hash);
    (*r.mutable_metadata())["test"] = "true";
    (*r.mutable_metadata())["build_time"] = opt.build_time;
    auto* health = r.mutable_health();
    health->set_status(::pontrel::HealthStatus::HEALTHY);
    health->set_message(std::string(health_message));
    SetNow(health->mutable_timestamp());
    return r;
  }

  // Keeps the snapshot as received and hands it to the callback, on the
  // calling thread; the callback's success marks it applied.
  void Deliver(std::shared_ptr<const ::pontrel::ConfigurationSnapshot> snapshot) {
    // The handler is copied so that it runs without `mu` and may call back into this client, for
    // instance to read the current configuration.
    SnapshotHandler handler;
    {
      std::lock_guard lock(mu);
      // Stored before the callback runs and kept even if the callback returns false. `received`
      // can thus be newer than the applied checksum, and heartbeats go on reporting the older,
      // applied one.
      received = snapshot;
      handler = on_config;
    }
    if (handler && handler(snapshot)) NoteApplied(*snapshot);
  }

  void NoteApplied(const ::pontrel::ConfigurationSnapshot& s) {
    // Both fields change under one lock, so a heartbeat can't pair a new checksum with an old
    // version.
    std::lock_guard lock(mu);
    applied_checksum = s.checksum();
    applied_version = s.version();
  }

  // Fails both on an RPC error and on an answer with success = false. An initial configuration in
  // the answer is delivered before this returns, so its callback runs on Start's caller the first
  // time and on the supervisor thread after a reconnect.
  Status Register(Stub& s) {
    ::grpc::ClientContext ctx;
    Auth(ctx);
    Deadline(ctx);
    ::pontrel::EdgeRegistrationResponse answer;
    ::grpc::Status st = s.RegisterEdge(&ctx, Registration("Starting up"), &answer);
    if (!st.ok()) return std::unexpected(Wrap("registration failed", FromStatus(st)));
    if (!answer.success()) return Fail("registration rejected: " + answer.message());
    {
      std::lock_guard lock(mu);
      ++registrations;
    }
    if (answer.has_initial_config()) {
      const auto& c = answer.initial_config();
      logger::Debug()
          .Str("version", c.version())
          .Str("checksum", c.checksum())
          .Int("llm_count", c.llms_size())
          .Int("app_count", c.apps_size())
          .Msg("Received initial configuration from control");
      Deliver(std::make_shared<const ::pontrel::ConfigurationSnapshot>(c));
    }
    logger::Debug().Str("session_id", answer.session_id())
        .Msg("Successfully registered with control server");
    return {};
  }

  // gRPC allows one write at a time on a stream, and three sources can write: the heartbeat
  // thread, the bridge's adapter and SendReloadStatus. Reading needs no part in this lock, since
  // one read may run beside one write. A false from gRPC carries no reason; that comes only from
  // Finish.
  Status Write(StreamState& st, const ::pontrel::EdgeMessage& m) {
    std::lock_guard lock(send_mu);
    if (!st.rw->Write(m)) return Fail("stream closed");
    return {};
  }

  Result<std::shared_ptr<StreamState>> OpenStream(Stub& s) {
    logger::Debug().Str("edge_id", opt.hub.EdgeID)
        .Msg("Establishing bidirectional stream with control");
    auto st = std::make_shared<StreamState>();
    // Authorization only, no Deadline: the stream is meant to stay open far longer than a single
    // sync call.
    Auth(st->ctx);
    st->rw = s.SubscribeToChanges(&st->ctx);
    if (!st->rw) return Fail("failed to start streaming: no stream");
    // Weak pointers, because the stream state owns the adapter and the adapter owns this callback;
    // a strong pointer would form a cycle and the state would never be freed. If either object is
    // gone, the send fails with an error instead.
    std::weak_ptr<StreamState> weak = st;
    std::weak_ptr<Impl> self = weak_from_this();
    st->adapter = std::make_shared<eb::StreamAdapter>([weak, self](const eb::Event& e) -> Status {
      auto impl = self.lock();
      auto stream = weak.lock();
      if (!impl || !stream) return Fail("no stream available");
      ::pontrel::EdgeMessage m;
      auto* f = m.mutable_event();
      f->set_id(e.id);
      f->set_topic(e.topic);
      f->set_origin(e.origin);
      f->set_dir(e.dir);
      f->set_payload(e.payload);
      return impl->Write(*stream, m);
    });
    // Each new stream gets a new bridge on the same bus, so handlers subscribed once need not
    // subscribe again after a reconnect.
    st->bridge = std::make_unique<eb::Bridge>(opt.hub.EdgeID, false, bus, st->adapter);
    st->bridge->Start();
    logger::Debug().Str("edge_id", opt.hub.EdgeID).Msg("Event bridge started for edge client");
    ::pontrel::EdgeMessage first;
    *first.mutable_registration() = Registration("Streaming connection established");
    // A failed write doesn't say why. The call is cancelled so that Finish can't wait on the
    // server, the bridge is stopped so that it sends nothing more, and the status from Finish
    // becomes the error text.
    if (Status w = Write(*st, first); !w) {
      st->ctx.TryCancel();
      st->bridge->Stop();
      ::grpc::Status finished;
      {
        std::lock_guard lock(send_mu);
        finished = st->rw->Finish();
      }
      return std::unexpected(Wrap("failed to send stream registration", FromStatus(finished)));
    }
    return st;
  }

  // Dial, register, open: Start's sequence, and each reconnection attempt's.
  Result<std::shared_ptr<StreamState>> Connect(const char* dial_wrap, const char* register_wrap,
                                               const char* stream_wrap) {
    auto ch = Dial();
    if (!ch) return std::unexpected(Wrap(dial_wrap, ch.error()));
    auto s = std::make_shared<Stub>(*ch);
    std::shared_ptr<ControlPayloadQueue> queue;
    {
      std::lock_guard lock(mu);
      // Published before registration, so a configuration callback run by Register can already
      // make unary calls through this client. The queue is read under the same lock:
      // SetControlPayloadQueue stores its queue and reads the channel in the same way, so
      // whichever comes second sees the other and connects the two.
      channel = *ch;
      stub = s;
      queue = payload_queue;
    }
    if (queue) queue->SetGRPCClient(*ch, AuthDecorator());
    // Undoes the publishing above, so after a failed attempt IsConnected is false and unary calls
    // report that they are not connected.
    auto drop = [&] {
      std::lock_guard lock(mu);
      channel.reset();
      stub.reset();
    };
    if (Status r = Register(*s); !r) {
      drop();
      return std::unexpected(Wrap(register_wrap, r.error()));
    }
    auto st = OpenStream(*s);
    if (!st) {
      drop();
      return std::unexpected(Wrap(stream_wrap, st.error()));
    }
    return st;
  }

  // Runs on a thread of its own for one stream, until RunStream sets `done`. It waits first, so
  // the first heartbeat goes out one interval after the stream opens; the registration message has
  // already reported health.
  void Heartbeats(std::shared_ptr<StreamState> st) {
    const auto interval = opt.hub.HeartbeatInterval;
    logger::Debug().Dur("interval", interval).Msg("Starting heartbeat worker");
    std::unique_lock lock(st->mu);
    for (;;) {
      if (st->cv.wait_for(lock, interval, [&] { return st->done; })) break;
      // Released while sending, so RunStream can set `done` during a slow write. The wait checks
      // `done` before it sleeps, so a notification that arrives in between isn't lost.
      lock.unlock();
      ::pontrel::EdgeMessage m;
      auto* hb = m.mutable_heartbeat();
      hb->set_edge_id(opt.hub.EdgeID);
      auto* health = hb->mutable_health();
      health->set_status(::pontrel::HealthStatus::HEALTHY);
      health->set_message("Operational");
      SetNow(health->mutable_timestamp());
      // Looks idle but isn't: the mutable call alone marks the metrics message as present, with
      // default values.
      hb->mutable_metrics();
      SetNow(hb->mutable_timestamp());
      {
        std::lock_guard state(mu);
        // Reports what was applied, not what was received, so the control server can tell that a
        // delivered configuration was not taken up.
        hb->set_loaded_config_checksum(applied_checksum);
        hb->set_loaded_config_version(applied_version);
      }
      // A failed write doesn't end this thread. The reading side notices the broken stream and
      // ends both.
      if (Status w = Write(*st, m); !w) {
        logger::Error().Err(w.error()).Msg("Failed to send heartbeat");
      } else {
        logger::Debug()
            .Str("edge_id", opt.hub.EdgeID)
            .Str("checksum", hb->loaded_config_checksum())
            .Msg("Heartbeat sent with config checksum");
      }
      FlushPayloads();
      lock.lock();
    }
    logger::Debug().Msg("Heartbeat worker stopping");
  }

  // What RunStream does after a message: read on, end this stream and reconnect, or stop the
  // client for good.
  enum class After { kGoOn, kEndStream, kStop };

  // Runs on the supervisor thread between reads, so a slow callback delays the messages behind it,
  // while heartbeats go on from their own thread.
  After Dispatch(const ::pontrel::ControlMessage& m, StreamState& st) {
    using M = ::pontrel::ControlMessage;
    switch (m.message_case()) {
      case M::kRegistrationResponse: {
        const auto& r = m.registration_response();
        logger::Debug().Bool("success", r.success()).Str("message", r.message())
            .Msg("Received stream registration response");
        // A refusal here is logged only; the stream stays open until the server or Stop ends it.
        if (!r.success()) {
          logger::Error().Err(Error("registration failed: " + r.message()))
              .Msg("Failed to process control message");
        }
        return After::kGoOn;
      }
      case M::kConfiguration: {
        const auto& c = m.configuration();
        logger::Debug()
            .Str("version", c.version())
            .Str("checksum", c.checksum())
            .Int("llm_count", c.llms_size())
            .Int("app_count", c.apps_size())
            .Msg("Received configuration update via stream");
        // Copied because `m` is reused for the next read, while the snapshot may be kept for long
        // by GetCurrentConfiguration's callers.
        auto snapshot = std::make_shared<const ::pontrel::ConfigurationSnapshot>(c);
        logger::Info().Str("checksum", c.checksum()).Str("version", c.version())
            .Msg("Configuration loaded and checksum stored for sync tracking");
        Deliver(std::move(snapshot));
        return After::kGoOn;
      }
      case M::kChange:
        logger::Debug()
            .Str("change_type", ::pontrel::ConfigurationChange::ChangeType_Name(m.change().change_type()))
            .Str("entity_type", ::pontrel::ConfigurationChange::EntityType_Name(m.change().entity_type()))
            .Uint("entity_id", m.change().entity_id())
            .Msg("Received configuration change via stream");
        return After::kGoOn;
      case M::kHeartbeatResponse: {
        const auto& h = m.heartbeat_response();
        logger::Debug()
            .Bool("acknowledged", h.acknowledged())
            .Str("message", h.message())
            .Bool("is_in_sync", h.is_in_sync())
            .Str("expected_checksum", h.expected_checksum())
            .Bool("request_full_sync", h.request_full_sync())
            .Bool("shutdown_requested", h.shutdown_requested())
            .Msg("Received heartbeat response");
        // An empty expected checksum means there is nothing to compare, so no warning is given.
        // With "a1" applied, "b2" expected and is_in_sync false, the warning shows both.
        if (!h.expected_checksum().empty() && !h.is_in_sync()) {
          std::string loaded;
          {
            std::lock_guard lock(mu);
            loaded = applied_checksum;
          }
          logger::Warn().Str("loaded_checksum", loaded).Str("expected_checksum", h.expected_checksum())
              .Msg("Edge is out of sync with control - configuration update pending");
        }
        // Tested before the shutdown flag: if both are set, the sync runs and the stream is kept.
        // The sync blocks reading for as long as its deadline allows, and a failure is only
        // logged.
        if (h.request_full_sync()) {
          logger::Info().Msg("Control server requested full configuration sync");
          if (Status s = FullSync(); !s) {
            logger::Error().Err(s.error()).Msg("Failed to process control message");
          }
          return After::kGoOn;
        }
        if (h.shutdown_requested()) {
          // The control side says so whenever it stops gracefully: end this
          // stream and register again once it is back.
          logger::Debug().Msg("Control server requested graceful shutdown");
          return After::kEndStream;
        }
        return After::kGoOn;
      }
      case M::kError: {
        const auto& e = m.error();
        logger::Error()
            .Str("error_code", e.code())
            .Str("error_message", e.message())
            .Bool("fatal", e.fatal())
            .Msg("Received error from control server");
        if (e.fatal()) {
          logger::Error().Msg("Fatal error from control server - initiating shutdown");
          logger::Error().Err(Error("fatal error from control: " + e.message()))
              .Msg("Failed to process control message");
          // RunStream turns this into `stopped`, which keeps Supervise from reconnecting. A
          // non-fatal error falls through to the return below and changes nothing.
          return After::kStop;
        }
        return After::kGoOn;
      }
      case M::kReloadRequest: {
        const auto& r = m.reload_request();
        logger::Debug().Str("operation_id", r.operation_id()).Str("target_namespace", r.target_namespace())
            .Msg("Received reload request via stream");
        logger::Debug().Str("operation_id", r.operation_id()).Msg("SimpleEdgeClient received reload request");
        ReloadRequestHandler handler;
        {
          std::lock_guard lock(mu);
          handler = on_reload;
        }
        if (!handler) {
          logger::Warn().Msg("No reload handler set - reload request ignored");
        } else {
          // `r` belongs to the message that RunStream clears after this returns, so a handler that
          // works on the request later needs its own copy.
          handler(r);
        }
        return After::kGoOn;
      }
      case M::kEvent: {
        const auto& f = m.event();
        logger::Debug()
            .Str("event_id", f.id())
            .Str("topic", f.topic())
            .Str("origin", f.origin())
            .Int("direction", f.dir())
            .Int("payload_len", static_cast<int64_t>(f.payload().size()))
            .Msg("Edge received event from control");
        const bool enqueued = st.adapter->Enqueue(
            eb::Event{.id = f.id(), .topic = f.topic(), .origin = f.origin(), .dir = f.dir(),
                      .payload = f.payload()});
        logger::Debug().Str("event_id", f.id()).Str("topic", f.topic()).Bool("enqueued", enqueued)
            .Msg("Edge enqueued event for bridge processing");
        return After::kGoOn;
      }
      // Also covers a message with no known content, which is how protobuf presents a field this
      // build doesn't know. Reading goes on, so a newer server doesn't break the stream.
      default:
        logger::Warn().Msg("Unknown control message type received");
        return After::kGoOn;
    }
  }

  // Called by Dispatch and by RequestFullSync, so the configuration callback may run on the
  // supervisor thread or on the thread of whoever asked.
  Status FullSync() {
    logger::Debug().Msg("Requesting full configuration sync from control");
    std::shared_ptr<Stub> s;
    {
      std::lock_guard lock(mu);
      // The copy keeps the stub alive for the whole call, even if Stop or a reconnect drops the
      // client's own reference meanwhile.
      s = stub;
    }
    if (!s) return Fail("not connected to control server");
    ::grpc::ClientContext ctx;
    Auth(ctx);
    Deadline(ctx);
    ::pontrel::ConfigurationRequest req;
    req.set_edge_namespace(opt.hub.EdgeNamespace);
    auto snapshot = std::make_shared<::pontrel::ConfigurationSnapshot>();
    ::grpc::Status st = s->GetFullConfiguration(&ctx, req, snapshot.get());
    if (!st.ok()) return std::unexpected(Wrap("failed to request full sync", FromStatus(st)));
    Deliver(snapshot);
    logger::Debug()
        .Str("version", snapshot->version())
        .Str("checksum", snapshot->checksum())
        .Int("llm_count", snapshot->llms_size())
        .Int("app_count", snapshot->apps_size())
        .Msg("Full configuration sync completed");
    return {};
  }

  // Reads the stream until it ends; returns once its tasks have ended.
  void RunStream(std::shared_ptr<StreamState> st) {
    bool stop_now;
    {
      // Stop reads `stream` under this lock after setting `stopped`: one
      // of the two sees the other, so a Stop right after Start is not lost.
      std::lock_guard lock(mu);
      stream = st;
      stop_now = stopped;
    }
    if (stop_now) {
      st->cancelled_by_us = true;
      st->ctx.TryCancel();
    }
    logger::Debug().Msg("Bidirectional stream established successfully");
    // Plain `this` is enough because the thread is joined before RunStream returns.
    std::thread heartbeat([this, st] { Heartbeats(st); });
    ::pontrel::ControlMessage m;
    After after = After::kGoOn;
    while (after == After::kGoOn && st->rw->Read(&m)) {
      after = Dispatch(m, *st);
      m.Clear();
    }
    // Must come before RunStream returns, since Supervise tests `stopped` to decide whether to
    // reconnect.
    if (after == After::kStop) {
      std::lock_guard lock(mu);
      stopped = true;
    }
    if (after != After::kGoOn) {
      st->cancelled_by_us = true;
      st->ctx.TryCancel();
      // Discards messages that had already arrived. Read returns false once the cancellation takes
      // effect, and only then is the stream ready for Finish.
      while (st->rw->Read(&m)) {
      }
    }
    {
      std::lock_guard lock(mu);
      // From here on SendReloadStatus reports that there is no stream. This happens before the
      // writers are stopped, so no new caller picks up a stream that is ending.
      if (stream == st) stream.reset();
    }
    // The bridge and the heartbeat thread both write to the stream, so both are ended before
    // Finish closes it. A heartbeat write still under way fails on the dead stream, which lets the
    // join below return.
    st->bridge->Stop();
    logger::Debug().Str("edge_id", opt.hub.EdgeID).Msg("Event bridge stopped for edge client");
    {
      std::lock_guard lock(st->mu);
      st->done = true;
    }
    st->cv.notify_all();
    heartbeat.join();
    ::grpc::Status finished;
    {
      std::lock_guard lock(send_mu);
      finished = st->rw->Finish();
    }
    const std::string text = FromStatus(finished).message();
    // Our own cancellation is decided by the flag, not by the status, because a cancelled status
    // can also come from the other side.
    const std::string_view category =
        st->cancelled_by_us ? std::string_view("CONTEXT_CANCELED")
                            : CategorizeStreamError(static_cast<int>(finished.error_code()), text);
    LogLoss(text, category);
  }

  // Only chooses log level and wording. Whether to reconnect is decided in Supervise from
  // `stopped`, whatever the category.
  static void LogLoss(const std::string& text, std::string_view category) {
    const Error err(text);
    if (category == "EOF" || category == "CONNECTION_RESET" || category == "TRANSPORT_CLOSING") {
      logger::Error().Err(err).Str("category", category).Msg("Connection lost - initiating reconnection");
    } else if (category == "TIMEOUT" || category == "KEEPALIVE_TIMEOUT") {
      logger::Error().Err(err).Str("category", category)
          .Msg("Stream timeout - connection may be unstable");
    } else if (category == "CONTEXT_CANCELED") {
      logger::Debug().Err(err).Str("category", category)
          .Msg("Stream context cancelled - stopping gracefully");
    } else if (category == "CONNECTION_REFUSED" || category == "SERVICE_UNAVAILABLE") {
      logger::Error().Err(err).Str("category", category)
          .Msg("Control server unavailable - will retry with backoff");
    } else {
      logger::Error().Err(err).Str("category", category)
          .Msg("Unknown stream error - will attempt recovery");
    }
  }

  double Random() const { return opt.random ? opt.random() : ProcessRandom(); }

  // Returns true when the delay has passed and false when the client was stopped. wait_for returns
  // the value of its predicate, hence the negation. A supplied opt.wait must follow the same
  // convention and gets a function to poll for the stop.
  bool Wait(std::chrono::nanoseconds delay) {
    if (opt.wait) return opt.wait(delay, [this] { return Stopped(); });
    std::unique_lock lock(mu);
    return !stop_cv.wait_for(lock, delay, [&] { return stopped; });
  }

  std::chrono::nanoseconds Delay(int attempt) const {
    return CalculateBackoffDelay(opt.reconnect_base, opt.reconnect_max, attempt, 2.0, 0.1, Random());
  }

  // Null once the client is stopped.
  std::shared_ptr<StreamState> Reconnect() {
    logger::Debug().Msg("Starting automatic reconnection to control server with exponential backoff");
    for (int attempt = 1;; ++attempt) {
      const auto delay = Delay(attempt);
      logger::Debug().Int("attempt", attempt).Dur("backoff_delay", delay)
          .Msg("Attempting to reconnect to control server");
      if (Stopped() || !Wait(delay)) {
        logger::Debug().Msg("Reconnection cancelled due to client shutdown");
        return nullptr;
      }
      {
        // The old channel stays in place during the first delay, so unary calls can still try it
        // until this point.
        std::lock_guard lock(mu);
        channel.reset();
        stub.reset();
      }
      auto st = Connect("failed to re-establish gRPC connection", "failed to re-register with control",
                        "failed to re-establish stream");
      if (st) {
        if (Stopped()) {
          // Stop came while this attempt was under way: close what it opened.
          (*st)->cancelled_by_us = true;
          (*st)->ctx.TryCancel();
          (*st)->bridge->Stop();
          std::lock_guard lock(send_mu);
          (void)(*st)->rw->Finish();
          return nullptr;
        }
        logger::Debug().Int("attempts", attempt).Msg("Successfully reconnected to control server");
        return *st;
      }
      // The delay logged here draws its own random number, so the wait at the top of the next
      // round can differ from it.
      logger::Error()
          .Err(st.error())
          .Int("attempt", attempt)
          .Dur("next_retry_in", Delay(attempt + 1))
          .Msg("Failed to reconnect, will retry with exponential backoff");
    }
  }

  // Body of the supervisor thread: one round per stream, each ending in a return, a break or a new
  // stream from Reconnect, whose null result ends the loop.
  void Supervise(std::shared_ptr<StreamState> st) {
    while (st) {
      RunStream(st);
      if (Stopped()) break;
      bool held;
      {
        std::lock_guard lock(mu);
        held = channel != nullptr;
      }
      if (!held) break;
      st = Reconnect();
    }
    // A fatal error frame ends the client for good: nothing may use its
    // connection any more.
    std::lock_guard lock(mu);
    if (stopped) {
      channel.reset();
      stub.reset();
    }
  }
};

SimpleEdgeClient::SimpleEdgeClient(EdgeClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

SimpleEdgeClient::~SimpleEdgeClient() { (void)Stop(); }

// The first connection is made on the caller's thread and not retried: a failure is returned, and
// automatic reconnection begins only after one success. Start must not be called again while the
// supervisor is running, because assigning to a joinable std::thread ends the process.
Status SimpleEdgeClient::Start() {
  const auto& h = impl_->opt.hub;
  // With a zero or negative interval the heartbeat loop would send without pause.
  if (h.HeartbeatInterval <= std::chrono::nanoseconds::zero()) {
    return Fail(platform::text::Sprintf("edge heartbeat interval must be positive: %s",
                                        h.HeartbeatInterval));
  }
  logger::Debug().Str("control_endpoint", h.ControlEndpoint).Str("edge_id", h.EdgeID)
      .Msg("Connecting to control server");
  auto st = impl_->Connect("failed to connect to control server", "failed to register with control",
                           "failed to establish streaming");
  if (!st) return std::unexpected(st.error());
  {
    std::lock_guard lock(impl_->join_mu);
    // The thread holds its own reference to the implementation. The id is stored under the same
    // lock that Stop takes before comparing it, so a Stop called from an early callback sees the
    // right id.
    impl_->supervisor = std::thread([impl = impl_, first = *st] { impl->Supervise(first); });
    impl_->supervisor_id = impl_->supervisor.get_id();
  }
  logger::Debug().Msg("Successfully connected to control server with streaming");
  return {};
}

// Can be repeated: a later call finds nothing to join or close. It may have to wait for a
// registration under way in Reconnect, which ends by its deadline at the latest.
Status SimpleEdgeClient::Stop() {
  logger::Debug().Msg("Stopping SimpleEdgeClient");
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
    st = impl_->stream;
  }
  impl_->stop_cv.notify_all();
  // Null between streams. In that case `stop_cv` wakes a waiting Reconnect, or the check after its
  // Connect closes the new stream.
  if (st) {
    st->cancelled_by_us = true;
    st->ctx.TryCancel();
  }
  {
    std::lock_guard lock(impl_->join_mu);
    // Joined without `mu`, which the supervisor needs in order to finish. Called from a callback,
    // Stop returns without joining, and the supervisor ends after that callback returns.
    if (impl_->supervisor.joinable() && std::this_thread::get_id() != impl_->supervisor_id.load()) {
      impl_->supervisor.join();
    }
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->channel) {
    logger::Debug().Msg("Closing connection to control server");
    impl_->channel.reset();
    impl_->stub.reset();
  }
  return {};
}

// Replaces any earlier handler. A snapshot already received is not handed to the new one.
void SimpleEdgeClient::SetOnConfigChange(SnapshotHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->on_config = std::move(handler);
}

void SimpleEdgeClient::SetReloadHandler(ReloadRequestHandler handler) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->on_reload = std::move(handler);
  }
  logger::Debug().Msg("Reload handler set for edge client");
}

void SimpleEdgeClient::SetBudgetSyncHandler(
    std::function<void(const pkg::eventbridge::Event&)> handler) {
  // This handler goes onto the bus and not into a field, so passing null leaves an earlier
  // subscription as it is.
  if (!handler) return;
  impl_->bus->Subscribe("budget.sync", std::move(handler));
  logger::Debug().Msg("Budget sync handler subscribed to budget.sync events");
}

void SimpleEdgeClient::SetControlPayloadQueue(std::shared_ptr<ControlPayloadQueue> queue) {
  std::shared_ptr<::grpc::Channel> ch;
  {
    std::lock_guard lock(impl_->mu);
    impl_->payload_queue = queue;
    ch = impl_->channel;
  }
  // Without a channel yet, Connect makes this call once it has dialled. A null queue turns off the
  // flush after heartbeats.
  if (queue && ch) queue->SetGRPCClient(ch, impl_->AuthDecorator());
}

// Returns null when not connected. The sender holds the stub of the moment, not the client, so
// after a reconnect it still uses the old channel and callers need to fetch a new one.
SimpleEdgeClient::PulseSender SimpleEdgeClient::GetPulseSender() const {
  std::shared_ptr<Stub> s;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->channel) s = impl_->stub;
  }
  if (!s) return nullptr;
  return [s, auth = impl_->AuthDecorator()](const ::pontrel::AnalyticsPulse& pulse,
                                            std::chrono::milliseconds deadline)
             -> Result<::pontrel::AnalyticsPulseResponse> {
    ::grpc::ClientContext ctx;
    auth(ctx);
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    ::pontrel::AnalyticsPulseResponse answer;
    ::grpc::Status st = s->SendAnalyticsPulse(&ctx, pulse, &answer);
    if (!st.ok()) return std::unexpected(FromStatus(st));
    return answer;
  };
}

Result<::pontrel::TokenValidationResponse> SimpleEdgeClient::ValidateTokenOnDemand(
    std::string_view token) {
  std::shared_ptr<Stub> s;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->channel) s = impl_->stub;
  }
  if (!s) return Fail("not connected to control instance");
  // Only this prefix goes to the log. substr stops at the end of a shorter token, so an empty
  // token gives an empty prefix.
  const std::string prefix(token.substr(0, 8));
  logger::Debug().Str("token_prefix", prefix)
      .Msg("SimpleEdgeClient: making on-demand token validation request to control");
  ::grpc::ClientContext ctx;
  impl_->Auth(ctx);
  impl_->Deadline(ctx);
  ::pontrel::TokenValidationRequest req;
  req.set_token(std::string(token));
  req.set_edge_id(impl_->opt.hub.EdgeID);
  req.set_edge_namespace(impl_->opt.hub.EdgeNamespace);
  ::pontrel::TokenValidationResponse answer;
  ::grpc::Status st = s->ValidateToken(&ctx, req, &answer);
  // An error means the question could not be answered. A rejected token is a normal result with
  // valid = false, so callers must check both.
  if (!st.ok()) {
    logger::Error().Str("token_prefix", prefix)
        .Msg("SimpleEdgeClient: token validation gRPC call failed");
    return std::unexpected(Wrap("token validation failed", FromStatus(st)));
  }
  logger::Debug()
      .Str("token_prefix", prefix)
      .Bool("valid", answer.valid())
      .Uint("app_id", answer.app_id())
      .Msg("SimpleEdgeClient: received token validation response from control");
  return answer;
}

Status SimpleEdgeClient::RequestFullSync() { return impl_->FullSync(); }

Status SimpleEdgeClient::SendReloadStatus(const ::pontrel::ConfigurationReloadResponse& status) {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lock(impl_->mu);
    // The copy keeps the stream object alive if the supervisor lets go of it before the write.
    st = impl_->stream;
  }
  if (!st) return Fail("no stream available for sending reload status");
  logger::Debug()
      .Str("operation_id", status.operation_id())
      .Str("phase", ::pontrel::ReloadPhase_Name(status.phase()))
      .Bool("success", status.success())
      .Msg("Sending reload status to control via stream");
  ::pontrel::EdgeMessage m;
  *m.mutable_reload_response() = status;
  if (Status w = impl_->Write(*st, m); !w) {
    logger::Error().Err(w.error()).Msg("Failed to send reload status via stream");
    return std::unexpected(Wrap("failed to send reload status", w.error()));
  }
  return {};
}

// Tells that a channel is held, not that the server is reachable: it is already true while
// registration is still running.
bool SimpleEdgeClient::IsConnected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->channel != nullptr;
}

// Set by the supervisor thread, so it can still be false for a moment after Start returns.
bool SimpleEdgeClient::IsStreaming() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stream != nullptr;
}

// Null until the first snapshot arrives. Later snapshots replace the pointer and leave the object
// unchanged, so a caller can keep reading an old one.
std::shared_ptr<const ConfigurationSnapshot> SimpleEdgeClient::GetCurrentConfiguration() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

// For a snapshot that was applied outside the callback's own success, so that the next heartbeat
// reports it.
void SimpleEdgeClient::NoteApplied(const ConfigurationSnapshot& snapshot) {
  impl_->NoteApplied(snapshot);
}

// Returns a copy because the field may change as soon as the lock is released. It is empty until a
// snapshot has been applied.
std::string SimpleEdgeClient::AppliedChecksum() const {
  std::lock_guard lock(impl_->mu);
  return impl_->applied_checksum;
}

std::string SimpleEdgeClient::AppliedVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->applied_version;
}

// No lock is needed here or in the next two getters: the bus and the options are set at
// construction and not changed afterwards. The returned references are valid only while the
// client's state lives.
std::shared_ptr<pkg::eventbridge::Bus> SimpleEdgeClient::GetEventBus() const { return impl_->bus; }
const std::string& SimpleEdgeClient::GetEdgeID() const { return impl_->opt.hub.EdgeID; }
const std::string& SimpleEdgeClient::GetEdgeNamespace() const {
  return impl_->opt.hub.EdgeNamespace;
}

// Counts accepted unary registrations, Start's included: one start followed by two reconnects that
// register gives 3, even if opening a stream then failed.
int SimpleEdgeClient::registrations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->registrations;
}

}  // namespace pontrel::internal::grpc::edge
