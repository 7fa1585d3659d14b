#pragma once
// Tool-call filters: a tool's filter scripts run around each call of one of
// its operations. Request-direction filters (response_filter false) see the
// call's arguments as JSON before the call is dispatched and may block it or
// rewrite its parameters, payload and headers, never which operation is
// called; response-direction filters see the tool's answer text and may
// block it or rewrite it.
//
// The proxy's tool endpoints call RunToolInputFilters before dispatching and
// RunToolOutputFilters on the answer (when the tool has a response-direction
// filter). They refuse the call with "blocked by policy" on a block and on
// an error alike: tool calls fail closed.
//
// Every run goes through a ScriptRunner (script_runner.h) with the input
// fields of a tool call: "raw_input" the text, "messages" one "tool" message
// holding it, "context" the caller's identity (ScriptContext), "is_chat",
// "is_response" for the answer direction. Compliance events (the scripts'
// own, or one critical "tool_input_blocked" / "tool_output_blocked" event
// when a filter blocks or fails without reporting any) go to the caller's
// sink.
//
// Functions block for the scripts they run: call them on the blocking pool.
// Safe from any number of threads.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/tengo/host_value.h"
#include "scripting/script_runner.h"
#include "services/service_interface.h"

namespace pontrel::scripting {

// The arguments of one tool call as filters see them; JSON keys in this
// order, an absent map written as null.
struct ToolCallArgs {
  std::string operation_id;
  std::optional<services::ValuesMap> parameters;  // path and query parameters
  std::optional<services::PayloadMap> payload;    // the operation's JSON body
  std::optional<services::ValuesMap> headers;     // extra request headers
};
BOOST_DESCRIBE_STRUCT(ToolCallArgs, (), (operation_id, parameters, payload, headers))

// Who makes the call. The proxy's endpoints fill app, user, tool ID and
// name, and leave the session, call ID and chat flag empty.
struct ToolFilterIdentity {
  uint64_t app_id = 0;
  uint64_t user_id = 0;  // 0 when none
  uint64_t tool_id = 0;
  std::string tool_name;
  std::string session_id;  // may be empty
  std::string call_id;     // may be empty
  bool is_chat = false;
};

// What scripts see as input.context: "tool_id", "tool_name", "app_id",
// "user_id", and "session_id" and "call_id" when not empty.
platform::tengo::HostMap ScriptContext(const ToolFilterIdentity& identity);

// A call a filter refused.
struct ToolBlock {
  std::string filter_name;
  std::string reason;  // the script's message, or "blocked by policy"
  // "blocked by filter '<name>': <reason>"
  std::string Text() const;
};

// Receives the compliance events of one filter run, in one call. The proxy
// passes the analytics facade's RecordComplianceEvents.
using ComplianceSink = std::function<void(const std::vector<models::ComplianceEvent>&)>;

// What a run of a tool's filters needs beyond the call itself.
struct ToolFilterContext {
  // Where compliance events go; null drops them.
  ComplianceSink record_events;
  // The request's stop: a client that went away ends the scripts' calls.
  std::stop_token stop;
  RunnerSettings settings;
  ProgramCache* cache = nullptr;  // the process-wide cache when null
};

struct ToolInputVerdict {
  ToolCallArgs args;  // as the filters left them; the operation never changes
  std::optional<ToolBlock> block;
};

struct ToolOutputVerdict {
  std::string text;  // the answer as the filters left it; as it came on a block
  std::optional<ToolBlock> block;
};

// Runs the request-direction filters in order over the JSON of the call,
// stopping at the first block. With none, the arguments come back as given.
// A filter's non-empty payload that differs from the current JSON is read
// as the new arguments: their parameters, payload and headers replace the
// call's (a member left out becomes absent); another "operation_id" is
// ignored with a warning. Errors: "failed to encode tool arguments for
// filtering: %w", "filter '<name>' error: %w" (the script failed),
// "filter '<name>' returned an invalid tool argument payload: %w",
// "failed to re-encode tool arguments after filter '<name>': %w".
Result<ToolInputVerdict> RunToolInputFilters(const ToolFilterContext& ctx,
                                             std::span<const models::Filter> filters,
                                             services::ServiceInterface* service,
                                             ToolCallArgs args,
                                             const ToolFilterIdentity& identity);

// Runs the response-direction filters in order over the answer text, each
// non-empty payload that differs becoming the text the next one sees.
// Errors: "filter '<name>' error: %w".
Result<ToolOutputVerdict> RunToolOutputFilters(const ToolFilterContext& ctx,
                                               std::span<const models::Filter> filters,
                                               services::ServiceInterface* service,
                                               std::string text,
                                               const ToolFilterIdentity& identity);

}  // namespace pontrel::scripting
