#pragma once
// The OpenAI chat-completion and legacy completion requests as the gateway
// reads them, and their conversion into the vendor client library's
// messages, tools and call options. The answer, chunk and error records are
// in openai_wire.h.
//
// Reading ignores members not listed here (a chat request's "max_tokens"
// among them); a listed member of the wrong JSON kind makes the whole
// request unreadable. Optional numbers and flags keep an explicit zero or
// false apart from absence. The conversions never fail.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "models/records.h"
#include "platform/json/fields.h"
#include "quillet/llms/call_options.h"
#include "quillet/llms/messages.h"

namespace pontrel::proxy::openai {

struct Message {
  std::string role;
  boost::json::value content;  // a text, or a list of part objects
};
BOOST_DESCRIBE_STRUCT(Message, (), (role, content))

struct FunctionConfig {
  std::string description;
  std::string name;
  boost::json::object parameters;
  std::optional<bool> strict;
};
BOOST_DESCRIBE_STRUCT(FunctionConfig, (), (description, name, parameters, strict))
PONTREL_JSON_FIELDS(FunctionConfig, {"description", kOmitEmpty}, {"parameters", kOmitEmpty},
                    {"strict", kOmitEmpty})

struct Tool {
  std::string type;
  FunctionConfig function;

  // The library's tool of the same type: name, description and parameters
  // (none when the request gave no parameters); "strict" is not carried.
  quillet::llms::Tool ToQuilletTool() const;
};
BOOST_DESCRIBE_STRUCT(Tool, (), (type, function))

struct AudioConfig {
  std::string voice;
  std::string format;
};
BOOST_DESCRIBE_STRUCT(AudioConfig, (), (voice, format))

struct ResponseFormat {
  std::string type;
  boost::json::value json_schema;
};
BOOST_DESCRIBE_STRUCT(ResponseFormat, (), (type, json_schema))
PONTREL_JSON_FIELDS(ResponseFormat, {"json_schema", kOmitEmpty})

struct StreamOptions {
  bool include_usage = false;
};
BOOST_DESCRIBE_STRUCT(StreamOptions, (), (include_usage))

struct ChatCompletionRequest {
  std::vector<Message> messages;
  std::string model;
  std::optional<bool> store;
  boost::json::object metadata;
  std::optional<double> frequency_penalty;
  std::map<std::string, int64_t> logit_bias;
  std::optional<bool> logprobs;
  std::optional<int64_t> top_logprobs;
  std::optional<int64_t> max_completion_tokens;
  std::optional<int64_t> n;
  std::vector<std::string> modalities;
  std::optional<AudioConfig> audio;
  std::optional<double> presence_penalty;
  std::optional<ResponseFormat> response_format;
  std::optional<int64_t> seed;
  std::optional<std::string> service_tier;
  boost::json::value stop;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::vector<Tool> tools;
  boost::json::value tool_choice;
  std::optional<bool> parallel_tool_calls;
  std::optional<std::string> user;

  // One message of the library per message, in order (see the .cpp for the
  // part rules).
  std::vector<quillet::llms::MessageContent> GetMessages() const;

  // The call options of the vendor client, each only when the request holds
  // a value, in this order: the model ("model", else `llm`'s default model,
  // else none), "max_completion_tokens" as the maximum tokens, "n",
  // "temperature", "top_p", "frequency_penalty", "presence_penalty",
  // "seed", the stop words, "tools", "tool_choice" as given, JSON mode for a
  // "response_format" of type "json_object", and "metadata".
  std::vector<quillet::llms::CallOption> ToQuilletOptions(const models::LLM& llm) const;

  // "n" when present and above 0, else 1.
  int64_t CompletionCount() const;

  // The stop words: one for a text (an empty text gives one empty word),
  // the text elements of a list (other elements are skipped); nothing, not
  // found, for any other value.
  struct StopWords {
    std::vector<std::string> words;
    bool found = false;
  };
  StopWords GetStop() const;

