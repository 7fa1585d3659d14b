/*
 * Plays the control side of configuration sync over gRPC on loopback, answering from state that
 * tests script and recording what the edge sends. Handlers run on gRPC's threads and share that
 * state with the test's thread under one mutex; a condition variable announces changes. A pushed
 * frame goes from Push into the outbox of each open stream, and that stream's writer thread sends
 * it. Frames from the edge are collected by the reading loop, and tests wait for them with
 * WaitFor. The script and the records live in Impl and not in the gRPC server, so they survive
 * Restart.
 */
#include "tests/fakes/control/fake_control.h"

#include <grpcpp/grpcpp.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "proto/config_sync.grpc.pb.h"

namespace pontrel::tests::fakes {
namespace {

// One live SubscribeToChanges call. It lives on the handler's stack and is reached through
// Impl::streams, so both fields are touched only under mu. `end`, once set, is the status the call
// returns at the next frame it reads.
struct OpenStream {
  std::deque<ControlMessage> outbox;
  std::optional<::grpc::Status> end;
};

}  // namespace

struct FakeControl::Impl : ConfigurationSyncService::Service {
  std::optional<FakeControlTls> tls;
  int port = 0;
  std::unique_ptr<::grpc::Server> server;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  ConfigurationSnapshot snapshot;
  // When set, registrations are answered with success=false and this message, though the RPC
  // itself still succeeds.
  std::optional<std::string> reject;
  std::map<std::string, TokenValidationResponse> tokens;
  bool stall = false;
  bool shutting_down = false;
  int registrations = 0, full_syncs = 0, token_validations = 0;
  std::set<OpenStream*> streams;
  std::vector<EdgeMessage> frames;
  std::vector<std::string> bearers;
  FakeControl::BatchAnswer batch_answer = FakeControl::BatchAnswer::kAccept;
  // Used only with kFailStatus, as the gRPC status code to return.
  int batch_code = 12;
  std::vector<PluginPayloadError> batch_errors;
  std::vector<PluginControlBatch> batches;

  // Records the whole authorization value, or an empty string when there is none, so each call
  // leaves one entry. It locks mu itself, and mu is not recursive, so handlers call it before
  // taking the lock.
  void NoteBearer(::grpc::ServerContext* ctx) {
    auto it = ctx->client_metadata().find("authorization");
    std::string v = it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
    std::lock_guard lock(mu);
    bearers.push_back(v);
  }

  bool Serve() {
    ::grpc::ServerBuilder b;
    std::shared_ptr<::grpc::ServerCredentials> creds;
    if (tls) {
      ::grpc::SslServerCredentialsOptions o;
      o.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
      creds = ::grpc::SslServerCredentials(o);
    } else {
      creds = ::grpc::InsecureServerCredentials();
    }
    // Port 0 on the first start lets the system choose a free one. The bound port is then stored,
    // so Restart listens on the same address and the edge can reconnect.
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    int bound = 0;
    b.AddListeningPort(addr, creds, &bound);
    b.RegisterService(this);
    server = b.BuildAndStart();
    if (!server || bound == 0) return false;
    port = bound;
    std::lock_guard lock(mu);
    shutting_down = false;
    return true;
  }

  ::grpc::Status RegisterEdge(::grpc::ServerContext* ctx, const EdgeRegistrationRequest*,
                              EdgeRegistrationResponse* out) override {
    NoteBearer(ctx);
    std::lock_guard lock(mu);
    if (reject) {
      out->set_success(false);
      out->set_message(*reject);
      return ::grpc::Status::OK;
    }
    // Only accepted registrations count, and the count numbers the sessions: the first is
    // "session-1".
    ++registrations;
    out->set_success(true);
    out->set_session_id("session-" + std::to_string(registrations));
    *out->mutable_initial_config() = snapshot;
    cv.notify_all();
    return ::grpc::Status::OK;
  }

  ::grpc::Status GetFullConfiguration(::grpc::ServerContext* ctx, const ConfigurationRequest*,
                                      ConfigurationSnapshot* out) override {
    NoteBearer(ctx);
    std::lock_guard lock(mu);
    ++full_syncs;
    *out = snapshot;
    cv.notify_all();
    return ::grpc::Status::OK;
  }

