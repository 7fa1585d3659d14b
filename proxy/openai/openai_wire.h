#pragma once
// The OpenAI-shaped answers of the gateway's OpenAI-compatible routes: the
// chat completion, its stream chunks, the legacy completion and the error
// object, with the conversion of the vendor client library's answer into a
// chat completion.
//
// Members are written in declared order (the objects of a message's
// "tool_calls" with their keys in alphabetical order); a member marked
// kOmitEmpty is left out when empty, every other one is always written, as
// null when absent. Written with platform/json, so <, > and & come out as
// \u003c, \u003e and \u0026. The records read back from their own JSON.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "quillet/llms/messages.h"

namespace pontrel::proxy::openai {

struct CompletionUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(CompletionUsage, (), (prompt_tokens, completion_tokens, total_tokens))

// One tool call of an answer's message. Members in alphabetical order,
// as clients of this route have always received them.
struct ChatCompletionMessageFunction {
  std::string arguments;  // JSON text; "{}" when the vendor gave none
  std::string name;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionMessageFunction, (), (arguments, name))

struct ChatCompletionMessageToolCall {
  ChatCompletionMessageFunction function;
  std::string id;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionMessageToolCall, (), (function, id, type))

struct ChatCompletionMessage {
  std::string role;
  std::string content;  // empty when the answer holds only tool calls
  std::string name;
  std::vector<ChatCompletionMessageToolCall> tool_calls;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionMessage, (), (role, content, name, tool_calls))
PONTREL_JSON_FIELDS(ChatCompletionMessage, {"name", kOmitEmpty}, {"tool_calls", kOmitEmpty})

struct ChatCompletionChoice {
  int64_t index = 0;
  ChatCompletionMessage message;
  std::string finish_reason;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionChoice, (), (index, message, finish_reason))

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  int64_t created = 0;  // Unix seconds
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  CompletionUsage usage;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionResponse, (), (id, object, created, model, choices, usage))

// ---- Stream chunks ---------------------------------------------------------

struct ChatCompletionFunctionDelta {
  std::string name;
  std::string arguments;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionFunctionDelta, (), (name, arguments))
PONTREL_JSON_FIELDS(ChatCompletionFunctionDelta, {"name", kOmitEmpty}, {"arguments", kOmitEmpty})

struct ChatCompletionToolCallDelta {
  int64_t index = 0;
  std::string id;
  std::string type;
  std::optional<ChatCompletionFunctionDelta> function;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionToolCallDelta, (), (index, id, type, function))
PONTREL_JSON_FIELDS(ChatCompletionToolCallDelta, {"id", kOmitEmpty}, {"type", kOmitEmpty},
                    {"function", kOmitEmpty})

struct ChatCompletionDelta {
  std::string role;
  std::string content;
  std::vector<ChatCompletionToolCallDelta> tool_calls;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionDelta, (), (role, content, tool_calls))
PONTREL_JSON_FIELDS(ChatCompletionDelta, {"role", kOmitEmpty}, {"content", kOmitEmpty},
                    {"tool_calls", kOmitEmpty})

struct ChatCompletionChunkChoice {
  int64_t index = 0;
  ChatCompletionDelta delta;                 // "{}" when empty
  std::optional<std::string> finish_reason;  // null until the last chunk
};
BOOST_DESCRIBE_STRUCT(ChatCompletionChunkChoice, (), (index, delta, finish_reason))

struct ChatCompletionChunk {
  std::string id;
  std::string object;
  int64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChunkChoice> choices;
  std::optional<CompletionUsage> usage;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionChunk, (), (id, object, created, model, choices, usage))
PONTREL_JSON_FIELDS(ChatCompletionChunk, {"usage", kOmitEmpty})

struct ChatCompletionErrorDetail {
  std::string message;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionErrorDetail, (), (message, type))

// The error frame of a stream that already sent data.
struct ChatCompletionStreamError {
  ChatCompletionErrorDetail error;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionStreamError, (), (error))

// ---- Legacy completion -----------------------------------------------------

struct LogProbs {
  std::vector<std::string> tokens;
  std::vector<double> token_logprobs;
  std::vector<std::map<std::string, double>> top_logprobs;
  std::vector<int64_t> text_offset;
};
BOOST_DESCRIBE_STRUCT(LogProbs, (), (tokens, token_logprobs, top_logprobs, text_offset))

struct CompletionChoice {
  std::string text;
  int64_t index = 0;
  std::optional<LogProbs> logprobs;  // never filled: null
  std::string finish_reason;
};
BOOST_DESCRIBE_STRUCT(CompletionChoice, (), (text, index, logprobs, finish_reason))

struct CompletionResponse {
  std::string id;
  std::string object;
  int64_t created = 0;
  std::string model;
  std::vector<CompletionChoice> choices;
  CompletionUsage usage;
};
BOOST_DESCRIBE_STRUCT(CompletionResponse, (), (id, object, created, model, choices, usage))

