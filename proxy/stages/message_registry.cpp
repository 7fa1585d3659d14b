/*
 * Translates between the vendors' chat request bodies and a common list of messages, so that
 * filter scripts can read and rewrite messages without knowing each JSON format. A registry picks
 * the codec by vendor name. Extractors parse a body into roles and texts; reconstructors parse the
 * body again, put the new messages in and leave the other top-level fields alone. System texts
 * move to and from a field of their own where the format has one. The default registries are built
 * together on first use and handed out as const.
 */
#include "proxy/stages/message_registry.h"

#include <boost/json.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "proxy/openai/openai_records.h"

namespace pontrel::proxy::stages {
using namespace pontrel::proxy::openai;
namespace {

namespace json = boost::json;
using platform::tengo::HostMap;
using quillet::llms::MessageContent;
using platform::text::Errorf;
using platform::text::Sprintf;

// A message's role and content when both are texts.
struct RoleAndContent {
  // Both are views into the strings of the messages they were read from, so that list must outlive
  // them and stay unchanged.
  std::string_view role;
  std::string_view content;
};
// Keeps the order of the messages and skips one that lacks a key or holds a non-string under it. A
// skipped message does not reach the rebuilt body: of a text, a block list and a text, two remain.
std::vector<RoleAndContent> TextMessages(const std::vector<HostMap>& messages) {
  std::vector<RoleAndContent> out;
  for (const HostMap& m : messages) {
    auto role = m.find("role");
    auto content = m.find("content");
    if (role == m.end() || content == m.end()) continue;
    const std::string* r = std::get_if<std::string>(&role->second.v);
    const std::string* c = std::get_if<std::string>(&content->second.v);
    if (r == nullptr || c == nullptr) continue;
    out.push_back({*r, *c});
  }
  return out;
}

// Yields the whole body as an object, so that a reconstructor replaces only the fields it knows
// and others, such as a temperature, survive. Valid JSON that is not an object, such as a list, is
// an error too.
Result<json::object> ParseObject(std::string_view body) {
  auto v = platform::json::Parse(body);
  if (!v) return Fail(Errorf("failed to parse original request: %w", v.error()));
  if (!v->is_object()) {
    return Fail(Errorf("failed to parse original request: %w",
                       Error(Sprintf("cannot unmarshal %s into value of type map[string]interface {}",
                                     platform::json::KindName(*v)))));
  }
  return std::move(v->get_object());
}

std::string WriteSorted(const json::object& o) { return platform::json::Write(o); }

// The system texts joined by line feeds.
std::string JoinSystem(const std::vector<RoleAndContent>& messages) {
  std::string system;
  // A flag rather than a test for an empty result, so that an empty first text still counts: ""
  // and "a" give "\na", while "a" and "b" give "a\nb".
  bool first = true;
  for (const RoleAndContent& m : messages) {
    if (m.role != "system") continue;
    if (!first) system += '\n';
    system += m.content;
    first = false;
  }
  return system;
}

// A "system" or "content" value of an Anthropic body as text.
std::string AnthropicText(const json::value& v) {
  // The value may be a plain string or a list of blocks, and both forms are accepted. Anything
  // else, null included, yields an empty text instead of an error.
  if (const json::string* s = v.if_string()) return std::string(*s);
  std::string out;
  if (const json::array* blocks = v.if_array()) {
    for (const json::value& b : *blocks) {
      const json::object* o = b.if_object();
      if (o == nullptr) continue;
      const json::value* type = o->if_contains("type");
      const json::value* text = o->if_contains("text");
      if (type != nullptr && type->is_string() && type->get_string() == "text" &&
          text != nullptr && text->is_string()) {
        // Text blocks are appended with no separator and other blocks are passed over: text "a",
        // an image and text "b" give "ab".
        out += text->get_string();
      }
    }
  }
  return out;
}

// The name is a parameter so that one codec can be registered for several vendors that take the
// same body; "ollama" uses it too.
class OpenAIExtractor : public MessageExtractor {
 public:
  explicit OpenAIExtractor(std::string name = "openai") : name_(std::move(name)) {}
  Result<std::vector<MessageContent>> ExtractMessages(std::string_view body) const override {
    auto request = openai::ParseChatCompletionRequest(body);
    if (!request) return Fail(Errorf("invalid OpenAI request: %w", request.error()));
    return request->GetMessages();
  }
  std::string VendorName() const override { return name_; }