  ::grpc::Status ValidateToken(::grpc::ServerContext* ctx, const TokenValidationRequest* req,
                               TokenValidationResponse* out) override {
    NoteBearer(ctx);
    std::unique_lock lock(mu);
    // Counted before any stall, so a test can wait until the call has arrived while its answer is
    // still held back.
    ++token_validations;
    cv.notify_all();
    // Cancellation does not signal cv, so the loop wakes every 20 ms to look for it. The lock is
    // released during each wait, which lets StallTokenValidation and Shutdown change the flags.
    while (stall && !ctx->IsCancelled() && !shutting_down) {
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Looked up after the stall, so an answer set in the meantime is the one used.
    auto it = tokens.find(req->token());
    if (it == tokens.end()) {
      out->set_valid(false);
      out->set_error_message("invalid token");
    } else {
      *out = it->second;
    }
    return ::grpc::Status::OK;
  }

  ::grpc::Status SendPluginControlBatch(::grpc::ServerContext* ctx, const PluginControlBatch* batch,
                                        PluginControlBatchResponse* out) override {
    NoteBearer(ctx);
    std::lock_guard lock(mu);
    // Stored before the answer is chosen, so refused and failed batches also show up in batches().
    batches.push_back(*batch);
    cv.notify_all();
    switch (batch_answer) {
      case FakeControl::BatchAnswer::kFailStatus:
        return ::grpc::Status(static_cast<::grpc::StatusCode>(batch_code), "batch refused by fake control");
      case FakeControl::BatchAnswer::kRefuse:
        out->set_success(false);
        out->set_message("not now");
        return ::grpc::Status::OK;
      case FakeControl::BatchAnswer::kAccept:
        break;
    }
    out->set_success(true);
    out->set_sequence_number(batch->sequence_number());
    // Counts all payloads in the batch, even when scripted errors are added to the answer.
    out->set_processed_count(static_cast<uint64_t>(batch->payloads_size()));
    for (const auto& e : batch_errors) *out->add_errors() = e;
    return ::grpc::Status::OK;
  }

  // Reads on the handler's thread and writes from a helper thread. A
  // scripted end takes effect at the edge's next frame (its heartbeat), so
  // the call ends with the scripted status and not with a cancellation.
  ::grpc::Status SubscribeToChanges(
      ::grpc::ServerContext* ctx,
      ::grpc::ServerReaderWriter<ControlMessage, EdgeMessage>* stream) override {
    NoteBearer(ctx);
    OpenStream self;
    bool finished = false;
    {
      std::lock_guard lock(mu);
      streams.insert(&self);
      cv.notify_all();
    }
    std::thread writer([&] {
      std::unique_lock lock(mu);
      for (;;) {
        // `finished` is tested first after waking, so frames still queued when the call ends are
        // dropped.
        cv.wait(lock, [&] { return !self.outbox.empty() || finished; });
        if (finished) return;
        ControlMessage m = std::move(self.outbox.front());
        self.outbox.pop_front();
        // Write can block on a slow edge. Holding mu meanwhile would stop the other handlers and
        // the test's own calls. Only this thread writes to the stream, which gRPC requires of
        // concurrent use.
        lock.unlock();
        stream->Write(m);
        lock.lock();
      }
    });
    ::grpc::Status result = ::grpc::Status::OK;
    EdgeMessage m;
    while (stream->Read(&m)) {
      std::lock_guard lock(mu);
      // Recorded before the checks for an end, so the frame that triggers the end is also visible
      // in frames().
      frames.push_back(m);
      cv.notify_all();
      if (self.end) {
        result = *self.end;
        break;
      }
      if (shutting_down) {
        result = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "server shutting down");
        break;
      }
    }
    {
      std::lock_guard lock(mu);
      // Set under mu so that the writer cannot miss it between testing its condition and going to
      // sleep. Erasing the pointer here keeps Push and EndStreams from reaching `self` after the
      // handler returns.
      finished = true;
      streams.erase(&self);
      cv.notify_all();
    }
    // The writer uses `self` and `stream`, so it must be done before either goes away.
    writer.join();
    return result;
  }
};

FakeControl::FakeControl(std::optional<FakeControlTls> tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = std::move(tls);
  impl_->Serve();
}

FakeControl::~FakeControl() { Shutdown(); }

std::string FakeControl::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// Can be called repeatedly, as the destructor does after an explicit call: without a server only
// the flag is set. The flag goes up first so that stalled validations return. Calls still open
// after two seconds are cancelled by gRPC, which ends a stream waiting in Read.
void FakeControl::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shutting_down = true;
  }
  impl_->cv.notify_all();
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
    impl_->server.reset();
  }
}

