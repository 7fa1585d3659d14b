#pragma once
// FakeCollector: an OTLP/gRPC trace collector on a loopback port for tests.
// It takes TraceService/Export calls as raw bytes and decodes them with the
// published OpenTelemetry .proto files (the npm package
// @opentelemetry/exporter-trace-otlp-grpc, installed at test time from the
// lock file beside this header), through libprotobuf's runtime importer,
// so an encoding is checked against the published definition and not
// against the schema it was written from. A request that does not decode,
// or that holds fields the published definition does not know, is
// recorded as a decode error.
//
// It can be told to stall (hold every call until released or cancelled by
// the caller) to test time limits.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pontrel::tests::fakes {

using OtlpValue = std::variant<std::string, bool, int64_t, double>;

struct ReceivedSpan {
  std::map<std::string, OtlpValue> resource;
  std::string scope;
  std::string trace_id;        // hex
  std::string span_id;         // hex
  std::string parent_span_id;  // hex, empty for a root span
  std::string trace_state;
  std::string name;
  int kind = 0;                // the published SpanKind number
  std::map<std::string, OtlpValue> attributes;
  int status_code = 0;         // 0 unset, 1 ok, 2 error
  std::string status_message;
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
};

// Where the published .proto files are: installs the npm package into
// `work_dir` when it is not there yet (once per lock file; concurrent
// callers wait for each other). Empty, with `why` set, when npm is missing
// or the install failed; tests then skip.
std::string PublishedOtlpProtos(std::string* why);

class FakeCollector {
 public:
  // Listens on 127.0.0.1 at a free port; decodes with the files under
  // `protos_dir`.
  explicit FakeCollector(const std::string& protos_dir);
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  bool ok() const;
  // "127.0.0.1:<port>".
  std::string endpoint() const;

  // Waits until at least `n` spans have arrived or `timeout` passed;
  // returns all spans received so far.
  std::vector<ReceivedSpan> WaitForSpans(size_t n, std::chrono::milliseconds timeout);
  // Export calls received (including stalled ones).
  size_t calls() const;
  // Texts of requests that did not decode cleanly.
  std::vector<std::string> decode_errors() const;

  // While set, each call waits until Release() or its caller's deadline.
  void Stall(bool on);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontrel::tests::fakes
