#pragma once
// Process-wide metric recorders of the gateway.
//
// Every recorder does nothing until Init (metrics/init.h) has built the
// instruments; before that a call costs one atomic load. Afterwards the
// instruments live for the rest of the process. Recorders never fail and
// never log; a value a recorder skips is dropped silently. All recorders are
// safe to call from any thread.
//
// Two instrument sets exist side by side: the generative-AI set named after
// the OpenTelemetry semantic conventions (always recorded), and the legacy
// "loomdesk_" set. With METRICS_LEGACY_NAMES=false the three legacy
// instruments that have a generative-AI twin (tokens, request duration, tool
// duration) receive nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::platform::prometheus {
class Family;
class Registry;
class Series;
}  // namespace pontrel::platform::prometheus

namespace pontrel::metrics {

// The provider name of a vendor in the generative-AI instruments: "bedrock"
// is "aws.bedrock", "google_ai" is "gcp.gemini", "vertex" is
// "gcp.vertex_ai"; any other vendor keeps its name.
std::string_view GenAIProviderName(std::string_view vendor);

// The instruments in one registry. The process-wide recorders below forward
// to the set that Init installed; tests may build their own sets.
class Instruments {
 public:
  // Builds every instrument in a new registry. legacy_names off stops the
  // three legacy twins of generative-AI instruments from recording.
  static Result<std::unique_ptr<Instruments>> New(bool legacy_names);
  ~Instruments();

  void RecordRequest(std::string_view app_id, std::string_view vendor, std::string_view model,
                     int status_code);
  void RecordTokens(std::string_view vendor, std::string_view model, std::string_view token_type,
                    int64_t count);
  void RecordCost(std::string_view vendor, std::string_view model, std::string_view app_id,
                  double cost);
  void RecordToolCall(std::string_view tool_name, std::string_view app_id);
  void RecordPolicyBlock(std::string_view rule_name, std::string_view block_type);
  void RecordFailover(std::string_view from_llm, std::string_view to_llm, std::string_view reason);
  void RecordComplianceEvent(std::string_view event_type, std::string_view severity,
                             std::string_view filter_name);
  void ObserveRequestDuration(std::string_view vendor, std::string_view model, bool streaming,
                              double seconds, int status_code);
  void ObserveToolDuration(std::string_view tool_name, double seconds);
  void ObserveTimeToFirstToken(std::string_view vendor, std::string_view model, double seconds);
  void ObserveTimePerOutputToken(std::string_view vendor, std::string_view model, double seconds,
                                 int64_t output_tokens);
  // The tokens-before-seconds order would convert silently and record the
  // inverse; it does not compile.
  void ObserveTimePerOutputToken(std::string_view, std::string_view, int64_t, double) = delete;
  void IncrementInflight(std::string_view vendor);
  void DecrementInflight(std::string_view vendor);
  // The in-flight gauge of a vendor, for a caller that adds 1 and later -1
  // with one look-up rather than two.
  platform::prometheus::Series& InflightSeries(std::string_view vendor);

  bool legacy_names() const { return legacy_names_; }
  const std::shared_ptr<platform::prometheus::Registry>& registry() const { return registry_; }

 private:
  Instruments() = default;
  using Family = platform::prometheus::Family;

