#pragma once
// Client: the HTTP client of the Anthropic Messages API. The Anthropic chat
// model is its only user.
//
// The base URL is fixed at construction (the vendor's public endpoint when
// none is given), so a client is read-only afterwards and serves any number
// of calls at once. A streamed call reads the event stream on the calling
// coroutine, hands each text and reasoning piece to the request's callbacks
// as it arrives, and returns the answer as assembled at the last
// "message_stop" (nullopt when the stream ended before one).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "quillet/httputil/doer.h"
#include "quillet/llms/call_options.h"

namespace pontrel::quillet::llms::anthropic::internal::anthropicclient {

inline constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com/v1";
inline constexpr std::string_view kDefaultModel = "claude-3-5-sonnet-20240620";
inline constexpr std::string_view kAPIVersion = "2023-06-01";
inline constexpr int64_t kDefaultMaxTokens = 2048;

struct CacheControl {
  std::string type;
};

struct TextContent {
  std::string text;
  std::optional<CacheControl> cache_control;
};

struct ImageSource {
  std::string type = "base64";
  std::string media_type;
  std::string data;  // base64 text
};

struct ImageContent {
  ImageSource source;
  std::optional<CacheControl> cache_control;
};

struct ToolUseContent {
  std::string id;
  std::string name;
  std::optional<boost::json::object> input;  // null when absent
  std::optional<CacheControl> cache_control;
  std::string partial_input;  // streamed input pieces; never sent
};

struct ToolResultContent {
  std::string tool_use_id;
  std::string content;
  std::optional<CacheControl> cache_control;
};

struct ThinkingContent {
  std::string thinking;
  std::string signature;
};

using Content =
    std::variant<TextContent, ImageContent, ToolUseContent, ToolResultContent, ThinkingContent>;
// "text", "image", "tool_use", "tool_result", "thinking".
std::string_view GetType(const Content& content);
// The record's type name for error texts ("*anthropicclient.TextContent").
std::string_view ContentTypeName(const Content& content);

struct ChatMessage {
  std::string role;  // "user" or "assistant"
  std::vector<Content> content;
};

struct Tool {
  std::string name;
  std::string description;
  boost::json::value input_schema;  // left out when null
};

struct ThinkingConfig {
  std::string type;  // "enabled"
  int64_t budget_tokens = 0;
};

struct MessageRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::string system;
  std::optional<double> temperature;
  int64_t max_tokens = 0;
  double top_p = 0;
  std::vector<Tool> tools;
  std::vector<std::string> stop_words;
  bool stream = false;
  std::optional<ThinkingConfig> thinking;
  std::vector<std::string> beta_headers;  // one "anthropic-beta" line each
  StreamingFunc streaming_func;
  StreamingReasoningFunc streaming_reasoning_func;
};

struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
};

struct MessageResponsePayload {
  std::vector<Content> content;
  std::string id;
  std::string model;
  std::string role;
  std::string stop_reason;
  std::string stop_sequence;
  std::string type;
  Usage usage;
};

// A request of the legacy text-completion API.
struct CompletionRequest {
  std::string model;
  std::string prompt;
  std::optional<double> temperature;
  int64_t max_tokens = 0;  // "max_tokens_to_sample"
  std::vector<std::string> stop_words;
  double top_p = 0;
  bool stream = false;
  StreamingFunc streaming_func;  // each streamed completion piece
};

struct CompletionResponsePayload {
  std::string completion, log_id, model, stop, stop_reason;
};

struct Completion {
  std::string text;
};

struct ClientOptions {
  std::shared_ptr<httputil::Doer> http_client;  // DefaultClient() when null
  // Sent as "anthropic-beta" when a request brings none of its own.
  std::string beta_header;
  // Makes the chat model use the legacy text-completion API.
  bool use_legacy_text_completions_api = false;
};

class Client {
 public:
  // One trailing "/" of the base URL is removed; an empty one becomes
  // kDefaultBaseURL.
  Client(std::string token, std::string model, std::string base_url, ClientOptions options);

  const std::string& model() const { return model_; }
  const std::string& base_url() const { return base_url_; }
  bool use_legacy_text_completions_api() const {
    return options_.use_legacy_text_completions_api;
  }

  // Errors: "marshal payload", "send request: <cause>", "API returned
  // unexpected status code: <n>[: <vendor message>]", "parse response:
  // <cause>", and the stream's (see ReadMessageStream).
  boost::asio::awaitable<Result<std::optional<MessageResponsePayload>>> CreateMessage(
      MessageRequest request);
  // POST <base>/complete. Errors: "marshal payload: <cause>", "failed
  // request: send request: <cause>", the status error as above, "parse
  // response: <cause>", and the legacy stream's ("failed to parse stream
  // event: <cause>", "streaming func returned an error: <cause>").
  boost::asio::awaitable<Result<Completion>> CreateCompletion(CompletionRequest request);

 private:
  std::string token_;
  std::string model_;
  std::string base_url_;
  ClientOptions options_;
};

// The body a request is sent with, defaults applied.
std::string SerializeMessageRequest(const MessageRequest& request);
// The body of a legacy completion request, defaults applied.
std::string SerializeCompletionRequest(const CompletionRequest& request);
// A whole answer: "text", "thinking" and "tool_use" blocks; any other
// fails with "unknown content type: <type>\n<block>".
Result<MessageResponsePayload> ParseMessageResponse(std::string_view body);

// Reads a Messages event stream. Errors: "failed to parse stream event:
// <cause>", "failed to process stream event: <cause>", "received error
// event: <event>", "issue scanning response: <cause>".
boost::asio::awaitable<Result<std::optional<MessageResponsePayload>>> ReadMessageStream(
    platform::http::ResponseStream& body, const MessageRequest& request);

}  // namespace pontrel::quillet::llms::anthropic::internal::anthropicclient
