/*
 * Turns chat and legacy completion bodies into typed records, and those records into what the
 * vendor client library takes: role-tagged messages and a flat list of call options. A parse
 * function comes first; the conversions then read the record without changing it, so they can run
 * in any order. Fields that allow several JSON kinds (content, stop, tool_choice) stay raw JSON
 * until here, and list elements of an unexpected kind are skipped without an error. The two option
 * builders are separate and differ in the token-limit field, the model fallback and the treatment
 * of an empty stop text.
 */
#include "proxy/openai/openai_records.h"

#include "logger/logger.h"
#include "platform/json/reader.h"

namespace pontrel::proxy::openai {

namespace llms = quillet::llms;

Result<ChatCompletionRequest> ParseChatCompletionRequest(std::string_view body) {
  return platform::json::FromJson<ChatCompletionRequest>(body);
}

Result<CreateCompletionRequest> ParseCreateCompletionRequest(std::string_view body) {
  return platform::json::FromJson<CreateCompletionRequest>(body);
}

std::vector<llms::CallOption> CreateCompletionRequest::ToQuilletOptions() const {
  std::vector<llms::CallOption> options;
  // The test is for presence, not value, so an explicit "max_tokens": 0 or "temperature": 0 still
  // adds an option.
  if (max_tokens) options.push_back(llms::WithMaxTokens(*max_tokens));
  if (temperature) options.push_back(llms::WithTemperature(*temperature));
  if (top_p) options.push_back(llms::WithTopP(*top_p));
  if (presence_penalty) options.push_back(llms::WithPresencePenalty(*presence_penalty));
  if (frequency_penalty) options.push_back(llms::WithFrequencyPenalty(*frequency_penalty));
  // The model is a plain string, so absent and empty look the same here; both add nothing, and
  // unlike the chat route there is no default model to fall back on.
  if (!model.empty()) options.push_back(llms::WithModel(model));
  std::vector<std::string> words;
  if (const boost::json::string* text = stop.if_string()) {
    // A lone empty text adds no word, but an empty text inside a list is kept: "" gives no option,
    // ["","a"] gives two words.
    if (!text->empty()) words.emplace_back(*text);
  } else if (const boost::json::array* list = stop.if_array()) {
    for (const boost::json::value& element : *list) {
      if (const boost::json::string* word = element.if_string()) words.emplace_back(*word);
    }
  }
  if (!words.empty()) options.push_back(llms::WithStopWords(std::move(words)));
  return options;
}

MessageContentView GetMessageContent(const Message& message) {
  MessageContentView view;
  if (const boost::json::string* text = message.content.if_string()) {
    // This borrows the characters held by `message`, so the view must not outlive it or a change
    // to its content. An empty text still counts as found, so test `found`, not the length.
    view.text = *text;
    view.is_text = true;
    view.found = true;
  } else if (const boost::json::array* parts = message.content.if_array()) {
    view.parts = parts;
    view.found = true;
  }
  return view;
}

llms::Tool Tool::ToQuilletTool() const {
  llms::Tool out;
  out.type = type;
  out.function.name = function.name;
  out.function.description = function.description;
  // An empty object cannot be told from an absent one once read; both stay
  // absent, so the vendor sees no parameters rather than an empty schema.
  if (!function.parameters.empty()) out.function.parameters = function.parameters;
  return out;
}

int64_t ChatCompletionRequest::CompletionCount() const { return n && *n > 0 ? *n : 1; }

ChatCompletionRequest::StopWords ChatCompletionRequest::GetStop() const {
  StopWords out;
  if (const boost::json::string* text = stop.if_string()) {
    out.words.emplace_back(*text);
    out.found = true;
  } else if (const boost::json::array* list = stop.if_array()) {
    for (const boost::json::value& element : *list) {
      if (const boost::json::string* word = element.if_string()) out.words.emplace_back(*word);
    }
    // Any list counts as found, even one without texts: [3] gives found with no words, which is
    // why ToQuilletOptions checks both.
    out.found = true;
  }
  return out;
}

ChatCompletionRequest::ToolChoice ChatCompletionRequest::GetToolChoice() const {
  ToolChoice out;
  if (const boost::json::string* text = tool_choice.if_string()) {
    out.text = std::string(*text);
    out.found = true;
    return out;
  }
  const boost::json::object* choice = tool_choice.if_object();
  if (choice == nullptr) return out;
  const boost::json::value* type = choice->if_contains("type");
  // The kind is tested before get_string, which requires a string value. Each failed check from
  // here down returns `out` untouched, so a caller sees either a named function or nothing.
  if (type == nullptr || !type->is_string() || type->get_string() != "function") return out;
  const boost::json::value* function = choice->if_contains("function");
  if (function == nullptr || !function->is_object()) return out;
  const boost::json::value* name = function->get_object().if_contains("name");
  if (name == nullptr || !name->is_string()) return out;
  FunctionConfig config;
  config.name = std::string(name->get_string());
  out.function = std::move(config);
  out.found = true;
  return out;
}

std::vector<llms::CallOption> ChatCompletionRequest::ToQuilletOptions(
    const models::LLM& llm) const {
  std::vector<llms::CallOption> options;
  if (!model.empty()) {
    options.push_back(llms::WithModel(model));
  } else if (!llm.default_model.empty()) {
    options.push_back(llms::WithModel(llm.default_model));
  }
  if (max_completion_tokens) options.push_back(llms::WithMaxTokens(*max_completion_tokens));
  if (n) options.push_back(llms::WithN(*n));
  if (temperature) options.push_back(llms::WithTemperature(*temperature));
  if (top_p) options.push_back(llms::WithTopP(*top_p));
  if (frequency_penalty) options.push_back(llms::WithFrequencyPenalty(*frequency_penalty));
  if (presence_penalty) options.push_back(llms::WithPresencePenalty(*presence_penalty));
  if (seed) options.push_back(llms::WithSeed(*seed));
  if (StopWords s = GetStop(); s.found && !s.words.empty()) {
    options.push_back(llms::WithStopWords(std::move(s.words)));
  }
  if (!tools.empty()) {
    std::vector<llms::Tool> converted;
    converted.reserve(tools.size());
    for (const Tool& t : tools) converted.push_back(t.ToQuilletTool());
    options.push_back(llms::WithTools(std::move(converted)));
  }
  // The raw JSON goes through, not the result of GetToolChoice, so a shape that function refuses
  // is still handed on. An absent member reads as null and adds no option.
  if (!tool_choice.is_null()) options.push_back(llms::WithToolChoice(tool_choice));
  if (response_format && response_format->type == "json_object") {
    options.push_back(llms::WithJSONMode());
  }
  if (!metadata.empty()) {
    llms::Metadata converted;
    for (const auto& [key, value] : metadata) {
      converted.emplace(std::string(key), llms::MetadataValue(value));
    }
    options.push_back(llms::WithMetadata(std::move(converted)));
  }
  return options;
}

std::string ConvertRole(std::string_view role) {
  if (role == "user") return std::string(quillet::llms::kRoleHuman);
  if (role == "assistant") return std::string(quillet::llms::kRoleAI);
  // Matching is exact and case-sensitive: "System" falls through to the warning and becomes human.
  if (role == "system" || role == "tool" || role == "function") return std::string(role);
  logger::Stderr().Warn().Str("role", role).Msg("role is not supported, defaulting to human");
  return std::string(quillet::llms::kRoleHuman);
}

std::vector<quillet::llms::MessageContent> ChatCompletionRequest::GetMessages() const {
  std::vector<quillet::llms::MessageContent> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    quillet::llms::MessageContent mc;
    mc.role = ConvertRole(m.role);
    if (const boost::json::string* text = m.content.if_string()) {
      // An empty text gives no part, yet the message is still pushed below, so the results keep
      // the same count and positions as `messages`.
      if (!text->empty()) mc.parts.push_back(quillet::llms::TextContent{std::string(*text)});
    } else if (const boost::json::array* list = m.content.if_array()) {
      for (const boost::json::value& element : *list) {
        const boost::json::object* part = element.if_object();
        if (part == nullptr) continue;
        const boost::json::value* type = part->if_contains("type");
        if (type == nullptr || !type->is_string()) continue;
        if (type->get_string() == "text") {
          const boost::json::value* t = part->if_contains("text");
          // Inside a list an empty text is kept as a part, unlike an empty text given as the whole
          // content.
          if (t != nullptr && t->is_string()) {
            mc.parts.push_back(quillet::llms::TextContent{std::string(t->get_string())});
          }
        } else if (type->get_string() == "image_url") {
          const boost::json::value* image = part->if_contains("image_url");
          // An image without an object holding a text url is dropped on its own; the remaining
          // parts of the message are still read.
          if (image == nullptr || !image->is_object()) continue;
          const boost::json::value* url = image->get_object().if_contains("url");
          if (url == nullptr || !url->is_string()) continue;
          quillet::llms::ImageURLContent img{std::string(url->get_string()), {}};
          const boost::json::value* detail = image->get_object().if_contains("detail");
          if (detail != nullptr && detail->is_string()) img.detail = std::string(detail->get_string());
          mc.parts.push_back(std::move(img));
        }
      }
    }
    out.push_back(std::move(mc));
  }
  return out;
}

}  // namespace pontrel::proxy::openai
