/*
 * Forwards what the analytics facade reports to the process-wide metrics functions, through a
 * recorder that keeps no state of its own.
 */
#include "internal/server/analytics_metrics.h"

#include "metrics/metrics.h"

namespace pontrel::internal::server {
namespace {

class AnalyticsMetrics final : public analytics::MetricsRecorder {
 public:
  // The app ID comes first here but last in AddCost and CountToolCall. These are all string views,
  // so swapped arguments would still compile and would only mislabel the metrics.
  void CountRequest(std::string_view app_id, std::string_view vendor, std::string_view model,
                    int64_t status) override {
    // The status arrives as 64 bits and is narrowed to int, which HTTP status codes fit easily.
    metrics::RecordRequest(app_id, vendor, model, static_cast<int>(status));
  }
  void CountTokens(std::string_view vendor, std::string_view model, std::string_view kind,
                   int64_t tokens) override {
    metrics::RecordTokens(vendor, model, kind, tokens);
  }
  void AddCost(std::string_view vendor, std::string_view model, std::string_view app_id,
               double cost) override {
    metrics::RecordCost(vendor, model, app_id, cost);
  }
  void CountToolCall(std::string_view tool, std::string_view app_id) override {
    metrics::RecordToolCall(tool, app_id);
  }
  void ObserveToolDuration(std::string_view tool, double seconds) override {
    metrics::ObserveToolDuration(tool, seconds);
  }
  void CountComplianceEvent(std::string_view event_type, std::string_view severity,
                            std::string_view filter) override {
    metrics::RecordComplianceEvent(event_type, severity, filter);
  }
};

}  // namespace

// Each call makes a new recorder; since it has no fields, separate instances behave alike.
std::shared_ptr<analytics::MetricsRecorder> NewAnalyticsMetricsRecorder() {
  return std::make_shared<AnalyticsMetrics>();
}

}  // namespace pontrel::internal::server
