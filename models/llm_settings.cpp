/*
 * Turns stored model settings into a list of option functions, which the LLM client applies one
 * after another to its call options.
 */
#include "models/llm_settings.h"

namespace pontrel::models {

namespace llms = quillet::llms;

std::vector<llms::CallOption> GenerateOptionsFromSettings(
    const LLMSettings& settings, const std::vector<llms::Tool>& tools, std::string_view mode,
    const llms::StreamingFunc& streaming_func) {
  std::vector<llms::CallOption> options;
  // Zero is the members' default and stands for unset, so the strict comparison leaves the choice
  // to the client library.
  if (settings.max_length > 0) options.push_back(llms::WithMaxLength(settings.max_length));
  if (settings.max_tokens > 0) options.push_back(llms::WithMaxTokens(settings.max_tokens));
  if (settings.min_length > 0) options.push_back(llms::WithMinLength(settings.min_length));
  if (settings.repetition_penalty > 0) {
    options.push_back(llms::WithRepetitionPenalty(settings.repetition_penalty));
  }
  if (settings.seed > 0) options.push_back(llms::WithSeed(settings.seed));
  if (!settings.stop_words.empty()) options.push_back(llms::WithStopWords(settings.stop_words));
  if (settings.temperature > 0) options.push_back(llms::WithTemperature(settings.temperature));
  if (settings.top_k > 0) options.push_back(llms::WithTopK(settings.top_k));
  if (settings.top_p > 0) options.push_back(llms::WithTopP(settings.top_p));
  // The mode alone decides: a callable passed with another mode is ignored.
  if (mode == "stream") options.push_back(llms::WithStreamingFunc(streaming_func));
  // All tools travel in a single option, not one option per tool.
  if (!tools.empty()) options.push_back(llms::WithTools(tools));
  return options;
}

}  // namespace pontrel::models