  bool legacy_names_ = true;
  std::shared_ptr<platform::prometheus::Registry> registry_;
  Family* request_duration_ = nullptr;
  Family* time_to_first_token_ = nullptr;
  Family* time_per_output_token_ = nullptr;
  Family* token_usage_ = nullptr;
  Family* operation_duration_ = nullptr;
  Family* requests_total_ = nullptr;
  Family* tokens_total_ = nullptr;
  Family* cost_total_ = nullptr;
  Family* tool_calls_total_ = nullptr;
  Family* policy_blocks_total_ = nullptr;
  Family* compliance_events_total_ = nullptr;
  Family* failover_total_ = nullptr;
  Family* legacy_request_duration_ = nullptr;
  Family* tool_exec_duration_ = nullptr;
  Family* inflight_ = nullptr;
};

namespace internal {
// Set once by Init and never cleared; the acquire load pairs with Init's
// release store, so a recorder that sees the set sees it whole.
extern std::atomic<Instruments*> g_instruments;
inline Instruments* Active() { return g_instruments.load(std::memory_order_acquire); }
}  // namespace internal

// True once Init has succeeded.
inline bool Initialized() { return internal::Active() != nullptr; }

// One proxied request: "loomdesk_llm_requests_total" +1.
inline void RecordRequest(std::string_view app_id, std::string_view vendor,
                          std::string_view model, int status_code) {
  if (Instruments* m = internal::Active()) m->RecordRequest(app_id, vendor, model, status_code);
}
// Tokens of one type ("prompt", "completion", "cache_read", ...); a count
// of 0 records nothing.
inline void RecordTokens(std::string_view vendor, std::string_view model,
                         std::string_view token_type, int64_t count) {
  if (Instruments* m = internal::Active()) m->RecordTokens(vendor, model, token_type, count);
}
// Cost in the unit the caller keeps; a cost of exactly 0 records nothing.
inline void RecordCost(std::string_view vendor, std::string_view model, std::string_view app_id,
                       double cost) {
  if (Instruments* m = internal::Active()) m->RecordCost(vendor, model, app_id, cost);
}
inline void RecordToolCall(std::string_view tool_name, std::string_view app_id) {
  if (Instruments* m = internal::Active()) m->RecordToolCall(tool_name, app_id);
}
inline void RecordPolicyBlock(std::string_view rule_name, std::string_view block_type) {
  if (Instruments* m = internal::Active()) m->RecordPolicyBlock(rule_name, block_type);
}
inline void RecordFailover(std::string_view from_llm, std::string_view to_llm,
                           std::string_view reason) {
  if (Instruments* m = internal::Active()) m->RecordFailover(from_llm, to_llm, reason);
}
inline void RecordComplianceEvent(std::string_view event_type, std::string_view severity,
                                  std::string_view filter_name) {
  if (Instruments* m = internal::Active()) m->RecordComplianceEvent(event_type, severity, filter_name);
}
// A status of 400 or more marks the generative-AI observation with its
// error type; the legacy histogram ignores the status.
inline void ObserveRequestDuration(std::string_view vendor, std::string_view model, bool streaming,
                                   double seconds, int status_code) {
  if (Instruments* m = internal::Active()) {
    m->ObserveRequestDuration(vendor, model, streaming, seconds, status_code);
  }
}
inline void ObserveToolDuration(std::string_view tool_name, double seconds) {
  if (Instruments* m = internal::Active()) m->ObserveToolDuration(tool_name, seconds);
}
inline void ObserveTimeToFirstToken(std::string_view vendor, std::string_view model,
                                    double seconds) {
  if (Instruments* m = internal::Active()) m->ObserveTimeToFirstToken(vendor, model, seconds);
}
// Once per streamed answer: the seconds from the first chunk to the end and
// the answer's output tokens; records their mean, nothing when either is
// not positive.
inline void ObserveTimePerOutputToken(std::string_view vendor, std::string_view model,
                                      double seconds, int64_t output_tokens) {
  if (Instruments* m = internal::Active()) {
    m->ObserveTimePerOutputToken(vendor, model, seconds, output_tokens);
  }
}
void ObserveTimePerOutputToken(std::string_view, std::string_view, int64_t, double) = delete;
inline void IncrementInflight(std::string_view vendor) {
  if (Instruments* m = internal::Active()) m->IncrementInflight(vendor);
}
inline void DecrementInflight(std::string_view vendor) {
  if (Instruments* m = internal::Active()) m->DecrementInflight(vendor);
}
// The vendor's in-flight gauge, or null before Init. A series lives as
// long as the process.
inline platform::prometheus::Series* InflightSeries(std::string_view vendor) {
  Instruments* m = internal::Active();
  return m == nullptr ? nullptr : &m->InflightSeries(vendor);
}

}  // namespace pontrel::metrics
