#pragma once
// The vendor-neutral chat vocabulary of the client library: messages made of
// typed parts, and the answer of a chat model with its choices.
//
// Every chat model maps these types onto its vendor's wire format and back.
// All types are plain values: copy them, move them, hand them to any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::quillet::llms {

// Who speaks in a message.
using ChatMessageType = std::string;
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleHuman = "human";
inline constexpr std::string_view kRoleAI = "ai";
inline constexpr std::string_view kRoleGeneric = "generic";
inline constexpr std::string_view kRoleFunction = "function";
inline constexpr std::string_view kRoleTool = "tool";

struct TextContent {
  std::string text;
};

struct ImageURLContent {
  std::string url;     // a web URL or a data URL
  std::string detail;  // may be empty
};

struct BinaryContent {
  std::string mime_type;
  std::string data;  // raw bytes
};

struct FunctionCall {
  std::string name;
  std::string arguments;  // the arguments as JSON text
};

struct ToolCall {
  std::string id;
  std::string type;  // "function"
  std::optional<FunctionCall> function_call;
};

struct ToolCallResponse {
  std::string tool_call_id;
  std::string name;
  std::string content;
};

struct CacheControl {
  std::string type;  // left out of JSON when empty
};

struct CachedContent;

// One part of a message. A null CachedContent::part stands for an absent
// part, which chat models refuse.
using ContentPart = std::variant<TextContent, ImageURLContent, BinaryContent, ToolCall,
                                 ToolCallResponse, CachedContent>;

// Asks the vendor to cache the wrapped part.
struct CachedContent {
  std::shared_ptr<const ContentPart> part;
  std::optional<CacheControl> cache_control;
};

// The name of a part's kind, as error texts show it ("llms.TextContent").
std::string_view PartTypeName(const ContentPart& part);

// The text form of a text, image-URL or binary part ("data:<mime>;base64,<data>"
// for binary); empty for the other kinds.
std::string PartString(const ContentPart& part);

struct MessageContent {
  ChatMessageType role;
  std::vector<ContentPart> parts;
};

// One message with one text part.
MessageContent TextMessage(ChatMessageType role, std::string text);

// Appends the JSON form of one part: {"text":...,"type":"text"}, or
// {"type":<kind>,<kind>:{members in key order}}; a cached part as the part
// it wraps.
void AppendPartJson(std::string& out, const ContentPart& part);

// A message's JSON: {"role","text"} for a single text part, else
// {"role","parts"} with each part as {"type", <kind>: {...}}.
std::string MessageToJson(const MessageContent& message);
// Reads what MessageToJson writes (and "text" beside empty "parts").
// Errors: the JSON reader's, "unknown content type: '<type>'",
// "failed to decode binary data: <cause>".
Result<MessageContent> MessageFromJson(std::string_view json);

// Each part kind read on its own from the form AppendPartJson writes.
// Errors name the kind: "invalid type for TextContent: <type>", "missing
// \"type\" field in ImageURLContent", "invalid url field in
// ImageURLContent", "error decoding base64 data: <cause>", "invalid id
// field in ToolCall", "error unmarshalling function call: <cause>",
// "invalid content field in ToolCallResponse", and so on.
Result<TextContent> TextContentFromJson(std::string_view json);
Result<ImageURLContent> ImageURLContentFromJson(std::string_view json);
Result<BinaryContent> BinaryContentFromJson(std::string_view json);
Result<ToolCall> ToolCallFromJson(std::string_view json);
Result<ToolCallResponse> ToolCallResponseFromJson(std::string_view json);

// A value in a choice's generation information. Three integer kinds stay
// apart on purpose: the vendor adapters count only the machine-word kind
// (Int), so a count stored as another width does not count.
struct Int {
  int64_t value = 0;
  bool operator==(const Int&) const = default;
};
struct Int32 {
  int32_t value = 0;
  bool operator==(const Int32&) const = default;
};
struct Int64 {
  int64_t value = 0;
  bool operator==(const Int64&) const = default;
};
using InfoValue = std::variant<std::monostate, bool, Int, Int32, Int64, double, std::string>;
using GenerationInfo = std::map<std::string, InfoValue, std::less<>>;

// The machine-word integer under `key`, or 0 when it is missing or of
// another kind.
int64_t InfoInt(const GenerationInfo& info, std::string_view key);
// The text under `key`, or empty.
std::string InfoString(const GenerationInfo& info, std::string_view key);

struct ContentChoice {
  std::string content;
  std::string stop_reason;
  GenerationInfo generation_info;
  std::optional<FunctionCall> func_call;
  std::vector<ToolCall> tool_calls;
  std::string reasoning_content;
};

struct ContentResponse {
  std::vector<ContentChoice> choices;
};

}  // namespace pontrel::quillet::llms