 private:
  std::string name_;
};

// Builds the message list anew from role and content alone, so other keys of the old messages are
// not carried over. Roles are written as the script gave them, and system messages stay in the
// list.
class OpenAIReconstructor : public MessageReconstructor {
 public:
  explicit OpenAIReconstructor(std::string name = "openai") : name_(std::move(name)) {}
  Result<std::string> Reconstruct(const std::vector<HostMap>& messages,
                                  std::string_view body) const override {
    auto obj = ParseObject(body);
    if (!obj) return Fail(obj.error());
    json::array list;
    for (const RoleAndContent& m : TextMessages(messages)) {
      list.push_back(json::object{{"role", m.role}, {"content", m.content}});
    }
    (*obj)["messages"] = std::move(list);
    return WriteSorted(*obj);
  }
  std::string VendorName() const override { return name_; }

 private:
  std::string name_;
};

// Puts the top-level system text first, as a message of its own, and then the conversation in
// order. One malformed message fails the whole extraction, so a caller does not get a partial
// list.
class AnthropicExtractor : public MessageExtractor {
 public:
  Result<std::vector<MessageContent>> ExtractMessages(std::string_view body) const override {
    auto v = platform::json::Parse(body);
    if (!v) return Fail(Errorf("invalid Anthropic request: %w", v.error()));
    const json::object* o = v->if_object();
    if (o == nullptr) {
      return Fail(Errorf("invalid Anthropic request: %w",
                         Error(Sprintf("cannot unmarshal %s into value of type struct",
                                       platform::json::KindName(*v)))));
    }
    std::vector<MessageContent> out;
    if (const json::value* system = o->if_contains("system")) {
      std::string text = AnthropicText(*system);
      // An absent system text and an empty one look the same to the caller: neither adds a
      // message.
      if (!text.empty()) out.push_back(quillet::llms::TextMessage("system", std::move(text)));
    }
    auto messages = platform::json::GetArray(*o, "messages");
    if (!messages) return Fail(Errorf("invalid Anthropic request: %w", messages.error()));
    if (*messages != nullptr) {
      for (const json::value& m : **messages) {
        const json::object* mo = m.if_object();
        if (mo == nullptr) {
          if (m.is_null()) {
            // A null entry is kept as an empty message, so that the positions in the result still
            // match those in the body.
            out.push_back(quillet::llms::TextMessage("human", ""));
            continue;
          }
          return Fail(Errorf("invalid Anthropic request: %w",
                             Error(Sprintf("cannot unmarshal %s into field messages of type struct",
                                           platform::json::KindName(m)))));
        }
        auto role = platform::json::GetString(*mo, "role");
        if (!role) return Fail(Errorf("invalid Anthropic request: %w", role.error()));
        const json::value* content = mo->if_contains("content");
        // Missing content also becomes an empty text, which keeps the message in the list.
        std::string text = content == nullptr ? std::string() : AnthropicText(*content);
        // Only "assistant" maps to "ai"; any other role counts as "human".
        out.push_back(quillet::llms::TextMessage(*role == "assistant" ? "ai" : "human",
                                                 std::move(text)));
      }
    }
    return out;
  }
  std::string VendorName() const override { return "anthropic"; }
};

// Splits the messages in two: system texts are joined into the top-level "system" and the rest
// form "messages". System "a", user "hi", system "b" become system "a\nb" and a list with the user
// message alone.
class AnthropicReconstructor : public MessageReconstructor {
 public:
  Result<std::string> Reconstruct(const std::vector<HostMap>& messages,
                                  std::string_view body) const override {
    auto obj = ParseObject(body);
    if (!obj) return Fail(obj.error());
    std::vector<RoleAndContent> texts = TextMessages(messages);
    std::string system = JoinSystem(texts);
    if (!system.empty()) {
      (*obj)["system"] = system;
    } else {
      // Without this the old system text would stay in the body after a script had removed it.
      obj->erase("system");
    }
    json::array list;
    for (const RoleAndContent& m : texts) {
      // System texts were already taken by JoinSystem; leaving them in would send them twice.
      if (m.role == "system") continue;
      list.push_back(json::object{{"role", m.role}, {"content", m.content}});
    }
    (*obj)["messages"] = std::move(list);
    return WriteSorted(*obj);
  }
  std::string VendorName() const override { return "anthropic"; }
};

// The "text" of every part object of a list, appended.
Result<std::string> PartsText(const json::object& holder, std::string_view field) {
  // The field name serves only the error text, to tell "systemInstruction.parts" from
  // "contents.parts". Texts are joined without a separator, and a null part is skipped, whereas a
  // part of another non-object kind is an error.
  auto parts = platform::json::GetArray(holder, "parts");
  if (!parts) return Fail(parts.error());
  std::string out;
  // A null pointer means there is no list to read, which is not an error and gives an empty text.
  if (*parts == nullptr) return out;
  for (const json::value& p : **parts) {
    if (p.is_null()) continue;
    const json::object* po = p.if_object();
    if (po == nullptr) {
      return Fail(Error(Sprintf("cannot unmarshal %s into field %s.parts of type struct",
                                platform::json::KindName(p), field)));
    }
    auto text = platform::json::GetString(*po, "text");
    if (!text) return Fail(text.error());
    out += *text;
  }
  return out;
}

// Also serves "vertex" under another name. The system instruction comes first when it has text,
// followed by one message for each entry of "contents".
class GoogleAIExtractor : public MessageExtractor {
 public:
  explicit GoogleAIExtractor(std::string name = "google_ai") : name_(std::move(name)) {}
  Result<std::vector<MessageContent>> ExtractMessages(std::string_view body) const override {
    // Gives the failures of this method a common prefix, so a log line tells which format was
    // being read.
    auto fail = [](const Error& e) { return Fail(Errorf("invalid Google AI request: %w", e)); };
    auto v = platform::json::Parse(body);
    if (!v) return fail(v.error());
    const json::object* o = v->if_object();
    if (o == nullptr) {
      return fail(Error(Sprintf("cannot unmarshal %s into value of type struct",
                                platform::json::KindName(*v))));
    }
    std::vector<MessageContent> out;
    auto system = platform::json::GetObject(*o, "systemInstruction");
    if (!system) return fail(system.error());
    if (*system != nullptr) {
      auto text = PartsText(**system, "systemInstruction");
      if (!text) return fail(text.error());
      if (!text->empty()) out.push_back(quillet::llms::TextMessage("system", std::move(*text)));
    }
    auto contents = platform::json::GetArray(*o, "contents");
    if (!contents) return fail(contents.error());
    if (*contents != nullptr) {
      for (const json::value& c : **contents) {
        // Both stay empty for a null entry, which therefore ends up as an empty "human" message
        // instead of failing the request.
        std::string role;
        std::string text;
        if (const json::object* co = c.if_object()) {
          auto r = platform::json::GetString(*co, "role");
          if (!r) return fail(r.error());
          role = std::move(*r);
          auto t = PartsText(*co, "contents");
          if (!t) return fail(t.error());
          text = std::move(*t);
        } else if (!c.is_null()) {
          return fail(Error(Sprintf("cannot unmarshal %s into field contents of type struct",
                                    platform::json::KindName(c))));
        }
        // Only "model" maps to "ai"; an empty or other role counts as "human".
        out.push_back(quillet::llms::TextMessage(role == "model" ? "ai" : "human", std::move(text)));
      }
    }
    return out;
  }
  std::string VendorName() const override { return name_; }

