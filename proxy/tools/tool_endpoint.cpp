/*
 * Takes a tool call from the request body to the reply: the body is decoded, the operation is
 * checked against the tool's list, then input filters, the operation and, where the tool has them,
 * response filters run one after another. Each of these runs as a job on the blocking pool while
 * the coroutine waits. RunToolCall writes no reply; it reports how far the call got as a stage,
 * and HandleToolRequest turns that stage into an HTTP status. The result helpers change a result
 * into text for the filters, back again, and finally into the reply body. A second handler builds
 * the OAuth metadata document from the global configuration and the request.
 */
#include "proxy/tools/tool_endpoint.h"

#include <chrono>
#include <memory>
#include <vector>
#include <utility>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "analytics/analytics.h"
#include "config/app_conf.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "pkg/corsutil/corsutil.h"
#include "platform/async/run_blocking.h"
#include "platform/encoding/base64.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/time/time.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/state.h"
#include "services/service_interface.h"

namespace pontrel::proxy::tools {
namespace {

namespace http = platform::http;
namespace json = boost::json;
using platform::async::RunBlocking;
using universalclient::Answer;

// Built anew inside each filter job. The callback captures nothing, so it stays usable however
// long the job outlives the request.
scripting::ToolFilterContext FilterContext() {
  scripting::ToolFilterContext ctx;
  ctx.record_events = [](const std::vector<models::ComplianceEvent>& events) {
    analytics::RecordComplianceEvents({}, events);
  };
  return ctx;
}

// Decides whether RunToolCall turns the result into text at all. A tool with input filters only
// skips that step, so its calls cannot end as kResultUnreadable.
bool HasResponseFilter(const models::Tool& tool) {
  for (const models::Filter& f : tool.filters) {
    if (f.response_filter) return true;
  }
  return false;
}

// Compares whole entries of the comma-separated list, byte for byte: case and spaces count, and
// "forecast" does not match an entry "forecast2".
bool IsAvailableOperation(const models::Tool& tool, std::string_view operation_id) {
  std::string_view list = tool.available_operations;
  for (;;) {
    size_t comma = list.find(',');
    // Without a further comma the length is npos, so substr takes the whole rest; the last entry
    // is therefore compared before the loop gives up.
    if (list.substr(0, comma) == operation_id) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// One JSON value from the front of the body; what follows it is ignored.
Result<scripting::ToolCallArgs> DecodeToolCall(std::string_view body) {
  // A blank body gets a message of its own, distinct from the "unexpected EOF" of a body that
  // starts a value and breaks off.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
  json::stream_parser parser;
  std::error_code ec;
  // write_some stops after the first complete value, where write would report the extra data as an
  // error: `{} x` reads as `{}`.
  parser.write_some(body.data(), body.size(), ec);
  // Some values end only where the input ends, such as a bare number `12`; finish completes those,
  // and turns an unclosed object into the incomplete error handled below.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    // A body cut short reads as an unexpected end of input.
    if (ec == json::error::incomplete) return Fail("unexpected EOF");
    return Fail(ec.message());
  }
  json::value v = parser.release();
  if (!v.is_object()) {
    return Fail(std::string("cannot decode ") + std::string(platform::json::KindName(v)) +
                " into a tool call");
  }
  return platform::json::Decode<scripting::ToolCallArgs>(v);
}

// Empty both when the filters passed the call and when they failed, so in the log a failure shows
// in "error" and a verdict in "block".
std::string BlockText(const Result<scripting::ToolInputVerdict>& v) {
  return v && v->block ? v->block->Text() : std::string();
}

}  // namespace

scripting::ToolFilterIdentity ToolFilterIdentityOf(const core::RequestContext& rc,
                                                   const models::Tool& tool) {
  scripting::ToolFilterIdentity id;
  id.app_id = rc.app ? rc.app->id : 0;
  id.user_id = rc.user ? rc.user->ID : 0;
  id.tool_id = tool.id;
  id.tool_name = tool.name;
  return id;
}

Result<std::string> ToolResultBody(const Answer& result) {
  // Texts and bytes both keep their content in `data`; only a value has to be written out, and
  // only that can fail, for example on a NaN.
  if (result.kind != Answer::Kind::kValue) return result.data;
  return platform::json::TryWrite(result.value);
}

Answer ApplyFilteredToolResult(Answer result, std::string_view body, std::string filtered) {
  // The comparison preserves the result's kind. Bytes "raw" left alone stay bytes and go out as
  // base64; without this line they would become a text and go out as "raw".
  if (filtered == body) return result;
  if (result.kind != Answer::Kind::kValue) return Answer::Text(std::move(filtered));
  // A failed parse is no error here: a value rewritten to `{"ssn":"***"}` stays a value, one
  // rewritten to `redacted` becomes a text.
  Result<json::value> parsed = platform::json::Parse(filtered);
  if (!parsed) return Answer::Text(std::move(filtered));
  return Answer::Value(std::move(*parsed));
}

std::string ToolReplyBody(const Answer& result) {
  std::string out;
  switch (result.kind) {
    case Answer::Kind::kText:
      // Only the first character decides; the text is not parsed, and one that starts with a space
      // before its bracket is quoted as a string.
      if (result.data.starts_with('{') || result.data.starts_with('[')) return result.data;
      platform::json::WriteTo(out, json::value(json::string(result.data)));
      break;
    case Answer::Kind::kBytes:
      // Bytes are encoded whatever they hold: `{}` as bytes goes out as "e30=", so a client can
      // tell by the kind of result how to read it.
      platform::json::WriteTo(out, json::value(platform::encoding::Base64Encode(result.data)));
      break;
    case Answer::Kind::kValue:
      platform::json::WriteTo(out, result.value);
      break;
  }
  out.push_back('\n');
  return out;
}

// `tool` is read again after each wait, so the caller must keep it alive until the coroutine ends.
// The jobs hold copies and shared pointers instead of references to the caller's objects.
boost::asio::awaitable<ToolCallOutcome> RunToolCall(core::State& state,
                                                    const core::RequestContext& rc,
                                                    const models::Tool& tool,
                                                    scripting::ToolCallArgs args) {
  // The blocking jobs own what they use: a job runs to its end even when
  // the request goes away meanwhile. Each job is a named local: g++ 12
  // destroys a temporary with captures inside a co_await expression twice.
  std::shared_ptr<services::ServiceInterface> service = state.gateway_service_ptr();
  // One copy serves both filter jobs; being const and shared, it can be read from a pool thread
  // after this coroutine is gone.
  auto filters = std::make_shared<const std::vector<models::Filter>>(tool.filters);
  const scripting::ToolFilterIdentity identity = ToolFilterIdentityOf(rc, tool);
  ToolCallOutcome out;

  // The lambda is mutable because it moves the arguments out of itself, so this job can run only
  // once.
  auto input_job = [service, filters, identity, args = std::move(args)]() mutable {
    return scripting::RunToolInputFilters(FilterContext(), *filters, service.get(),
                                          std::move(args), identity);
  };
  Result<scripting::ToolInputVerdict> input = co_await RunBlocking(std::move(input_job));
  // A filter that fails stops the call just as a blocking verdict does. The operation has not been
  // called at this point and no tool call is recorded.
  if (!input || input->block) {
    metrics::RecordPolicyBlock("tool_input", "filter");
    logger::Stderr()
        .Info()
        .Str("tool", tool.name)
        .Str("operation", input ? input->args.operation_id : std::string())
        .Str("error", input ? std::string() : input.error().message())
        .Str("block", BlockText(input))
        .Msg("tool call blocked before dispatch");
    out.stage = ToolCallOutcome::Stage::kInputBlocked;
    out.error = input ? Error(input->block->Text()) : input.error();
    co_return out;
  }
  // The arguments come from the filters' verdict, not from the request, so what the filters hand
  // back is what the operation receives. They are shared because the job needs them to its end
  // while this coroutine still reads the operation's ID for analytics and the log.
  auto call = std::make_shared<const scripting::ToolCallArgs>(std::move(input->args));

  // Taken before the job is handed over, so the measured time includes any wait for a pool thread.
  // The steady clock keeps wall-clock adjustments out of it.
  const auto start = std::chrono::steady_clock::now();
  auto call_job = [service, call, tool_id = tool.id] {
    return service->CallToolOperation(tool_id, call->operation_id,
                                      call->parameters.value_or(services::ValuesMap{}),
                                      call->payload ? &*call->payload : nullptr,
                                      call->headers.value_or(services::ValuesMap{}));
  };
  Result<Answer> result = co_await RunBlocking(std::move(call_job));
  const int64_t elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
  // Comes before the result is looked at and before the response filters, so a call whose response
  // is later blocked is recorded too.
  analytics::RecordToolCall({}, call->operation_id, platform::time::Now(), elapsed_ms, tool.id);
  if (!result) {
    out.stage = ToolCallOutcome::Stage::kCallFailed;
    out.error = result.error();
    co_return out;
  }

  if (HasResponseFilter(tool)) {
    Result<std::string> body = ToolResultBody(*result);
    if (!body) {
      out.stage = ToolCallOutcome::Stage::kResultUnreadable;
      out.error = body.error();
      co_return out;
    }
    // The filters get a copy of the text, since the original is compared with their output
    // afterwards.
    auto output_job = [service, filters, identity, text = *body] {
      return scripting::RunToolOutputFilters(FilterContext(), *filters, service.get(), text,
                                             identity);
    };
    Result<scripting::ToolOutputVerdict> output = co_await RunBlocking(std::move(output_job));
    // A failing response filter withholds the result as a block does. The operation has already
    // run by now, so only its answer is held back, not its effects.
    if (!output || output->block) {
      metrics::RecordPolicyBlock("tool_output", "filter");
      logger::Stderr()
          .Info()
          .Str("tool", tool.name)
          .Str("operation", call->operation_id)
          .Str("error", output ? std::string() : output.error().message())
          .Str("block", output && output->block ? output->block->Text() : std::string())
          .Msg("tool response blocked");
      out.stage = ToolCallOutcome::Stage::kOutputBlocked;
      out.error = output ? Error(output->block->Text()) : output.error();
      co_return out;
    }
    *result = ApplyFilteredToolResult(std::move(*result), *body, std::move(output->text));
  }
  // The stage still has its initial value, kDone; only the early returns above change it.
  out.result = std::move(*result);
  co_return out;
}

// Each path writes its own answer and returns kAnswered.
boost::asio::awaitable<core::Next> HandleToolRequest(core::State& state, core::RequestContext& rc,
                                                     http::Request& r, http::ResponseWriter& w) {
  if (!rc.tool) {
    core::RespondWithError(w, 401, "Tool context not found, authentication likely failed.", "",
                           true);
    co_return core::Next::kAnswered;
  }
  const models::Tool& tool = *rc.tool;
  Result<scripting::ToolCallArgs> call = DecodeToolCall(r.body);
  if (!call) {
    core::RespondWithError(w, 400, "invalid request body", call.error());
    co_return core::Next::kAnswered;
  }
  if (!IsAvailableOperation(tool, call->operation_id)) {
    core::RespondWithError(w, 403, "blocked by policy");
    co_return core::Next::kAnswered;
  }
  ToolCallOutcome outcome = co_await RunToolCall(state, rc, tool, std::move(*call));
  switch (outcome.stage) {
    // Both blocks read the same as the refusal by operation list above, so the client does not
    // learn which rule stopped it. RunToolCall has already logged the detail.
    case ToolCallOutcome::Stage::kInputBlocked:
    case ToolCallOutcome::Stage::kOutputBlocked:
      core::RespondWithError(w, 403, "blocked by policy");
      co_return core::Next::kAnswered;
    case ToolCallOutcome::Stage::kCallFailed:
      core::RespondWithError(w, 500, "failed to call tool operation", outcome.error);
      co_return core::Next::kAnswered;
    case ToolCallOutcome::Stage::kResultUnreadable:
      core::RespondWithError(w, 500, "failed to read tool response", outcome.error);
      co_return core::Next::kAnswered;
    case ToolCallOutcome::Stage::kDone:
      break;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(ToolReplyBody(outcome.result));
  co_return core::Next::kAnswered;
}

std::string ProtectedResourceBaseURI(std::string_view metadata_url, std::string_view proxy_url,
                                     const http::Request& r) {
  // A setting counts only if it parses with a scheme and a host. An unset one fails to parse, and
  // "mailto:x" parses but has no host, so both fall through to the next source.
  if (auto u = boost::urls::parse_uri(metadata_url);
      u && !u->scheme().empty() && !u->encoded_host().empty()) {
    return std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  }
  if (auto u = boost::urls::parse_uri(proxy_url);
      u && !u->scheme().empty() && !u->encoded_host().empty()) {
    // Unlike the metadata URL, which is cut to scheme, host and port, this one keeps its path.
    std::string out(proxy_url);
    if (out.ends_with('/')) out.pop_back();
    return out;
  }
  // Behind a proxy that ends TLS the connection itself is plain, so the forwarded header has to
  // tell the scheme.
  const bool https = r.tls || r.headers.Get("X-Forwarded-Proto") == "https";
  return std::string(https ? "https" : "http") + "://" + r.host;
}

boost::asio::awaitable<core::Next> HandleOAuthProtectedResourceMetadata(core::State&,
                                                                        core::RequestContext&,
                                                                        http::Request& r,
                                                                        http::ResponseWriter& w) {
  // Set before the OPTIONS branch so that the preflight answer and the document both carry the
  // CORS headers.
  pkg::corsutil::SetCORSHeadersFor(w.header(), r.headers.Get("Origin"), "GET, OPTIONS",
                                   "Origin, Content-Type, Accept, Authorization", "");
  if (r.method == "OPTIONS") {
    w.WriteHeader(200);
    co_return core::Next::kAnswered;
  }
  const config::AppConf& conf = config::GlobalConfig();
  std::string auth_server = conf.AuthServerURL;
  // Makes the join independent of how the setting is written: with or without a final "/", exactly
  // one stands before ".well-known".
  if (!auth_server.ends_with('/')) auth_server.push_back('/');
  auth_server += ".well-known/oauth-authorization-server";

  // Members in this order, which is also the order of their names.
  json::object doc;
  doc["authorization_servers"] = json::array{json::value(auth_server)};
  doc["bearer_methods_supported"] = json::array{"auth_header"};
  doc["mcp_protocol_version"] = "1.0";
  doc["resource"] = ProtectedResourceBaseURI(conf.ProxyOAuthMetadataURL, conf.ProxyURL, r);
  doc["scopes_supported"] = json::array{"mcp"};
  std::string body = platform::json::Write(json::value(std::move(doc)));
  body.push_back('\n');
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
  co_return core::Next::kAnswered;
}

}  // namespace pontrel::proxy::tools
