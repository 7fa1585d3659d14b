/*
 * Defines plain records for the JSON of Converse requests, answers and stream events; apart from
 * one small predicate they hold no logic. BOOST_DESCRIBE_STRUCT lists a record's members for the
 * JSON code, and PONTREL_JSON_FIELDS adds rules for single fields: leave out when empty, skip
 * altogether, or use another wire name. A new member therefore needs its place in the describe
 * list, and a rule if it may be absent. A ConverseRequest goes out, and either a ConverseResponse
 * comes back or a series of ConverseStreamEvent values whose block events are joined by index.
 */
#pragma once
// The records of Bedrock Runtime's Converse and ConverseStream operations,
// in their JSON wire form (member names are the wire names).
//
// A union of the wire ("one of text, toolUse, ...") is a record of optional
// members of which exactly one is set; a block of a kind not listed here
// (images, documents, reasoning, guard content) decodes with none set.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/aws/json_document.h"
#include "platform/json/fields.h"

namespace pontrel::platform::aws {

struct CachePointBlock {
  // A default-constructed block is already complete and is written as {"type":"default"}.
  std::string type = "default";
};
BOOST_DESCRIBE_STRUCT(CachePointBlock, (), (type))

struct ToolUseBlock {
  // The ID that a later ToolResultBlock repeats to say which use it answers.
  std::string toolUseId;
  std::string name;
  // JSON text that is placed in the body as a nested value, so {"city":"Oslo"} appears as an
  // object and not as a string.
  JsonDocument input;
};
BOOST_DESCRIBE_STRUCT(ToolUseBlock, (), (toolUseId, name, input))

struct ToolResultContentBlock {
  // Set either text or json; the unset one is left out of the body.
  std::optional<std::string> text;
  std::optional<JsonDocument> json;
};
BOOST_DESCRIBE_STRUCT(ToolResultContentBlock, (), (text, json))
PONTREL_JSON_FIELDS(ToolResultContentBlock, {"text", kOmitEmpty}, {"json", kOmitEmpty})

struct ToolResultBlock {
  std::string toolUseId;
  std::vector<ToolResultContentBlock> content;
  std::optional<std::string> status;  // "success" or "error"
};
BOOST_DESCRIBE_STRUCT(ToolResultBlock, (), (toolUseId, content, status))
PONTREL_JSON_FIELDS(ToolResultBlock, {"status", kOmitEmpty})

struct ContentBlock {
  // Being set is what counts, not having characters: a block whose text is "" is still a text
  // block, and IsOther() is false for it.
  std::optional<std::string> text;
  std::optional<ToolUseBlock> toolUse;
  std::optional<ToolResultBlock> toolResult;
  std::optional<CachePointBlock> cachePoint;

