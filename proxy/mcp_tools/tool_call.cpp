/*
 * Runs one MCP tool call as a coroutine, from the client's flat arguments to a text result.
 * SetCaller must have stored the caller in the request's context before a handler starts; Call and
 * SessionOwner read it back under the same key. The filter runs and the operation itself may
 * block, so they go through RunBlocking instead of holding the thread that serves the coroutine.
 * Each is awaited before the next begins, which is why their lambdas can capture the coroutine's
 * locals by reference.
 */
#include "proxy/mcp_tools/tool_call.h"

#include <chrono>
#include <span>
#include <utility>

#include <boost/json/object.hpp>

#include "analytics/analytics.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "platform/async/run_blocking.h"
#include "platform/encoding/base64.h"
#include "platform/json/writer.h"
#include "platform/time/time.h"
#include "proxy/mcp_tools/tool_mapping.h"
#include "proxy/tools/tool_endpoint.h"
#include "scripting/tool_filters.h"
#include "services/service_interface.h"
#include "universalclient/answer.h"

namespace pontrel::proxy::mcp_tools {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using platform::mcp::ToolResult;
using universalclient::Answer;

// Who calls, as the handlers of the calls of one HTTP request see it.
struct Caller {
  core::AppPtr app;
  std::shared_ptr<const services::User> user;
  // May be null, in which case Call filters by the bound tool instead.
  std::shared_ptr<const models::Tool> tool;
};
// SetCaller stores a shared_ptr<const Caller> under this key, and both readers ask for exactly
// that type. Change them together.
constexpr std::string_view kCallerKey = "mcp_tools.caller";

ToolResult ErrorResult(std::string text) { return ToolResult{std::move(text), true}; }

// One text item of an answer: a text as it is, raw bytes as the JSON
// string of their base64 form, a value as compact JSON.
ToolResult ResultFromAnswer(std::string_view operation_id, const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::kText:
      return ToolResult{answer.data};
    case Answer::Kind::kBytes:
      return ToolResult{platform::json::Quote(platform::encoding::Base64Encode(answer.data))};
    case Answer::Kind::kValue:
      break;
  }
  // A value that TryWrite refuses is logged and still answered with what Write makes of it, so an
  // encoding failure does not turn a finished operation into an error.
  Result<std::string> text = platform::json::TryWrite(answer.value);
  if (!text) {
    logger::Warn().Str("operation", operation_id).Err(text.error()).Msg(
        "failed to encode MCP tool result as JSON");
    return ToolResult{platform::json::Write(answer.value)};
  }
  return ToolResult{std::move(*text)};
}

bool HasResponseFilter(const models::Tool& tool) {
  for (const models::Filter& f : tool.filters) {
    if (f.response_filter) return true;
  }
  return false;
}

// A filter run that failed fills `error` and leaves `block` empty; a verdict that blocks does the
// reverse. The client gets the same text for both, so this entry is where they can be told apart.
void LogBlocked(std::string_view message, const models::Tool& tool, std::string_view operation,
                const std::string& error, const std::string& block) {
  logger::Stderr()
      .Info()
      .Str("tool", tool.name)
      .Str("operation", operation)
      .Str("error", error)
      .Str("block", block)
      .Msg(message);
}

scripting::ToolFilterContext FilterContext() {
  scripting::ToolFilterContext ctx;
  ctx.record_events = [](const std::vector<models::ComplianceEvent>& events) {
    analytics::RecordComplianceEvents(analytics::RecordContext{}, events);
  };
  return ctx;
}

