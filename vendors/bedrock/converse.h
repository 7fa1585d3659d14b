#pragma once
// Conversions between the gateway's request shapes and Bedrock's Converse
// records: Anthropic Messages content (already parsed by the Messages
// route) into Converse messages, system blocks and tools, Converse output
// back into Anthropic blocks, and OpenAI-style tools and settings into the
// Converse tool and inference configuration.
//
// Pure functions that never fail: what they cannot convert they leave out.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/aws/bedrock_types.h"

namespace pontrel::vendors::bedrock {

struct AnthropicBlock {
  std::string Type;  // "text", "tool_use", "tool_result" or anything else
  std::string Text;
  std::string ToolUseID;
  std::string Name;
  boost::json::object Input;
  std::string ResultText;
  bool IsError = false;
  bool CachePoint = false;  // a prompt-cache point follows this block
};

struct AnthropicMsg {
  std::string Role;
  std::vector<AnthropicBlock> Blocks;
};

struct AnthropicSystemBlock {
  std::string Text;
  bool CachePoint = false;
};

struct AnthropicToolSpec {
  std::string Name;
  std::string Description;
  boost::json::object InputSchema;
  bool CachePoint = false;
};

struct AnthropicOutBlock {
  std::string Type;  // "text" or "tool_use"
  std::string Text;
  std::string ID;
  std::string Name;
  boost::json::object Input;
};

struct ToolFuncDef {
  std::string Name;
  std::string Description;
  boost::json::object Parameters;
};

struct ToolDef {
  std::string Type;
  ToolFuncDef Function;
};

// The caller's tool choice: type ("auto", "any", "tool", ...) and name.
struct AnthropicToolChoice {
  std::string type;
  std::string name;
};

struct ConverseMessages {
  std::vector<platform::aws::Message> messages;
  std::vector<platform::aws::SystemContentBlock> system;
};

ConverseMessages AnthropicMessagesToConverse(const std::vector<AnthropicMsg>& messages,
                                             const std::vector<AnthropicSystemBlock>& system);

std::optional<platform::aws::ToolConfiguration> AnthropicToolsToToolConfig(
    const std::vector<AnthropicToolSpec>& tools, const std::optional<AnthropicToolChoice>& choice);

std::vector<AnthropicOutBlock> ConverseOutputToAnthropicBlocks(
    const platform::aws::ConverseOutput* output);

// `stop` may be null; a text, a list of texts or a mixed list count.
std::optional<platform::aws::InferenceConfiguration> BuildInferenceConfig(
    std::optional<int64_t> max_tokens, std::optional<double> temperature,
    std::optional<double> top_p, const boost::json::value* stop);

std::optional<platform::aws::ToolConfiguration> BuildToolConfig(const std::vector<ToolDef>& tools);

// The JSON text of a tool-use input; "{}" for none, for an empty text and
// when the document cannot be written.
std::string MarshalToolInput(const platform::aws::JsonDocument* input);

// OpenAI-style tool calls {"id", "type": "function", "function": {"name",
// "arguments"}} of the toolUse blocks, in order.
std::vector<boost::json::object> ExtractToolCallsFromContentBlocks(
    const std::vector<platform::aws::ContentBlock>& blocks);

}  // namespace pontrel::vendors::bedrock
