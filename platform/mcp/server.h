#pragma once
// Server: the Model Context Protocol's JSON-RPC 2.0 side for a server that
// offers tools: initialize, ping, tools/list and tools/call, whatever
// transport carried the message (streamable_http.h, sse_transport.h).
//
// A server is filled with AddTool before it serves and is not changed
// afterwards; from then on Dispatch may run from any number of threads at
// once. Tool handlers run on the executor of the coroutine that awaits
// Dispatch, with the context values of the HTTP request that delivered the
// call; a handler never fails the protocol: what it answers is the tool
// result the client sees.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "platform/http/context_values.h"

namespace pontrel::platform::mcp {

// The protocol revisions this server speaks, newest first. An initialize
// that asks for one of them gets it; any other gets the newest.
std::span<const std::string_view> SupportedProtocolVersions();
bool IsSupportedProtocolVersion(std::string_view version);

// Hints about a tool's effect, announced with it.
struct ToolAnnotations {
  bool readOnlyHint = false;
  bool destructiveHint = true;
  bool idempotentHint = false;
  bool openWorldHint = true;
};

struct Tool {
  std::string name;
  std::string description;
  // The JSON Schema of the arguments, as compact JSON text of an object.
  std::string input_schema = R"({"type":"object"})";
  std::optional<ToolAnnotations> annotations;
};

// What a call answers: one text item, flagged as an error or not.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

// Runs one call. `context` holds the values of the HTTP request that
// delivered it; `arguments` the call's "arguments" (empty when it sent
// none). Both live until the handler's coroutine ends.
using ToolHandler = std::function<boost::asio::awaitable<ToolResult>(
    const http::ContextValues& context, const boost::json::object& arguments)>;

struct ServerInfo {
  std::string name;
  std::string version;
};

// One message (or batch) handled: the responses in wire form and what the
// transport must know about it.
struct DispatchResult {
  // Compact JSON of the reply: one response object, or an array of them for
  // a batch; empty when the message held no request (notifications and
  // client responses only).
  std::string reply;
  // The message was an initialize request; `protocol_version` is what it
  // was answered with.
  bool initialize = false;
  std::string protocol_version;
};

class Server {
 public:
  explicit Server(ServerInfo info);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a tool; tools are listed in the order they were added. A second
  // tool of the same name replaces the first. Call before serving only.
  void AddTool(Tool tool, ToolHandler handler);

  // Handles one parsed message: a request, a notification, a response, or
  // a batch of them (see InspectMessage for what the transport checks
  // first). The message must stay alive until the coroutine ends.
  boost::asio::awaitable<DispatchResult> Dispatch(const boost::json::value& message,
                                                  const http::ContextValues& context) const;

  // The tools as tools/list answers them ({"tools":[...]}).
  std::string ToolListJson() const;
  const ServerInfo& info() const { return info_; }

 private:
  struct Entry;
  ServerInfo info_;
  std::vector<Entry> tools_;
};

// What a transport must know of a message before it dispatches it.
struct MessageShape {
  // An object, or a non-empty array of objects.
  bool valid = false;
  // Holds an initialize request.
  bool has_initialize = false;
  // Holds at least one request (a "method" with an "id"); otherwise only
  // notifications and responses, which get no reply.
  bool has_requests = false;
  bool batch = false;
};
MessageShape InspectMessage(const boost::json::value& message);

// A JSON-RPC error response with a null id (for transport-level refusals).
std::string ErrorResponse(int code, std::string_view message);

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

}  // namespace pontrel::platform::mcp
