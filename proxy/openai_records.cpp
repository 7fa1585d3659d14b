/*
 * Reads a chat-completion body into a record and converts its messages for the vendor client
 * library. Parsing checks only the JSON shape; roles and content parts are interpreted later, in
 * GetMessages, which drops parts it cannot use instead of failing.
 */
#include "proxy/openai_records.h"

#include "logger/logger.h"
#include "platform/json/reader.h"

namespace pontrel::proxy::openai {

Result<ChatCompletionRequest> ParseChatCompletionRequest(std::string_view body) {
  return platform::json::FromJson<ChatCompletionRequest>(body);
}

std::string ConvertRole(std::string_view role) {
  if (role == "user") return std::string(quillet::llms::kRoleHuman);
  if (role == "assistant") return std::string(quillet::llms::kRoleAI);
  if (role == "system" || role == "tool" || role == "function") return std::string(role);
  logger::Stderr().Warn().Str("role", role).Msg("role is not supported, defaulting to human");
  return std::string(quillet::llms::kRoleHuman);
}

// Output and input messages correspond by index, so a message whose content yields nothing, such
// as null, still produces an entry with its role and no parts.
std::vector<quillet::llms::MessageContent> ChatCompletionRequest::GetMessages() const {
  std::vector<quillet::llms::MessageContent> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    quillet::llms::MessageContent mc;
    mc.role = ConvertRole(m.role);
    if (const boost::json::string* text = m.content.if_string()) {
      // An empty plain text adds no part, whereas an empty "text" element in a list below is kept.
      if (!text->empty()) mc.parts.push_back(quillet::llms::TextContent{std::string(*text)});
    } else if (const boost::json::array* list = m.content.if_array()) {
      for (const boost::json::value& element : *list) {
        const boost::json::object* part = element.if_object();
        // Skips this element only; the rest of the list is still read. Elements with a type other
        // than the two handled below are dropped without a log line.
        if (part == nullptr) continue;
        const boost::json::value* type = part->if_contains("type");
        if (type == nullptr || !type->is_string()) continue;
        if (type->get_string() == "text") {
          const boost::json::value* t = part->if_contains("text");
          if (t != nullptr && t->is_string()) {
            mc.parts.push_back(quillet::llms::TextContent{std::string(t->get_string())});
          }
        } else if (type->get_string() == "image_url") {
          const boost::json::value* image = part->if_contains("image_url");
          if (image == nullptr || !image->is_object()) continue;
          const boost::json::value* url = image->get_object().if_contains("url");
          if (url == nullptr || !url->is_string()) continue;
          // The URL is passed on as received, without being parsed or fetched here. A missing or
          // non-string "detail" leaves that field empty and keeps the image.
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
