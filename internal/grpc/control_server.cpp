/*
 * Serves the gRPC side of a hub: edges register, open a long-lived stream, send heartbeats and
 * analytics, and receive configuration and reload requests. RegisterEdge must come first, since it
 * creates the registry record that a stream's registration frame then attaches its StreamSender
 * to. From then on the record links the reload coordinator's calls to that stream's writer thread.
 * A sweep thread removes records that are no longer alive. Registry state sits behind one shared
 * mutex, which is released before database work or sends. Stop ends the sweep, notifies the
 * streams, then shuts the server down.
 */
#include "internal/grpc/control_server.h"

#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json/parse.hpp>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "internal/config/config.h"
#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "internal/grpc/snapshot_builder.h"
#include "internal/services/crypto_service.h"
#include "logger/logger.h"
#include "platform/json/writer.h"
#include "platform/time/time.h"
#include "proto/services/config_sync_server.h"
#include "proto/services/unimplemented.h"

namespace pontrel::internal::grpc {
namespace {

namespace db = database;
namespace sql = platform::sql;
using Clock = std::chrono::steady_clock;
using ::pontrel::ControlMessage;
using ::pontrel::EdgeMessage;
using Stream = ::grpc::ServerReaderWriter<ControlMessage, EdgeMessage>;

// These limits are compared with std::string::size(), so they count bytes: a 64-character id with
// accented UTF-8 letters is over the limit. The refusal texts further down spell the numbers out,
// so a changed limit needs its text changed as well.
constexpr size_t kMaxEdgeID = 64;
constexpr size_t kMaxNamespace = 64;
constexpr size_t kMaxVersion = 32;
constexpr size_t kMaxMetadataEntries = 10;
constexpr size_t kMaxMetadataKey = 64;
constexpr size_t kMaxMetadataValue = 256;
constexpr size_t kMaxToken = 128;
constexpr size_t kMaxPulseRecords = 10000;

::grpc::Status Refuse(::grpc::StatusCode code, std::string text) {
  return ::grpc::Status(code, std::move(text));
}

// Equal length and equal bytes, in time that depends on the length only.
bool SameSecret(std::string_view a, std::string_view b) {
  // The size test has to come first, because CRYPTO_memcmp reads a.size() bytes from both sides
  // and would run past the end of a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

sql::Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  return sql::Time(std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos()));
}

void SetTimestamp(google::protobuf::Timestamp* out, sql::Time t) {
  const auto since = t.time_since_epoch();
  // floor rather than a plain cast keeps the nanosecond part between 0 and 999999999 for times
  // before 1970 too: half a second before the epoch becomes seconds -1 and nanos 500000000, where
  // truncation would give 0 and a negative remainder.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  out->set_seconds(secs.count());
  out->set_nanos(static_cast<int32_t>((since - secs).count()));
}

std::string NewSessionID() {
  unsigned char b[16];
  // There is no fallback id: a session id tells one registration of an edge from the next in the
  // row updates below, so it must not repeat.
  if (Status s = services::FillRandom(b, sizeof b); !s) {
    logger::Fatal().Err(s.error()).Msg("failed to read random bytes for a session id");
  }
  // Sets the version and variant bits of a random (version 4) UUID and leaves the other bits as
  // drawn. A drawn 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits: 32
    // digits plus 4 dashes are the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

// Used for logging only. A phase number outside 0 to 5, for example from a newer edge, still
// yields a name instead of failing.
std::string_view PhaseName(int phase) {
  switch (phase) {
    case 0: return "PONG";
    case 1: return "PULL_STARTED";
    case 2: return "UPDATING";
    case 3: return "UPDATED";
    case 4: return "READY";
    case 5: return "FAILED";
    default: return "UNKNOWN";
  }
}

// The outbound side of one open stream. Sends queue here and one writer
// thread writes them in order, so the stream's own answers, reload
// requests and the shutdown notice never meet on the wire. A send that
// does not finish in time cancels the call: a peer that stops reading
// cannot hold a sender (or Stop) forever.
class StreamSender {
 public:
  // How long Close lets a write under way finish before cutting the call.
  static constexpr std::chrono::milliseconds kCloseGrace{500};

  // The writer thread starts here and uses both pointers, which belong to the call. The handler
  // that owns the call must therefore run Close before it returns.
  StreamSender(::grpc::ServerContext* ctx, Stream* stream)
      : ctx_(ctx), stream_(stream), writer_([this] { WriteLoop(); }) {}
  ~StreamSender() { Close(); }
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // Queues the message; the future tells whether it was written.
  std::future<bool> Post(ControlMessage message) {
    // Each posted message has its promise set once: here when the sender is closed, in WriteLoop
    // after the write, or in Close for what was still queued. A waiter is therefore not left with
    // a broken promise.
    auto pending = std::make_shared<Pending>();
    pending->message = std::move(message);
    std::future<bool> written = pending->written.get_future();
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that Close takes to set closed_, so a message either lands in
      // the queue before Close drains it or is refused here.
      if (closed_) {
        pending->written.set_value(false);
        return written;
      }
      queue_.push_back(std::move(pending));
    }
    cv_.notify_one();
    return written;
  }

  Status Send(ControlMessage message, std::chrono::milliseconds timeout) {
    return Await(Post(std::move(message)), Clock::now() + timeout);
  }

  // Split from Send so that a caller can post to many streams first and then wait for them all
  // against one deadline, as Stop does. A timeout cancels the whole call, not just this message,
  // because a write that is already blocked cannot be withdrawn on its own.
  Status Await(std::future<bool> written, Clock::time_point deadline) {
    if (written.wait_until(deadline) != std::future_status::ready) {
      Cancel();
      return Fail("send timed out");
    }
    if (!written.get()) return Fail("stream is closed");
    return {};
  }

  // True once the call has ended or was cancelled.
  bool Ended() const {
    // Takes this sender's mutex while callers may hold the registry lock. The order is registry
    // first, sender second; nothing in this class reaches back to the registry, so the two cannot
    // deadlock.
    std::lock_guard lock(mu_);
    return closed_ || ctx_ == nullptr || ctx_->IsCancelled();
  }

  void Cancel() {
    std::lock_guard lock(mu_);
    // TryCancel makes a blocked Write or Read on the call return false, which frees both the
    // writer thread and the handler. After Close the pointer is null and this does nothing.
    if (ctx_ != nullptr) ctx_->TryCancel();
  }

  // Called by the stream's handler before it returns: nothing touches the
  // call afterwards.
  void Close() {
    // The handler and the destructor both come through here. call_once makes the second call a
    // no-op, and a caller arriving while the first is still at work waits for it to finish.
    std::call_once(close_once_, [this] {
      {
        std::unique_lock lock(mu_);
        closed_ = true;
        cv_.notify_all();
        // A write under way usually ends at once (the peer may already
        // hold its frame); only one that stays blocked, on a peer that
        // stopped reading, is cut. Cutting at once turned a clean end
        // into a cancelled call.
        if (writing_ && ctx_ != nullptr &&
            !cv_.wait_for(lock, kCloseGrace, [this] { return !writing_; })) {
          ctx_->TryCancel();
        }
      }
      cv_.notify_all();
      // The join must happen without mu_, since WriteLoop needs the lock to leave. The pointers
      // are cleared only after it, because a write under way still uses its copy of stream_.
      if (writer_.joinable()) writer_.join();
      std::lock_guard lock(mu_);
      ctx_ = nullptr;
      stream_ = nullptr;
      // WriteLoop returns as soon as it sees closed_, even with messages waiting. Setting their
      // promises to false wakes the senders at once instead of letting them run into their
      // timeouts.
      for (auto& p : queue_) p->written.set_value(false);
      queue_.clear();
    });
  }

 private:
  struct Pending {
    ControlMessage message;
    std::promise<bool> written;
  };

  // Body of the writer thread. gRPC allows one Write at a time on a stream but lets a Read run
  // beside it, so this thread does the writing while the handler thread stays in Read.
  void WriteLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      std::shared_ptr<Pending> p = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      // The pointer is copied under the lock and used without it. Holding mu_ across Write would
      // block Post, Ended and Cancel behind a slow peer, and Cancel is what ends such a write.
      Stream* stream = stream_;
      lock.unlock();
      const bool ok = stream->Write(p->message);
      p->written.set_value(ok);
      lock.lock();
      writing_ = false;
      cv_.notify_all();  // Close may wait for this write
    }
  }

  // Guards the queue, the flags and the call pointers. cv_ serves two waiters: the writer, waiting
  // for work or closing, and Close, waiting for the current write to finish.
  mutable std::mutex mu_;
  ::grpc::ServerContext* ctx_;                  // guarded by mu_; null once closed
  Stream* stream_;                              // guarded by mu_
  std::deque<std::shared_ptr<Pending>> queue_;  // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  bool writing_ = false;                        // guarded by mu_
  std::condition_variable cv_;
  std::once_flag close_once_;
  std::thread writer_;  // last: starts once the rest exists
};

