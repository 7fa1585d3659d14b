/*
 * Gives each shape of vendor answer its own plain struct and maps its counters onto one set of
 * read-only accessors, so that code which prices an answer need not know where it came from. The
 * member names listed in BOOST_DESCRIBE_STRUCT serve as the JSON keys, so renaming a field or
 * leaving it off the list changes what is decoded. EnumString, FinishReason and AnthropicResponse
 * are not described and bring their own read functions. Counters start at 0, so an accessor cannot
 * tell a count that was absent from one that was zero.
 */
#pragma once
// Token-usage records: what the vendor adapters decode vendors' answers,
// stream events and requests into, and the usage record of one answer
// (TokenResponse) that the proxy prices.
//
// Decoding follows the platform JSON reader: exact key, else a key that
// matches ignoring case; unknown members ignored; a member of the wrong
// kind fails the whole decoding. Records are plain values built and read by
// one task.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace pontrel::responses {

// The usage record of one answer.
class TokenResponse {
 public:
  // Virtual, so that a record may be deleted through a pointer to this base.
  virtual ~TokenResponse() = default;
  // Records whose source has no such counter here return 0, which does not mean that the vendor
  // used no cache.
  virtual int64_t GetCacheReadPromptTokens() const = 0;
  virtual int64_t GetCacheWritePromptTokens() const = 0;
  // Not every record can tell: the Anthropic and dummy records return 0 even for a full answer, so
  // 0 is no sign of failure.
  virtual int64_t GetChoiceCount() const = 0;
  // Empty means unknown: the caller takes the model from the request.
  virtual std::string GetModel() const = 0;
  // No record here subtracts cache tokens from this number. Whoever prices both has to know
  // whether the vendor's prompt count already includes them.
  virtual int64_t GetPromptTokens() const = 0;
  virtual int64_t GetResponseTokens() const = 0;
  virtual int64_t GetToolCount() const = 0;
};

// A text read from a JSON string or number (3 reads as "3"); null reads as
// empty; anything else fails with "enum field is neither a string nor a
// number: <input quoted>".
struct EnumString {
  // The string "3" and the number 3 both end up as the text 3. Written back, both come out as a
  // string, so the original kind is lost.
  std::string value;
  // Compares the exact text, case included.
  bool operator==(const EnumString&) const = default;
};
Status PontrelReadJson(const boost::json::value& v, EnumString& out);
void PontrelWriteJson(std::string& out, const EnumString& v);

// An OpenAI finish reason. Written as null when empty or "null", else
// between quotes; the text is escaped like every other string we write.
struct FinishReason {
  // Any text is kept as it came; no list of known reasons is checked.
  std::string value;
};
Status PontrelReadJson(const boost::json::value& v, FinishReason& out);
void PontrelWriteJson(std::string& out, const FinishReason& v);

// Built by adapters from streams; never read from JSON.
struct GenericResponse final : TokenResponse {
  // Stays empty unless the adapter sets it, and GetModel then passes that on as unknown.
  std::string Model;
  int64_t Choices = 0;
  int64_t ToolCalls = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t CacheWritePromptTokens = 0;
  int64_t CacheReadPromptTokens = 0;

  // The accessors return the fields as they stand, with no summing or checking, so the adapter
  // must have finished filling the record before it is priced.
  int64_t GetCacheReadPromptTokens() const override { return CacheReadPromptTokens; }
  int64_t GetCacheWritePromptTokens() const override { return CacheWritePromptTokens; }
  int64_t GetChoiceCount() const override { return Choices; }
  std::string GetModel() const override { return Model; }
  int64_t GetPromptTokens() const override { return PromptTokens; }
  int64_t GetResponseTokens() const override { return CompletionTokens; }
  int64_t GetToolCount() const override { return ToolCalls; }
};

// Its own key names: the answer side is response_tokens here, not completion_tokens or
// output_tokens as in the vendors' records.
struct DummyUsage {
  int64_t prompt_tokens = 0;
  int64_t response_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(DummyUsage, (), (prompt_tokens, response_tokens))

struct DummyResponse final : TokenResponse {
  // Spelled with a capital, so that is the exact key; "usage" in an input is still found through
  // the match that ignores case.
  DummyUsage Usage;
  std::string model;

