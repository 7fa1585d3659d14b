#pragma once
// What the gateway services need of the plugin manager: the global
// data-collection plugins (offered proxy logs, analytics and budget records,
// and able to take over their storage) and the plugins' health. The plugin
// runtime implements it; until it is in place the container holds
// NewNullPluginManager(): no plugins, always ready.
//
// Implementations are safe for concurrent use and may block (a plugin call
// may take seconds): call them off the request path.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/time/time.h"

namespace pontrel::internal::services {

using Time = platform::time::Time;

// Handed to plugins for the hook kind "proxy_log".
struct ProxyLogData {
  uint64_t AppID = 0;
  uint64_t UserID = 0;
  std::string Vendor;
  std::string RequestBody;
  std::string ResponseBody;
  int64_t ResponseCode = 0;
  Time Timestamp{};
  std::string RequestID;
};

// Handed to plugins for the hook kind "analytics".
struct AnalyticsData {
  uint64_t LLMID = 0;
  std::string ModelName;
  std::string Vendor;
  int64_t PromptTokens = 0;
  int64_t ResponseTokens = 0;
  int64_t CacheWritePromptTokens = 0;
  int64_t CacheReadPromptTokens = 0;
  int64_t TotalTokens = 0;
  double Cost = 0;  // ten-thousandths of the currency unit
  std::string Currency;
  uint64_t AppID = 0;
  uint64_t UserID = 0;
  Time Timestamp{};
  int64_t ToolCalls = 0;
  int64_t Choices = 0;
  std::string RequestID;
  int64_t StatusCode = 0;
  std::string RequestBody;
  std::string ResponseBody;
  std::optional<uint64_t> FailoverFromLLMID;
  int64_t FailoverAttempt = 0;
};

// Handed to plugins for the hook kind "budget".
struct BudgetUsageData {
  uint64_t AppID = 0;
  uint64_t LLMID = 0;
  int64_t TokensUsed = 0;
  double Cost = 0;  // ten-thousandths of the currency unit
  int64_t RequestsCount = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  Time PeriodStart{};
  Time PeriodEnd{};
  Time Timestamp{};
  std::string RequestID;
};

struct ToolCallBuffer {
  uint32_t ToolID = 0;
  std::string OperationID;
  int32_t ExecTimeMs = 0;
  Time Timestamp{};
};

struct ComplianceEventBuffer {
  uint32_t AppID = 0;
  uint32_t UserID = 0;
  uint32_t LLMID = 0;
  std::string FilterName, FilterScope, EventType, Severity, Description, Metadata, Vendor,
      ModelName;
  Time Timestamp{};
};

class PluginManagerInterface {
 public:
  virtual ~PluginManagerInterface() = default;

  // Offers the record to the healthy global plugins of that hook kind.
  virtual Status ExecuteDataCollection(const ProxyLogData& record) = 0;
  virtual Status ExecuteDataCollection(const AnalyticsData& record) = 0;
  virtual Status ExecuteDataCollection(const BudgetUsageData& record) = 0;
  // False when no plugin can take records, so that a caller need not read
  // what it would offer them.
  virtual bool CollectsData() { return true; }
  // True when a healthy plugin of the hook kind stores its records instead
  // of the database.
  virtual bool ShouldReplaceDatabaseStorage(std::string_view hook_kind) = 0;
  virtual void BufferToolCalls(std::vector<ToolCallBuffer> calls) = 0;
  virtual void BufferComplianceEvents(std::vector<ComplianceEventBuffer> events) = 0;

  // False while any plugin is "failed" or "loading".
  virtual bool IsAllPluginsReady() = 0;
  // "total_plugins", "ready_plugins", "loading_plugins", "failed_plugins",
  // "unknown_plugins", "oci_plugins", "cached_oci_plugins".
  virtual std::map<std::string, int64_t> GetPluginHealthSummary() = 0;
  virtual bool HasOCIClient() = 0;
  // Stops the plugins the manager started, within `deadline`; the server's
  // shutdown calls it first.
  virtual Status Shutdown(std::chrono::milliseconds deadline) {
    (void)deadline;
    return {};
  }
};

std::shared_ptr<PluginManagerInterface> NewNullPluginManager();

}  // namespace pontrel::internal::services
