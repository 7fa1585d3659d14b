/*
 * Turns the vendor client library's answer, or a failure, into the records sent to OpenAI clients.
 * GroupChoices decides how vendor choices map to OpenAI choices, and NewChatCompletionChoice folds
 * each group into one message with its tool calls and finish reason. ExtractTokenUsage groups the
 * same way but is a separate call, so it needs the same n as NewChatCompletionResponse for both to
 * see the same groups. Errors take their type and code from the HTTP status alone.
 */
#include "proxy/openai/openai_wire.h"

#include <chrono>

#include "platform/http/handler.h"
#include "proxy/core/random_uuid.h"
#include "switches/switches.h"

namespace pontrel::proxy::openai {
using namespace pontrel::proxy::core;

namespace llms = quillet::llms;

std::string_view OAIErrorType(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    default:
      return status >= 400 && status <= 499 ? "invalid_request_error" : "api_error";
  }
}

// Statuses without a code of their own fall back to the type: 401 gives "authentication_error" for
// both, while 413 pairs this code with the type "invalid_request_error".
std::string_view OAIErrorCode(int status) {
  switch (status) {
    case 404:
      return "model_not_found";
    case 413:
      return "context_length_exceeded";
    case 429:
      return "rate_limit_exceeded";
    default:
      return OAIErrorType(status);
  }
}

OAIErrorResponse NewOAIErrorResponse(int status, std::string_view message, const Error* cause) {
  APIError error;
  error.code = OAIErrorCode(status);
  if (cause != nullptr) {
    // The fixed text around the two messages takes 19 bytes, so this reservation covers the whole
    // string.
    error.message.reserve(message.size() + cause->message().size() + 20);
    error.message.append("[ERROR] msg: ").append(message).append(" err: ").append(cause->message());
  } else {
    error.message = std::string(message);
  }
  error.type = std::string(OAIErrorType(status));
  error.http_status_code = status;
  error.http_status = std::string(platform::http::StatusText(status));
  return OAIErrorResponse{std::move(error)};
}

std::vector<std::span<const llms::ContentChoice>> GroupChoices(
    std::span<const llms::ContentChoice> choices, int64_t n) {
  // Must come before the cast to size_t below, where a negative n would turn into a huge count and
  // the merge would never happen.
  if (n < 1) n = 1;
  std::vector<std::span<const llms::ContentChoice>> groups;
  if (choices.empty()) return groups;
  // With n = 1, three choices become one group of three; with n = 3, two choices become two groups
  // of one. No group is ever empty.
  if (choices.size() > static_cast<size_t>(n)) {
    groups.push_back(choices);
    return groups;
  }
  groups.reserve(choices.size());
  for (size_t i = 0; i < choices.size(); ++i) groups.push_back(choices.subspan(i, 1));
  return groups;
}

std::string_view FinishReasonOf(std::string_view stop_reason) {
  if (stop_reason == "length" || stop_reason == "max_tokens") return "length";
  if (stop_reason == "tool_use" || stop_reason == "tool_calls") return "tool_calls";
  if (stop_reason == "content_filter" || stop_reason == "content_filtered") {
    return "content_filter";
  }
  return "stop";
}

ChatCompletionChoice NewChatCompletionChoice(int64_t index,
                                             std::span<const llms::ContentChoice> group) {
  ChatCompletionChoice choice;
  choice.index = index;
  choice.message.role = "assistant";
  std::string_view stop_reason;
  for (const llms::ContentChoice& c : group) {
    choice.message.content += c.content;
    // Later reasons are ignored: "", "max_tokens", "stop" across a group ends as "length".
    if (stop_reason.empty()) stop_reason = c.stop_reason;
    for (const llms::ToolCall& call : c.tool_calls) {
      if (!call.function_call) continue;
      ChatCompletionMessageToolCall out;
      // The generated ID is random, so converting the same answer twice gives different IDs; keep
      // one converted choice wherever the IDs must agree.
      out.id = call.id.empty() ? "call_" + NewRandomUUID() : call.id;
      out.type = call.type.empty() ? "function" : call.type;
      out.function.name = call.function_call->name;
      out.function.arguments =
          call.function_call->arguments.empty() ? "{}" : call.function_call->arguments;
      choice.message.tool_calls.push_back(std::move(out));
    }
  }
  // Tests the converted calls, not the vendor's: a call skipped above for lack of a function does
  // not count, while a kept one overrides even a "length" stop.
  choice.finish_reason = choice.message.tool_calls.empty()
                             ? std::string(FinishReasonOf(stop_reason))
                             : std::string("tool_calls");
  return choice;
}

CompletionUsage ExtractTokenUsage(const llms::ContentResponse* response, std::string_view vendor,
                                  int64_t n) {
  CompletionUsage usage;
  if (response == nullptr) return usage;
  for (std::span<const llms::ContentChoice> group : GroupChoices(response->choices, n)) {
    // front() is valid because GroupChoices returns no empty group. The other choices of a merged
    // group add nothing to the sums.
    vendors::TokenCounts counts = switches::GetTokenCounts(group.front(), vendor);
    usage.prompt_tokens += counts.prompt;
    usage.completion_tokens += counts.response;
  }
  usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  return usage;
}

ChatCompletionToolCallDelta ToolCallDelta(int64_t position,
                                          const ChatCompletionMessageToolCall& call) {
  ChatCompletionToolCallDelta delta;
  delta.index = position;
  delta.id = call.id;
  delta.type = call.type.empty() ? "function" : call.type;
  delta.function = ChatCompletionFunctionDelta{
      call.function.name, call.function.arguments.empty() ? "{}" : call.function.arguments};
  return delta;
}

ChatCompletionResponse NewChatCompletionResponse(const llms::ContentResponse& response,
                                                 std::string model, int64_t n) {
  ChatCompletionResponse out;
  out.id = NewRandomUUID();
  out.object = "chat.completion";
  out.created = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  out.model = std::move(model);
  std::vector<std::span<const llms::ContentChoice>> groups = GroupChoices(response.choices, n);
  out.choices.reserve(groups.size());
  // The index is the group's position, so it runs from 0 without gaps.
  for (size_t i = 0; i < groups.size(); ++i) {
    out.choices.push_back(NewChatCompletionChoice(static_cast<int64_t>(i), groups[i]));
  }
  return out;
}

}  // namespace pontrel::proxy::openai