// One registered edge. The identity fields never change; the rest are
// guarded by the registry lock.
struct EdgeRecord {
  std::string edge_id;
  std::string ns;
  std::string session_id;
  std::string version;
  std::string build_hash;
  std::map<std::string, std::string> metadata;
  // Liveness is measured on the steady clock, so a changed system time cannot make edges look
  // stale. The wall time kept beside it is for the database row and the logs.
  Clock::time_point registered_at;

  Clock::time_point last_heartbeat;
  sql::Time last_heartbeat_wall{};
  std::string status;
  // Null until a stream attaches, and again after it is dropped. Shared with the stream's handler,
  // whose reference keeps the sender alive until Close has run.
  std::shared_ptr<StreamSender> stream;
  Clock::time_point row_stamped;  // last heartbeat written to edge_instances
};

// Implements both the interface the rest of the hub calls and the gRPC service. Handlers run on
// gRPC's threads, reload calls on the caller's and the sweep on its own, so shared members are
// const, atomic or guarded by a mutex.
class ControlServerImpl final : public ControlServer,
                                public proto::services::UnimplementedConfigurationSyncServiceServer {
 public:
  ControlServerImpl(const config::HubSpokeConfig& config, std::shared_ptr<sql::Database> db,
                    ControlServerOptions options)
      : config_(config),
        db_(std::move(db)),
        options_(options),
        max_streams_(config.MaxConcurrentStreams > 0 ? config.MaxConcurrentStreams : 1000) {
    // Started in the body, after the members are built, because the loop uses the mutexes, options
    // and registry right away. It runs even if Listen is never called, and Stop joins it.
    sweep_ = std::thread([this] { SweepLoop(); });
    logger::Info().Msg("Started edge connection cleanup routine");
  }

  ~ControlServerImpl() override { Stop(); }

  // ControlServer

  Status Listen() override {
    std::lock_guard lock(server_mu_);
    // A repeated call is a successful no-op, which lets Start call Listen whether or not the
    // caller has already done so. A server that was stopped before it ever listened cannot be
    // opened afterwards.
    if (server_ != nullptr) return {};
    if (stopped_) return Fail("control server is stopped");
    const std::string address = config_.GRPCHost + ":" + std::to_string(config_.GRPCPort);
    std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
    if (config_.TLSEnabled) {
      Result<std::shared_ptr<::grpc::ServerCredentials>> tls = LoadTLS();
      if (!tls) return std::unexpected(Wrap("failed to load TLS credentials", tls.error()));
      creds = *tls;
    }
    ::grpc::ServerBuilder builder;
    // gRPC writes the bound port here and leaves 0 when the bind fails. With a configured port of
    // 0 the system picks one, and port() then reports the picked number.
    int selected = 0;
    builder.AddListeningPort(address, creds, &selected);
    // gRPC shares ports by default: a second control instance on the same
    // port would take half of the edges' connections instead of failing.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // The server pings a quiet connection after 30 s and gives it 5 s to answer, so a vanished
    // edge is noticed even with no call open. Edges may themselves ping as often as every 10 s
    // without sending data.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // The same limit applies in both directions; without a positive setting it is 16 MiB.
    // Snapshots travel as one message, so it also bounds how large a configuration can be.
    const int max_message = config_.MaxMessageSize > 0 ? config_.MaxMessageSize : 16777216;
    builder.SetMaxReceiveMessageSize(max_message);
    builder.SetMaxSendMessageSize(max_message);
    proto::services::RegisterConfigurationSyncServiceServer(builder, *this);
    std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
    if (server == nullptr || selected == 0) {
      return std::unexpected(Wrap("failed to listen on " + address, Error("bind failed")));
    }
    logger::Info().Str("address", address).Msg("Starting gRPC control server");
    port_ = static_cast<uint16_t>(selected);
    server_ = std::move(server);
    return {};
  }

  // Blocks until Stop shuts the server down. The raw pointer is taken under the lock but waited on
  // without it, since Stop and port() need server_mu_ in the meantime. The pointer stays valid
  // because server_ is kept until destruction.
  Status Start() override {
    if (Status s = Listen(); !s) return s;
    ::grpc::Server* server = nullptr;
    {
      std::lock_guard lock(server_mu_);
      server = server_.get();
    }
    if (server != nullptr) server->Wait();
    return {};
  }

  uint16_t port() const override {
    std::lock_guard lock(server_mu_);
    return port_;
  }

  void Stop() override {
    // The destructor calls Stop again after an explicit Stop, and call_once makes that harmless.
    // The sweep is joined first, so it no longer edits the registry or writes rows while the
    // streams are being told to end.
    std::call_once(stop_once_, [this] {
      logger::Info().Msg("Stopping gRPC control server");
      {
        std::lock_guard lock(sweep_mu_);
        stopping_ = true;
      }
      sweep_cv_.notify_all();
      if (sweep_.joinable()) sweep_.join();

      // Notices go out side by side, so Stop waits one send time at most.
      std::vector<std::shared_ptr<StreamSender>> streams;
      {
        // Only shared pointers are collected under the registry lock. Posting and waiting happen
        // after it is released, so that handlers ending their streams can take it for their
        // cleanup.
        std::shared_lock lock(mu_);
        for (const auto& [id, rec] : edges_) {
          if (rec->stream) streams.push_back(rec->stream);
        }
      }
      ControlMessage notice;
      auto* hb = notice.mutable_heartbeat_response();
      hb->set_acknowledged(true);
      hb->set_message("Control server shutting down");
      hb->set_shutdown_requested(true);
      std::vector<std::future<bool>> sent;
      for (const auto& s : streams) sent.push_back(s->Post(notice));
      const auto deadline = Clock::now() + options_.send_timeout;
      // sent[i] belongs to streams[i]. The deadline is shared, and a stream whose notice is not
      // written by then is cancelled, which also lets its handler finish before the shutdown
      // below.
      for (size_t i = 0; i < streams.size(); ++i) (void)streams[i]->Await(std::move(sent[i]), deadline);

      // The server itself stays until destruction: Start may still be
      // waiting on it.
      ::grpc::Server* server = nullptr;
      {
        std::lock_guard lock(server_mu_);
        stopped_ = true;
        server = server_.get();
      }
      if (server != nullptr) {
        // Stops new calls and lets running ones end until the deadline; gRPC cancels what is left.
        // Wait returns once the handlers are done, so after Stop none of them uses this object.
        server->Shutdown(std::chrono::system_clock::now() + options_.stop_timeout);
        server->Wait();
      }
    });
  }

  // ControlServerInterface

  services::ConnectedEdges GetConnectedEdges() override {
    // Returns only edges that pass the liveness rule, while the log lines below cover the whole
    // registry, including records with no stream. The result holds copies, so it stays usable
    // after the lock is gone but may be out of date by then.
    services::ConnectedEdges out;
    std::shared_lock lock(mu_);
    const auto now = Clock::now();
    for (const auto& [id, rec] : edges_) {
      if (!IsAliveLocked(*rec, now)) continue;
      out[id] = {{"edge_id", rec->edge_id},
                 {"namespace", rec->ns},
                 {"status", rec->status},
                 {"version", rec->version}};
    }
    logger::Info()
        .Int("total_edge_instances", static_cast<int64_t>(edges_.size()))
        .Int("connected_edge_count", static_cast<int64_t>(out.size()))
        .Msg("Edge instance status for reload coordinator");
    for (const auto& [id, rec] : edges_) {
      logger::Info()
          .Str("edge_id", id)
          .Str("namespace", rec->ns)
          .Str("status", rec->status)
          .Str("version", rec->version)
          .Bool("has_stream", rec->stream != nullptr)
          .Msg("Edge instance details");
    }
    return out;
  }

  Status SendReloadRequest(const std::string& edge_id,
                           const ::pontrel::ConfigurationReloadRequest& request) override {
    // The record and its stream are copied out under a shared lock, because the send below may
    // block for up to send_timeout and must not hold up registrations and heartbeats.
    std::shared_ptr<EdgeRecord> rec;
    std::shared_ptr<StreamSender> stream;
    bool alive = false;
    {
      std::shared_lock lock(mu_);
      auto it = edges_.find(edge_id);
      if (it == edges_.end()) return Fail("edge instance not found: " + edge_id);
      rec = it->second;
      alive = IsAliveLocked(*rec, Clock::now());
      stream = rec->stream;
    }
    if (!alive) {
      logger::Warn().Str("edge_id", edge_id).Msg("Edge stream is not active, marking as disconnected");
      DropStream(*rec, stream);
      return Fail("edge instance stream is not active: " + edge_id);
    }
    ControlMessage msg;
    *msg.mutable_reload_request() = request;
    // alive implies a non-null stream, since IsAliveLocked tests for one. Success means that the
    // message was written to the stream; what the edge did with it arrives later as reload
    // response frames.
    if (Status s = stream->Send(std::move(msg), options_.send_timeout); !s) {
      logger::Error().Err(s.error()).Str("edge_id", edge_id).Msg("Failed to send reload request to edge");
      DropStream(*rec, stream);
      return std::unexpected(Wrap("failed to send reload request", s.error()));
    }
    logger::Info()
        .Str("edge_id", edge_id)
        .Str("operation_id", request.operation_id())
        .Msg("Reload request sent to edge via stream");
    return {};
  }

  void SetReloadCoordinator(std::shared_ptr<services::ReloadResponseProcessor> coordinator) override {
    {
      std::lock_guard lock(coordinator_mu_);
      // Handlers copy this pointer under the same mutex, so a replaced coordinator lives on until
      // a report already being delivered to it is finished.
      coordinator_ = std::move(coordinator);
    }
    logger::Info().Msg("Reload coordinator set for control server");
  }

  // RPCs

  ::grpc::Status RegisterEdge(::grpc::ServerContext* ctx, const ::pontrel::EdgeRegistrationRequest* req,
                              ::pontrel::EdgeRegistrationResponse* resp) override {
    if (::grpc::Status s = Authenticate(ctx); !s.ok()) return s;
    logger::Info()
        .Str("edge_id", req->edge_id())
        .Str("namespace", req->edge_namespace())
        .Str("version", req->version())
        .Msg("Edge instance registration request");
    if (::grpc::Status s = ValidateRegistration(*req); !s.ok()) return s;

    auto rec = std::make_shared<EdgeRecord>();
    rec->edge_id = req->edge_id();
    rec->ns = req->edge_namespace();
    // Each registration gets a new session id, also when the same edge comes back. Row updates
    // made for the old registration then no longer match the row.
    rec->session_id = NewSessionID();
    rec->version = req->version();
    rec->build_hash = req->build_hash();
    rec->metadata = {req->metadata().begin(), req->metadata().end()};
    rec->registered_at = Clock::now();
    rec->last_heartbeat = rec->registered_at;
    // StoreRegistration writes a fresh heartbeat to the row, so the first heartbeats after
    // registering need no row write until heartbeat_row_interval has passed.
    rec->row_stamped = rec->registered_at;
    rec->last_heartbeat_wall = db::StampNow();
    rec->status = "registered";

    // The row is written before the registry entry. If storing fails, the edge gets an error and
    // the registry still holds what it held before, so a record never refers to a session that was
    // not stored.
    if (Status s = StoreRegistration(*req, rec->session_id, rec->last_heartbeat_wall); !s) {
      logger::Error().Err(s.error()).Str("edge_id", req->edge_id()).Msg("Failed to store edge instance");
      return Refuse(::grpc::StatusCode::INTERNAL, "failed to register edge instance");
    }
    {
      std::unique_lock lock(mu_);
      // Replaces any record under the same id. A stream still attached to the old record holds it
      // through its own pointer, and its cleanup compares records, so it leaves this new one
      // alone.
      edges_[rec->edge_id] = rec;
    }
    Result<::pontrel::ConfigurationSnapshot> snap = BuildConfigurationSnapshot(*db_, rec->ns);
    if (!snap) {
      logger::Error().Err(snap.error()).Str("edge_id", rec->edge_id).Msg("Failed to get initial configuration");
      return Refuse(::grpc::StatusCode::INTERNAL, "failed to get initial configuration");
    }
    logger::Info()
        .Str("edge_id", rec->edge_id)
        .Str("session_id", rec->session_id)
        .Msg("Edge instance registered successfully");
    resp->set_success(true);
    resp->set_message("Registration successful");
    resp->set_session_id(rec->session_id);
    *resp->mutable_initial_config() = std::move(*snap);
    return ::grpc::Status::OK;
  }

  ::grpc::Status GetFullConfiguration(::grpc::ServerContext* ctx, const ::pontrel::ConfigurationRequest* req,
                                      ::pontrel::ConfigurationSnapshot* resp) override {
    if (::grpc::Status s = Authenticate(ctx); !s.ok()) return s;
    logger::Debug().Str("namespace", req->edge_namespace()).Msg("Full configuration request");
    Result<::pontrel::ConfigurationSnapshot> snap = BuildConfigurationSnapshot(*db_, req->edge_namespace());
    if (!snap) {
      return Refuse(::grpc::StatusCode::INTERNAL, "failed to get configuration: " + snap.error().message());
    }
    *resp = std::move(*snap);
    return ::grpc::Status::OK;
  }

  ::grpc::Status SubscribeToChanges(::grpc::ServerContext* ctx, Stream* stream) override {
    if (::grpc::Status s = Authenticate(ctx); !s.ok()) return s;
    // Live streams are counted, not registry records: records of edges
    // whose stream is gone must not lock every edge out.
    const int open = open_streams_.fetch_add(1);
    struct Release {
      std::atomic<int>& n;
      ~Release() { n.fetch_sub(1); }
    } release{open_streams_};
    if (open >= max_streams_) {
      logger::Warn()
          .Int("current_connections", open)
          .Int("max_concurrent_streams", max_streams_)
          .Msg("🚨 SECURITY: Maximum concurrent streams exceeded - rejecting new connection");
      return Refuse(::grpc::StatusCode::RESOURCE_EXHAUSTED, "maximum concurrent streams exceeded");
    }

    StreamState st;
    st.sender = std::make_shared<StreamSender>(ctx, stream);
    ::grpc::Status result = ::grpc::Status::OK;
    EdgeMessage frame;
    // This thread spends the stream's life here, mostly blocked in Read. Read returns false when
    // the edge ends its side, the connection breaks or a timed-out send cancels the call, so each
    // of those leads to the cleanup below.
    for (;;) {
      if (ctx->IsCancelled()) {
        logger::Debug().Str("edge_id", st.edge_id).Msg("Stream context cancelled, stopping message handler");
        break;
      }
      if (!stream->Read(&frame)) {
        logger::Debug().Str("edge_id", st.edge_id).Msg("Edge stream receive error");
        break;
      }
      if (std::optional<::grpc::Status> end = HandleFrame(frame, st)) {
        result = *end;
        break;
      }
    }
    if (st.attached) {
      // The record lets go of the sender before it is closed, so new reload requests see a
      // disconnected edge. One that copied the sender earlier gets "stream is closed" from it
      // instead of touching a finished call.
      std::unique_lock lock(mu_);
      auto it = edges_.find(st.edge_id);
      // Only while the record still holds this stream: a second stream of
      // the same registration may have taken it over and is still live.
      if (it != edges_.end() && it->second == st.attached && st.attached->stream == st.sender) {
        st.attached->status = "disconnected";
        st.attached->stream.reset();
        logger::Info().Str("edge_id", st.edge_id).Msg("Edge instance disconnected and cleaned up");
      }
    }
    // Must run before the return, because ctx and stream end with the call while other threads may
    // still hold the sender.
    st.sender->Close();
    logger::Debug().Str("edge_id", st.edge_id).Msg("Edge stream closed");
    return result;
  }

  ::grpc::Status SendHeartbeat(::grpc::ServerContext* ctx, const ::pontrel::HeartbeatRequest* req,
                               ::pontrel::HeartbeatResponse* resp) override {
    if (::grpc::Status s = Authenticate(ctx); !s.ok()) return s;
    std::shared_ptr<EdgeRecord> rec;
    {
      std::shared_lock lock(mu_);
      auto it = edges_.find(req->edge_id());
      if (it == edges_.end()) return Refuse(::grpc::StatusCode::NOT_FOUND, "edge instance not found");
      rec = it->second;
    }
    // The shared lock is released by now; StampHeartbeat takes the same mutex exclusively, and
    // std::shared_mutex cannot be upgraded. This refreshes the heartbeat only: an edge without an
    // open stream still does not count as alive.
    StampHeartbeat(rec);
    resp->set_acknowledged(true);
    resp->set_message("Heartbeat acknowledged");
    return ::grpc::Status::OK;
  }

  ::grpc::Status UnregisterEdge(::grpc::ServerContext* ctx, const ::pontrel::EdgeUnregistrationRequest* req,
                                ::google::protobuf::Empty*) override {
    if (::grpc::Status s = Authenticate(ctx); !s.ok()) return s;
    logger::Info().Str("edge_id", req->edge_id()).Str("reason", req->reason()).Msg("Edge unregistration request");
    {
      std::unique_lock lock(mu_);
      // Erasing an unknown id does nothing, and the edge still gets OK, so the call can be
      // repeated. The row stays with a new status. A stream still open under this id ends with
      // NOT_FOUND at its next heartbeat or configuration request, unless the edge has registered
      // again.
      edges_.erase(req->edge_id());
    }
    static const std::string kSql =
        db::UpdateSql<db::EdgeInstance>("\"status\" = ?, \"updated_at\" = ?", "\"edge_id\" = ?");
    (void)db_->Exec(kSql, "unregistered", db::StampNow(), req->edge_id());
    return ::grpc::Status::OK;
  }

  ::grpc::Status ValidateToken(::grpc::ServerContext* ctx, const ::pontrel::TokenValidationRequest* req,
                               ::pontrel::TokenValidationResponse* resp) override {
    if (::grpc::Status s = Authenticate(ctx); !s.ok()) return s;
    // Malformed requests and database failures come back as gRPC errors. A token that is merely
    // not acceptable gets an OK status with valid set to false and a reason, so the edge can tell
    // a refusal from an outage.
    const auto invalid = [](std::string text) {
      return Refuse(::grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
    };
    if (req->token().empty()) return invalid("token is required");
    if (req->token().size() > kMaxToken) return invalid("token must be 128 characters or less");
    if (req->edge_id().empty()) return invalid("edge_id is required");
    if (req->edge_id().size() > kMaxEdgeID) return invalid("edge_id must be 64 characters or less");
    if (req->edge_namespace().size() > kMaxNamespace) {
      return invalid("edge_namespace must be 64 characters or less");
    }
    // Tokens are stored as their digest; the logged prefix comes from the
    // digest too, so no log line holds a piece of the secret.
    const std::string digest = services::Sha256Hex(req->token());
    const std::string prefix = digest.substr(0, 8);
    logger::Info()
        .Str("token_prefix", prefix)
        .Str("edge_id", req->edge_id())
        .Str("edge_namespace", req->edge_namespace())
        .Msg("Control server: on-demand token validation request");

    static const std::string kGlobal = db::SelectSql<db::APIToken>(
        "\"token\" = ? AND \"is_active\" = ? AND \"namespace\" = ''", "ORDER BY \"id\" LIMIT 1");
    static const std::string kScoped = db::SelectSql<db::APIToken>(
        "\"token\" = ? AND \"is_active\" = ? AND (\"namespace\" = '' OR \"namespace\" = ?)",
        "ORDER BY \"id\" LIMIT 1");
    // An edge without a namespace can use only tokens that have none. An edge in "eu" can use
    // those and tokens of "eu", but gets "not found" for a token of "us", the same answer as for
    // one that does not exist.
    Result<db::APIToken> token = req->edge_namespace().empty()
                                     ? db::First<db::APIToken>(*db_, kGlobal, digest, true)
                                     : db::First<db::APIToken>(*db_, kScoped, digest, true, req->edge_namespace());
    if (!token) {
      if (IsNotFound(token.error())) {
        logger::Info()
            .Str("token_prefix", prefix)
            .Str("edge_namespace", req->edge_namespace())
            .Msg("Control server: token not found or not accessible from edge namespace");
        resp->set_valid(false);
        resp->set_error_message("Token not found or not accessible from this namespace");
        return ::grpc::Status::OK;
      }
      logger::Error().Err(token.error()).Str("token_prefix", prefix).Msg("Control server: token validation database error");
      return Refuse(::grpc::StatusCode::INTERNAL, "token validation failed");
    }
    // A token without expires_at does not expire. The comparison is strict, so a token is still
    // accepted at the exact moment it expires.
    if (token->expires_at && *token->expires_at < platform::time::Now()) {
      logger::Info().Str("token_prefix", prefix).Msg("Control server: token is expired");
      resp->set_valid(false);
      resp->set_error_message("Token is expired");
      return ::grpc::Status::OK;
    }
    Result<db::App> app = db::Get<db::App>(*db_, token->app_id);
    // A failed query is reported as an error and kept apart from a missing app, so a database
    // outage does not look like an inactive app.
    if (!app && !IsNotFound(app.error())) {
      logger::Error().Err(app.error()).Str("token_prefix", prefix).Msg("Control server: token validation database error");
      return Refuse(::grpc::StatusCode::INTERNAL, "token validation failed");
    }
    // A token whose app is gone opens nothing, like one of an inactive app.
    if (!app || !app->is_active) {
      logger::Info()
          .Str("token_prefix", prefix)
          .Int("app_id", static_cast<int64_t>(token->app_id))
          .Msg("Control server: token's app is inactive");
      resp->set_valid(false);
      resp->set_error_message("Associated app is inactive");
      return ::grpc::Status::OK;
    }
    std::vector<std::string> scopes;
    // Scopes are stored as JSON text, and empty text means an empty list. The list is taken whole
    // or not at all: ["read", 3] adds "read", fails on the number and ends up with no scopes,
    // while the token itself stays valid.
    if (!token->scopes.text.empty()) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(token->scopes.text, ec);
      bool ok = !ec && v.is_array();
      if (ok) {
        for (const auto& item : v.as_array()) {
          if (!item.is_string()) {
            ok = false;
            break;
          }
          scopes.emplace_back(item.as_string());
        }
      }
      if (!ok) {
        logger::Warn().Err(Error("scopes are not a JSON list of texts")).Str("token_prefix", prefix).Msg("Failed to parse token scopes");
        scopes.clear();
      }
    }
    logger::Info()
        .Str("token_prefix", prefix)
        .Int("app_id", static_cast<int64_t>(app->id))
        .Str("app_name", app->name)
        .Msg("Control server: token validation successful");
    resp->set_valid(true);
    resp->set_app_id(static_cast<uint32_t>(token->app_id));
    resp->set_app_name(app->name);
    for (std::string& s : scopes) resp->add_scopes(std::move(s));
    if (token->expires_at) SetTimestamp(resp->mutable_expires_at(), *token->expires_at);
    return ::grpc::Status::OK;
  }

  ::grpc::Status SendAnalyticsPulse(::grpc::ServerContext* ctx, const ::pontrel::AnalyticsPulse* req,
                                    ::pontrel::AnalyticsPulseResponse* resp) override {
    if (::grpc::Status s = Authenticate(ctx); !s.ok()) return s;
    const auto invalid = [](std::string text) {
      return Refuse(::grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
    };
    if (req->edge_id().empty()) return invalid("edge_id is required");
    if (req->edge_id().size() > kMaxEdgeID) return invalid("edge_id must be 64 characters or less");
    if (!req->has_pulse_timestamp()) return invalid("pulse_timestamp is required");
    if (!req->has_data_from()) return invalid("data_from is required");
    if (!req->has_data_to()) return invalid("data_to is required");
    // Equal bounds pass, so a pulse may cover a single instant. The timestamps must be present,
    // which the checks above ensure, before they are converted.
    if (FromTimestamp(req->data_from()) > FromTimestamp(req->data_to())) {
      return invalid("data_from must be before data_to");
    }
    // With 3 analytics events, 2 budget events, 1 proxy summary and 4 compliance events, counted
    // is 6 and all is 10, and total_records may be either. The sums use size_t so that adding
    // several list sizes cannot overflow an int.
    const size_t counted = static_cast<size_t>(req->analytics_events_size()) +
                           static_cast<size_t>(req->budget_events_size()) +
                           static_cast<size_t>(req->proxy_summaries_size());
    const size_t all = counted + static_cast<size_t>(req->compliance_events_size()) +
                       static_cast<size_t>(req->tool_calls_size());
    if (counted > kMaxPulseRecords) return invalid("pulse cannot contain more than 10000 total records");
    // The edge's pulse plugin counts all five lists; the three counted
    // here are what the cap applies to. Either sum is a true count.
    if (req->total_records() != counted && req->total_records() != all) {
      return invalid("total_records field does not match actual record count");
    }
    logger::Info()
        .Str("edge_id", req->edge_id())
        .Str("edge_namespace", req->edge_namespace())
        .Int("sequence_number", static_cast<int64_t>(req->sequence_number()))
        .Int("total_records", req->total_records())
        .Int("analytics_events", req->analytics_events_size())
        .Int("budget_events", req->budget_events_size())
        .Int("proxy_summaries", req->proxy_summaries_size())
        .Msg("Pontrel control server: received analytics pulse from edge");

    // Analytics events already stored by an earlier pulse are not counted, so a repeated pulse
    // reports fewer processed records than it holds. Budget events and proxy summaries are logged,
    // not stored, and each adds one to the total.
    uint64_t processed = StorePulseEvents(*req);
    for (const auto& b : req->budget_events()) {
      logger::Debug()
          .Str("edge_id", req->edge_id())
          .Int("app_id", b.app_id())
          .Int("llm_id", b.llm_id())
          .Int("tokens_used", b.tokens_used())
          .Int("cost", static_cast<int64_t>(b.cost()))
          .Msg("Budget usage data from edge - logged");
      ++processed;
    }
    for (const auto& p : req->proxy_summaries()) {
      logger::Debug()
          .Str("edge_id", req->edge_id())
          .Int("app_id", p.app_id())
          .Str("vendor", p.vendor())
          .Int("request_count", p.request_count())
          .Int("total_cost", static_cast<int64_t>(p.total_cost()))
          .Msg("Proxy summary from edge - logged");
      ++processed;
    }
    logger::Info()
        .Str("edge_id", req->edge_id())
        .Int("sequence_number", static_cast<int64_t>(req->sequence_number()))
        .Int("processed_records", static_cast<int64_t>(processed))
        .Msg("Analytics pulse processed by pontrel control server");
    resp->set_success(true);
    resp->set_message("Analytics pulse processed successfully");
    resp->set_processed_records(processed);
    resp->set_sequence_number(req->sequence_number());
    SetTimestamp(resp->mutable_processed_at(), platform::time::Now());
    return ::grpc::Status::OK;
  }

  ::grpc::Status SendPluginControlBatch(::grpc::ServerContext* ctx, const ::pontrel::PluginControlBatch*,
                                        ::pontrel::PluginControlBatchResponse*) override {
    if (::grpc::Status s = Authenticate(ctx); !s.ok()) return s;
    return proto::services::MethodNotImplemented("SendPluginControlBatch");
  }

 private:
  // What a stream's handler keeps between frames.
  struct StreamState {
    std::shared_ptr<StreamSender> sender;
    std::string edge_id;
    std::shared_ptr<EdgeRecord> attached;
  };

  ::grpc::Status Authenticate(::grpc::ServerContext* ctx) const {
    // With neither token configured, every call is refused rather than let through. Otherwise
    // either token is accepted, so edges can move from the current token to the next one one at a
    // time.
    if (config_.AuthToken.empty() && config_.NextAuthToken.empty()) {
      logger::Error().Msg("🔒 SECURITY: No authentication tokens configured - rejecting connection");
      return Refuse(::grpc::StatusCode::UNAUTHENTICATED, "authentication required but no tokens configured");
    }
    const auto& md = ctx->client_metadata();
    if (md.empty()) return Refuse(::grpc::StatusCode::UNAUTHENTICATED, "missing metadata");
    auto range = md.equal_range("authorization");
    if (range.first == range.second) {
      return Refuse(::grpc::StatusCode::UNAUTHENTICATED, "missing authorization token");
    }
    // gRPC metadata values are not null-terminated, hence the explicit length. If the header
    // occurs more than once, the first value counts. It must match "Bearer " plus the token
    // exactly, including case and spaces.
    const std::string_view value(range.first->second.data(), range.first->second.size());
    if (!config_.AuthToken.empty() && SameSecret(value, "Bearer " + config_.AuthToken)) {
      return ::grpc::Status::OK;
    }
    if (!config_.NextAuthToken.empty() && SameSecret(value, "Bearer " + config_.NextAuthToken)) {
      logger::Debug().Msg("Edge authenticated with next token (rotation in progress)");
      return ::grpc::Status::OK;
    }
    logger::Warn().Msg("Authentication failed: invalid authorization token");
    return Refuse(::grpc::StatusCode::UNAUTHENTICATED, "invalid authorization token");
  }

  static ::grpc::Status ValidateRegistration(const ::pontrel::EdgeRegistrationRequest& req) {
    const auto invalid = [](std::string text) {
      return Refuse(::grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
    };
    if (req.edge_id().empty()) return invalid("edge_id is required");
    if (req.edge_id().size() > kMaxEdgeID) return invalid("edge_id must be 64 characters or less");
    if (req.edge_namespace().size() > kMaxNamespace) {
      return invalid("edge_namespace must be 64 characters or less");
    }
    if (req.version().empty()) return invalid("version is required");
    if (req.version().size() > kMaxVersion) return invalid("version must be 32 characters or less");
    if (!req.has_health()) return invalid("health status is required");
    // An empty namespace passes, unlike an empty id or version. The entry count is checked before
    // the entries are walked, so the loop below handles at most 10 of them.
    if (static_cast<size_t>(req.metadata_size()) > kMaxMetadataEntries) {
      return invalid("metadata cannot have more than 10 entries");
    }
    for (const auto& [key, value] : req.metadata()) {
      if (key.size() > kMaxMetadataKey) return invalid("metadata key must be 64 characters or less");
      if (value.size() > kMaxMetadataValue) {
        return invalid("metadata value must be 256 characters or less");
      }
    }
    return ::grpc::Status::OK;
  }

  // Creates the edge's row, or updates it with the registration's non-empty
  // values (an empty namespace or build hash keeps the stored one).
  Status StoreRegistration(const ::pontrel::EdgeRegistrationRequest& req, const std::string& session,
                           sql::Time now) {
    db::Json metadata;
    if (req.metadata_size() > 0) {
      // A protobuf map has no fixed order. Sorting first makes the same metadata always give the
      // same text: b=2 and a=1 are stored as {"a":"1","b":"2"}.
      std::map<std::string, std::string> sorted(req.metadata().begin(), req.metadata().end());
      metadata.text = "{";
      for (const auto& [k, v] : sorted) {
        // A length above 1 means that an entry already follows the opening brace, so the comma
        // goes between entries and not before the first.
        if (metadata.text.size() > 1) metadata.text += ',';
        platform::json::AppendString(metadata.text, k);
        metadata.text += ':';
        platform::json::AppendString(metadata.text, v);
      }
      metadata.text += '}';
    }
    static const std::string kFind =
        db::SelectSql<db::EdgeInstance>("\"edge_id\" = ?", "ORDER BY \"id\" LIMIT 1");
    Result<db::EdgeInstance> row = db::First<db::EdgeInstance>(*db_, kFind, req.edge_id());
    if (!row) {
      // Only a missing row leads to an insert. Any other failure is passed on, since inserting
      // after a failed lookup could add a second row for the edge.
      if (!IsNotFound(row.error())) return std::unexpected(row.error());
      db::EdgeInstance fresh{.edge_id = req.edge_id(),
                             .namespace_ = req.edge_namespace(),
                             .version = req.version(),
                             .build_hash = req.build_hash(),
                             .metadata = metadata,
                             .last_heartbeat = now,
                             .status = "registered",
                             .session_id = session};
      return db::Insert(*db_, fresh);
    }
    // The row is changed in place and saved whole, so columns not set here keep their stored
    // values. Version and session are replaced without a test, because validation and NewSessionID
    // guarantee that they are not empty.
    if (!req.edge_namespace().empty()) row->namespace_ = req.edge_namespace();
    row->version = req.version();
    if (!req.build_hash().empty()) row->build_hash = req.build_hash();
    if (!metadata.empty()) row->metadata = metadata;
    row->last_heartbeat = now;
    row->status = "registered";
    row->session_id = session;
    return db::Save(*db_, *row);
  }

  // The liveness rule: a stream that has not ended and a heartbeat no
  // older than stale_after.
  bool IsAliveLocked(const EdgeRecord& rec, Clock::time_point now) const {
    // The caller holds mu_, shared or exclusive. The stream test comes first, so the stale warning
    // is logged only for edges whose stream still looks open, such as a peer that hangs without
    // closing. A heartbeat exactly stale_after old still counts as alive.
    if (!rec.stream || rec.stream->Ended()) return false;
    const auto age = now - rec.last_heartbeat;
    if (age > options_.stale_after) {
      logger::Warn()
          .Str("edge_id", rec.edge_id)
          .Dur("heartbeat_age", std::chrono::duration_cast<std::chrono::nanoseconds>(age))
          .Msg("Edge heartbeat is stale");
      return false;
    }
    return true;
  }

  // Marks the record disconnected when it still holds `stream`.
  void DropStream(EdgeRecord& rec, const std::shared_ptr<StreamSender>& stream) {
    std::unique_lock lock(mu_);
    // The caller let go of the lock after reading the stream, so the edge may have reconnected
    // meanwhile. Comparing pointers keeps the new stream attached. The caller's own reference also
    // keeps the sender's destructor, which joins a thread, from running under mu_.
    if (rec.stream != stream) return;
    rec.status = "disconnected";
    rec.stream.reset();
  }

  // The record the registry holds under the id, or null.
  std::shared_ptr<EdgeRecord> Lookup(const std::string& edge_id) const {
    std::shared_lock lock(mu_);
    auto it = edges_.find(edge_id);
    // Returning a shared pointer lets the caller go on using the record after the lock is
    // released, even if the sweep erases it in the meantime.
    return it == edges_.end() ? nullptr : it->second;
  }

  // Stamps the heartbeat in memory, and in edge_instances when the row's
  // stamp is older than heartbeat_row_interval.
  void StampHeartbeat(const std::shared_ptr<EdgeRecord>& rec) {
    const auto now = Clock::now();
    const sql::Time wall = db::StampNow();
    bool write_row = false;
    {
      std::unique_lock lock(mu_);
      rec->last_heartbeat = now;
      rec->last_heartbeat_wall = wall;
      // With an interval of 60 s and a heartbeat every 25 s, those at 25 s and 50 s stay in memory
      // and the one at 75 s updates the row; the next write comes at 150 s. Setting row_stamped
      // under the lock stops two concurrent heartbeats from both writing.
      if (now - rec->row_stamped >= options_.heartbeat_row_interval) {
        rec->row_stamped = now;
        write_row = true;
      }
    }
    if (!write_row) return;
    static const std::string kSql = db::UpdateSql<db::EdgeInstance>(
        "\"last_heartbeat\" = ?, \"updated_at\" = ?", "\"edge_id\" = ? AND \"session_id\" = ?");
    // The ids are read without the lock because they do not change after registration. Matching
    // the session keeps a heartbeat of an earlier registration from stamping the row of a newer
    // one.
    if (auto n = db_->Exec(kSql, wall, wall, rec->edge_id, rec->session_id); !n) {
      logger::Warn().Err(n.error()).Str("edge_id", rec->edge_id).Msg("Failed to store edge heartbeat");
    }
  }

  static ::grpc::Status NotRegistered(const std::string& edge_id) {
    logger::Warn().Str("edge_id", edge_id).Msg("Frame from an edge that is not registered, ending its stream");
    return Refuse(::grpc::StatusCode::NOT_FOUND, "edge not registered");
  }

  // Handles one frame; a status ends the stream with it.
  std::optional<::grpc::Status> HandleFrame(const EdgeMessage& frame, StreamState& st) {
    // Collects send failures, which are logged after the switch and do not end the stream here. A
    // send that timed out has already cancelled the call, and the read loop notices that by
    // itself.
    Status handled;
    switch (frame.message_case()) {
      case EdgeMessage::kRegistration: {
        // A stream attaches to one record for its whole life, and a second registration frame is
        // ignored. The frame creates nothing: the edge must already have called RegisterEdge, or
        // the stream ends with NOT_FOUND.
        if (st.attached) return std::nullopt;
        const std::string& id = frame.registration().edge_id();
        std::shared_ptr<EdgeRecord> rec = Lookup(id);
        if (!rec) return NotRegistered(id);
        {
          std::unique_lock lock(mu_);
          // Stream, status and heartbeat change under one lock, so the sweep cannot see the new
          // stream together with an old heartbeat and remove the record as stale.
          rec->stream = st.sender;
          rec->status = "connected";
          rec->last_heartbeat = Clock::now();
          rec->last_heartbeat_wall = db::StampNow();
        }
        st.edge_id = id;
        st.attached = rec;
        ControlMessage answer;
        auto* r = answer.mutable_registration_response();
        r->set_success(true);
        r->set_message("Stream connected");
        // This is the session that RegisterEdge created; attaching a stream does not start a new
        // one.
        r->set_session_id(rec->session_id);
        if (Status s = st.sender->Send(std::move(answer), options_.send_timeout); !s) {
          handled = std::unexpected(Wrap("failed to send registration response", s.error()));
        } else {
          logger::Info()
              .Str("edge_id", id)
              .Str("session_id", rec->session_id)
              .Msg("Edge stream registration successful");
        }
        break;
      }
      case EdgeMessage::kHeartbeat: {
        if (!st.attached) {
          // Before registration a heartbeat changes nothing. It ends the stream if it names an
          // edge the registry does not know; one with an empty or known id is ignored without an
          // answer.
          const std::string& id = frame.heartbeat().edge_id();
          if (!id.empty() && !Lookup(id)) return NotRegistered(id);
          return std::nullopt;
        }
        // Removed by the sweep or an unregistration: the edge must register
        // again, which it does once its stream ends.
        if (!Lookup(st.edge_id)) return NotRegistered(st.edge_id);
        StampHeartbeat(st.attached);
        ControlMessage answer;
        auto* hb = answer.mutable_heartbeat_response();
        hb->set_acknowledged(true);
        hb->set_message("Heartbeat received");
        if (Status s = st.sender->Send(std::move(answer), options_.send_timeout); !s) {
          handled = std::unexpected(Wrap("failed to send heartbeat response", s.error()));
        } else {
          logger::Debug().Str("edge_id", st.edge_id).Msg("Heartbeat processed");
        }
        break;
      }
      case EdgeMessage::kConfigRequest: {
        if (!st.attached) return std::nullopt;
        if (!Lookup(st.edge_id)) return NotRegistered(st.edge_id);
        // The namespace comes from the registered record, not from the frame, so a stream receives
        // the configuration of the namespace its edge registered with.
        Result<::pontrel::ConfigurationSnapshot> snap = BuildConfigurationSnapshot(*db_, st.attached->ns);
        ControlMessage answer;
        if (!snap) {
          logger::Error().Err(snap.error()).Str("edge_id", st.edge_id).Msg("Failed to get configuration snapshot");
          auto* e = answer.mutable_error();
          e->set_code("CONFIG_ERROR");
          e->set_message("Failed to get configuration: " + snap.error().message());
          // The edge is told of the failure and its stream stays open, so it can ask again without
          // reconnecting.
          e->set_fatal(false);
          handled = st.sender->Send(std::move(answer), options_.send_timeout);
          break;
        }
        // Copied before the snapshot is moved into the answer, because the log line after the send
        // still needs it.
        const std::string version = snap->version();
        *answer.mutable_configuration() = std::move(*snap);
        if (Status s = st.sender->Send(std::move(answer), options_.send_timeout); !s) {
          handled = std::unexpected(Wrap("failed to send configuration response", s.error()));
        } else {
          logger::Debug().Str("edge_id", st.edge_id).Str("config_version", version).Msg("Configuration sent to edge");
        }
        break;
      }
      case EdgeMessage::kReloadResponse: {
        const auto& report = frame.reload_response();
        logger::Info()
            .Str("operation_id", report.operation_id())
            .Str("edge_id", report.edge_id())
            .Str("phase", PhaseName(report.phase()))
            .Bool("success", report.success())
            .Msg("Received reload status from edge");
        // A stream may report only for the edge it registered as. A report that names another edge
        // is logged above and goes no further, so it cannot change that edge's reload state.
        if (!st.attached || st.edge_id != report.edge_id()) break;
        std::shared_ptr<services::ReloadResponseProcessor> coordinator;
        {
          std::lock_guard lock(coordinator_mu_);
          coordinator = coordinator_;
        }
        // Called with no lock held, on the stream's own handler thread, so the next frame from
        // this edge waits until it returns. Without a coordinator the report is only logged.
        if (coordinator) coordinator->ProcessReloadResponse(report);
        break;
      }
      default:
        logger::Warn().Str("edge_id", st.edge_id).Msg("Unknown message type received from edge");
        break;
    }
    if (!handled) {
      logger::Error().Err(handled.error()).Str("edge_id", st.edge_id).Msg("Failed to handle edge message");
    }
    return std::nullopt;
  }

  // Stores the pulse's analytics events in one transaction; an event whose
  // request id is already stored is skipped. Returns how many were stored.
  uint64_t StorePulseEvents(const ::pontrel::AnalyticsPulse& pulse) {
    if (pulse.analytics_events_size() == 0) return 0;
    // Values are bound by position, so the argument list in Exec must follow this column order.
    // Two names differ between the sides: model_name goes to "name" and request_tokens to
    // "prompt_tokens". "failover_attempt" is a fixed 0, and the event's time is bound twice, for
    // "time_stamp" and "created_at".
    static const std::string kInsert =
        "INSERT INTO \"analytics_events\" (\"request_id\", \"app_id\", \"llm_id\", \"user_id\", "
        "\"name\", \"vendor\", \"interaction_type\", \"choices\", \"tool_calls\", \"chat_id\", "
        "\"currency\", \"endpoint\", \"method\", \"status_code\", \"prompt_tokens\", "
        "\"response_tokens\", \"total_tokens\", \"cache_write_prompt_tokens\", "
        "\"cache_read_prompt_tokens\", \"cost\", \"total_time_ms\", \"error_message\", "
        "\"request_body\", \"response_body\", \"failover_attempt\", \"time_stamp\", \"created_at\") "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?) "
        "ON CONFLICT (\"request_id\") DO NOTHING";
    Result<std::unique_ptr<sql::Transaction>> tx = db_->Begin();
    if (!tx) {
      logger::Error().Err(tx.error()).Str("edge_id", pulse.edge_id()).Msg("Failed to store analytics event from pulse");
      return 0;
    }
    uint64_t stored = 0;
    for (const auto& e : pulse.analytics_events()) {
      const sql::Time at = e.has_timestamp() ? FromTimestamp(e.timestamp()) : sql::Time{};
      // An llm_id of 0 is stored as NULL, so the row does not point at a model with id 0. Empty
      // bodies become NULL in the same way, while an empty interaction type or currency gets a
      // default.
      const sql::Value llm = e.llm_id() != 0 ? sql::Value(static_cast<int64_t>(e.llm_id())) : sql::Value(sql::Null{});
      const std::string interaction = e.interaction_type().empty() ? "proxy" : e.interaction_type();
      const std::string currency = e.currency().empty() ? "USD" : e.currency();
      const sql::Value request_body =
          e.request_body().empty() ? sql::Value(sql::Null{}) : sql::Value(std::string_view(e.request_body()));
      const sql::Value response_body =
          e.response_body().empty() ? sql::Value(sql::Null{}) : sql::Value(std::string_view(e.response_body()));
      // A savepoint per event: on PostgreSQL a failed statement (an app
      // that does not exist) would otherwise abort the whole transaction.
      (void)(*tx)->Exec("SAVEPOINT pulse_event");
      Result<int64_t> n = (*tx)->Exec(
          kInsert, e.request_id(), e.app_id(), llm, e.user_id(), e.model_name(), e.vendor(), interaction,
          e.choices(), e.tool_calls(), e.chat_id(), currency, e.endpoint(), e.method(), e.status_code(),
          e.request_tokens(), e.response_tokens(), e.total_tokens(), e.cache_write_prompt_tokens(),
          e.cache_read_prompt_tokens(), e.cost(), e.latency_ms(), e.error_message(), request_body,
          response_body, at, at);
      // Rolling back to a savepoint undoes the statement but keeps the savepoint, so it is
      // released as well; otherwise failed events would pile up savepoints. The events before and
      // after this one are unaffected.
      if (!n) {
        (void)(*tx)->Exec("ROLLBACK TO SAVEPOINT pulse_event");
        (void)(*tx)->Exec("RELEASE SAVEPOINT pulse_event");
        logger::Error().Err(n.error()).Str("request_id", e.request_id()).Msg("Failed to store analytics event from pulse");
        continue;
      }
      (void)(*tx)->Exec("RELEASE SAVEPOINT pulse_event");
      // ON CONFLICT DO NOTHING reports success with 0 affected rows, and that is how a request id
      // stored earlier is recognized when a pulse is sent again.
      if (*n == 0) {
        logger::Debug().Str("request_id", e.request_id()).Msg("Analytics event from pulse already stored");
        continue;
      }
      ++stored;
      logger::Debug()
          .Str("edge_id", pulse.edge_id())
          .Str("request_id", e.request_id())
          .Str("model", e.model_name())
          .Int("total_tokens", e.total_tokens())
          .Int("cost", static_cast<int64_t>(e.cost()))
          .Msg("Analytics event stored from pulse");
    }
    // The events counted so far exist only once the commit succeeds, so a failed commit reports 0
    // instead of the running count.
    if (Status s = (*tx)->Commit(); !s) {
      logger::Error().Err(s.error()).Str("edge_id", pulse.edge_id()).Msg("Failed to store analytics event from pulse");
      return 0;
    }
    return stored;
  }

  Result<std::shared_ptr<::grpc::ServerCredentials>> LoadTLS() const {
    const auto read = [](const std::string& path) -> Result<std::string> {
      std::ifstream in(path, std::ios::binary);
      if (!in) return Fail("open " + path + ": no such file or directory");
      std::ostringstream s;
      s << in.rdbuf();
      return s.str();
    };
    // Both files are read once, when Listen runs, so replacing them on disk does not affect a
    // server that is already listening.
    Result<std::string> cert = read(config_.TLSCertPath);
    if (!cert) return std::unexpected(cert.error());
    Result<std::string> key = read(config_.TLSKeyPath);
    if (!key) return std::unexpected(key.error());
    ::grpc::SslServerCredentialsOptions opts;
    // The private key goes first and the certificate chain second. Both are plain strings, so
    // swapping them would compile and fail only when the server starts.
    opts.pem_key_cert_pairs.push_back({*key, *cert});
    return ::grpc::SslServerCredentials(opts);
  }

  void SweepLoop() {
    std::unique_lock lock(sweep_mu_);
    while (!stopping_) {
      // Returns true as soon as Stop sets stopping_, so shutdown does not wait out the interval,
      // and false when a sweep is due. The lock is released during the sweep, so Stop can set the
      // flag meanwhile; the loop condition then sees it.
      if (sweep_cv_.wait_for(lock, options_.sweep_interval, [this] { return stopping_; })) return;
      lock.unlock();
      Sweep();
      lock.lock();
    }
  }

  void Sweep() {
    std::vector<std::shared_ptr<EdgeRecord>> removed;
    {
      std::unique_lock lock(mu_);
      const auto now = Clock::now();
      for (auto it = edges_.begin(); it != edges_.end();) {
        EdgeRecord& rec = *it->second;
        // An edge that has registered but not yet opened its stream is spared for
        // registration_grace. Once a stream has been attached and lost, the status is
        // "disconnected", the grace no longer applies and the next sweep removes the record.
        const bool waiting = rec.status == "registered" && !rec.stream &&
                             now - rec.registered_at < options_.registration_grace;
        if (waiting || IsAliveLocked(rec, now)) {
          ++it;
          continue;
        }
        logger::Info()
            .Str("edge_id", rec.edge_id)
            .Str("status", rec.status)
            .Str("last_heartbeat", platform::time::FormatRFC3339Nano(rec.last_heartbeat_wall))
            .Msg("Removing stale edge connection");
        // The shared pointer is saved before the erase, since the rows are updated from these
        // records after the lock is released. An open stream of a removed edge also keeps its
        // record until the stream ends.
        removed.push_back(it->second);
        it = edges_.erase(it);
      }
    }
    // Outside the registry lock; the session condition keeps a newer
    // registration of the same edge from being marked.
    static const std::string kSql = db::UpdateSql<db::EdgeInstance>(
        "\"status\" = ?, \"updated_at\" = ?", "\"edge_id\" = ? AND \"session_id\" = ?");
    for (const auto& rec : removed) {
      (void)db_->Exec(kSql, "disconnected", db::StampNow(), rec->edge_id, rec->session_id);
    }
    if (!removed.empty()) {
      logger::Info().Int("removed_count", static_cast<int64_t>(removed.size())).Msg("Cleaned up stale edge connections");
    }
  }

  const config::HubSpokeConfig config_;
  const std::shared_ptr<sql::Database> db_;
  const ControlServerOptions options_;
  const int max_streams_;
  // Counts running stream handlers, including any about to be refused. It can differ from the
  // number of registry records, which may have no stream.
  std::atomic<int> open_streams_{0};

  // Held shared for lookups and exclusively for changes to the map or to a record's changing
  // fields. Where a StreamSender's own mutex is needed as well, this one is taken first.
  mutable std::shared_mutex mu_;
  // Keyed by edge id, so there is at most one current record for each edge.
  std::unordered_map<std::string, std::shared_ptr<EdgeRecord>> edges_;  // guarded by mu_

  std::mutex coordinator_mu_;
  std::shared_ptr<services::ReloadResponseProcessor> coordinator_;  // guarded by coordinator_mu_

  mutable std::mutex server_mu_;
  // Set once by Listen and kept after Stop, because Start may still be waiting on the raw pointer
  // in another thread.
  std::unique_ptr<::grpc::Server> server_;  // guarded by server_mu_
  uint16_t port_ = 0;                       // guarded by server_mu_
  bool stopped_ = false;                    // guarded by server_mu_
  std::once_flag stop_once_;

  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  // Changed under sweep_mu_ so that the sweep thread cannot miss the wake-up between testing the
  // flag and starting to wait.
  bool stopping_ = false;  // guarded by sweep_mu_
  std::thread sweep_;
};

}  // namespace

ControlServer::~ControlServer() = default;

std::unique_ptr<ControlServer> NewControlServer(const config::HubSpokeConfig& config,
                                                std::shared_ptr<sql::Database> db,
                                                ControlServerOptions options) {
  // The returned server already runs its sweep thread but accepts no connections until Listen or
  // Start is called. Destroying it stops it.
  return std::make_unique<ControlServerImpl>(config, std::move(db), options);
}

}  // namespace pontrel::internal::grpc