  int64_t GetCacheReadPromptTokens() const override { return 0; }
  int64_t GetCacheWritePromptTokens() const override { return 0; }
  int64_t GetChoiceCount() const override { return 0; }
  // The fallback means this record never reports an unknown model, so a caller does not turn to
  // the request for it.
  std::string GetModel() const override { return model.empty() ? "dummy" : model; }
  int64_t GetPromptTokens() const override { return Usage.prompt_tokens; }
  int64_t GetResponseTokens() const override { return Usage.response_tokens; }
  int64_t GetToolCount() const override { return 0; }
};
BOOST_DESCRIBE_STRUCT(DummyResponse, (), (Usage, model))

// ---- Anthropic ---------------------------------------------------------

struct AnthropicUsage {
  // Shared by whole answers and by the message of a "message_start" event. The three input
  // counters are passed on separately: input 10, creation 200 and read 3000 give 10 prompt, 200
  // cache-write and 3000 cache-read tokens.
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(AnthropicUsage, (),
                      (input_tokens, output_tokens, cache_creation_input_tokens,
                       cache_read_input_tokens))

struct AnthropicTextContent {
  // Stored although the variant's alternative already implies it, because GetType returns a view
  // of this string.
  std::string type;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(AnthropicTextContent, (), (type, text))

struct AnthropicToolUseContent {
  std::string type;
  std::string id;
  std::string name;
  // Has to be a JSON object; a list or a string here fails the block, and with it the whole
  // answer.
  boost::json::object input;
};
BOOST_DESCRIBE_STRUCT(AnthropicToolUseContent, (), (type, id, name, input))

using AnthropicContent = std::variant<AnthropicTextContent, AnthropicToolUseContent>;
// The view borrows from content and is valid as long as that block lives and is not changed.
std::string_view GetType(const AnthropicContent& content);

// An Anthropic Messages answer. Content blocks are read by their "type":
// "text" and "tool_use"; any other type fails with "unknown content type:
// <type>" and the block's JSON on a second line.
struct AnthropicResponse final : TokenResponse {
  // In the order of the answer, text and tool blocks mixed; GetToolCount picks the tool blocks
  // out.
  std::vector<AnthropicContent> content;
  std::string id;
  std::string model;
  std::string role;
  std::string stop_reason;
  std::string stop_sequence;
  std::string type;
  AnthropicUsage usage;

