/*
 * Builds the CallOption closures that fill a CallOptions record, and renders metadata values as
 * JSON. A factory captures its argument by value in a lambda; nothing changes until that lambda is
 * called with a record, where it assigns its field. Because captures are copied out and not moved
 * out, one option can be applied to several records with the same result. MetadataValueToJson
 * stands apart from these and works on a single value of the metadata map.
 */
#include "quillet/llms/call_options.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace pontrel::quillet::llms {

// Tests the variant's alternatives in turn: free JSON is returned as a copy, a list of texts
// becomes a JSON array in the same order, and an empty list gives an empty array, not null.
boost::json::value MetadataValueToJson(const MetadataValue& value) {
  if (const auto* v = std::get_if<boost::json::value>(&value)) return *v;
  if (const auto* list = std::get_if<std::vector<std::string>>(&value)) {
    boost::json::array out;
    for (const std::string& s : *list) out.emplace_back(s);
    return out;
  }
  // Only ThinkingConfig is left of the three alternatives here, so std::get needs no further test.
  const auto& t = std::get<ThinkingConfig>(value);
  boost::json::object out;
  // Members at their zero value are skipped: mode "high" with a budget of 2048 and no flags gives
  // {"mode":"high","budget_tokens":2048}, and a default configuration gives {}.
  if (!t.mode.empty()) out["mode"] = t.mode;
  if (t.budget_tokens != 0) out["budget_tokens"] = t.budget_tokens;
  if (t.return_thinking) out["return_thinking"] = true;
  if (t.stream_thinking) out["stream_thinking"] = true;
  if (t.interleave_thinking) out["interleave_thinking"] = true;
  return out;
}

CallOption WithModel(std::string model) {
  return [model = std::move(model)](CallOptions& o) { o.model = model; };
}

CallOption WithCandidateCount(int64_t candidate_count) {
  return [candidate_count](CallOptions& o) { o.candidate_count = candidate_count; };
}

CallOption WithN(int64_t n) {
  return [n](CallOptions& o) { o.n = n; };
}

CallOption WithFrequencyPenalty(double frequency_penalty) {
  return [frequency_penalty](CallOptions& o) { o.frequency_penalty = frequency_penalty; };
}

CallOption WithPresencePenalty(double presence_penalty) {
  return [presence_penalty](CallOptions& o) { o.presence_penalty = presence_penalty; };
}

CallOption WithJSONMode() {
  return [](CallOptions& o) { o.json_mode = true; };
}

CallOption WithToolChoice(boost::json::value tool_choice) {
  return [tool_choice = std::move(tool_choice)](CallOptions& o) { o.tool_choice = tool_choice; };
}

// Metadata from an earlier option is not merged in: after one map with key "a" and then one with
// key "b", only "b" remains.
CallOption WithMetadata(Metadata metadata) {
  return [metadata = std::move(metadata)](CallOptions& o) { o.metadata = metadata; };
}

CallOption WithStreamingReasoningFunc(StreamingReasoningFunc streaming_reasoning_func) {
  return [f = std::move(streaming_reasoning_func)](CallOptions& o) {
    o.streaming_reasoning_func = f;
  };
}

CallOption WithFunctions(std::vector<FunctionDefinition> functions) {
  return [functions = std::move(functions)](CallOptions& o) { o.functions = functions; };
}

CallOption WithFunctionCallBehavior(std::string behavior) {
  return [behavior = std::move(behavior)](CallOptions& o) { o.function_call_behavior = behavior; };
}

CallOption WithResponseMIMEType(std::string mime_type) {
  return [mime_type = std::move(mime_type)](CallOptions& o) { o.response_mime_type = mime_type; };
}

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

// Sets the flag together with the value, since a temperature of 0 would otherwise look the same as
// none given.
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
