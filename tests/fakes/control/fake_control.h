#pragma once
// FakeControl: a hub-spoke control side on a loopback port for edge tests.
//
// It speaks the real ConfigurationSyncService over gRPC (plaintext or TLS)
// and is scripted by the test: the snapshot that registration and full sync
// hand out, the answer per token of ValidateToken (or a stall), frames to
// push on the open stream (a fatal error, heartbeat answers, events), and a
// stream that ends with a chosen status. It records what the edge sent:
// registrations, stream frames, bearer tokens. Restart() listens again on the
// same port, so a test can take the control side down and bring it back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/config_sync.pb.h"

namespace pontrel::tests::fakes {

struct FakeControlTls {
  std::string cert_pem, key_pem;
};

class FakeControl {
 public:
  explicit FakeControl(std::optional<FakeControlTls> tls = std::nullopt);
  ~FakeControl();
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;
  // Stops serving (open streams end with UNAVAILABLE).
  void Shutdown();
  // Serves again on the same port.
  bool Restart();

  void SetSnapshot(const ConfigurationSnapshot& snapshot);
  // Registration answers with success false and this message.
  void RejectRegistrations(std::string message);
  void SetTokenAnswer(const std::string& token, const TokenValidationResponse& answer);
  // ValidateToken holds every call until the caller's deadline.
  void StallTokenValidation(bool stall);

  // How SendPluginControlBatch answers: accepted (the default), answered
  // with success false, or failed with this gRPC status code.
  enum class BatchAnswer { kAccept, kRefuse, kFailStatus };
  void SetBatchAnswer(BatchAnswer answer, int grpc_code = 12);
  // Accepted batches list these per-payload errors in their answer.
  void SetBatchErrors(std::vector<PluginPayloadError> errors);
  // Every batch received, whatever the answer.
  std::vector<PluginControlBatch> batches() const;

  // Pushes a frame to every open stream (waiting up to 5 s for one).
  void Push(const ControlMessage& message);
  // Ends every open stream with this status.
  void EndStreams(int grpc_code, const std::string& message);

  int registrations() const;
  int full_syncs() const;
  int token_validations() const;
  int open_streams() const;
  std::vector<EdgeMessage> frames() const;
  std::vector<std::string> bearer_tokens() const;

  // Waits until `done` holds (checked at each change) or the time is up.
  bool WaitFor(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate and key for "localhost" and 127.0.0.1, made
// with OpenSSL at run time, for TLS tests.
FakeControlTls MakeSelfSignedCertificate();

}  // namespace pontrel::tests::fakes
