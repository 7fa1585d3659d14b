#pragma once
// The REST face of a tool: one call of one operation, posted to
// "/tools/<slug>" by a client of an app entitled to the tool, run through
// the tool's filters and performed with the tool's own credentials.
//
// The MCP face of the same tool shares the pieces below the handler: the
// filter identity, the call through the filters (RunToolCall) and the two
// routines that turn a result into the text response filters see and back.
//
// Everything here runs on the request's coroutine; the filter scripts and
// the operation call go to the blocking pool.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "proxy/core/request_context.h"
#include "scripting/tool_filters.h"
#include "universalclient/answer.h"

namespace pontrel::proxy::core {
class State;
}

namespace pontrel::proxy::tools {

// Who makes a call, for the filters: the context's app and user (0 when
// none), the tool's ID and name; no session, no call ID, not a chat.
scripting::ToolFilterIdentity ToolFilterIdentityOf(const core::RequestContext& rc,
                                                   const models::Tool& tool);

// The text response filters see of a result: bytes and texts as they are,
// a value as its compact JSON.
Result<std::string> ToolResultBody(const universalclient::Answer& result);

// The result after the response filters turned `body` into `filtered`:
// unchanged when the text is; the filtered text for a text or bytes result;
// else the filtered text parsed as JSON, or as a text when it does not parse.
universalclient::Answer ApplyFilteredToolResult(universalclient::Answer result,
                                                std::string_view body, std::string filtered);

// The body of a successful reply: a text beginning with "{" or "[" as it is,
// without a line end; anything else as JSON (bytes as a base64 string, a
// value with its objects' members sorted) followed by a line end.
std::string ToolReplyBody(const universalclient::Answer& result);

// How a call through the filters ended.
struct ToolCallOutcome {
  enum class Stage {
    kDone,              // `result` holds the (filtered) result
    kInputBlocked,      // an input filter blocked the call or failed: `error`
    kCallFailed,        // the operation failed: `error`
    kResultUnreadable,  // the result had no text for the response filters: `error`
    kOutputBlocked,     // a response filter blocked the result or failed: `error`
  };
  Stage stage = Stage::kDone;
  universalclient::Answer result;
  Error error;
};

// Input filters, the operation call, its analytics record (on success and
// failure alike, with the time it took), then the response filters when the
// tool has any. Blocks and filter failures are counted as policy blocks
// ("tool_input" / "tool_output", "filter") and logged ("tool call blocked
// before dispatch", "tool response blocked") here; the caller answers.
boost::asio::awaitable<ToolCallOutcome> RunToolCall(core::State& state,
                                                    const core::RequestContext& rc,
                                                    const models::Tool& tool,
                                                    scripting::ToolCallArgs args);

// The route's stage after the credential check: reads the call from the
// body, checks the operation against the tool's available operations
// (403 "blocked by policy" before any filter), runs it and answers.
boost::asio::awaitable<core::Next> HandleToolRequest(core::State& state, core::RequestContext& rc,
                                                     platform::http::Request& r,
                                                     platform::http::ResponseWriter& w);

// GET and OPTIONS of "/.well-known/oauth-protected-resource": the OAuth
// protected-resource metadata document, with CORS headers.
boost::asio::awaitable<core::Next> HandleOAuthProtectedResourceMetadata(
    core::State& state, core::RequestContext& rc, platform::http::Request& r,
    platform::http::ResponseWriter& w);

// The document's "resource": PROXY_OAUTH_METADATA_URL's scheme and host
// when it is such a URL, else PROXY_URL (one trailing "/" removed) when it
// is one, else the request's scheme and Host header.
std::string ProtectedResourceBaseURI(std::string_view metadata_url, std::string_view proxy_url,
                                     const platform::http::Request& r);

}  // namespace pontrel::proxy::tools
