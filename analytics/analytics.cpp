/*
 * Keeps one handler and one metrics recorder behind a reader-writer lock and passes incoming
 * records to both. The Record functions take the lock shared, so requests on different threads can
 * record at the same time. The two setters take it exclusively, so a swap waits until the calls in
 * progress have returned. A handler must therefore not call a setter from inside a Record call, as
 * that thread would wait for itself.
 */
#include "analytics/analytics.h"

#include <mutex>
#include <shared_mutex>

namespace pontrel::analytics {
namespace {

// Stands in while no recorder is installed, so the Record functions can use metrics without a null
// check.
class NoMetrics final : public MetricsRecorder {
 public:
  void CountRequest(std::string_view, std::string_view, std::string_view, int64_t) override {}
  void CountTokens(std::string_view, std::string_view, std::string_view, int64_t) override {}
  void AddCost(std::string_view, std::string_view, std::string_view, double) override {}
  void CountToolCall(std::string_view, std::string_view) override {}
  void ObserveToolDuration(std::string_view, double) override {}
  void CountComplianceEvent(std::string_view, std::string_view, std::string_view) override {}
};

struct Facade {
  std::shared_mutex mu;  // held for reading across a forward and its metrics
  std::shared_ptr<AnalyticsHandler> handler;
  std::shared_ptr<MetricsRecorder> metrics = std::make_shared<NoMetrics>();
};

// The object is created on first use and never deleted, so calls made while static objects are
// being destroyed still find a live lock.
Facade& State() {
  static Facade* f = new Facade();
  return *f;
}

}  // namespace

void SetHandler(std::shared_ptr<AnalyticsHandler> handler) {
  Facade& f = State();
  std::unique_lock lock(f.mu);
  f.handler = std::move(handler);
}

void SetMetricsRecorder(std::shared_ptr<MetricsRecorder> metrics) {
  Facade& f = State();
  std::unique_lock lock(f.mu);
  // Null puts the no-op recorder back, which keeps metrics non-null at all times.
  f.metrics = metrics ? std::move(metrics) : std::make_shared<NoMetrics>();
}

void RecordProxyLog(const RecordContext& ctx, models::ProxyLog log) {
  Facade& f = State();
  std::shared_lock lock(f.mu);
  // The metrics read the log before the handler takes it.
  f.metrics->CountRequest(std::to_string(log.AppID), log.Vendor, log.ModelName, log.ResponseCode);
  if (f.handler) f.handler->RecordProxyLog(ctx, std::move(log));
}

void RecordChatRecord(const RecordContext& ctx, models::LLMChatRecord r) {
  Facade& f = State();
  std::shared_lock lock(f.mu);
  // The counters come first because the handler call below moves r away.
  f.metrics->CountTokens(r.Vendor, r.Name, "prompt", r.PromptTokens);
  f.metrics->CountTokens(r.Vendor, r.Name, "completion", r.ResponseTokens);
  f.metrics->CountTokens(r.Vendor, r.Name, "cache_read", r.CacheReadPromptTokens);
  f.metrics->CountTokens(r.Vendor, r.Name, "cache_write", r.CacheWritePromptTokens);
  f.metrics->AddCost(r.Vendor, r.Name, std::to_string(r.AppID), r.Cost);
  if (f.handler) f.handler->RecordChatRecord(ctx, std::move(r));
}

void RecordToolCall(const RecordContext& ctx, std::string_view tool_name, platform::time::Time at,
                    int64_t exec_time_ms, uint64_t tool_id) {
  Facade& f = State();
  std::shared_lock lock(f.mu);
  if (f.handler) f.handler->RecordToolCall(ctx, tool_name, at, exec_time_ms, tool_id);
  f.metrics->CountToolCall(tool_name, std::to_string(tool_id));
  // Milliseconds become seconds: 250 is observed as 0.25.
  f.metrics->ObserveToolDuration(tool_name, static_cast<double>(exec_time_ms) / 1000);
}

void RecordComplianceEvents(const RecordContext& ctx,
                            const std::vector<models::ComplianceEvent>& events) {
  if (events.empty()) return;
  Facade& f = State();
  std::shared_lock lock(f.mu);
  if (f.handler) f.handler->RecordComplianceEvents(ctx, events);
  for (const models::ComplianceEvent& e : events) {
    f.metrics->CountComplianceEvent(e.event_type, e.severity, e.filter_name);
  }
}

}  // namespace pontrel::analytics
