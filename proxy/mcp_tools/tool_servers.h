#pragma once
// ToolServers: the MCP server of each tool, built on first use from the
// tool's OpenAPI document and its list of available operations, kept, and
// built again when the tool changes; and the stage that serves the three
// MCP routes of a tool over it.
//
// An entry is keyed by the tool's ID and used while the tool's version
// (its ID, last change, document and operation list) and operation hash are
// those it was built from. Builds are single-flight per tool: requests for
// a tool whose server is being built wait for that build (without holding
// a thread), and builds of different tools run side by side. A failed
// build stores nothing; the requests that waited for it get its error, and
// the next request tries again. Entries are never removed otherwise.
//
// The HTTP+SSE transport announces "<base>/tools/<stored slug>/mcp/message"
// where <base> is PROXY_URL when it is an absolute URL, else the scheme
// (https over TLS or with "X-Forwarded-Proto: https") and Host of the
// request that opens the stream, computed for that request and never kept.
// Thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/request_context.h"

namespace pontrel::platform::mcp {
class Server;
class StreamableHttpTransport;
class SseTransport;
}  // namespace pontrel::platform::mcp
namespace pontrel::services {
class ServiceInterface;
}

namespace pontrel::proxy::mcp_tools {

// SHA-256 (lower-case hex) of the ID, 0, UpdatedAt in Unix nanoseconds, 0,
// the document text, 0, the operation list.
std::string ToolCacheVersion(const models::Tool& tool);
// Empty without operations; else SHA-256 of "<version>:<operations>",
// `version` being ToolCacheVersion(tool).
std::string OperationHash(const models::Tool& tool, std::string_view version);

struct ServerEntry {
  std::shared_ptr<platform::mcp::Server> server;
  std::shared_ptr<platform::mcp::StreamableHttpTransport> streamable;
  std::shared_ptr<platform::mcp::SseTransport> sse;
  std::string tool_version;
  std::string operation_hash;
};

class ToolServers {
 public:
  // `service` makes the calls. `proxy_url` stands for PROXY_URL; without
  // one, the shared application configuration's is read at the first build.
  explicit ToolServers(std::shared_ptr<services::ServiceInterface> service,
                       std::optional<std::string> proxy_url = std::nullopt);
  ~ToolServers();

  // The entry for `tool` as it is now. Errors: "tool has no OpenAPI
  // specification", "failed to decode Base64 OpenAPI spec: <cause>",
  // "failed to create universalclient: <cause>", "failed to list
  // operations: <cause>", "tool has no whitelisted operations", "no
  // whitelisted operations found in swagger spec", "failed to convert
  // operations to tools: <cause>".
  boost::asio::awaitable<Result<std::shared_ptr<const ServerEntry>>> ForTool(
      const models::Tool& tool);

  // Servers built so far (successful builds), for tests.
  uint64_t builds() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> SlotFor(uint64_t tool_id);

  const std::shared_ptr<services::ServiceInterface> service_;
  const std::optional<std::string> proxy_url_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Slot>> slots_;  // guarded by mu_
  std::shared_ptr<std::atomic<uint64_t>> builds_;
};

// The stage of "/tools/{toolSlug}/mcp" (streamable HTTP),
// "/tools/{toolSlug}/mcp/sse" (event stream) and
// "/tools/{toolSlug}/mcp/message" (posted messages), after the credential
// check: it checks that the check resolved the path's tool, finds the
// tool's server and hands the request to the transport the path names,
// with the caller (app, user, tool) in the request's context for the call
// handlers. Refusals: 401 "Tool context not found, authentication likely
// failed." and 401 "invalid credential" (both with the challenge), 500
// "failed to initialize MCP server" with the build's error.
boost::asio::awaitable<core::Next> ServeToolServer(core::State& state, core::RequestContext& rc,
                                                   platform::http::Request& r,
                                                   platform::http::ResponseWriter& w);

}  // namespace pontrel::proxy::mcp_tools
