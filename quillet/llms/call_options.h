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
#include <string>
#include <string_view>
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

struct CallOptions {
  int64_t max_length = 0;
  int64_t max_tokens = 0;
  int64_t min_length = 0;
  double repetition_penalty = 0;
  int64_t seed = 0;
  std::vector<std::string> stop_words;
  double temperature = 0;
  // True once a temperature was given, so that 0 can be asked for explicitly.
  bool temperature_set = false;
  int64_t top_k = 0;
  double top_p = 0;
  StreamingFunc streaming_func;  // empty for a call that does not stream
  std::vector<Tool> tools;
};

using CallOption = std::function<void(CallOptions&)>;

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