  int64_t GetCacheReadPromptTokens() const override { return usage.cache_read_input_tokens; }
  int64_t GetCacheWritePromptTokens() const override {
    return usage.cache_creation_input_tokens;
  }
  // The format has one message and no list of choices, and the content blocks are not counted as
  // such.
  int64_t GetChoiceCount() const override { return 0; }
  std::string GetModel() const override { return model; }
  int64_t GetPromptTokens() const override { return usage.input_tokens; }
  int64_t GetResponseTokens() const override { return usage.output_tokens; }
  int64_t GetToolCount() const override;
};
Status PontrelReadJson(const boost::json::value& v, AnthropicResponse& out);

// The fields that adapters may need from a request; the parts with several possible shapes are
// kept as raw JSON, so their inner form cannot fail the decoding.
struct AnthropicRequest {
  std::string model;
  // The elements stay undecoded, so content given as a string and content given as a list of
  // blocks both pass.
  std::vector<boost::json::value> messages;
  int64_t max_tokens = 0;
  boost::json::object metadata;
  std::vector<std::string> stop_sequences;
  bool stream = false;
  // Optional, because 0 is a meaningful temperature and must differ from one that was not sent.
  // The same holds for the next two.
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<int64_t> top_k;
  std::vector<boost::json::value> tools;
  // JSON null when the request has none.
  boost::json::value tool_choice;
};
BOOST_DESCRIBE_STRUCT(AnthropicRequest, (),
                      (model, messages, max_tokens, metadata, stop_sequences, stream,
                       temperature, top_p, top_k, tools, tool_choice))

struct AnthropicStreamMessage {
  // The message as it stands when a stream opens. Unlike AnthropicResponse it keeps its content
  // raw, so a block of unknown type does not fail the event.
  std::string id;
  std::string type;
  std::string role;
  std::vector<boost::json::value> content;
  std::string model;
  // Kept as a raw value, so that null and a string can still be told apart.
  boost::json::value stop_reason;
  boost::json::value stop_sequence;
  AnthropicUsage usage;
};
BOOST_DESCRIBE_STRUCT(AnthropicStreamMessage, (),
                      (id, type, role, content, model, stop_reason, stop_sequence, usage))

struct AnthropicStreamingChunkStart {  // "message_start"
  std::string type;
  // The usage of this event lies one level down, in message.usage, while "message_delta" has it
  // beside the delta.
  AnthropicStreamMessage message;
};
BOOST_DESCRIBE_STRUCT(AnthropicStreamingChunkStart, (), (type, message))

struct AnthropicDelta {
  std::string stop_reason;
  boost::json::value stop_sequence;
};
BOOST_DESCRIBE_STRUCT(AnthropicDelta, (), (stop_reason, stop_sequence))
struct AnthropicDeltaUsage {
  // The one counter taken from a delta; other members of its usage object are ignored.
  int64_t output_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(AnthropicDeltaUsage, (), (output_tokens))

struct AnthropicStreamingChunkDelta {  // "message_delta"
  std::string type;
  AnthropicDelta delta;
  // Carries no input or cache counts, so an adapter has to keep those from the "message_start"
  // event.
  AnthropicDeltaUsage usage;
};
BOOST_DESCRIBE_STRUCT(AnthropicStreamingChunkDelta, (), (type, delta, usage))

struct AnthropicContentBlock {
  // One struct for every kind of block: a text block simply leaves id, name and input empty, and
  // an unknown type is accepted, unlike in AnthropicResponse.
  std::string type;
  std::string id;
  std::string name;
  boost::json::object input;
};
BOOST_DESCRIBE_STRUCT(AnthropicContentBlock, (), (type, id, name, input))

struct AnthropicStreamingChunkCBStart {  // "content_block_start"
  std::string type;
  // 0 stands both for the first block and for an index that was not sent.
  int64_t index = 0;
  AnthropicContentBlock content_block;
};
BOOST_DESCRIBE_STRUCT(AnthropicStreamingChunkCBStart, (), (type, index, content_block))

// ---- OpenAI ------------------------------------------------------------

struct ToolFunction {
  std::string name;
  // Text, not an object: the arguments are not parsed here, and a JSON object in their place fails
  // the decoding.
  std::string arguments;
};
BOOST_DESCRIBE_STRUCT(ToolFunction, (), (name, arguments))

struct ToolCall {
  std::string id;
  std::string type;
  ToolFunction function;
};
BOOST_DESCRIBE_STRUCT(ToolCall, (), (id, type, function))

struct ChatMessage {
  std::string role;
  std::string content;  // a string or null; a list of parts fails
  std::string name;
  // Its length is what OpenAIResponse adds up as tool calls, whatever the finish reason says.
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
};
BOOST_DESCRIBE_STRUCT(ChatMessage, (), (role, content, name, tool_calls, tool_call_id))

struct CompletionTokensDetails {
  // Decoded for information: GetResponseTokens does not add it, so 50 completion tokens with 30 of
  // reasoning are reported as 50.
  int64_t reasoning_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(CompletionTokensDetails, (), (reasoning_tokens))

struct ChatUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  // No accessor uses the total; the records report prompt and completion counts separately.
  int64_t total_tokens = 0;
  CompletionTokensDetails completion_tokens_details;
};
BOOST_DESCRIBE_STRUCT(ChatUsage, (),
                      (prompt_tokens, completion_tokens, total_tokens, completion_tokens_details))

struct ChatCompletionChoice {
  int64_t index = 0;
  ChatMessage message;
  FinishReason finish_reason;
};
BOOST_DESCRIBE_STRUCT(ChatCompletionChoice, (), (index, message, finish_reason))

// An OpenAI chat-completion (or embeddings) answer. A null choice counts as
// a choice without tool calls.
struct OpenAIResponse final : TokenResponse {
  std::string id;
  int64_t created = 0;
  // The optional lets a null element keep its place. A list of a null and a choice with two tool
  // calls gives a choice count of 2 and a tool count of 2.
  std::vector<std::optional<ChatCompletionChoice>> choices;
  std::string model;
  std::string object;
  ChatUsage usage;
  std::string system_fingerprint;

