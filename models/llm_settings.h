#pragma once
// Call settings for a model, and their translation into the call options of
// the LLM client library.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "models/json_map.h"
#include "models/row_header.h"
#include "platform/json/fields.h"
#include "quillet/llms/call_options.h"

namespace pontrel::models {

struct LLMSettings : RowHeader {
  uint64_t id = 0;
  int64_t max_length = 0;
  int64_t max_tokens = 0;
  JSONMap metadata;  // stored as JSON text
  int64_t min_length = 0;
  std::string model_name;
  double repetition_penalty = 0;
  int64_t seed = 0;
  std::vector<std::string> stop_words;  // stored as JSON text
  double temperature = 0;
  int64_t top_k = 0;
  double top_p = 0;
  std::string system_prompt;
};
BOOST_DESCRIBE_STRUCT(LLMSettings, (RowHeader),
                      (id, max_length, max_tokens, metadata, min_length, model_name,
                       repetition_penalty, seed, stop_words, temperature, top_k, top_p,
                       system_prompt))

// The call options for `settings`, in this fixed order, each only when set
// (a zero or negative number, or an empty list, adds nothing): max length,
// max tokens, min length, repetition penalty, seed, stop words, temperature,
// top-k, top-p, then the streaming function when `mode` is exactly "stream",
// then `tools` when not empty. Model name, system prompt and metadata add no
// option. A temperature of 0 therefore cannot be asked for through settings.
std::vector<quillet::llms::CallOption> GenerateOptionsFromSettings(
    const LLMSettings& settings, const std::vector<quillet::llms::Tool>& tools,
    std::string_view mode, const quillet::llms::StreamingFunc& streaming_func);

}  // namespace pontrel::models
