#pragma once
// PluginManagerInterface: the plugin manager as the server's router sees it,
// with hook kinds as plain text and hook data as generic values, and
// PluginManagerAdapter (built by NewPluginManagerAdapter), which implements
// it over the real PluginManager by converting between generic maps and the
// hook records of plugins/interfaces/hook_records.h.
//
// Generic values are boost::json values, the type the hook records already
// hold free-form maps in. "A map of text to any" is a JSON object. A
// converter takes a key only when its value has exactly the listed kind,
// else the field stays empty:
//   text, bytes            string (JSON has no bytes kind; bodies are strings)
//   unsigned integer       uint64 (a value built from an unsigned number; a
//                          parsed or signed 5 is int64 and is not taken)
//   signed integer         int64
//   bool                   bool
//   map of text to any     object
//   map of text to text    object whose every member is a string
//
// None of the conversion's log lines carries a credential, headers or
// claims. The adapter holds no state of its own beyond the manager it
// shares; it is as thread-safe as the manager.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "plugins/interfaces/hook_records.h"

namespace plugin {
class EndpointRequest;
class EndpointResponse;
}

namespace pontrel::plugins {

class PluginManager;
class EndpointChunkStream;

// A custom endpoint route as the router needs it: the manager's
// EndpointRoute without its plugin slug.
struct EndpointRouteInfo {
  uint64_t PluginID = 0;
  std::string PluginName;
  std::string Path;
  std::vector<std::string> Methods;
  bool RequireAuth = false;
  bool StreamResponse = false;
  std::string Description;
  std::map<std::string, std::string> Metadata;
};

class PluginManagerInterface {
 public:
  virtual ~PluginManagerInterface() = default;

  // Runs the LLM's chain of the hook kind ("pre_auth", "auth", "post_auth",
  // "on_response") over the input map and answers the result map
  // (convertPluginResultToMap). Any other hook text: a null value and no
  // error, and no plugin is called. Errors: the manager's, and
  // "post-auth plugin missing nested request data" when a post_auth input
  // map has no "request" object. May block.
  virtual Result<boost::json::value> ExecutePluginChain(uint64_t llm_id, std::string_view hook_type,
                                                        const boost::json::value& input,
                                                        const boost::json::value& plugin_context) = 0;
  // The route for the method (any case), plugin slug and sub-path, else the
  // slug's "/*" route; nullopt when neither exists. Never blocks.
  virtual std::optional<EndpointRouteInfo> GetEndpointRoute(std::string_view method,
                                                            std::string_view plugin_name,
                                                            std::string_view sub_path) = 0;
  // The LLM's loaded plugins of the hook kind, one object each ("ID",
  // "Name", "HookType", "IsHealthy", "IsGlobal", "IsExternal"; never its
  // configuration). Any other hook text: a null value and no error. May block.
  virtual Result<boost::json::value> GetPluginsForLLM(uint64_t llm_id, std::string_view hook_type) = 0;
  // As PluginManager's.
  virtual Result<plugin::EndpointResponse> HandleEndpointRequest(
      uint64_t plugin_id, const plugin::EndpointRequest& request, std::chrono::milliseconds timeout) = 0;
  virtual Result<std::unique_ptr<EndpointChunkStream>> HandleEndpointRequestStream(
      uint64_t plugin_id, const plugin::EndpointRequest& request, std::chrono::milliseconds timeout) = 0;
  virtual bool IsPluginLoaded(uint64_t plugin_id) = 0;
  virtual Status RefreshLLMPluginMapping(uint64_t llm_id) = 0;
};

// Wraps the service container's plugin manager. Anything but a
// PluginManager (a null pointer included) is a start-up programming error:
// it is logged at fatal level and the process ends with status 1.
std::shared_ptr<PluginManagerInterface> NewPluginManagerAdapter(
    std::shared_ptr<internal::services::PluginManagerInterface> manager);

// A hook's data on either side of the conversion: a generic value left as
// it is, or one of the hook records (a null pointer is no record).
using HookData = std::variant<boost::json::value, std::shared_ptr<interfaces::PluginRequest>,
                              std::shared_ptr<interfaces::AuthRequest>,
                              std::shared_ptr<interfaces::AuthResponse>,
                              std::shared_ptr<interfaces::EnrichedRequest>,
                              std::shared_ptr<interfaces::PluginResponse>,
                              std::shared_ptr<interfaces::ResponseData>>;

// "request_id", "llm_id", "llm_slug", "vendor", "app_id", "user_id",
// "metadata", "trace_context"; a value that is not an object gives an
// empty context.
interfaces::PluginContext convertMapToPluginContext(const boost::json::value& value);

// The hook's input record: "auth" an AuthRequest, "pre_auth" a
// PluginRequest, "post_auth" an EnrichedRequest, "on_response" a
// ResponseData. A value that is not an object, or another hook text, is
// given back unchanged. A post_auth map without a "request" object is
// logged at error level with the kind found and fails with
// "post-auth plugin missing nested request data".
Result<HookData> convertMapToPluginRequest(const boost::json::value& input, std::string_view hook_type);

// The chain's result as a map; see the adapter's ExecutePluginChain. An
// input record given back by the chain maps with "modified" true.
boost::json::object convertPluginResultToMap(const HookData& result, std::string_view hook_type);

}  // namespace pontrel::plugins