  // ChatUsage has no cache counters, so any that an answer carries are ignored and both accessors
  // give 0.
  int64_t GetCacheReadPromptTokens() const override { return 0; }
  int64_t GetCacheWritePromptTokens() const override { return 0; }
  int64_t GetChoiceCount() const override { return static_cast<int64_t>(choices.size()); }
  std::string GetModel() const override { return model; }
  int64_t GetPromptTokens() const override { return usage.prompt_tokens; }
  int64_t GetResponseTokens() const override { return usage.completion_tokens; }
  int64_t GetToolCount() const override;
};
BOOST_DESCRIBE_STRUCT(OpenAIResponse, (),
                      (id, created, choices, model, object, usage, system_fingerprint))

struct OAIUsage {
  // The usage of a stream chunk, without the reasoning details that ChatUsage has.
  int64_t completion_tokens = 0;
  int64_t prompt_tokens = 0;
  int64_t total_tokens = 0;
};
BOOST_DESCRIBE_STRUCT(OAIUsage, (), (completion_tokens, prompt_tokens, total_tokens))

struct OpenAIStreamChoice {
  int64_t index = 0;
  // Raw, because a chunk may carry any part of a message. StreamChoiceToolCalls looks into it for
  // "tool_calls" and checks the kind itself.
  boost::json::object delta;
  boost::json::value logprobs;
  std::string finish_reason;
};
BOOST_DESCRIBE_STRUCT(OpenAIStreamChoice, (), (index, delta, logprobs, finish_reason))

// One OpenAI stream chunk. Without "usage" the token accessors give 0. A
// "tool_calls" delta member that is not a list counts no tool calls.
struct OpenAIStreamingResponse final : TokenResponse {
  std::string id;
  std::string object;
  int64_t created = 0;
  std::string model;
  std::string system_fingerprint;
  std::vector<OpenAIStreamChoice> choices;
  // The optional separates a chunk without usage from one that reports zeros, so an adapter can
  // tell which chunk to take the counts from.
  std::optional<OAIUsage> usage;

  int64_t GetCacheReadPromptTokens() const override { return 0; }
  int64_t GetCacheWritePromptTokens() const override { return 0; }
  // Counts this chunk alone. Adding it up over a stream is wrong: one choice spread over ten
  // chunks would come to 10.
  int64_t GetChoiceCount() const override { return static_cast<int64_t>(choices.size()); }
  std::string GetModel() const override { return model; }
  int64_t GetPromptTokens() const override { return usage ? usage->prompt_tokens : 0; }
  int64_t GetResponseTokens() const override { return usage ? usage->completion_tokens : 0; }
  int64_t GetToolCount() const override;
};
BOOST_DESCRIBE_STRUCT(OpenAIStreamingResponse, (),
                      (id, object, created, model, system_fingerprint, choices, usage))

// The number of tool calls a streamed choice adds: the length of its
// delta's "tool_calls" list when it finished for "tool_calls".
int64_t StreamChoiceToolCalls(const OpenAIStreamChoice& choice);

// Unlike ChatMessage, this accepts content of any kind, so a request with a list of parts decodes.
struct OpenAIRequestMessage {
  std::string role;
  boost::json::value content;  // never interpreted
};
BOOST_DESCRIBE_STRUCT(OpenAIRequestMessage, (), (role, content))

struct StreamOptions {
  // False also when the request has no stream_options at all, so the two cases look the same to
  // the caller.
  bool include_usage = false;
};
BOOST_DESCRIBE_STRUCT(StreamOptions, (), (include_usage))

struct OpenAIRequest {
  std::string model;
  std::vector<OpenAIRequestMessage> messages;
  bool stream = false;
  StreamOptions stream_options;
};
BOOST_DESCRIBE_STRUCT(OpenAIRequest, (), (model, messages, stream, stream_options))

// ---- Google AI and Bedrock answers (text extraction, later adapters) ----

struct GooglePart {
  // Text and call share one struct with no type tag; which one a part is shows in the fields that
  // are filled.
  std::string text;
  std::string name;
  // The optional keeps missing args apart from an empty object, and GetToolCount depends on that:
  // a call without arguments still counts if it sends {}.
  std::optional<boost::json::object> args;
};
BOOST_DESCRIBE_STRUCT(GooglePart, (), (text, name, args))

struct GoogleContent {
  std::string role;
  std::vector<GooglePart> parts;
};
BOOST_DESCRIBE_STRUCT(GoogleContent, (), (role, parts))

struct GoogleSafetyRating {
  // EnumString, so that a rating decodes whether the enum arrives by name or by number.
  EnumString category;
  EnumString probability;
  EnumString severity;
  double probabilityScore = 0;
  double severityScore = 0;
};
BOOST_DESCRIBE_STRUCT(GoogleSafetyRating, (),
                      (category, probability, severity, probabilityScore, severityScore))

struct GoogleCandidate {
  GoogleContent content;
  // Not FinishReason, which would refuse a number.
  EnumString finishReason;
  std::vector<GoogleSafetyRating> safetyRatings;
};
BOOST_DESCRIBE_STRUCT(GoogleCandidate, (), (content, finishReason, safetyRatings))

struct GoogleUsageMetadata {
  int64_t promptTokenCount = 0;
  int64_t candidatesTokenCount = 0;
  int64_t totalTokenCount = 0;
  int64_t cachedContentTokenCount = 0;
  // Kept apart from candidatesTokenCount; GetResponseTokens adds the two.
  int64_t thoughtsTokenCount = 0;
};
BOOST_DESCRIBE_STRUCT(GoogleUsageMetadata, (),
                      (promptTokenCount, candidatesTokenCount, totalTokenCount,
                       cachedContentTokenCount, thoughtsTokenCount))

struct GoogleAIChatResponse final : TokenResponse {
  std::vector<GoogleCandidate> candidates;
  GoogleUsageMetadata usageMetadata;
  // Filled from a "model" member if there is one, else by SetModel. An answer with modelVersion
  // alone leaves it empty, as GetModel does not fall back to that.
  std::string model;
  std::string modelVersion;