  // A text "tool_choice" ("auto", "none", ...), or an object
  // {"type":"function","function":{"name":<text>}} as a FunctionConfig
  // holding only the name; anything else is not found.
  struct ToolChoice {
    std::string text;
    std::optional<FunctionConfig> function;
    bool found = false;
  };
  ToolChoice GetToolChoice() const;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionRequest, (),
                      (messages, model, store, metadata, frequency_penalty, logit_bias, logprobs,
                       top_logprobs, max_completion_tokens, n, modalities, audio,
                       presence_penalty, response_format, seed, service_tier, stop, stream,
                       stream_options, temperature, top_p, tools, tool_choice,
                       parallel_tool_calls, user))
PONTREL_JSON_FIELDS(ChatCompletionRequest, {"store", kOmitEmpty}, {"metadata", kOmitEmpty},
                    {"frequency_penalty", kOmitEmpty}, {"logit_bias", kOmitEmpty},
                    {"logprobs", kOmitEmpty}, {"top_logprobs", kOmitEmpty},
                    {"max_completion_tokens", kOmitEmpty}, {"n", kOmitEmpty},
                    {"modalities", kOmitEmpty}, {"audio", kOmitEmpty},
                    {"presence_penalty", kOmitEmpty}, {"response_format", kOmitEmpty},
                    {"seed", kOmitEmpty}, {"service_tier", kOmitEmpty}, {"stop", kOmitEmpty},
                    {"stream", kOmitEmpty}, {"stream_options", kOmitEmpty},
                    {"temperature", kOmitEmpty}, {"top_p", kOmitEmpty}, {"tools", kOmitEmpty},
                    {"tool_choice", kOmitEmpty}, {"parallel_tool_calls", kOmitEmpty},
                    {"user", kOmitEmpty})

Result<ChatCompletionRequest> ParseChatCompletionRequest(std::string_view body);

// A message's content as a text or as its list of part objects; neither
// (not found) for any other JSON value. The views point into `message`.
struct MessageContentView {
  std::string_view text;
  const boost::json::array* parts = nullptr;
  bool is_text = false;
  bool found = false;
};
MessageContentView GetMessageContent(const Message& message);

// The legacy text-completion request ("/v1/completions").
struct CreateCompletionRequest {
  std::string model;
  std::string prompt;
  std::optional<int64_t> max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<int64_t> n;
  std::optional<bool> stream;
  std::optional<int64_t> logprobs;
  std::optional<bool> echo;
  boost::json::value stop;
  std::optional<double> presence_penalty;
  std::optional<double> frequency_penalty;
  std::string user;

  // The legacy route's call options, each when present: "max_tokens" as
  // the maximum tokens, "temperature", "top_p", "presence_penalty",
  // "frequency_penalty", a non-empty "model", and last the stop words (a
  // non-empty text, or the text elements of a list). "n", "logprobs",
  // "echo" and "user" are not passed on.
  std::vector<quillet::llms::CallOption> ToQuilletOptions() const;
};
BOOST_DESCRIBE_STRUCT(CreateCompletionRequest, (),
                      (model, prompt, max_tokens, temperature, top_p, n, stream, logprobs, echo,
                       stop, presence_penalty, frequency_penalty, user))
PONTREL_JSON_FIELDS(CreateCompletionRequest, {"prompt", kOmitEmpty}, {"max_tokens", kOmitEmpty},
                    {"temperature", kOmitEmpty}, {"top_p", kOmitEmpty}, {"n", kOmitEmpty},
                    {"stream", kOmitEmpty}, {"logprobs", kOmitEmpty}, {"echo", kOmitEmpty},
                    {"stop", kOmitEmpty}, {"presence_penalty", kOmitEmpty},
                    {"frequency_penalty", kOmitEmpty}, {"user", kOmitEmpty})

Result<CreateCompletionRequest> ParseCreateCompletionRequest(std::string_view body);

// The library's role for an OpenAI role: "user" is "human", "assistant"
// is "ai", "system", "tool" and "function" stay; anything else is "human",
// with a warning on the stderr log.
std::string ConvertRole(std::string_view role);

}  // namespace pontrel::proxy::openai
