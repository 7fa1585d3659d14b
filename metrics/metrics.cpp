/*
 * Builds the metric families of one registry and turns each recorder call into label values plus a
 * number. New registers every family from one table and stores the resulting pointers in the set;
 * the member functions then only pick a family, look up a series by its label values and update
 * it. Init makes the process-wide set and its handler under a mutex, then publishes the set
 * through an atomic pointer, which the inline recorders read without locking. Exposition reads
 * that same pointer, so it renders the registry the handler was built on.
 */
#include "metrics/metrics.h"

#include <errno.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "metrics/init.h"
#include "platform/prometheus/handler.h"
#include "platform/prometheus/registry.h"

namespace pontrel::metrics {

namespace internal {
// Constant-initialized to null, so a recorder called from another file's static initializer
// already reads a valid "not ready" value.
std::atomic<Instruments*> g_instruments{nullptr};
}  // namespace internal

namespace {

namespace prom = platform::prometheus;

// The name of the meter every instrument belongs to; the exposition carries
// it as the scope label of each series.
constexpr std::string_view kScopeName = "loomdesk";

// Fourteen upper bounds in seconds, each double the last: 0.01, 0.02, 0.04 and so on up to 0.01 *
// 2^13 = 81.92. Longer durations fall only into the implicit +Inf bucket.
std::vector<double> DurationBounds() {
  std::vector<double> b;
  double v = 0.01;
  for (int i = 0; i < 14; ++i, v *= 2) b.push_back(v);
  return b;
}

// Fourteen upper bounds in tokens, each four times the last: 1, 4, 16 and so on up to 4^13 =
// 67108864.
std::vector<double> TokenBounds() {
  std::vector<double> b;
  double v = 1;
  for (int i = 0; i < 14; ++i, v *= 4) b.push_back(v);
  return b;
}

// Maps only the two types that are named differently in the generative-AI set; others, such as
// "cache_read", pass through unchanged. The result may view the caller's characters, so it must
// not outlive the argument.
std::string_view GenAITokenType(std::string_view type) {
  if (type == "prompt") return "input";
  if (type == "completion") return "output";
  return type;
}

// Decimal text of an integer in a caller's buffer, so a label costs no
// allocation.
struct IntText {
  // The longest int64_t text, the minimum value, takes 20 characters, so to_chars always fits and
  // its error code need not be checked. No terminator is written; read the text through view(),
  // and only while this object lives.
  char buf[24];
  size_t len = 0;
  explicit IntText(int64_t v) { len = std::to_chars(buf, buf + sizeof(buf), v).ptr - buf; }
  std::string_view view() const { return {buf, len}; }
};

// One row of the table in New. The name is kept outside the options because those are moved into
// the registry before an error can be reported.
struct InstrumentDef {
  const char* error_name;  // the instrument's name in a creation error
  prom::FamilyOptions options;
};

}  // namespace

// Unmapped vendors come back as a view of the argument, so the result must not outlive the
// caller's string.
std::string_view GenAIProviderName(std::string_view vendor) {
  if (vendor == "bedrock") return "aws.bedrock";
  if (vendor == "google_ai") return "gcp.gemini";
  if (vendor == "vertex") return "gcp.vertex_ai";
  return vendor;
}

// Drops only this set's share of the registry. The Family pointers are borrowed from Registry::Add
// and are not deleted here.
Instruments::~Instruments() = default;

Result<std::unique_ptr<Instruments>> Instruments::New(bool legacy_names) {
  // The constructor is private, which rules out std::make_unique. If a later step fails, this
  // pointer frees the half-filled set.
  std::unique_ptr<Instruments> m(new Instruments());
  m->legacy_names_ = legacy_names;
  m->registry_ = std::make_shared<prom::Registry>();

  using prom::MetricType;
  using prom::ValueKind;
  // Recorders pass label values by position, so this order must match the {"chat", provider,
  // model} lists they build.
  const std::vector<std::string> chat = {"gen_ai_operation_name", "gen_ai_provider_name",
                                         "gen_ai_request_model"};
  // Takes its base by value, so chat stays unchanged for the next row.
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Dotted instrument names and attribute keys are written with
  // underscores, and a unit of seconds adds "_seconds", as Prometheus
  // exporters of OpenTelemetry metrics name them.
  InstrumentDef defs[] = {
      {"gen_ai.server.request.duration histogram",
       {.name = "gen_ai_server_request_duration_seconds",
        .help = "Generative AI server request duration",
        .type = MetricType::kHistogram,
        .label_names = with(chat, {"error_type"}),
        .optional_labels = {"error_type"},
        .buckets = DurationBounds()}},
      {"gen_ai.server.time_to_first_token histogram",
       {.name = "gen_ai_server_time_to_first_token_seconds",
        .help = "Time to generate the first token for successful streaming responses",
        .type = MetricType::kHistogram,
        .label_names = chat,
        .buckets = DurationBounds()}},
      {"gen_ai.server.time_per_output_token histogram",
       {.name = "gen_ai_server_time_per_output_token_seconds",
        .help = "Time per output token generated after the first token",
        .type = MetricType::kHistogram,
        .label_names = chat,
        .buckets = {0.01, 0.025, 0.05, 0.075, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.75, 1, 2.5}}},
      {"gen_ai.client.token.usage histogram",
       {.name = "gen_ai_client_token_usage",
        .help = "Number of input and output tokens used",
        .type = MetricType::kHistogram,
        .value = ValueKind::kInteger,
        .label_names = with(chat, {"gen_ai_token_type"}),
        .buckets = TokenBounds()}},
      {"gen_ai.client.operation.duration histogram",
       {.name = "gen_ai_client_operation_duration_seconds",
        .help = "Generative AI operation duration",
        .type = MetricType::kHistogram,
        .label_names = {"gen_ai_operation_name", "gen_ai_tool_name"},
        .buckets = DurationBounds()}},
      {"requestsTotal counter",
       {.name = "loomdesk_llm_requests_total",
        .help = "Total LLM proxy requests",
        .value = ValueKind::kInteger,
        .label_names = {"app_id", "vendor", "model", "status_code"}}},
      {"tokensTotal counter",
       {.name = "loomdesk_llm_tokens_total",
        .help = "Tokens consumed",
        .value = ValueKind::kInteger,
        .label_names = {"vendor", "model", "type"}}},
      {"costTotal counter",
       {.name = "loomdesk_llm_cost_total",
        .help = "Cumulative LLM cost",
        .value = ValueKind::kFloat,
        .label_names = {"vendor", "model", "app_id"}}},
      {"toolCallsTotal counter",
       {.name = "loomdesk_tool_calls_total",
        .help = "MCP / tool invocations",
        .value = ValueKind::kInteger,
        .label_names = {"tool_name", "app_id"}}},
      {"policyBlockTotal counter",
       {.name = "loomdesk_policy_blocks_total",
        .help = "Requests blocked by policy",
        .value = ValueKind::kInteger,
        .label_names = {"rule_name", "block_type"}}},
      {"complianceEventsTotal counter",
       {.name = "loomdesk_compliance_events_total",
        .help = "Compliance events reported by filter scripts",
        .value = ValueKind::kInteger,
        .label_names = {"event_type", "severity", "filter_name"}}},
      {"failoverTotal counter",
       {.name = "loomdesk_llm_failover_total",
        .help = "LLM requests re-routed to a failover target",
        .value = ValueKind::kInteger,
        .label_names = {"from_llm", "to_llm", "reason"}}},
      {"requestDuration histogram",
       {.name = "loomdesk_llm_request_duration_seconds",
        .help = "End-to-end LLM request latency",
        .type = MetricType::kHistogram,
        .label_names = {"vendor", "model", "streaming"},
        .buckets = {0.1, 0.5, 1, 2, 5, 10, 30, 60, 120}}},
      {"toolExecDuration histogram",
       {.name = "loomdesk_tool_execution_duration_seconds",
        .help = "Tool call latency",
        .type = MetricType::kHistogram,
        .label_names = {"tool_name"},
        .buckets = {0.01, 0.05, 0.1, 0.5, 1, 5, 10}}},
      {"inflightRequests gauge",
       {.name = "loomdesk_llm_inflight_requests",
        .help = "Currently in-flight LLM requests",
        .type = MetricType::kGauge,
        .value = ValueKind::kInteger,
        .label_names = {"vendor"}}},
  };
  // Slot i receives the family of defs[i]; for example index 5, "requestsTotal counter", fills
  // requests_total_. All slots have one type, so the assertion below catches a missing entry but
  // not two swapped ones. Add or move rows in both lists together.
  Family** slots[] = {
      &m->request_duration_,    &m->time_to_first_token_,     &m->time_per_output_token_,
      &m->token_usage_,         &m->operation_duration_,      &m->requests_total_,
      &m->tokens_total_,        &m->cost_total_,              &m->tool_calls_total_,
      &m->policy_blocks_total_, &m->compliance_events_total_, &m->failover_total_,
      &m->legacy_request_duration_, &m->tool_exec_duration_,  &m->inflight_,
  };
  static_assert(std::size(defs) == std::size(slots));
  for (size_t i = 0; i < std::size(defs); ++i) {
    // Set here rather than in each row so that no instrument in the table can miss it. target_info
    // is added after the loop and does not carry this label.
    defs[i].options.const_labels = {{"otel_scope_name", std::string(kScopeName)}};
    Result<Family*> f = m->registry_->Add(std::move(defs[i].options));
    if (!f) return Fail(Wrap(std::string("failed to create ") + defs[i].error_name, f.error()));
    *slots[i] = *f;
  }

  // The resource the instruments describe; without one of our own it is
  // the default service name of an unnamed service.
  Result<Family*> target = m->registry_->Add(
      {.name = "target_info",
       .help = "Target metadata",
       .type = MetricType::kGauge,
       .value = ValueKind::kInteger,
       .const_labels = {{"service_name",
                         std::string("unknown_service:") + program_invocation_short_name}}});
  // No member keeps this pointer, as nothing updates the gauge after the single Add(1) on its
  // label-free series.
  if (!target) return Fail(Wrap("failed to create target_info gauge", target.error()));
  (*target)->With({}).Add(1);
  return m;
}

// Values follow the label_names order given in New: app_id, vendor, model, status_code. The first
// three share one type, so a swap compiles and mislabels the series.
void Instruments::RecordRequest(std::string_view app_id, std::string_view vendor,
                                std::string_view model, int status_code) {
  IntText code(status_code);
  requests_total_->With({app_id, vendor, model, code.view()}).Inc();
}

// Makes one observation of the whole count, not one per token. For "bedrock", "prompt" and 1200,
// the histogram observes 1200 under "aws.bedrock" and "input", landing in the bucket bounded by
// 4096, while the legacy counter grows by 1200 under the raw "bedrock" and "prompt".
void Instruments::RecordTokens(std::string_view vendor, std::string_view model,
                               std::string_view token_type, int64_t count) {
  if (count == 0) return;
  token_usage_->With({"chat", GenAIProviderName(vendor), model, GenAITokenType(token_type)})
      .Observe(static_cast<double>(count));
  if (legacy_names_) {
    tokens_total_->With({vendor, model, token_type}).Add(static_cast<double>(count));
  }
}

void Instruments::RecordCost(std::string_view vendor, std::string_view model,
                             std::string_view app_id, double cost) {
  // An exact comparison: a tiny cost such as 1e-9 is still added.
  if (cost == 0) return;
  cost_total_->With({vendor, model, app_id}).Add(cost);
}

// Counts the call only; its latency is recorded separately by ObserveToolDuration. This counter
// has no generative-AI twin, so the legacy switch does not affect it.
void Instruments::RecordToolCall(std::string_view tool_name, std::string_view app_id) {
  tool_calls_total_->With({tool_name, app_id}).Inc();
}

void Instruments::RecordPolicyBlock(std::string_view rule_name, std::string_view block_type) {
  policy_blocks_total_->With({rule_name, block_type}).Inc();
}

void Instruments::RecordFailover(std::string_view from_llm, std::string_view to_llm,
                                 std::string_view reason) {
  failover_total_->With({from_llm, to_llm, reason}).Inc();
}

void Instruments::RecordComplianceEvent(std::string_view event_type, std::string_view severity,
                                        std::string_view filter_name) {
  compliance_events_total_->With({event_type, severity, filter_name}).Inc();
}

// Failed requests are timed too. Status 404 gives error_type "404", while 200 gives an empty
// value, which New permits by listing that label as optional. The legacy histogram keeps the raw
// vendor name.
void Instruments::ObserveRequestDuration(std::string_view vendor, std::string_view model,
                                         bool streaming, double seconds, int status_code) {
  IntText code(status_code);
  std::string_view error_type = status_code >= 400 ? code.view() : std::string_view();
  request_duration_->With({"chat", GenAIProviderName(vendor), model, error_type}).Observe(seconds);
  if (legacy_names_) {
    legacy_request_duration_->With({vendor, model, streaming ? "true" : "false"}).Observe(seconds);
  }
}

// Shares no series with the request durations: tools go to the client operation histogram under
// "execute_tool".
void Instruments::ObserveToolDuration(std::string_view tool_name, double seconds) {
  operation_duration_->With({"execute_tool", tool_name}).Observe(seconds);
  if (legacy_names_) tool_exec_duration_->With({tool_name}).Observe(seconds);
}

// Takes no status, so the caller must limit calls to the successful streams that the help text
// promises.
void Instruments::ObserveTimeToFirstToken(std::string_view vendor, std::string_view model,
                                          double seconds) {
  time_to_first_token_->With({"chat", GenAIProviderName(vendor), model}).Observe(seconds);
}

void Instruments::ObserveTimePerOutputToken(std::string_view vendor, std::string_view model,
                                            double seconds, int64_t output_tokens) {
  // Written as !(seconds > 0) so that NaN is rejected along with zero and negatives. The token
  // check also prevents division by zero. Two seconds over 100 tokens records 0.02, which falls in
  // the 0.025 bucket.
  if (output_tokens <= 0 || !(seconds > 0)) return;
  time_per_output_token_->With({"chat", GenAIProviderName(vendor), model})
      .Observe(seconds / static_cast<double>(output_tokens));
}

// Must be balanced by one decrement with the same vendor spelling; the label is the raw name, not
// the provider name.
void Instruments::IncrementInflight(std::string_view vendor) { inflight_->With({vendor}).Add(1); }

void Instruments::DecrementInflight(std::string_view vendor) { inflight_->With({vendor}).Add(-1); }

// Yields the same series the two methods above update, so a +1 through one route and a -1 through
// the other cancel out.
platform::prometheus::Series& Instruments::InflightSeries(std::string_view vendor) {
  return inflight_->With({vendor});
}

namespace {
// Serializes Init only; recorders never take it.
std::mutex g_init_mu;
platform::http::Handler* g_handler = nullptr;  // set with g_instruments, never freed
}  // namespace

// Concurrent first calls queue on the mutex, and the later ones get the handler already built. A
// failure stores nothing, so another call starts over and reads the environment again.
Result<platform::http::Handler> Init() {
  std::lock_guard lock(g_init_mu);
  if (g_handler != nullptr) return *g_handler;
  Result<std::unique_ptr<Instruments>> m =
      Instruments::New(LegacyNamesFromEnv(std::getenv("METRICS_LEGACY_NAMES")));
  if (!m) return Fail(m.error());
  // Both live for the rest of the process: recorders may run until exit.
  g_handler = new platform::http::Handler(platform::prometheus::NewHandler((*m)->registry()));
  // Must follow the handler's construction, since release() empties m and the registry is reached
  // through it. Giving up ownership also keeps the set alive after m goes out of scope.
  internal::g_instruments.store(m->release(), std::memory_order_release);
  return *g_handler;
}

// The null test comes first because a string_view cannot be built from null. The match is
// case-sensitive: "FALSE", "0" and an empty value all leave the names on.
bool LegacyNamesFromEnv(const char* value) {
  return value == nullptr || std::string_view(value) != "false";
}

std::string Exposition() {
  Instruments* m = internal::Active();
  return m == nullptr ? std::string() : m->registry()->Exposition();
}

}  // namespace pontrel::metrics