  void SetModel(std::string name) { model = std::move(name); }
  int64_t GetCacheReadPromptTokens() const override {
    return usageMetadata.cachedContentTokenCount;
  }
  int64_t GetCacheWritePromptTokens() const override { return 0; }
  int64_t GetChoiceCount() const override { return static_cast<int64_t>(candidates.size()); }
  std::string GetModel() const override { return model; }
  int64_t GetPromptTokens() const override { return usageMetadata.promptTokenCount; }
  int64_t GetResponseTokens() const override {
    // With 20 candidate and 30 thought tokens this gives 50. totalTokenCount plays no part, so a
    // total that disagrees goes unnoticed.
    return usageMetadata.candidatesTokenCount + usageMetadata.thoughtsTokenCount;
  }
  int64_t GetToolCount() const override;
};
BOOST_DESCRIBE_STRUCT(GoogleAIChatResponse, (), (candidates, usageMetadata, model, modelVersion))

struct BedrockTextBlock {
  // A block of another kind decodes too, with an empty text, because its unknown members are
  // ignored; it still takes a place in the content list.
  std::string text;
};
BOOST_DESCRIBE_STRUCT(BedrockTextBlock, (), (text))
struct BedrockMessage {
  std::string role;
  std::vector<BedrockTextBlock> content;
};
BOOST_DESCRIBE_STRUCT(BedrockMessage, (), (role, content))
struct BedrockOutput {
  BedrockMessage message;
};
BOOST_DESCRIBE_STRUCT(BedrockOutput, (), (message))
struct BedrockUsage {
  // The keys are in camel case here, unlike the snake case of the Anthropic and OpenAI counters.
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t totalTokens = 0;
};
BOOST_DESCRIBE_STRUCT(BedrockUsage, (), (inputTokens, outputTokens, totalTokens))
struct BedrockMetrics {
  int64_t latencyMs = 0;
};
BOOST_DESCRIBE_STRUCT(BedrockMetrics, (), (latencyMs))

struct BedrockConverseResponse final : TokenResponse {
  BedrockOutput output;
  std::string stopReason;
  BedrockUsage usage;
  BedrockMetrics metrics;

  int64_t GetCacheReadPromptTokens() const override { return 0; }
  int64_t GetCacheWritePromptTokens() const override { return 0; }
  // The answer has a single message, so the count is 1 as soon as it holds any block, however
  // many: three blocks still give 1.
  int64_t GetChoiceCount() const override { return output.message.content.empty() ? 0 : 1; }
  // The answer has no model member here, so the caller always gets the empty text and takes the
  // model from the request.
  std::string GetModel() const override { return {}; }
  int64_t GetPromptTokens() const override { return usage.inputTokens; }
  int64_t GetResponseTokens() const override { return usage.outputTokens; }
  // The content is decoded as text blocks only, so a tool call in it leaves no trace to count.
  int64_t GetToolCount() const override { return 0; }
};
BOOST_DESCRIBE_STRUCT(BedrockConverseResponse, (), (output, stopReason, usage, metrics))

}  // namespace pontrel::responses