// ---- Errors ----------------------------------------------------------------

struct ContentFilterResult {
  bool filtered = false;
  std::string severity;
};
BOOST_DESCRIBE_STRUCT(ContentFilterResult, (), (filtered, severity))
PONTREL_JSON_FIELDS(ContentFilterResult, {"severity", kOmitEmpty})

struct ContentFilterResults {
  ContentFilterResult hate;
  ContentFilterResult self_harm;
  ContentFilterResult sexual;
  ContentFilterResult violence;
};
BOOST_DESCRIBE_STRUCT(ContentFilterResults, (), (hate, self_harm, sexual, violence))

// Never filled by the gateway; kept so that the record reads what vendors
// send.
struct InnerError {
  std::string code;
  ContentFilterResults content_filter_result;
};
BOOST_DESCRIBE_STRUCT(InnerError, (), (code, content_filter_result))
PONTREL_JSON_FIELDS(InnerError, {"code", kOmitEmpty})

struct APIError {
  boost::json::value code;  // a text when the gateway writes it
  std::string message;
  std::optional<std::string> param;
  std::string type;
  std::optional<InnerError> innererror;
  // The answer's status line; never written.
  std::string http_status;
  int http_status_code = 0;
};
BOOST_DESCRIBE_STRUCT(APIError, (),
                      (code, message, param, type, innererror, http_status, http_status_code))
PONTREL_JSON_FIELDS(APIError, {"code", kOmitEmpty}, {"param", kOmitEmpty},
                    {"innererror", kOmitEmpty}, {"http_status", kSkip},
                    {"http_status_code", kSkip})

struct OAIErrorResponse {
  std::optional<APIError> error;
};
BOOST_DESCRIBE_STRUCT(OAIErrorResponse, (), (error))
PONTREL_JSON_FIELDS(OAIErrorResponse, {"error", kOmitEmpty})

// The error "type" for a status: 400 and the other 4xx without their own
// type "invalid_request_error", 401 "authentication_error", 403
// "permission_error", 404 "not_found_error", 429 "rate_limit_error";
// everything else (5xx, and anything below 400) "api_error". Also the type
// of a stream's error frame.
std::string_view OAIErrorType(int status);
// The error "code" for a status: as the type, except 404
// "model_not_found", 413 "context_length_exceeded" and 429
// "rate_limit_exceeded".
std::string_view OAIErrorCode(int status);

// The error answer's record: the type and code of `status`, and `message`,
// or "[ERROR] msg: <message> err: <cause>" when a cause comes with it.
OAIErrorResponse NewOAIErrorResponse(int status, std::string_view message,
                                     const Error* cause = nullptr);

// ---- From the vendor client's answer ----------------------------------------

// The vendor client's choices in the groups that become OpenAI choices.
// `n` (the completions asked for) counts as 1 below 1. An answer with more
// choices than n is one group (the vendor split one completion into
// several choices); otherwise every choice is a group of its own. The spans
// point into `choices`.
std::vector<std::span<const quillet::llms::ContentChoice>> GroupChoices(
    std::span<const quillet::llms::ContentChoice> choices, int64_t n);

// The OpenAI finish reason of a vendor stop reason: "length" for "length"
// and "max_tokens", "tool_calls" for "tool_use" and "tool_calls",
// "content_filter" for "content_filter" and "content_filtered", "stop" for
// anything else (the empty reason included).
std::string_view FinishReasonOf(std::string_view stop_reason);

// One OpenAI choice from one group: the contents joined, the first
// non-empty stop reason, every tool call that has a function call (an ID
// "call_<uuid>" when the vendor gave none, type "function" when empty,
// arguments "{}" when empty); "finish_reason" is "tool_calls" whenever
// there is a tool call.
ChatCompletionChoice NewChatCompletionChoice(int64_t index,
                                             std::span<const quillet::llms::ContentChoice> group);

// The usage of the vendor client's answer (none: all zero): the vendor's
// token counts of each group's first choice, summed; the total is prompt
// plus completion.
CompletionUsage ExtractTokenUsage(const quillet::llms::ContentResponse* response,
                                  std::string_view vendor, int64_t n);

// A stream's delta for the tool call at `position` of an answer's choice.
ChatCompletionToolCallDelta ToolCallDelta(int64_t position,
                                          const ChatCompletionMessageToolCall& call);

// The chat completion of the vendor client's answer: a new UUID as "id",
// "chat.completion", the current Unix time, `model`, one choice per group.
// The usage is left zero for the caller to fill.
ChatCompletionResponse NewChatCompletionResponse(const quillet::llms::ContentResponse& response,
                                                 std::string model, int64_t n);

}  // namespace pontrel::proxy::openai
