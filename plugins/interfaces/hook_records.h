#pragma once
// The in-process records through which the gateway hands request,
// authentication, response and data-collection data to its plugins, and the
// interface of a data-collection plugin that runs inside the gateway.
//
// Plain values with no behaviour. A request-side record is built for one
// hook call by its caller, which owns it; plugins get it by reference. The
// plugin manager turns them into the plugin protocol's messages of the same
// names (plugins/hook_messages.h) before it calls a plugin process.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "internal/services/plugin_manager.h"
#include "platform/base/error.h"

namespace pontrel::plugins::interfaces {

// The hook kinds.
inline constexpr std::string_view kHookPreAuth = "pre_auth";
inline constexpr std::string_view kHookAuth = "auth";
inline constexpr std::string_view kHookPostAuth = "post_auth";
inline constexpr std::string_view kHookOnResponse = "on_response";
inline constexpr std::string_view kHookCustomEndpoint = "custom_endpoint";
inline constexpr std::string_view kHookDataCollection = "data_collection";
// The record kinds a data-collection plugin may take.
inline constexpr std::string_view kRecordProxyLog = "proxy_log";
inline constexpr std::string_view kRecordAnalytics = "analytics";
inline constexpr std::string_view kRecordBudget = "budget";

// One bit per request-side hook kind, for asking cheaply which kinds an
// LLM has plugins for (PluginManager::CachedHookKinds).
enum HookKindBit : uint32_t {
  kPreAuthBit = 1u << 0,
  kAuthBit = 1u << 1,
  kPostAuthBit = 1u << 2,
  kOnResponseBit = 1u << 3,
};
inline constexpr uint32_t kAllHookKindBits = kPreAuthBit | kAuthBit | kPostAuthBit | kOnResponseBit;

// The context of one proxied request.
struct PluginContext {
  std::string RequestID;  // "builtin-execution" for calls into in-process plugins
  uint64_t LLMID = 0;
  std::string LLMSlug;
  std::string Vendor;
  uint64_t AppID = 0;  // 0 before authentication
  uint64_t UserID = 0;
  // Free-form request metadata. A plugin process receives text values as
  // they are and every other value as empty text.
  std::map<std::string, boost::json::value> Metadata;
  std::map<std::string, std::string> TraceContext;
};

// An incoming HTTP request as plugins see it.
struct PluginRequest {
  std::string Method;
  std::string Path;
  std::map<std::string, std::string> Headers;  // first value of each header
  std::string Body;
  std::string RemoteAddr;
  std::shared_ptr<PluginContext> Context;
};

// A pre_auth or post_auth plugin's verdict.
struct PluginResponse {
  bool Modified = false;
  int64_t StatusCode = 0;
  std::map<std::string, std::string> Headers;
  std::string Body;
  bool Block = false;
  std::string ErrorMessage;
  std::map<std::string, std::string> ContextUpdates;
};

struct AuthRequest {
  std::string Credential;
  std::string AuthType;  // the custom authentication hook sends "bearer"
  std::shared_ptr<PluginRequest> Request;
};

struct AuthResponse {
  bool Authenticated = false;
  std::string UserID;
  std::string AppID;  // decimal digits
  std::map<std::string, std::string> Claims;
  std::string ErrorMessage;
};

// Input of the post_auth hook: the request plus what authentication found.
struct EnrichedRequest {
  std::shared_ptr<PluginRequest> Request;
  std::string UserID;
  std::string AppID;
  std::map<std::string, std::string> AuthClaims;
  bool Authenticated = false;
};

// What travels along a hook chain: the input of the chain's kind, and what
// the chain answers (PluginManager::ExecutePluginChain).
using HookValue = std::variant<std::shared_ptr<PluginRequest>, std::shared_ptr<AuthRequest>,
                               std::shared_ptr<AuthResponse>, std::shared_ptr<EnrichedRequest>,
                               std::shared_ptr<PluginResponse>>;

// A response as response hooks see it.
struct ResponseData {
  std::string RequestID;
  int64_t StatusCode = 0;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::shared_ptr<PluginContext> Context;
  int64_t LatencyMs = 0;
};

using ProxyLogData = internal::services::ProxyLogData;
using AnalyticsData = internal::services::AnalyticsData;
using BudgetUsageData = internal::services::BudgetUsageData;

struct DataCollectionResponse {
  bool Success = false;
  bool Handled = false;
  std::string ErrorMessage;
  std::map<std::string, boost::json::value> Metadata;
};

// A data-collection plugin that runs inside the gateway. Handlers are
// called with a 30 s deadline, only for the record kinds the plugin's
// configuration lists; an error marks the plugin unhealthy.
class DataCollectionPlugin {
 public:
  virtual ~DataCollectionPlugin() = default;
  virtual std::string GetHookType() = 0;  // "data_collection"
  virtual std::string GetName() = 0;
  virtual std::string GetVersion() = 0;
  virtual Result<DataCollectionResponse> HandleAnalytics(const AnalyticsData& record,
                                                         const PluginContext& context) = 0;
  virtual Result<DataCollectionResponse> HandleBudgetUsage(const BudgetUsageData& record,
                                                           const PluginContext& context) = 0;
  virtual Result<DataCollectionResponse> HandleProxyLog(const ProxyLogData& record,
                                                        const PluginContext& context) = 0;
  // Called once after construction.
  virtual Status Initialize(const std::map<std::string, boost::json::value>& config) = 0;
  virtual Status Shutdown() = 0;
};

}  // namespace pontrel::plugins::interfaces