 private:
  std::string name_;
};

// The counterpart for "contents": system texts go into one part of "systemInstruction", joined by
// line feeds, and every other message becomes an entry with a single text part. The old list is
// replaced as a whole, so parts without text do not come back.
class GoogleAIReconstructor : public MessageReconstructor {
 public:
  explicit GoogleAIReconstructor(std::string name = "google_ai") : name_(std::move(name)) {}
  Result<std::string> Reconstruct(const std::vector<HostMap>& messages,
                                  std::string_view body) const override {
    auto obj = ParseObject(body);
    if (!obj) return Fail(obj.error());
    std::vector<RoleAndContent> texts = TextMessages(messages);
    std::string system = JoinSystem(texts);
    if (!system.empty()) {
      (*obj)["systemInstruction"] =
          json::object{{"parts", json::array{json::object{{"text", system}}}}};
    } else {
      // Removes the old instruction when the new messages hold no system text; otherwise it would
      // still reach the vendor.
      obj->erase("systemInstruction");
    }
    json::array contents;
    for (const RoleAndContent& m : texts) {
      if (m.role == "system") continue;
      // This format names its roles differently: "assistant" is written as "model" and any other
      // role as "user".
      contents.push_back(json::object{
          {"role", m.role == "assistant" ? "model" : "user"},
          {"parts", json::array{json::object{{"text", m.content}}}}});
    }
    (*obj)["contents"] = std::move(contents);
    return WriteSorted(*obj);
  }
  std::string VendorName() const override { return name_; }