  // A kind this client does not model.
  bool IsOther() const { return !text && !toolUse && !toolResult && !cachePoint; }
};
BOOST_DESCRIBE_STRUCT(ContentBlock, (), (text, toolUse, toolResult, cachePoint))
PONTREL_JSON_FIELDS(ContentBlock, {"text", kOmitEmpty}, {"toolUse", kOmitEmpty},
                    {"toolResult", kOmitEmpty}, {"cachePoint", kOmitEmpty})

struct SystemContentBlock {
  std::optional<std::string> text;
  std::optional<CachePointBlock> cachePoint;
};
BOOST_DESCRIBE_STRUCT(SystemContentBlock, (), (text, cachePoint))
PONTREL_JSON_FIELDS(SystemContentBlock, {"text", kOmitEmpty}, {"cachePoint", kOmitEmpty})

struct Message {
  std::string role;  // "user" or "assistant"
  // Blocks keep the order of the wire, and those of kinds not modelled hold their position too, so
  // indexes match what the vendor sent.
  std::vector<ContentBlock> content;
};
BOOST_DESCRIBE_STRUCT(Message, (), (role, content))

struct InferenceConfiguration {
  // An unset member is left out, which leaves the choice to the service. That differs from a set
  // zero: a temperature of 0 is a value of its own.
  std::optional<int32_t> maxTokens;
  std::optional<float> temperature;
  std::optional<float> topP;
  std::optional<std::vector<std::string>> stopSequences;
};
BOOST_DESCRIBE_STRUCT(InferenceConfiguration, (), (maxTokens, temperature, topP, stopSequences))
PONTREL_JSON_FIELDS(InferenceConfiguration, {"maxTokens", kOmitEmpty},
                    {"temperature", kOmitEmpty}, {"topP", kOmitEmpty},
                    {"stopSequences", kOmitEmpty})

struct ToolInputSchema {
  // The wire wraps the schema in an object with the single key "json", hence a record around one
  // member.
  JsonDocument json;
};
BOOST_DESCRIBE_STRUCT(ToolInputSchema, (), (json))

struct ToolSpecification {
  std::string name;
  // Unset leaves the key out, while a set but empty text is sent as "description":"".
  std::optional<std::string> description;
  ToolInputSchema inputSchema;
};
BOOST_DESCRIBE_STRUCT(ToolSpecification, (), (name, description, inputSchema))
PONTREL_JSON_FIELDS(ToolSpecification, {"description", kOmitEmpty})

struct Tool {
  // Set one of the two. A cache point is an entry of its own in the tool list, placed after the
  // tools it covers.
  std::optional<ToolSpecification> toolSpec;
  std::optional<CachePointBlock> cachePoint;
};
BOOST_DESCRIBE_STRUCT(Tool, (), (toolSpec, cachePoint))
PONTREL_JSON_FIELDS(Tool, {"toolSpec", kOmitEmpty}, {"cachePoint", kOmitEmpty})

struct EmptyObject {};
// Described with no members so that it can be written as {}. A set optional of this type carries
// its whole meaning by being present.
BOOST_DESCRIBE_STRUCT(EmptyObject, (), ())

struct SpecificToolChoice {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(SpecificToolChoice, (), (name))

// One of auto, any or tool.
struct ToolChoice {
  // The underscore is there because auto is a C++ keyword; the field rule below restores the wire
  // name "auto".
  std::optional<EmptyObject> auto_;
  std::optional<EmptyObject> any;
  std::optional<SpecificToolChoice> tool;
};
BOOST_DESCRIBE_STRUCT(ToolChoice, (), (auto_, any, tool))
PONTREL_JSON_FIELDS(ToolChoice, {"auto_", "auto", kOmitEmpty}, {"any", kOmitEmpty},
                    {"tool", kOmitEmpty})

struct ToolConfiguration {
  std::vector<Tool> tools;
  std::optional<ToolChoice> toolChoice;
};
BOOST_DESCRIBE_STRUCT(ToolConfiguration, (), (tools, toolChoice))
PONTREL_JSON_FIELDS(ToolConfiguration, {"toolChoice", kOmitEmpty})

// The input of Converse and ConverseStream. The model ID travels in the
// URL path, not in the body.
struct ConverseRequest {
  // Skipped when the body is written and percent-encoded into the path instead, so an ID ending in
  // "v1:0" appears there as "v1%3A0".
  std::string modelId;
  // Has no omit rule, so an empty list is sent as [], unlike system, whose key disappears when the
  // list is empty.
  std::vector<Message> messages;
  std::vector<SystemContentBlock> system;
  std::optional<InferenceConfiguration> inferenceConfig;
  std::optional<ToolConfiguration> toolConfig;
  std::optional<JsonDocument> additionalModelRequestFields;
};
BOOST_DESCRIBE_STRUCT(ConverseRequest, (),
                      (modelId, messages, system, inferenceConfig, toolConfig,
                       additionalModelRequestFields))
PONTREL_JSON_FIELDS(ConverseRequest, {"modelId", kSkip}, {"system", kOmitEmpty},
                    {"inferenceConfig", kOmitEmpty}, {"toolConfig", kOmitEmpty},
                    {"additionalModelRequestFields", kOmitEmpty})

struct TokenUsage {
  // Unset means that the vendor gave no count, which is not the same as 0. Cache tokens are
  // counted beside inputTokens and not within it: with input 10, output 4, cache read 5 and cache
  // write 1 the total is 20.
  std::optional<int32_t> inputTokens;
  std::optional<int32_t> outputTokens;
  std::optional<int32_t> totalTokens;
  std::optional<int32_t> cacheReadInputTokens;
  std::optional<int32_t> cacheWriteInputTokens;
};
BOOST_DESCRIBE_STRUCT(TokenUsage, (),
                      (inputTokens, outputTokens, totalTokens, cacheReadInputTokens,
                       cacheWriteInputTokens))
PONTREL_JSON_FIELDS(TokenUsage, {"inputTokens", kOmitEmpty}, {"outputTokens", kOmitEmpty},
                    {"totalTokens", kOmitEmpty}, {"cacheReadInputTokens", kOmitEmpty},
                    {"cacheWriteInputTokens", kOmitEmpty})

struct ConverseMetrics {
  int64_t latencyMs = 0;
};
BOOST_DESCRIBE_STRUCT(ConverseMetrics, (), (latencyMs))

// The output union: a message, or a kind this client does not model.
struct ConverseOutput {
  // Must be checked before use, since it is unset for an output of another kind.
  std::optional<Message> message;
};
BOOST_DESCRIBE_STRUCT(ConverseOutput, (), (message))
PONTREL_JSON_FIELDS(ConverseOutput, {"message", kOmitEmpty})

struct ConverseResponse {
  ConverseOutput output;
  // Kept as a string and not an enum, so a reason unknown to this client still decodes and reaches
  // the caller.
  std::string stopReason;
  std::optional<TokenUsage> usage;
  std::optional<ConverseMetrics> metrics;
};
BOOST_DESCRIBE_STRUCT(ConverseResponse, (), (output, stopReason, usage, metrics))
PONTREL_JSON_FIELDS(ConverseResponse, {"usage", kOmitEmpty}, {"metrics", kOmitEmpty})

// Stream events.

struct MessageStartEvent {
  std::string role;
};
BOOST_DESCRIBE_STRUCT(MessageStartEvent, (), (role))

struct ToolUseBlockStart {
  // The name and ID come with the block's start; the deltas that follow carry only input
  // fragments, so a reader has to remember these two per block.
  std::optional<std::string> name;
  std::optional<std::string> toolUseId;
};
BOOST_DESCRIBE_STRUCT(ToolUseBlockStart, (), (name, toolUseId))

struct ContentBlockStart {
  // Unset for the start of a text block, which has nothing to announce.
  std::optional<ToolUseBlockStart> toolUse;
};
BOOST_DESCRIBE_STRUCT(ContentBlockStart, (), (toolUse))
PONTREL_JSON_FIELDS(ContentBlockStart, {"toolUse", kOmitEmpty})

struct ContentBlockStartEvent {
  // Ties the start, deltas and stop of one block together. It is the block's position in the
  // message, not a count of events.
  int32_t contentBlockIndex = 0;
  ContentBlockStart start;
};
BOOST_DESCRIBE_STRUCT(ContentBlockStartEvent, (), (contentBlockIndex, start))

struct ToolUseBlockDelta {
  // Held as text because a fragment such as {"a": does not parse alone; join a block's fragments
  // in order of arrival before parsing.
  std::optional<std::string> input;  // a fragment of the input's JSON text
};
BOOST_DESCRIBE_STRUCT(ToolUseBlockDelta, (), (input))

struct ContentBlockDelta {
  // At most one is set, and neither is for a delta of a kind not modelled here.
  std::optional<std::string> text;
  std::optional<ToolUseBlockDelta> toolUse;
};
BOOST_DESCRIBE_STRUCT(ContentBlockDelta, (), (text, toolUse))
PONTREL_JSON_FIELDS(ContentBlockDelta, {"text", kOmitEmpty}, {"toolUse", kOmitEmpty})

struct ContentBlockDeltaEvent {
  int32_t contentBlockIndex = 0;
  ContentBlockDelta delta;
};
BOOST_DESCRIBE_STRUCT(ContentBlockDeltaEvent, (), (contentBlockIndex, delta))

struct ContentBlockStopEvent {
  int32_t contentBlockIndex = 0;
};
BOOST_DESCRIBE_STRUCT(ContentBlockStopEvent, (), (contentBlockIndex))

struct MessageStopEvent {
  std::string stopReason;
  std::optional<JsonDocument> additionalModelResponseFields;
};
BOOST_DESCRIBE_STRUCT(MessageStopEvent, (), (stopReason, additionalModelResponseFields))
PONTREL_JSON_FIELDS(MessageStopEvent, {"additionalModelResponseFields", kOmitEmpty})

struct ConverseStreamMetadataEvent {
  // Metadata follows the message stop, so a reader that wants the token counts has to read on to
  // the end of the stream.
  std::optional<TokenUsage> usage;
  std::optional<ConverseMetrics> metrics;
};
BOOST_DESCRIBE_STRUCT(ConverseStreamMetadataEvent, (), (usage, metrics))
PONTREL_JSON_FIELDS(ConverseStreamMetadataEvent, {"usage", kOmitEmpty},
                    {"metrics", kOmitEmpty})

// One event of a ConverseStream answer; the member that `kind` names holds
// it.
struct ConverseStreamEvent {
  enum class Kind {
    kMessageStart,
    kContentBlockStart,
    kContentBlockDelta,
    kContentBlockStop,
    kMessageStop,
    kMetadata,
    kUnknown,  // an event type this client does not know; see `event_type`
  };
  // Starts as kUnknown, so an event counts as a known kind only once its decoder has said so.
  Kind kind = Kind::kUnknown;
  std::string event_type;  // the ":event-type" header
  // These are separate members and not a variant, so reading one that kind does not name gives
  // defaults without any error: a block index of 0, for instance, that looks like the first block.
  // Check kind first.
  MessageStartEvent message_start;
  ContentBlockStartEvent content_block_start;
  ContentBlockDeltaEvent content_block_delta;
  ContentBlockStopEvent content_block_stop;
  MessageStopEvent message_stop;
  ConverseStreamMetadataEvent metadata;
};

}  // namespace pontrel::platform::aws
