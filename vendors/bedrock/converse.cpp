/*
 * Builds Converse records from gateway requests and reads Converse answers back, keeping no state
 * between calls. Tool inputs and schemas travel as JSON text: Document writes them for a request,
 * and on the answer side they are parsed into objects for Anthropic blocks or checked and passed
 * on as text for OpenAI-style calls. A cache point, a flag on the gateway side, becomes an element
 * of its own right after the one it marks.
 */
#include "vendors/bedrock/converse.h"

#include "logger/logger.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strings.h"

namespace pontrel::vendors::bedrock {
namespace {

namespace aws = platform::aws;
namespace json = platform::json;

// An object without members becomes "{}", so the document is valid JSON even when no input was
// given.
aws::JsonDocument Document(const boost::json::object& map) {
  return aws::JsonDocument{json::Write(map)};
}

aws::ContentBlock CachePointContent() {
  aws::ContentBlock block;
  block.cachePoint = aws::CachePointBlock{};
  return block;
}

}  // namespace

// Keeps the order of messages and blocks. A block adds up to two entries, its content and then its
// cache point; one of unknown type can add only the latter.
ConverseMessages AnthropicMessagesToConverse(const std::vector<AnthropicMsg>& messages,
                                             const std::vector<AnthropicSystemBlock>& system) {
  ConverseMessages out;
  for (const AnthropicMsg& msg : messages) {
    std::vector<aws::ContentBlock> content;
    for (const AnthropicBlock& b : msg.Blocks) {
      if (b.Type == "text") {
        // An empty text block is not sent, and neither is its cache point:
        // Bedrock refuses blank text content.
        if (b.Text.empty()) continue;
        aws::ContentBlock block;
        block.text = b.Text;
        content.push_back(std::move(block));
      } else if (b.Type == "tool_use") {
        aws::ContentBlock block;
        block.toolUse = aws::ToolUseBlock{b.ToolUseID, b.Name, Document(b.Input)};
        content.push_back(std::move(block));
      } else if (b.Type == "tool_result") {
        // The result carries one text item even when the text is empty, so the tool use it answers
        // still gets its result.
        aws::ToolResultBlock result;
        result.toolUseId = b.ToolUseID;
        result.status = b.IsError ? "error" : "success";
        aws::ToolResultContentBlock text;
        text.text = b.ResultText;
        result.content.push_back(std::move(text));
        aws::ContentBlock block;
        block.toolResult = std::move(result);
        content.push_back(std::move(block));
      }
      if (b.CachePoint) content.push_back(CachePointContent());
    }
    // Happens when the blocks were empty texts or unknown types without a cache point, or when
    // there were none. The neighbours of a dropped message are not merged.
    if (content.empty()) continue;
    aws::Message m;
    // The match is exact, so "Assistant" and "system" both become "user".
    m.role = (msg.Role == "assistant" || msg.Role == "ai") ? "assistant" : "user";
    m.content = std::move(content);
    out.messages.push_back(std::move(m));
  }
  for (const AnthropicSystemBlock& s : system) {
    // Unlike in messages, an empty text does not take its cache point with it: {"", true} still
    // yields a lone cachePoint.
    if (!s.Text.empty()) {
      aws::SystemContentBlock block;
      block.text = s.Text;
      out.system.push_back(std::move(block));
    }
    if (s.CachePoint) {
      aws::SystemContentBlock block;
      block.cachePoint = aws::CachePointBlock{};
      out.system.push_back(std::move(block));
    }
  }
  return out;
}

std::optional<aws::ToolConfiguration> AnthropicToolsToToolConfig(
    const std::vector<AnthropicToolSpec>& tools, const std::optional<AnthropicToolChoice>& choice) {
  // Without tools the choice is dropped too, as there is nothing to choose from.
  if (tools.empty()) return std::nullopt;
  aws::ToolConfiguration config;
  for (const AnthropicToolSpec& t : tools) {
    aws::Tool tool;
    tool.toolSpec = aws::ToolSpecification{t.Name, t.Description,
                                           aws::ToolInputSchema{Document(t.InputSchema)}};
    config.tools.push_back(std::move(tool));
    if (t.CachePoint) {
      aws::Tool cache;
      cache.cachePoint = aws::CachePointBlock{};
      config.tools.push_back(std::move(cache));
    }
  }
  // An unknown type, or "tool" without a name, leaves toolChoice unset. Each branch creates the
  // ToolChoice first, because its members can be reached only once the optional holds a value.
  if (choice) {
    if (choice->type == "auto") {
      config.toolChoice = aws::ToolChoice{};
      config.toolChoice->auto_ = aws::EmptyObject{};
    } else if (choice->type == "any") {
      config.toolChoice = aws::ToolChoice{};
      config.toolChoice->any = aws::EmptyObject{};
    } else if (choice->type == "tool" && !choice->name.empty()) {
      config.toolChoice = aws::ToolChoice{};
      config.toolChoice->tool = aws::SpecificToolChoice{choice->name};
    }
  }
  return config;
}

// Blocks that are neither text nor tool use, such as reasoning, are skipped. A null output and one
// without a message both give an empty list.
std::vector<AnthropicOutBlock> ConverseOutputToAnthropicBlocks(const aws::ConverseOutput* output) {
  std::vector<AnthropicOutBlock> out;
  if (output == nullptr || !output->message) return out;
  for (const aws::ContentBlock& block : output->message->content) {
    if (block.text) {
      AnthropicOutBlock b;
      b.Type = "text";
      b.Text = *block.text;
      out.push_back(std::move(b));
    } else if (block.toolUse) {
      AnthropicOutBlock b;
      b.Type = "tool_use";
      b.ID = block.toolUse->toolUseId;
      b.Name = block.toolUse->name;
      // An input that does not parse or is no object, such as [1,2], leaves Input empty, but the
      // block is still returned with its id and name.
      if (auto parsed = json::Parse(block.toolUse->input.json); parsed && parsed->is_object()) {
        b.Input = std::move(parsed->get_object());
      }
      out.push_back(std::move(b));
    }
  }
  return out;
}

std::optional<aws::InferenceConfiguration> BuildInferenceConfig(std::optional<int64_t> max_tokens,
                                                                std::optional<double> temperature,
                                                                std::optional<double> top_p,
                                                                const boost::json::value* stop) {
  aws::InferenceConfiguration config;
  // Tells a given zero from no value: max_tokens 0 must still yield a configuration with maxTokens
  // 0.
  bool set = false;
  if (max_tokens) {
    config.maxTokens = static_cast<int32_t>(*max_tokens);
    set = true;
  }
  if (temperature) {
    config.temperature = static_cast<float>(*temperature);
    set = true;
  }
  if (top_p) {
    config.topP = static_cast<float>(*top_p);
    set = true;
  }
  if (stop != nullptr) {
    if (stop->is_string()) {
      config.stopSequences = std::vector<std::string>{std::string(stop->get_string())};
      set = true;
    } else if (stop->is_array()) {
      const boost::json::array& list = stop->get_array();
      std::vector<std::string> texts;
      // Starts true so that [] counts as given and sends an empty list. [1,"end"] sends ["end"],
      // and [1,null] sets nothing.
      bool all_texts = true;
      for (const boost::json::value& v : list) {
        if (v.is_string()) {
          texts.emplace_back(v.get_string());
        } else {
          all_texts = false;
        }
      }
      // A list of texts is taken whole, even empty; a mixed list only for
      // the texts it holds.
      if (all_texts || !texts.empty()) {
        config.stopSequences = std::move(texts);
        set = true;
      }
    }
  }
  if (!set) return std::nullopt;
  return config;
}

std::optional<aws::ToolConfiguration> BuildToolConfig(const std::vector<ToolDef>& tools) {
  aws::ToolConfiguration config;
  for (const ToolDef& t : tools) {
    if (t.Type != "function") continue;
    aws::Tool tool;
    tool.toolSpec = aws::ToolSpecification{t.Function.Name, t.Function.Description,
                                           aws::ToolInputSchema{Document(t.Function.Parameters)}};
    config.tools.push_back(std::move(tool));
  }
  // Checked after the loop, because a list with entries may still hold no "function" tool.
  if (config.tools.empty()) return std::nullopt;
  return config;
}

std::string MarshalToolInput(const aws::JsonDocument* input) {
  if (input == nullptr) return "{}";
  if (platform::text::TrimSpace(input->json).empty()) return "{}";
  // The parse is only a check. Text that passes is returned as it came, spacing and member order
  // included.
  if (auto parsed = json::Parse(input->json); !parsed) {
    logger::Warn().Err(parsed.error())
        .Msg("Failed to marshal Bedrock tool use input; sending empty arguments");
    return "{}";
  }
  return input->json;
}

std::vector<boost::json::object> ExtractToolCallsFromContentBlocks(
    const std::vector<aws::ContentBlock>& blocks) {
  std::vector<boost::json::object> calls;
  for (const aws::ContentBlock& block : blocks) {
    if (!block.toolUse) continue;
    boost::json::object function;
    function["name"] = block.toolUse->name;
    // The arguments are a string that holds JSON, not a nested object, as OpenAI-style callers
    // expect.
    function["arguments"] = MarshalToolInput(&block.toolUse->input);
    boost::json::object call;
    call["id"] = block.toolUse->toolUseId;
    call["type"] = "function";
    call["function"] = std::move(function);
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace pontrel::vendors::bedrock