bool FakeControl::Restart() {
  Shutdown();
  return impl_->Serve();
}

// Seen by later registrations and full syncs; streams already open are not told.
void FakeControl::SetSnapshot(const ConfigurationSnapshot& snapshot) {
  std::lock_guard lock(impl_->mu);
  impl_->snapshot = snapshot;
}

void FakeControl::RejectRegistrations(std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->reject = std::move(message);
}

void FakeControl::SetTokenAnswer(const std::string& token, const TokenValidationResponse& answer) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens[token] = answer;
}

void FakeControl::StallTokenValidation(bool stall) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stall = stall;
  }
  impl_->cv.notify_all();
}

void FakeControl::SetBatchAnswer(BatchAnswer answer, int grpc_code) {
  std::lock_guard lock(impl_->mu);
  impl_->batch_answer = answer;
  impl_->batch_code = grpc_code;
}

void FakeControl::SetBatchErrors(std::vector<PluginPayloadError> errors) {
  std::lock_guard lock(impl_->mu);
  impl_->batch_errors = std::move(errors);
}

std::vector<PluginControlBatch> FakeControl::batches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->batches;
}

// Queues a copy for each open stream and returns without waiting for it to be sent. If no stream
// appears within five seconds, the message goes nowhere.
void FakeControl::Push(const ControlMessage& message) {
  {
    // A stream the edge has just opened may not have reached its handler
    // yet: wait for one rather than drop the frame.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !impl_->streams.empty(); });
    for (OpenStream* s : impl_->streams) s->outbox.push_back(message);
  }
  impl_->cv.notify_all();
}

// Marks only the streams open at this moment; one opened later is unaffected.
void FakeControl::EndStreams(int grpc_code, const std::string& message) {
  {
    std::lock_guard lock(impl_->mu);
    for (OpenStream* s : impl_->streams) {
      s->end = ::grpc::Status(static_cast<::grpc::StatusCode>(grpc_code), message);
    }
  }
  impl_->cv.notify_all();
}

int FakeControl::registrations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->registrations;
}
int FakeControl::full_syncs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->full_syncs;
}
int FakeControl::token_validations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->token_validations;
}
int FakeControl::open_streams() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->streams.size());
}
std::vector<EdgeMessage> FakeControl::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}
std::vector<std::string> FakeControl::bearer_tokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bearers;
}

// Calls `done` without holding mu, so it may use accessors such as frames(), which lock it
// themselves.
bool FakeControl::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::unique_lock lock(impl_->mu);
    // A change may come between the check and this wait, and its notification would be missed; the
    // 20 ms limit bounds that delay.
    impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  // A last check, so a condition met during the final wait still counts and a zero timeout tests
  // once.
  return done();
}

FakeControlTls MakeSelfSignedCertificate() {
  FakeControlTls out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, which tolerates small clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  // This points into the certificate, so adding the entry changes the subject directly. Using the
  // same name as issuer makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The alternative names cover both the host name and the loopback address that address()
  // returns, for clients that verify the peer. CA:TRUE lets a client take the certificate as its
  // own trust root.
  for (const char* ext : {"subjectAltName", "basicConstraints"}) {
    const char* value =
        std::string_view(ext) == "subjectAltName" ? "DNS:localhost,IP:127.0.0.1" : "critical,CA:TRUE";
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, ext, value);
    if (e) {
      X509_add_ext(cert, e, -1);
      X509_EXTENSION_free(e);
    }
  }
  // Signed last, because the signature covers the names, dates, key and extensions set above.
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO, so it is copied before the BIO is freed.
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
  };
  out.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  // With no cipher or passphrase given, the key is written unencrypted, so the server can load it
  // without a prompt.
  out.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace pontrel::tests::fakes
