#pragma once
// Client: the HTTP client of the OpenAI chat-completions and embeddings
// endpoints, and of every endpoint that speaks their protocol (the
// gateway's own loopback route included). The OpenAI chat model is its only
// user.
//
// A client is read-only after New and may serve any number of calls at
// once; a ChatRequest belongs to one call, which fills in its model and
// stream settings. A streamed call reads the event stream on the calling
// coroutine and calls the request's callbacks there, in stream order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "quillet/httputil/doer.h"
#include "quillet/llms/call_options.h"
#include "quillet/llms/messages.h"

namespace pontrel::quillet::llms::openai::internal::openaiclient {

inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultChatModel = "gpt-3.5-turbo";
inline constexpr std::string_view kDefaultEmbeddingModel = "text-embedding-ada-002";

enum class APIType { kOpenAI, kAzure, kAzureAD };

struct FunctionCall {
  std::string name;
  std::string arguments;
};

struct ToolCall {
  std::string id;
  std::string type;  // "function"
  FunctionCall function;
};

struct FunctionDefinition {
  std::string name;
  std::string description;
  boost::json::value parameters;  // always written
  bool strict = false;
};

struct Tool {
  std::string type;
  FunctionDefinition function;
};

struct ResponseFormat {
  std::string type;               // "json_object" in JSON mode
  boost::json::value json_schema;  // left out when null
};

struct StreamOptions {
  bool include_usage = false;
};

// One message of a request (and of an answer).
struct ChatMessage {
  std::string role;
  std::string content;
  // Parts instead of `content`; present (even empty) means "use parts".
  std::optional<std::vector<ContentPart>> multi_content;
  std::string name;
  std::vector<ToolCall> tool_calls;
  std::optional<FunctionCall> function_call;
  std::string tool_call_id;
  std::string reasoning_content;
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  double temperature = 0;  // written for every model but reasoning models
  double top_p = 0;
  int64_t max_tokens = 0;
  int64_t max_completion_tokens = 0;
  int64_t n = 0;
  std::vector<std::string> stop;
  bool stream = false;
  double frequency_penalty = 0;
  double presence_penalty = 0;
  int64_t seed = 0;
  std::optional<ResponseFormat> response_format;
  bool logprobs = false;
  int64_t top_logprobs = 0;
  std::vector<Tool> tools;
  boost::json::value tool_choice;
  std::optional<StreamOptions> stream_options;
  std::string reasoning_effort;
  std::vector<FunctionDefinition> functions;
  std::string function_call;
  boost::json::object metadata;
  StreamingFunc streaming_func;
  StreamingReasoningFunc streaming_reasoning_func;
};

struct PromptTokensDetails {
  int64_t cached_tokens = 0;
  int64_t audio_tokens = 0;
};
struct CompletionTokensDetails {
  int64_t reasoning_tokens = 0;
  int64_t audio_tokens = 0;
  int64_t accepted_prediction_tokens = 0;
  int64_t rejected_prediction_tokens = 0;
};
struct ChatUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  PromptTokensDetails prompt_tokens_details;
  CompletionTokensDetails completion_tokens_details;
};

struct ChatCompletionChoice {
  int64_t index = 0;
  ChatMessage message;
  std::string finish_reason;  // empty when the vendor sent null
};

struct ChatCompletionResponse {
  std::string id;
  int64_t created = 0;
  std::vector<ChatCompletionChoice> choices;
  std::string model;
  std::string object;
  ChatUsage usage;
  std::string system_fingerprint;
};

struct EmbeddingRequest {
  std::string model;
  std::vector<std::string> input;
  int64_t dimensions = 0;
};

struct ClientConfig {
  std::string token;
  std::string model;
  std::string base_url;
  std::string organization;
  APIType api_type = APIType::kOpenAI;
  std::string api_version;
  std::shared_ptr<httputil::Doer> http_client;  // DefaultClient() when null
  std::string embedding_model;
  int64_t embedding_dimensions = 0;
  std::optional<ResponseFormat> response_format;
};

class Client {
 public:
  // One trailing "/" is removed from the base URL; an empty one becomes
  // kDefaultBaseURL.
  static Result<std::shared_ptr<Client>> New(ClientConfig config);

  const std::string& model() const { return config_.model; }
  const std::optional<ResponseFormat>& response_format() const { return config_.response_format; }

  // Errors: the fixed transport texts, "API returned unexpected status code:
  // <n>[: <vendor message>]", decoding errors, "empty response" when the
  // answer has no choice, and in a stream "error reading streaming response:
  // <cause>", "streaming func returned an error: <cause>", "streaming
  // reasoning func returned an error: <cause>".
  boost::asio::awaitable<Result<ChatCompletionResponse>> CreateChat(ChatRequest& request);
  // Vectors in the order the answer lists them. Errors: "marshal payload",
  // "create request", transport texts, status texts, "decode response:
  // <cause>", "empty response".
  boost::asio::awaitable<Result<std::vector<std::vector<float>>>> CreateEmbedding(
      EmbeddingRequest request);

  explicit Client(ClientConfig config) : config_(std::move(config)) {}

 private:
  std::string URL(std::string_view suffix, std::string_view model) const;
  void SetHeaders(platform::http::ClientRequest& request) const;

  ClientConfig config_;
};

// True for the models that take no temperature: names beginning "o1-",
// "o3-" or "gpt-5", and "o3" itself (case-sensitive).
bool IsReasoningModel(std::string_view model);

// The request body as sent. Fails with "only one of Content / MultiContent
// allowed in message".
Result<std::string> SerializeChatRequest(const ChatRequest& request);

}  // namespace pontrel::quillet::llms::openai::internal::openaiclient
