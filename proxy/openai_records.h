#pragma once
// The OpenAI chat-completion request as the gateway reads it, and its
// conversion into the vendor client library's messages.
//
// Reading ignores members not listed here; a listed member of the wrong
// JSON kind makes the whole request unreadable. Optional numbers and flags
// keep an explicit zero or false apart from absence.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "platform/json/fields.h"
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

// The library's role for an OpenAI role: "user" is "human", "assistant"
// is "ai", "system", "tool" and "function" stay; anything else is "human",
// with a warning on the stderr log.
std::string ConvertRole(std::string_view role);

}  // namespace pontrel::proxy::openai
