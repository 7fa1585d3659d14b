#pragma once
// The process-wide recording facade. The proxy hands it, after each proxied
// request, the proxy log and then the chat record; filter scripts hand it
// tool calls and compliance events. It forwards each record to the one
// installed AnalyticsHandler and records the matching metrics.
//
// Handlers must return at once (queue and go): the facade's read lock is
// held during the forwarding, and SetHandler waits for it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "platform/time/time.h"

namespace pontrel::analytics {

// The hop header that carries a model router's decision id from the router
// to the proxy, and the request-context key under which the router marks
// the request it forwards (so the proxy can tell its own header from one a
// client sent).
inline constexpr std::string_view kRouterDecisionHeader = "X-Pontrel-Router-Decision";
inline constexpr std::string_view kRouterDecisionContextKey = "router_decision_id";

// What the request that produced a record knows about itself.
struct RecordContext {
  // The model router's decision for this request (the router's hop header);
  // empty when the request was not routed or the id is unknown.
  std::string router_decision_id;
  // Unique per proxied request: pairs its proxy log with its chat record.
  // Empty falls back to pairing by app and second.
  std::string request_task_id;
};

class AnalyticsHandler {
 public:
  virtual ~AnalyticsHandler() = default;
  virtual void RecordChatLogEntry(const RecordContext& ctx, const models::LLMChatLogEntry& e) = 0;
  virtual void RecordChatRecord(const RecordContext& ctx, const models::LLMChatRecord& r) = 0;
  // Takes a record the caller is done with; a handler that keeps records
  // moves it instead of copying. By default the same as the copying call.
  virtual void RecordChatRecord(const RecordContext& ctx, models::LLMChatRecord&& r) {
    RecordChatRecord(ctx, static_cast<const models::LLMChatRecord&>(r));
  }
  virtual void RecordChatRecordsBatch(const RecordContext& ctx,
                                      std::vector<models::LLMChatRecord> records) = 0;
  virtual void RecordComplianceEvents(const RecordContext& ctx,
                                      const std::vector<models::ComplianceEvent>& events) = 0;
  virtual void RecordProxyLog(const RecordContext& ctx, const models::ProxyLog& log) = 0;
  virtual void RecordProxyLog(const RecordContext& ctx, models::ProxyLog&& log) {
    RecordProxyLog(ctx, static_cast<const models::ProxyLog&>(log));
  }
  virtual void RecordProxyLogsBatch(const RecordContext& ctx,
                                    std::vector<models::ProxyLog> logs) = 0;
  virtual void RecordToolCall(const RecordContext& ctx, std::string_view tool_name,
                              platform::time::Time at, int64_t exec_time_ms, uint64_t tool_id) = 0;
};

// The metrics the facade records. Until the server initialises metrics the
// facade holds one that does nothing.
class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;
  virtual void CountRequest(std::string_view app_id, std::string_view vendor,
                            std::string_view model, int64_t status) = 0;
  virtual void CountTokens(std::string_view vendor, std::string_view model, std::string_view kind,
                           int64_t tokens) = 0;
  virtual void AddCost(std::string_view vendor, std::string_view model, std::string_view app_id,
                       double cost) = 0;
  virtual void CountToolCall(std::string_view tool, std::string_view app_id) = 0;
  virtual void ObserveToolDuration(std::string_view tool, double seconds) = 0;
  virtual void CountComplianceEvent(std::string_view event_type, std::string_view severity,
                                    std::string_view filter) = 0;
};

// Replaces the installed handler (null removes it).
void SetHandler(std::shared_ptr<AnalyticsHandler> handler);
void SetMetricsRecorder(std::shared_ptr<MetricsRecorder> metrics);

// Forward a record to the handler. A record passed by value is handed on by
// move, so a caller that is done with it writes std::move and copies nothing.
void RecordProxyLog(const RecordContext& ctx, models::ProxyLog log);
void RecordChatRecord(const RecordContext& ctx, models::LLMChatRecord record);
void RecordToolCall(const RecordContext& ctx, std::string_view tool_name, platform::time::Time at,
                    int64_t exec_time_ms, uint64_t tool_id);
void RecordComplianceEvents(const RecordContext& ctx,
                            const std::vector<models::ComplianceEvent>& events);

}  // namespace pontrel::analytics
