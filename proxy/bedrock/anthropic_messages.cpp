/*
 * Answers Anthropic Messages requests through Bedrock's Converse API and holds the conversions and
 * checks that the streamed route uses too. The entry handler checks route, vendor and body, then
 * hands the decoded request to the whole-answer handler or to the streaming one. Both start with
 * the shared call checks, which have already answered the client when they return nothing. A whole
 * answer then passes through client creation, request conversion, the Converse call, the response
 * JSON, the filters and the analytics before it is sent, so no part of it reaches the client ahead
 * of the filters' verdict.
 */
#include "proxy/bedrock/anthropic_messages.h"

#include <boost/json/array.hpp>

#include "logger/logger.h"
#include "models/vendor.h"
#include "platform/async/run_blocking.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "proxy/bedrock/anthropic_bridge.h"
#include "proxy/bedrock/bedrock_analytics.h"
#include "proxy/bedrock/bedrock_filters.h"
#include "proxy/stages/filters.h"
#include "proxy/stages/pass_through_common.h"
#include "proxy/core/state.h"
#include "proxy/core/model_extractors.h"
#include "proxy/core/random_uuid.h"
#include "proxy/stages/upstream.h"
#include "vendors/bedrock/bedrock.h"

namespace pontrel::proxy::bedrock {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::stages;
namespace anthropic {
namespace {

// The whole answer's records, members in the order clients get them.
struct ResponseBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  // Set for tool_use blocks and left unset for the others, which then carry no input member.
  std::optional<platform::aws::JsonDocument> input;
};
// Boost.Describe knows the fields named in this list and no others, so a new field has to be added
// here as well as to the struct.
BOOST_DESCRIBE_STRUCT(ResponseBlock, (), (type, text, id, name, input))
PONTREL_JSON_FIELDS(ResponseBlock, {"text", kOmitEmpty}, {"id", kOmitEmpty},
                    {"name", kOmitEmpty}, {"input", kOmitEmpty})

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  // Both cache counts are marked kOmitEmpty below, while input_tokens and output_tokens are not
  // and so appear even when they are 0.
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(Usage, (),
                      (input_tokens, output_tokens, cache_creation_input_tokens,
                       cache_read_input_tokens))
PONTREL_JSON_FIELDS(Usage, {"cache_creation_input_tokens", kOmitEmpty},
                    {"cache_read_input_tokens", kOmitEmpty})

struct MessagesResponse {
  std::string id;
  std::string type;
  std::string role;
  std::string model;
  std::vector<ResponseBlock> content;
  std::string stop_reason;
  std::optional<std::string> stop_sequence;  // always null
  Usage usage;
};
// stop_sequence is not marked kOmitEmpty, unlike stop_reason, which is why its null stays visible
// in the answer.
BOOST_DESCRIBE_STRUCT(MessagesResponse, (),
                      (id, type, role, model, content, stop_reason, stop_sequence, usage))
PONTREL_JSON_FIELDS(MessagesResponse, {"stop_reason", kOmitEmpty})

namespace asio = boost::asio;
namespace aws = platform::aws;
namespace http = platform::http;
namespace bedrock = vendors::bedrock;
using platform::text::Sprintf;

}  // namespace

Result<std::vector<ContentBlock>> ParseBlocks(const boost::json::value& raw) {
  std::vector<ContentBlock> out;
  if (raw.is_null()) return out;
  if (const boost::json::string* text = raw.if_string()) {
    // An empty text yields no block at all, so "" and null convert alike, while "hi" becomes one
    // text block holding "hi".
    if (!text->empty()) out.push_back(ContentBlock{.type = "text", .text = std::string(*text)});
    return out;
  }
  auto blocks = platform::json::Decode<std::vector<ContentBlock>>(raw);
  if (!blocks) return Fail(blocks.error());
  return std::move(*blocks);
}

std::string ContentToText(const boost::json::value& raw) {
  auto blocks = ParseBlocks(raw);
  // The fallback keeps content of an unexpected shape instead of failing: a tool result of 5
  // becomes the text "5".
  if (!blocks) return platform::json::Write(raw);
  std::string out;
  // Blocks are joined without a separator, so texts "a" and "b" give "ab"; a block with no text
  // adds nothing.
  for (const ContentBlock& b : *blocks) out += b.text;
  return out;
}

// Works on freshly parsed blocks, which is why their strings can be moved out while the request
// itself stays untouched. The first content value that cannot be parsed ends the conversion, and
// no partial result is returned.
Result<VendorMessages> MessagesToVendor(const MessagesRequest& request) {
  VendorMessages out;
  out.messages.reserve(request.messages.size());
  for (const Message& m : request.messages) {
    auto blocks = ParseBlocks(m.content);
    if (!blocks) return Fail(Wrap("invalid message content", blocks.error()));
    bedrock::AnthropicMsg msg;
    msg.Role = m.role;
    for (ContentBlock& b : *blocks) {
      bedrock::AnthropicBlock block;
      // The type is copied, not moved, because the branches below still compare it.
      block.Type = b.type;
      block.Text = std::move(b.text);
      block.CachePoint = b.cache_control.has_value();
      if (b.type == "tool_use") {
        block.ToolUseID = std::move(b.id);
        block.Name = std::move(b.name);
        // An input that is not a JSON object is passed over, and block.Input keeps its default.
        if (boost::json::object* input = b.input.if_object()) block.Input = std::move(*input);
      } else if (b.type == "tool_result") {
        block.ToolUseID = std::move(b.tool_use_id);
        // Converse conversion gets a tool result as one text, so a list of blocks is flattened
        // here. This differs from message content, where malformed content is an error:
        // ContentToText cannot fail.
        block.ResultText = ContentToText(b.content);
        block.IsError = b.is_error;
      }
      msg.Blocks.push_back(std::move(block));
    }
    out.messages.push_back(std::move(msg));
  }
  auto system = ParseBlocks(request.system);
  if (!system) return Fail(Wrap("invalid system prompt", system.error()));
  // Of each system block just the text and the presence of a cache mark are carried over; its type
  // is not looked at.
  for (ContentBlock& b : *system) {
    out.system.push_back(bedrock::AnthropicSystemBlock{.Text = std::move(b.text),
                                                       .CachePoint = b.cache_control.has_value()});
  }
  return out;
}

// Joins the separately converted parts into one request. The message and system conversion is the
// part that can fail, and its error is handed on unchanged so that the callers can show it to the
// client.
Result<aws::ConverseRequest> BuildConverseInput(std::string model_id,
                                                const MessagesRequest& request) {
  auto vendor = MessagesToVendor(request);
  if (!vendor) return Fail(vendor.error());
  bedrock::ConverseMessages converse =
      bedrock::AnthropicMessagesToConverse(vendor->messages, vendor->system);
  aws::ConverseRequest out;
  out.modelId = std::move(model_id);
  out.messages = std::move(converse.messages);
  out.system = std::move(converse.system);

  std::optional<int64_t> max_tokens;
  // Zero, which is also the value when the client sent none, and negative numbers leave the limit
  // unset: 0 gives no limit, 256 gives 256.
  if (request.max_tokens > 0) max_tokens = request.max_tokens;
  // Stays null when there are no stop sequences, and then a null pointer is passed below in place
  // of an empty list.
  boost::json::value stop;
  if (!request.stop_sequences.empty()) {
    boost::json::array list;
    for (const std::string& s : request.stop_sequences) list.emplace_back(s);
    stop = std::move(list);
  }
  out.inferenceConfig = bedrock::BuildInferenceConfig(max_tokens, request.temperature,
                                                      request.top_p,
                                                      stop.is_null() ? nullptr : &stop);
  std::vector<bedrock::AnthropicToolSpec> tools;
  tools.reserve(request.tools.size());
  for (const Tool& t : request.tools) {
    tools.push_back(bedrock::AnthropicToolSpec{.Name = t.name,
                                               .Description = t.description,
                                               .InputSchema = t.input_schema,
                                               .CachePoint = t.cache_control.has_value()});
  }
  // No choice at all is kept apart from a choice with empty fields, so the conversion can tell
  // whether the client sent one.
  std::optional<bedrock::AnthropicToolChoice> choice;
  if (request.tool_choice) {
    choice = bedrock::AnthropicToolChoice{request.tool_choice->type, request.tool_choice->name};
  }
  out.toolConfig = bedrock::AnthropicToolsToToolConfig(tools, choice);
  return out;
}

// The result views either the argument or a string literal, so it must not outlive the argument;
// both callers copy it into a string at once. For example "max_tokens" comes back as it is, while
// "guardrail_intervened" or an empty reason gives "end_turn".
std::string_view StopReasonOf(std::string_view converse_stop_reason) {
  if (converse_stop_reason == "end_turn" || converse_stop_reason == "tool_use" ||
      converse_stop_reason == "max_tokens" || converse_stop_reason == "stop_sequence") {
    return converse_stop_reason;
  }
  return "end_turn";
}

std::string NewMessageID() { return "msg_" + NewRandomUUID(); }

// Each call draws a new message ID, so two calls for the same answer give different JSON. A caller
// that needs the same body twice has to keep the string.
std::string ResponseJson(const aws::ConverseResponse& answer, std::string_view model) {
  MessagesResponse out;
  out.id = NewMessageID();
  out.type = "message";
  out.role = "assistant";
  out.model = std::string(model);
  for (bedrock::AnthropicOutBlock& b : bedrock::ConverseOutputToAnthropicBlocks(&answer.output)) {
    ResponseBlock block{.type = std::move(b.Type),
                        .text = std::move(b.Text),
                        .id = std::move(b.ID),
                        .name = std::move(b.Name),
                        .input = std::nullopt};
    if (block.type == "tool_use") {
      block.input = aws::JsonDocument{platform::json::Write(b.Input)};
    }
    out.content.push_back(std::move(block));
  }
  out.stop_reason = std::string(StopReasonOf(answer.stopReason));
  // Without usage the counts keep their zeros; with usage, a count that Bedrock left out is read
  // as 0.
  if (answer.usage) {
    out.usage.input_tokens = answer.usage->inputTokens.value_or(0);
    out.usage.output_tokens = answer.usage->outputTokens.value_or(0);
    out.usage.cache_creation_input_tokens = answer.usage->cacheWriteInputTokens.value_or(0);
    out.usage.cache_read_input_tokens = answer.usage->cacheReadInputTokens.value_or(0);
  }
  return platform::json::ToJson(out);
}

std::string ErrorObject(std::string_view type, std::string_view message) {
  std::string out = "{\"error\":{\"message\":";
  // AppendString supplies the quotes and the escaping, so a message that contains quotes or line
  // breaks still leaves the object valid JSON.
  platform::json::AppendString(out, message);
  out += ",\"type\":";
  platform::json::AppendString(out, type);
  out += "},\"type\":\"error\"}";
  return out;
}

void RespondWithError(http::ResponseWriter& w, int status, std::string_view type,
                      std::string_view message) {
  // The header field has to be set before WriteHeader, and the body comes after both.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = ErrorObject(type, message);
  body += '\n';
  w.Write(body);
}

asio::awaitable<std::optional<Call>> BeginCall(core::State& proxy, const RequestContext& rc,
                                               http::ResponseWriter& w,
                                               const std::shared_ptr<const LoadedLLM>& llm) {
  Call call;
  // Taken before the budget check, so the recorded duration includes the time spent waiting for
  // it.
  call.start = platform::time::Now();
  // The app is checked first because the budget check below dereferences it.
  if (rc.app == nullptr) {
    RespondWithError(w, 401, "authentication_error", "authentication required");
    co_return std::nullopt;
  }
  call.app = rc.app;
  Status budget = co_await CheckBudgetOf(proxy, *call.app, llm->llm);
  if (!budget) {
    RespondWithError(w, 403, "permission_error",
                     Sprintf("budget exceeded: %s", budget.error().message()));
    co_return std::nullopt;
  }
  call.model_id = llm->llm.default_model;
  if (call.model_id.empty()) {
    RespondWithError(w, 400, "invalid_request_error",
                     "this Bedrock LLM has no default_model configured");
    co_return std::nullopt;
  }
  // The configured default gets no exemption from the LLM's own list of allowed models.
  if (!llm->allowed_models.Allows(call.model_id)) {
    RespondWithError(w, 403, "permission_error", Sprintf("model %q is not allowed", call.model_id));
    co_return std::nullopt;
  }
  call.llm = llm;
  co_return call;
}

namespace {

asio::awaitable<void> HandleMessages(core::State& proxy, const RequestContext& rc,
                                     http::Request& r, http::ResponseWriter& w,
                                     const std::shared_ptr<const LoadedLLM>& loaded,
                                     const MessagesRequest& request) {
  std::optional<Call> call = co_await BeginCall(proxy, rc, w, loaded);
  if (!call) co_return;
  // Points at the LLM inside the loaded record but shares ownership of the whole record, so the
  // record lives as long as this pointer or a copy of it does.
  const std::shared_ptr<const models::LLM> llm(loaded, &loaded->llm);

  auto client = bedrock::NewBedrockClient(*llm);
  if (!client) {
    logger::Stderr()
        .Error()
        .Str("error", client.error().message())
        .Msg("failed to create Bedrock client");
    RespondWithError(w, 500, "api_error", "failed to create Bedrock client");
    co_return;
  }
  auto input = BuildConverseInput(call->model_id, request);
  if (!input) {
    RespondWithError(w, 400, "invalid_request_error", input.error().message());
    co_return;
  }
  auto answer = co_await (*client)->Converse(*input);
  if (!answer) {
    RespondWithError(w, 502, "api_error",
                     Sprintf("Bedrock Converse failed: %s", answer.error().error.message()));
    co_return;
  }
  // Built once, so the body that is recorded and the body that is sent carry the same message ID.
  // The model shown is the request's own name, or the called model's ID when the request names
  // none.
  std::string body =
      ResponseJson(*answer, request.model.empty() ? call->model_id : request.model);

  // Plain background work: the proxy's analysers do not count it.
  auto record = [&](std::string response_body) {
    // The task may run after this handler has returned, so it owns copies of the usage and the
    // body, a subject built now, and a reference that keeps the proxy alive.
    platform::async::PostBlocking(
        [self = proxy.shared_from_this(),
         subject = NewBedrockRecordSubject(llm, call->app, call->model_id, r.body, r, call->start),
         usage = answer->usage, response_body = std::move(response_body)] {
          RecordBedrockAnalytics(self->gateway_service(), self->budgets(), subject,
                                 usage ? &*usage : nullptr, response_body);
        });
  };

  if (HasResponseFilters(*llm)) {
    const std::string payload = ConverseAnswerForFilters(*answer);
    const std::string nothing_yet;
    const ResponseFilterRequest filter_request = ResponseFilterRequestOf({}, call->app.get(), r, RecordContextOf(r));
    // A whole answer is filtered as a single non-streamed piece: chunk 0, with no text before it.
    // The streamed route passes a running chunk number and the text so far instead.
    Result<FilterVerdict> verdict = co_await RunResponseFiltersOffThread(
        proxy, llm, payload, false, 0, nothing_yet, filter_request);
    // A filter that fails is logged and the answer still goes out; a verdict marked as blocked is
    // what stops it.
    if (!verdict) {
      logger::Error()
          .Str("error", verdict.error().message())
          .Msg("Response filter error on Bedrock Anthropic response");
    } else if (verdict->blocked) {
      // The filter's message is recorded in place of the answer's JSON, together with the token
      // usage of the call that was made.
      record(verdict->message);
      RespondWithError(w, 400, "invalid_request_error",
                       Sprintf("Response blocked by filter: %s", verdict->message));
      co_return;
    }
  }
  record(body);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace
}  // namespace anthropic

boost::asio::awaitable<Next> HandleAnthropicMessagesEntry(core::State& proxy, RequestContext& rc,
                                                          platform::http::Request& r,
                                                          platform::http::ResponseWriter& w) {
  using namespace anthropic;
  // The checks run from cheap to costly, and each refusal ends the request before the budget is
  // read or Bedrock is called.
  const std::shared_ptr<const LoadedLLM>& llm = RouteLLM(proxy, rc, r.Param("routeId"));
  if (llm == nullptr) {
    RespondWithError(w, 404, "not_found_error", "route not found");
    co_return Next::kAnswered;
  }
  if (llm->llm.vendor != models::kVendorBedrock) {
    RespondWithError(
        w, 400, "invalid_request_error",
        Sprintf("the Anthropic Messages bridge only supports Bedrock LLMs, not %q", llm->llm.vendor));
    co_return Next::kAnswered;
  }
  // Looks at the raw text, since a repeated key can no longer be seen once the body is decoded.
  // The returned string serves as the error message.
  if (std::optional<std::string> repeated = RepeatedBodyKey(r.body)) {
    RespondWithError(w, 400, "invalid_request_error", *repeated);
    co_return Next::kAnswered;
  }
  auto request = platform::json::FromJson<MessagesRequest>(r.body);
  if (!request) {
    RespondWithError(w, 400, "invalid_request_error", "invalid request body");
    co_return Next::kAnswered;
  }
  if (request->messages.empty()) {
    RespondWithError(w, 400, "invalid_request_error", "messages is required");
    co_return Next::kAnswered;
  }
  if (request->stream) {
    co_await HandleMessagesStream(proxy, rc, r, w, llm, *request);
  } else {
    co_await anthropic::HandleMessages(proxy, rc, r, w, llm, *request);
  }
  // Both handlers write their own failures to the client, so the request counts as answered
  // whatever happened inside them.
  co_return Next::kAnswered;
}

}  // namespace pontrel::proxy::bedrock
