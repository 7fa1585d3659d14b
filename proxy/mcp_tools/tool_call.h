#pragma once
// The call handler of one MCP tool: what happens when an MCP client calls
// one operation of a tool.
//
// It rebuilds the operation's parameters and body from the flat arguments
// (tool_mapping.h), runs the tool's input filters, calls the operation,
// records the call for analytics (success and failure alike, its time
// counted from the handler's start), runs the response filters when the
// tool has any, and answers one text item. A filter that blocks or fails
// answers the error result "blocked by policy" (and counts a policy
// block); a failed operation answers its error's text as an error result.
// It never fails the protocol.
//
// The filters run for the tool the credential check resolved for the
// request (SetCaller), which is the tool the server was built from unless
// that changed since; the call itself is the bound tool's. Handlers share
// nothing mutable; any number run at once.

#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "models/records.h"
#include "platform/http/request.h"
#include "platform/mcp/server.h"
#include "proxy/core/request_context.h"

namespace pontrel::services {
class ServiceInterface;
}

namespace pontrel::proxy::mcp_tools {

// What a handler is bound to when the server is built; never changed after.
struct BoundOperation {
  std::shared_ptr<services::ServiceInterface> service;
  std::shared_ptr<const models::Tool> tool;
  std::string operation_id;
  // The operation's parameters schema as AsTool gave it.
  boost::json::value parameters;
};

platform::mcp::ToolHandler NewCallHandler(BoundOperation bound);

// Puts the caller the credential check found (app, user, tool) into the
// request's context values, where the handlers of the calls it delivers
// read it.
void SetCaller(platform::http::Request& r, const core::RequestContext& rc);

// Who owns the MCP sessions a request opens or uses: its caller's app and
// user ("app:<id>/user:<id>"), so one caller cannot act in another's
// session even with its identifier. Empty without a caller.
std::string SessionOwner(const platform::http::Request& r);

}  // namespace pontrel::proxy::mcp_tools
