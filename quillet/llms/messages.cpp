/*
 * Turns chat messages and their typed parts into JSON text and back, and looks up values in a
 * choice's generation information. Writing goes through one recursive visitor that the
 * whole-message writer and the single-part writer both call, so they agree on the form of a part.
 * Reading has two paths: the whole-message reader takes a missing or mistyped member as empty,
 * while the readers for a single kind refuse many of these with an error naming the field. The
 * functions share no mutable state, and the readers copy what they keep out of the parsed tree.
 */
#include "quillet/llms/messages.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/encoding/base64.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace pontrel::quillet::llms {
namespace {

namespace json = platform::json;
using platform::encoding::Base64Decode;
using platform::encoding::Base64Encode;

// Joins several lambdas into one callable: it inherits from each and brings their operator() into
// one overload set, so std::visit picks the lambda by the part's type. A kind added to ContentPart
// without a lambda in WritePart stops the build there.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} take its base types from the lambdas passed in, since closure types cannot be
// spelled out by hand.
template <class... F>
Overload(F...) -> Overload<F...>;

// Builds the text by hand in a fixed member order, which the tests compare character by character.
// It only appends, so out may already hold the start of a message.
void WritePart(std::string& out, const ContentPart& part) {
  std::visit(Overload{
                 [&](const TextContent& p) {
                   out += "{\"text\":";
                   json::AppendString(out, p.text);
                   out += ",\"type\":\"text\"}";
                 },
                 [&](const ImageURLContent& p) {
                   out += "{\"type\":\"image_url\",\"image_url\":{";
                   // An empty detail is left out rather than written as "": a part with only the
                   // url "u" gives {"type":"image_url","image_url":{"url":"u"}}. The comma belongs
                   // to this branch because the url follows in either case.
                   if (!p.detail.empty()) {
                     out += "\"detail\":";
                     json::AppendString(out, p.detail);
                     out += ',';
                   }
                   out += "\"url\":";
                   json::AppendString(out, p.url);
                   out += "}}";
                 },
                 [&](const BinaryContent& p) {
                   out += "{\"type\":\"binary\",\"binary\":{\"data\":";
                   // The data is raw bytes, which need not be valid text, so it travels as base64:
                   // the bytes 1 and 2 become "AQI=".
                   json::AppendString(out, Base64Encode(p.data));
                   out += ",\"mime_type\":";
                   json::AppendString(out, p.mime_type);
                   out += "}}";
                 },
                 [&](const ToolCall& p) {
                   out += "{\"type\":\"tool_call\",\"tool_call\":{\"function\":";
                   // The "function" member is present in either case, as null when there is no
                   // function. MessageFromJson reads that null back as no function, while
                   // ToolCallFromJson turns it into a function with empty name and arguments.
                   if (p.function_call) {
                     out += "{\"name\":";
                     json::AppendString(out, p.function_call->name);
                     out += ",\"arguments\":";
                     // The arguments are JSON text already, but go out as a string and not as a
                     // nested object: {} is written as "{}".
                     json::AppendString(out, p.function_call->arguments);
                     out += '}';
                   } else {
                     out += "null";
                   }
                   out += ",\"id\":";
                   json::AppendString(out, p.id);
                   out += ",\"type\":";
                   json::AppendString(out, p.type);
                   out += "}}";
                 },
                 [&](const ToolCallResponse& p) {
                   out += "{\"type\":\"tool_response\",\"tool_response\":{\"content\":";
                   json::AppendString(out, p.content);
                   out += ",\"name\":";
                   json::AppendString(out, p.name);
                   out += ",\"tool_call_id\":";
                   json::AppendString(out, p.tool_call_id);
                   out += "}}";
                 },
                 [&](const CachedContent& p) {
                   // Only the wrapped part has a wire form of its own.
                   if (p.part) {
                     // Writes the wrapped part as if it stood alone, so cache_control does not
                     // reach the JSON and reading gives back the bare inner part. A cached part
                     // inside a cached part is unwrapped the same way.
                     WritePart(out, *p.part);
                   } else {
                     // Something must be written here, or the surrounding array would be left with
                     // an empty slot. MessageFromJson later skips the null because it is not an
                     // object.
                     out += "null";
                   }
                 },
             },
             part);
}

// Takes a pointer so that the result of ObjectAt can be passed straight in, null included. A
// missing object, a missing key and a value of another kind all read as empty text; use TextMember
// where the caller must tell these from a real empty string.
std::string StringAt(const boost::json::object* o, std::string_view key) {
  if (o == nullptr) return {};
  const boost::json::value* v = o->if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// The result points into o and is good only while that object lives unchanged. Null covers both a
// missing key and a value that is not an object.
const boost::json::object* ObjectAt(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

}  // namespace

void AppendPartJson(std::string& out, const ContentPart& part) { WritePart(out, part); }

std::string_view PartTypeName(const ContentPart& part) {
  // Indexed by the variant's index, so the names must stay in the order of ContentPart's
  // alternatives, with one name for each.
  static constexpr std::string_view kNames[] = {"llms.TextContent",      "llms.ImageURLContent",
                                                "llms.BinaryContent",    "llms.ToolCall",
                                                "llms.ToolCallResponse", "llms.CachedContent"};
  // An absent part is told apart before the table is used. A cached part that does wrap something
  // is named "llms.CachedContent", not by the kind inside.
  if (const auto* cached = std::get_if<CachedContent>(&part); cached && !cached->part) {
    return "<nil>";
  }
  return kNames[part.index()];
}

// Tries the three kinds that have a text form in turn. A cached part gives empty text even when it
// wraps one of them, as it is not unwrapped here.
std::string PartString(const ContentPart& part) {
  if (const auto* p = std::get_if<TextContent>(&part)) return p->text;
  if (const auto* p = std::get_if<ImageURLContent>(&part)) return p->url;
  if (const auto* p = std::get_if<BinaryContent>(&part)) {
    return "data:" + p->mime_type + ";base64," + Base64Encode(p->data);
  }
  return {};
}

// An empty text still makes one part, so the message has the short {"role","text"} shape when
// written.
MessageContent TextMessage(ChatMessageType role, std::string text) {
  MessageContent m;
  m.role = std::move(role);
  m.parts.emplace_back(TextContent{std::move(text)});
  return m;
}

std::string MessageToJson(const MessageContent& message) {
  std::string out = "{\"role\":";
  json::AppendString(out, message.role);
  // The short shape needs exactly one part that is itself a TextContent. A single cached text does
  // not qualify: it goes into "parts", is read back as plain text, and would take the short shape
  // if written again.
  if (message.parts.size() == 1 && std::holds_alternative<TextContent>(message.parts[0])) {
    out += ",\"text\":";
    json::AppendString(out, std::get<TextContent>(message.parts[0]).text);
    out += '}';
    return out;
  }
  out += ",\"parts\":";
  // No parts is written as null and not as []. MessageFromJson takes both the same way, since null
  // is not an array and an empty array adds nothing.
  if (message.parts.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < message.parts.size(); ++i) {
      if (i > 0) out += ',';
      WritePart(out, message.parts[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

// Walks "parts" in order and picks the reader by each element's "type". Members of the wrong kind
// become empty text; only bad JSON, a top level that is not an object, undecodable base64 or an
// unknown type make it fail.
Result<MessageContent> MessageFromJson(std::string_view text) {
  Result<boost::json::value> parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    return Fail(platform::text::Sprintf("json: cannot unmarshal %s into Go value of type llms.MessageContent",
                                        json::KindName(*parsed)));
  }
  // This refers into parsed, so parsed must stay alive and unmoved until the last member has been
  // read.
  const boost::json::object& o = parsed->get_object();
  MessageContent m;
  m.role = StringAt(&o, "role");
  std::string whole_text = StringAt(&o, "text");
  if (const boost::json::value* parts = o.if_contains("parts"); parts && parts->is_array()) {
    for (const boost::json::value& element : parts->get_array()) {
      // Elements that are not objects are dropped without an error. This covers the null written
      // for an absent part, so such a part is gone after reading back.
      if (!element.is_object()) continue;
      const boost::json::object& e = element.get_object();
      std::string type = StringAt(&e, "type");
      // A missing "type", or one that is not a string, reads as empty and so counts as text:
      // {"text":"a"} is accepted as a text part.
      if (type.empty() || type == "text") {
        m.parts.emplace_back(TextContent{StringAt(&e, "text")});
      } else if (type == "image_url") {
        const boost::json::object* inner = ObjectAt(e, "image_url");
        m.parts.emplace_back(ImageURLContent{StringAt(inner, "url"), StringAt(inner, "detail")});
      } else if (type == "binary") {
        const boost::json::object* inner = ObjectAt(e, "binary");
        Result<std::string> data = Base64Decode(StringAt(inner, "data"));
        if (!data) {
          return Fail(platform::text::Errorf("failed to decode binary data: %w", data.error()));
        }
        m.parts.emplace_back(BinaryContent{StringAt(inner, "mime_type"), std::move(*data)});
      } else if (type == "tool_call") {
        const boost::json::object* inner = ObjectAt(e, "tool_call");
        // The function starts out absent and is filled in only if "function" is an object, so a
        // null written by WritePart comes back as absent.
        ToolCall call{StringAt(inner, "id"), StringAt(inner, "type"), std::nullopt};
        if (inner != nullptr) {
          if (const boost::json::object* f = ObjectAt(*inner, "function")) {
            call.function_call = FunctionCall{StringAt(f, "name"), StringAt(f, "arguments")};
          }
        }
        m.parts.emplace_back(std::move(call));
      } else if (type == "tool_response") {
        const boost::json::object* inner = ObjectAt(e, "tool_response");
        m.parts.emplace_back(ToolCallResponse{StringAt(inner, "tool_call_id"),
                                              StringAt(inner, "name"),
                                              StringAt(inner, "content")});
      } else {
        // One unknown type fails the whole message; the parts read before it are discarded.
        return Fail(platform::text::Sprintf("unknown content type: '%s'", type));
      }
    }
  }
  // The top-level "text" is used only when "parts" yielded nothing. With "text":"x" beside one
  // text part "y" the result holds just "y"; with "parts":[null] it holds "x". An empty "text"
  // adds no part.
  if (m.parts.empty() && !whole_text.empty()) m.parts.emplace_back(TextContent{whole_text});
  return m;
}

namespace {

// The value as Go's %v shows it in these errors: a text bare, else JSON.
std::string Shown(const boost::json::value* v) {
  // A missing member and an explicit null look the same in the error text.
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return std::string(v->get_string());
  return json::Write(*v);
}

// The kind goes only into the error text. The object is moved out of the parsed value, so the
// caller owns the tree, and pointers from TextMember and ObjectAt hold as long as the caller's
// result does.
Result<boost::json::object> ParseObject(std::string_view text, std::string_view kind) {
  Result<boost::json::value> parsed = json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    return Fail(platform::text::Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {} (%s)",
                                        json::KindName(*parsed), kind));
  }
  return std::move(parsed->get_object());
}

// The member as text, or null when it is missing or of another kind.
const boost::json::string* TextMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

}  // namespace

Result<TextContent> TextContentFromJson(std::string_view text) {
  Result<boost::json::object> o = ParseObject(text, "TextContent");
  if (!o) return Fail(o.error());
  // Requires a string for each member, even those not used below: {"type":"text","n":1} fails
  // because of n. This runs before the type check, so a numeric "type" gets this error and not
  // "invalid type".
  for (const auto& member : *o) {
    if (!member.value().is_string()) {
      return Fail(platform::text::Sprintf("json: cannot unmarshal %s into Go value of type string",
                                          json::KindName(member.value())));
    }
  }
  const boost::json::value* type = o->if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "text") {
    return Fail(platform::text::Sprintf("invalid type for TextContent: %s", Shown(type)));
  }
  // A missing "text" is not an error here and gives an empty text.
  const boost::json::string* t = TextMember(*o, "text");
  return TextContent{t != nullptr ? std::string(*t) : std::string()};
}

Result<ImageURLContent> ImageURLContentFromJson(std::string_view text) {
  Result<boost::json::object> o = ParseObject(text, "ImageURLContent");
  if (!o) return Fail(o.error());
  // Only the presence of a string is checked; its value is not compared, unlike in the text,
  // binary and tool response readers.
  if (TextMember(*o, "type") == nullptr) return Fail("missing \"type\" field in ImageURLContent");
  const boost::json::object* inner = ObjectAt(*o, "image_url");
  if (inner == nullptr) return Fail("invalid image_url field in ImageURLContent");
  const boost::json::string* url = TextMember(*inner, "url");
  if (url == nullptr) return Fail("invalid url field in ImageURLContent");
  // The detail is optional: missing or of another kind, it becomes empty. The url has no such
  // fallback.
  const boost::json::string* detail = TextMember(*inner, "detail");
  return ImageURLContent{std::string(*url), detail != nullptr ? std::string(*detail) : std::string()};
}

Result<BinaryContent> BinaryContentFromJson(std::string_view text) {
  Result<boost::json::object> o = ParseObject(text, "BinaryContent");
  if (!o) return Fail(o.error());
  const boost::json::value* type = o->if_contains("type");
  // Nothing has checked the kinds of the members yet, so Shown may meet a value here that is not a
  // string and print it as JSON.
  if (type == nullptr || !type->is_string() || type->get_string() != "binary") {
    return Fail(platform::text::Sprintf("invalid type for BinaryContent: %s", Shown(type)));
  }
  const boost::json::object* inner = ObjectAt(*o, "binary");
  if (inner == nullptr) return Fail("invalid binary field in BinaryContent");
  const boost::json::string* mime = TextMember(*inner, "mime_type");
  if (mime == nullptr) return Fail("invalid mime_type field in BinaryContent");
  const boost::json::string* data = TextMember(*inner, "data");
  if (data == nullptr) return Fail("invalid data field in BinaryContent");
  Result<std::string> bytes = Base64Decode(std::string_view(*data));
  if (!bytes) return Fail(platform::text::Errorf("error decoding base64 data: %w", bytes.error()));
  return BinaryContent{std::string(*mime), std::move(*bytes)};
}

Result<ToolCall> ToolCallFromJson(std::string_view text) {
  Result<boost::json::object> o = ParseObject(text, "ToolCall");
  if (!o) return Fail(o.error());
  if (TextMember(*o, "type") == nullptr) return Fail("missing \"type\" field in ToolCall");
  const boost::json::object* inner = ObjectAt(*o, "tool_call");
  if (inner == nullptr) return Fail("invalid tool_call field in ToolCall");
  const boost::json::string* id = TextMember(*inner, "id");
  if (id == nullptr) return Fail("invalid id field in ToolCall");
  const boost::json::string* type = TextMember(*inner, "type");
  if (type == nullptr) return Fail("invalid type field in ToolCall");
  // The function is set from the start, so a successful result has one even if "function" is
  // missing or null, with both its texts empty. The assignments further down dereference it and
  // rely on this.
  ToolCall call{std::string(*id), std::string(*type), FunctionCall{}};
  if (const boost::json::value* f = inner->if_contains("function"); f != nullptr && !f->is_null()) {
    if (!f->is_object()) {
      return Fail(platform::text::Errorf(
          "error unmarshalling function call: %w",
          Error(platform::text::Sprintf("json: cannot unmarshal %s into Go value of type llms.FunctionCall",
                                        json::KindName(*f)))));
    }
    // Refuses a wrong kind before StringAt would quietly turn it into empty text. Missing and null
    // members pass and end up empty, and other members of the function are ignored.
    for (std::string_view key : {"name", "arguments"}) {
      const boost::json::value* v = f->get_object().if_contains(key);
      if (v != nullptr && !v->is_null() && !v->is_string()) {
        return Fail(platform::text::Errorf(
            "error unmarshalling function call: %w",
            Error(platform::text::Sprintf("json: cannot unmarshal %s into Go struct field FunctionCall.%s of type string",
                                          json::KindName(*v), key))));
      }
    }
    call.function_call->name = StringAt(&f->get_object(), "name");
    call.function_call->arguments = StringAt(&f->get_object(), "arguments");
  }
  return call;
}

Result<ToolCallResponse> ToolCallResponseFromJson(std::string_view text) {
  Result<boost::json::object> o = ParseObject(text, "ToolCallResponse");
  if (!o) return Fail(o.error());
  const boost::json::value* type = o->if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "tool_response") {
    return Fail(platform::text::Sprintf("invalid type for ToolCallResponse: %s", Shown(type)));
  }
  const boost::json::object* inner = ObjectAt(*o, "tool_response");
  if (inner == nullptr) return Fail("invalid tool_response field in ToolCallResponse");
  ToolCallResponse out;
  // The targets point into out, so out must be declared first and stay in place during the loop.
  // The order decides which field is named when several are missing: an empty "tool_response"
  // object reports tool_call_id.
  const std::pair<std::string_view, std::string*> fields[] = {
      {"tool_call_id", &out.tool_call_id}, {"name", &out.name}, {"content", &out.content}};
  for (const auto& [key, target] : fields) {
    const boost::json::string* v = TextMember(*inner, key);
    if (v == nullptr) {
      return Fail(platform::text::Sprintf("invalid %s field in ToolCallResponse", key));
    }
    *target = std::string(*v);
  }
  return out;
}

// The lookup takes a string_view without building a string, because GenerationInfo compares with
// std::less<>. Int{5} gives 5 but Int32{5} gives 0, and a stored 0 cannot be told from a missing
// key.
int64_t InfoInt(const GenerationInfo& info, std::string_view key) {
  auto it = info.find(key);
  if (it == info.end()) return 0;
  const Int* v = std::get_if<Int>(&it->second);
  return v != nullptr ? v->value : 0;
}

// Only a stored string is returned; numbers and bools are not converted and give empty text.
std::string InfoString(const GenerationInfo& info, std::string_view key) {
  auto it = info.find(key);
  if (it == info.end()) return {};
  const std::string* v = std::get_if<std::string>(&it->second);
  return v != nullptr ? *v : std::string();
}

}  // namespace pontrel::quillet::llms
