#pragma once
// AnalyticsPulsePlugin: the data-collection plugin that runs inside an edge.
// It buffers the edge's analytics, budget usage, proxy-log summaries,
// compliance events and tool calls in memory and sends them to the control
// side in pulses (SendAnalyticsPulse), every interval_seconds and at once
// when the buffers together hold max_buffer_size records.
//
// Nothing buffered is lost to the control side's limits or to a failed
// call:
//  - a pulse carries at most 10000 analytics, budget and proxy records
//    together (what the control side accepts); what does not fit goes in
//    the next pulse, sent right after;
//  - a pulse whose call fails is kept, with its sequence number and
//    data_from, and sent again retry_interval_secs later, up to max_retries
//    more times; at most kMaxPendingPulses wait, the oldest is dropped (and
//    logged) beyond that;
//  - Stop sends everything still buffered and waiting, each at once.
// The pulse goes through the client the getter answers at that moment, so a
// reconnected edge's new connection is used.
//
// Handlers only append under the plugin's lock; sends run on the plugin's
// own thread, without the lock. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/base/error.h"
#include "plugins/interfaces/hook_records.h"

namespace pontrel {
class AnalyticsPulse;
class AnalyticsPulseResponse;
}  // namespace pontrel

namespace pontrel::internal::plugins {

// Sends one pulse with a deadline; the control side's answer, or the call's
// error. Null when no connection is available.
using PulseSender =
    std::function<Result<pontrel::AnalyticsPulseResponse>(const pontrel::AnalyticsPulse& pulse,
                                                          std::chrono::milliseconds deadline)>;
// Answers the sender of the edge's current connection (or null).
using PulseSenderGetter = std::function<PulseSender()>;

inline constexpr size_t kMaxPulseRecords = 10000;
inline constexpr size_t kMaxPendingPulses = 10;

struct PulsePluginConfig {
  int64_t interval_seconds = 300;
  int64_t max_batch_size = 1000;  // logged only
  int64_t max_buffer_size = 10000;
  bool compression_enabled = false;  // copied into is_compressed
  bool include_proxy_summaries = false;
  bool include_request_response_data = false;
  int64_t edge_retention_hours = 24;  // read only
  std::vector<std::string> excluded_vendors;
  int64_t timeout_seconds = 30;
  int64_t max_retries = 3;
  int64_t retry_interval_secs = 5;
};

// Decodes the list entry's "config"; zero or absent take the defaults.
// "invalid plugin configuration: failed to unmarshal config: <why>".
Result<PulsePluginConfig> ParsePulsePluginConfig(const boost::json::object& config);

class AnalyticsPulsePlugin final : public ::pontrel::plugins::interfaces::DataCollectionPlugin {
 public:
  ~AnalyticsPulsePlugin() override;  // stops (final pulse) when still running

  std::string GetHookType() override { return "data_collection"; }
  std::string GetName() override { return "analytics_pulse"; }
  std::string GetVersion() override { return "1.0.0"; }
  Result<::pontrel::plugins::interfaces::DataCollectionResponse> HandleAnalytics(
      const ::pontrel::plugins::interfaces::AnalyticsData& record,
      const ::pontrel::plugins::interfaces::PluginContext& context) override;
  Result<::pontrel::plugins::interfaces::DataCollectionResponse> HandleBudgetUsage(
      const ::pontrel::plugins::interfaces::BudgetUsageData& record,
      const ::pontrel::plugins::interfaces::PluginContext& context) override;
  Result<::pontrel::plugins::interfaces::DataCollectionResponse> HandleProxyLog(
      const ::pontrel::plugins::interfaces::ProxyLogData& record,
      const ::pontrel::plugins::interfaces::PluginContext& context) override;
  void BufferComplianceEvents(std::vector<internal::services::ComplianceEventBuffer> events);
  void BufferToolCalls(std::vector<internal::services::ToolCallBuffer> calls);

  // Starts the pulse thread (the argument is not read).
  Status Initialize(const std::map<std::string, boost::json::value>& config) override;
  // Stop.
  Status Shutdown() override;
  // Ends the pulse thread, then sends what is buffered and waiting.
  Status Stop();

  struct Impl;

 private:
  friend Result<std::shared_ptr<AnalyticsPulsePlugin>> NewAnalyticsPulsePlugin(
      std::string, std::string, PulseSenderGetter, const boost::json::object&);
  AnalyticsPulsePlugin() = default;
  std::unique_ptr<Impl> impl_;
};

// "invalid plugin configuration: ..." for a configuration that does not
// decode.
Result<std::shared_ptr<AnalyticsPulsePlugin>> NewAnalyticsPulsePlugin(
    std::string edge_id, std::string edge_namespace, PulseSenderGetter sender,
    const boost::json::object& config);

}  // namespace pontrel::internal::plugins
