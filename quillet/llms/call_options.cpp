#include "quillet/llms/call_options.h"

#include <utility>

namespace pontrel::quillet::llms {

CallOption WithMaxLength(int64_t max_length) {
  return [max_length](CallOptions& o) { o.max_length = max_length; };
}

CallOption WithMaxTokens(int64_t max_tokens) {
  return [max_tokens](CallOptions& o) { o.max_tokens = max_tokens; };
}

CallOption WithMinLength(int64_t min_length) {
  return [min_length](CallOptions& o) { o.min_length = min_length; };
}

CallOption WithRepetitionPenalty(double repetition_penalty) {
  return [repetition_penalty](CallOptions& o) { o.repetition_penalty = repetition_penalty; };
}

CallOption WithSeed(int64_t seed) {
  return [seed](CallOptions& o) { o.seed = seed; };
}

CallOption WithStopWords(std::vector<std::string> stop_words) {
  return [stop_words = std::move(stop_words)](CallOptions& o) { o.stop_words = stop_words; };
}

CallOption WithTemperature(double temperature) {
  return [temperature](CallOptions& o) {
    o.temperature = temperature;
    o.temperature_set = true;
  };
}

CallOption WithTopK(int64_t top_k) {
  return [top_k](CallOptions& o) { o.top_k = top_k; };
}

CallOption WithTopP(double top_p) {
  return [top_p](CallOptions& o) { o.top_p = top_p; };
}

CallOption WithStreamingFunc(StreamingFunc streaming_func) {
  return [streaming_func = std::move(streaming_func)](CallOptions& o) {
    o.streaming_func = streaming_func;
  };
}

CallOption WithTools(std::vector<Tool> tools) {
  return [tools = std::move(tools)](CallOptions& o) { o.tools = tools; };
}

}  // namespace pontrel::quillet::llms