// `bound` is taken by value so that the coroutine's frame holds its own share across suspensions.
// `context` and `arguments` are references and must stay alive until the awaitable has finished.
asio::awaitable<ToolResult> Call(std::shared_ptr<const BoundOperation> bound,
                                 const platform::http::ContextValues& context,
                                 const bj::object& arguments) {
  const auto started = std::chrono::steady_clock::now();
  OperationArguments args = ArgumentsForOperation(bound->parameters, arguments);

  const std::shared_ptr<const Caller>* caller =
      context.Get<std::shared_ptr<const Caller>>(kCallerKey);
  // Two nulls end up here as one: no entry under the key, and an entry holding an empty pointer.
  // The raw pointer borrows from the context.
  const Caller* who = caller != nullptr ? caller->get() : nullptr;
  std::shared_ptr<const models::Tool> filter_tool =
      who != nullptr && who->tool != nullptr ? who->tool : bound->tool;
  // Carries just the app and the user, which is what is known of the caller here. Without a caller
  // both stay empty.
  core::RequestContext caller_rc;
  if (who != nullptr) {
    caller_rc.app = who->app;
    caller_rc.user = who->user;
  }
  const scripting::ToolFilterIdentity identity = tools::ToolFilterIdentityOf(caller_rc, *filter_tool);

  scripting::ToolCallArgs call;
  call.operation_id = bound->operation_id;
  call.parameters = std::move(args.parameters);
  call.payload = std::move(args.payload);
  Result<scripting::ToolInputVerdict> input =
      co_await platform::async::RunBlocking([&bound, &filter_tool, &call, &identity] {
        return scripting::RunToolInputFilters(FilterContext(), filter_tool->filters,
                                              bound->service.get(), std::move(call), identity);
      });
  // A failed run counts as a block, so an operation never starts on input the filters could not
  // judge. `input` is tested first because the verdict exists only on success.
  if (!input || input->block) {
    metrics::RecordPolicyBlock("tool_input", "filter");
    LogBlocked("mcp tool call blocked before dispatch", *filter_tool, bound->operation_id,
               input ? std::string() : input.error().message(),
               input && input->block ? input->block->Text() : std::string());
    co_return ErrorResult("blocked by policy");
  }

  // From here on the arguments are those of the verdict, since `call` was moved into the filters
  // and they may have changed it.
  scripting::ToolCallArgs& final_args = input->args;
  Result<Answer> answer = co_await platform::async::RunBlocking([&bound, &final_args] {
    // Stands in for absent parameters or headers, which are passed by reference. An absent payload
    // is passed as a null pointer instead.
    static const services::ValuesMap kNone;
    return bound->service->CallToolOperation(
        bound->tool->id, bound->operation_id, final_args.parameters ? *final_args.parameters : kNone,
        final_args.payload ? &*final_args.payload : nullptr,
        final_args.headers ? *final_args.headers : kNone);
  });
  // The measured time covers the argument mapping and the input filters but not the response
  // filters. A call blocked on its input has already returned and is not recorded.
  const auto ended = std::chrono::steady_clock::now();
  analytics::RecordToolCall(
      analytics::RecordContext{}, bound->operation_id, platform::time::Now(),
      std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count(),
      bound->tool->id);
  if (!answer) co_return ErrorResult(answer.error().message());

  // Without a response filter the answer keeps its kind and is never turned into a body for
  // filtering.
  if (!HasResponseFilter(*filter_tool)) co_return ResultFromAnswer(bound->operation_id, *answer);
  Result<std::string> body = tools::ToolResultBody(*answer);
  // A body that cannot be read cannot be filtered either, so it is withheld from the client rather
  // than passed on unchecked.
  if (!body) {
    logger::Stderr()
        .Error()
        .Str("tool", filter_tool->name)
        .Str("operation", bound->operation_id)
        .Str("error", body.error().message())
        .Msg("failed to read mcp tool response for filtering");
    co_return ErrorResult("blocked by policy");
  }
  Result<scripting::ToolOutputVerdict> output =
      co_await platform::async::RunBlocking([&bound, &filter_tool, &body, &identity] {
        return scripting::RunToolOutputFilters(FilterContext(), filter_tool->filters,
                                               bound->service.get(), *body, identity);
      });
  if (!output || output->block) {
    metrics::RecordPolicyBlock("tool_output", "filter");
    LogBlocked("mcp tool response blocked", *filter_tool, bound->operation_id,
               output ? std::string() : output.error().message(),
               output && output->block ? output->block->Text() : std::string());
    co_return ErrorResult("blocked by policy");
  }
  // The original answer, the body the filters read and the text they returned are combined here,
  // and the outcome is formatted just like an unfiltered answer.
  co_return ResultFromAnswer(bound->operation_id,
                             tools::ApplyFilteredToolResult(std::move(*answer), *body,
                                                            std::move(output->text)));
}

}  // namespace

platform::mcp::ToolHandler NewCallHandler(BoundOperation bound) {
  // One constant copy serves all calls of this handler. The lambda is no coroutine itself: it
  // passes a share to Call, so a running call does not depend on the lambda staying alive.
  auto shared = std::make_shared<const BoundOperation>(std::move(bound));
  return [shared](const platform::http::ContextValues& context,
                  const bj::object& arguments) -> asio::awaitable<ToolResult> {
    return Call(shared, context, arguments);
  };
}

void SetCaller(platform::http::Request& r, const core::RequestContext& rc) {
  auto caller = std::make_shared<Caller>();
  caller->app = rc.app;
  caller->user = rc.user;
  // The tool is copied, so the stored caller does not depend on the lifetime of the request
  // context it came from.
  if (rc.tool) caller->tool = std::make_shared<const models::Tool>(*rc.tool);
  r.context.Set(kCallerKey, std::shared_ptr<const Caller>(std::move(caller)));
}

}  // namespace pontrel::proxy::mcp_tools

namespace pontrel::proxy::mcp_tools {

std::string SessionOwner(const platform::http::Request& r) {
  const std::shared_ptr<const Caller>* caller = r.context.Get<std::shared_ptr<const Caller>>(kCallerKey);
  if (caller == nullptr || *caller == nullptr) return {};
  const Caller& c = **caller;
  // A missing app or user counts as id 0: app 3 without a user gives "app:3/user:0", which stays
  // distinct from the empty text for no caller at all.
  return "app:" + std::to_string(c.app ? c.app->id : 0) + "/user:" +
         std::to_string(c.user ? c.user->ID : 0);
}

}  // namespace pontrel::proxy::mcp_tools
