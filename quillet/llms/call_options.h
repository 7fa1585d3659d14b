#pragma once
// Per-call settings of the LLM client library.
//
// A model call takes a list of CallOption values and applies them, in order,
// to a fresh CallOptions record; later options overwrite earlier ones. The
// With... factories below each set one field (WithTemperature also marks the
// temperature as given) and never fail. Options are plain values: copy them,
// keep them in a vector, apply them on any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/base/error.h"

namespace pontrel::quillet::llms {

// A function the model may ask to call.
struct FunctionDefinition {
  std::string name;
  std::string description;
  // The parameters' JSON schema, any JSON value (null when none).
  boost::json::value parameters;
  bool strict = false;
};

// A tool definition offered to the model in a call.
struct Tool {
  std::string type;  // "function" for a function tool
  FunctionDefinition function;
};

// Receives each chunk of a streamed answer as it arrives; the view is valid
// only during the call. An error stops the stream.
using StreamingFunc = std::function<Status(std::string_view chunk)>;
// Receives streamed reasoning text and the output piece that came with it
// (either may be empty); an error stops the stream.
using StreamingReasoningFunc =
    std::function<Status(std::string_view reasoning, std::string_view content)>;

// How hard a model should reason: "none", "low", "medium", "high", "auto".
using ThinkingMode = std::string;

// Reasoning settings, carried in CallOptions::metadata under
// kThinkingConfigKey. JSON members are left out when zero.
struct ThinkingConfig {
  ThinkingMode mode;
  int64_t budget_tokens = 0;
  bool return_thinking = false;
  bool stream_thinking = false;
  bool interleave_thinking = false;
};

inline constexpr std::string_view kThinkingConfigKey = "thinking_config";
inline constexpr std::string_view kAnthropicBetaHeadersKey = "anthropic:beta_headers";

// One metadata value: free JSON (what clients send), a thinking
// configuration, or a list of texts (beta headers). Chat models read only
// the kinds they know under the keys they know.
using MetadataValue = std::variant<boost::json::value, ThinkingConfig, std::vector<std::string>>;
using Metadata = std::map<std::string, MetadataValue, std::less<>>;

// The JSON form of a metadata value (a thinking configuration as its record).
boost::json::value MetadataValueToJson(const MetadataValue& value);

// Options of one chat-model call. A field at its zero value was not given,
// except where a flag says otherwise.
struct CallOptions {
  std::string model;  // instead of the chat model's own
  int64_t candidate_count = 0;
  int64_t max_length = 0;
  int64_t max_tokens = 0;
  int64_t min_length = 0;
  int64_t n = 0;
  double repetition_penalty = 0;
  double frequency_penalty = 0;
  double presence_penalty = 0;
  int64_t seed = 0;
  std::vector<std::string> stop_words;
  double temperature = 0;
  // True once a temperature was given, so that 0 can be asked for explicitly.
  bool temperature_set = false;
  int64_t top_k = 0;
  double top_p = 0;
  bool json_mode = false;
  StreamingFunc streaming_func;  // empty for a call that does not stream
  StreamingReasoningFunc streaming_reasoning_func;
  std::vector<Tool> tools;
  // The client's tool choice, passed on unchanged (null when none).
  boost::json::value tool_choice;
  std::vector<FunctionDefinition> functions;  // legacy functions
  std::string function_call_behavior;
  Metadata metadata;
  std::string response_mime_type;
};

using CallOption = std::function<void(CallOptions&)>;

CallOption WithModel(std::string model);
CallOption WithCandidateCount(int64_t candidate_count);
CallOption WithN(int64_t n);
CallOption WithFrequencyPenalty(double frequency_penalty);
CallOption WithPresencePenalty(double presence_penalty);
CallOption WithJSONMode();
CallOption WithToolChoice(boost::json::value tool_choice);
// Replaces the whole metadata map.
CallOption WithMetadata(Metadata metadata);
CallOption WithStreamingReasoningFunc(StreamingReasoningFunc streaming_reasoning_func);
CallOption WithFunctions(std::vector<FunctionDefinition> functions);
CallOption WithFunctionCallBehavior(std::string behavior);
CallOption WithResponseMIMEType(std::string mime_type);
CallOption WithMaxLength(int64_t max_length);
CallOption WithMaxTokens(int64_t max_tokens);
CallOption WithMinLength(int64_t min_length);
CallOption WithRepetitionPenalty(double repetition_penalty);
CallOption WithSeed(int64_t seed);
CallOption WithStopWords(std::vector<std::string> stop_words);
CallOption WithTemperature(double temperature);
CallOption WithTopK(int64_t top_k);
CallOption WithTopP(double top_p);
CallOption WithStreamingFunc(StreamingFunc streaming_func);
CallOption WithTools(std::vector<Tool> tools);

}  // namespace pontrel::quillet::llms