 private:
  std::string name_;
};

}  // namespace

// Takes ownership. The name is lowered here and again in Extract, so the vendor's case does not
// matter: "OpenAI" finds "openai". Registering a name twice replaces the earlier codec.
void MessageExtractorRegistry::Register(std::unique_ptr<MessageExtractor> extractor) {
  std::string name = platform::text::ToLower(extractor->VendorName());
  extractors_.insert_or_assign(std::move(name), std::move(extractor));
}

Result<std::vector<MessageContent>> MessageExtractorRegistry::Extract(std::string_view vendor,
                                                                      std::string_view body) const {
  auto it = extractors_.find(platform::text::ToLower(vendor));
  // An unknown vendor is an ordinary error, which the request filters log before they run the
  // scripts without messages.
  if (it == extractors_.end()) return Fail(Sprintf("no message extractor for vendor: %s", vendor));
  return it->second->ExtractMessages(body);
}

// Takes ownership; a second codec of the same name replaces and destroys the first. The name is
// read before the pointer is moved into the map.
void MessageReconstructorRegistry::Register(std::unique_ptr<MessageReconstructor> reconstructor) {
  std::string name = reconstructor->VendorName();
  reconstructors_.insert_or_assign(std::move(name), std::move(reconstructor));
}

Result<std::string> MessageReconstructorRegistry::Reconstruct(
    std::string_view vendor, const std::vector<HostMap>& messages, std::string_view body) const {
  auto it = reconstructors_.find(vendor);
  if (it == reconstructors_.end()) {
    // Unlike a failed extraction, this refuses the request when a filter wants its messages
    // written back, since the change could not be applied.
    return Fail(Sprintf("no message reconstructor for vendor: %s", vendor));
  }
  return it->second->Reconstruct(messages, body);
}

// Each name is registered on both sides. Keep it so when adding a vendor: with an extractor alone,
// scripts could read its messages, but a script that returns messages would have the request
// refused.
void RegisterDefaultMessageCodecs(MessageExtractorRegistry& extractors,
                                  MessageReconstructorRegistry& reconstructors) {
  extractors.Register(std::make_unique<OpenAIExtractor>());
  extractors.Register(std::make_unique<AnthropicExtractor>());
  extractors.Register(std::make_unique<GoogleAIExtractor>());
  extractors.Register(std::make_unique<GoogleAIExtractor>("vertex"));
  extractors.Register(std::make_unique<OpenAIExtractor>("ollama"));
  reconstructors.Register(std::make_unique<OpenAIReconstructor>());
  reconstructors.Register(std::make_unique<AnthropicReconstructor>());
  reconstructors.Register(std::make_unique<GoogleAIReconstructor>());
  reconstructors.Register(std::make_unique<GoogleAIReconstructor>("vertex"));
  reconstructors.Register(std::make_unique<OpenAIReconstructor>("ollama"));
}

namespace {

// Holds both registries so that a single initialization fills the pair and neither can be seen
// without the other's codecs.
struct DefaultCodecs {
  MessageExtractorRegistry extractors;
  MessageReconstructorRegistry reconstructors;
  DefaultCodecs() { RegisterDefaultMessageCodecs(extractors, reconstructors); }
};

const DefaultCodecs& Defaults() {
  // A function-local static is initialized once, even when several threads arrive together. It is
  // const, so later callers read it without a lock.
  static const DefaultCodecs codecs;
  return codecs;
}

}  // namespace

// The reference stays valid until static objects are destroyed at exit. Whoever needs other codecs
// fills registries of their own and passes those to ScreenProxyRequestByVendor.
const MessageExtractorRegistry& DefaultMessageExtractors() { return Defaults().extractors; }
const MessageReconstructorRegistry& DefaultMessageReconstructors() {
  return Defaults().reconstructors;
}

}  // namespace pontrel::proxy::stages
