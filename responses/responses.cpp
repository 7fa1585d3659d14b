/*
 * Holds the JSON readers and writers that a plain list of members cannot express, and the tool
 * counts that need a walk through an answer. An Anthropic answer is decoded in two steps, the
 * envelope first and then each content block by its type, and the counting methods work on the
 * records that decoding leaves behind. The readers report failure through the returned Status and
 * may be given a record that was used before.
 */
#include "responses/responses.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace pontrel::responses {

namespace json = platform::json;

Status PontrelReadJson(const boost::json::value& v, EnumString& out) {
  if (v.is_null()) {
    // Cleared, not left alone, because the target may still hold an earlier value.
    out.value.clear();
  } else if (v.is_string()) {
    out.value = std::string(v.get_string());
  } else if (v.is_number()) {
    // Written back the way it reads in the input (3 as "3").
    out.value = json::Write(v);
  } else {
    return Fail(platform::text::Sprintf("enum field is neither a string nor a number: %s",
                                        json::Quote(json::Write(v))));
  }
  return {};
}

void PontrelWriteJson(std::string& out, const EnumString& v) { json::AppendString(out, v.value); }

// Stricter than the reader of EnumString: a number fails here. Null becomes the empty text, which
// the writer turns back into null.
Status PontrelReadJson(const boost::json::value& v, FinishReason& out) {
  if (v.is_null()) {
    out.value.clear();
    return {};
  }
  if (!v.is_string()) {
    return Fail(platform::text::Sprintf("cannot unmarshal %s into field finish_reason of type string",
                                        json::KindName(v)));
  }
  out.value = std::string(v.get_string());
  return {};
}

void PontrelWriteJson(std::string& out, const FinishReason& v) {
  if (v.value.empty() || v.value == "null") {
    out += "null";
    return;
  }
  json::AppendString(out, v.value);
}

std::string_view GetType(const AnthropicContent& content) {
  // Works for both alternatives because each has a type member. The explicit return type keeps the
  // lambda from copying the string, so the view points into content itself.
  return std::visit([](const auto& c) -> std::string_view { return c.type; }, content);
}

namespace {

// Every member of an Anthropic answer except the content blocks.
struct AnthropicEnvelope {
  // Left undecoded, since the right struct for a block is not known until its type has been read.
  std::vector<boost::json::value> content;
  std::string id;
  std::string model;
  std::string role;
  std::string stop_reason;
  std::string stop_sequence;
  std::string type;
  AnthropicUsage usage;
};
BOOST_DESCRIBE_STRUCT(AnthropicEnvelope, (),
                      (content, id, model, role, stop_reason, stop_sequence, type, usage))

struct TypeOnly {
  // Enough to choose the struct for a block: the reader ignores the block's other members.
  std::string type;
};
BOOST_DESCRIBE_STRUCT(TypeOnly, (), (type))

}  // namespace

// A failure in the envelope leaves out untouched. A failure in a block comes after the envelope
// and the earlier blocks were stored, so out is complete only on success.
Status PontrelReadJson(const boost::json::value& v, AnthropicResponse& out) {
  Result<AnthropicEnvelope> envelope = json::Decode<AnthropicEnvelope>(v);
  if (!envelope) return Fail(envelope.error());
  out.id = std::move(envelope->id);
  out.model = std::move(envelope->model);
  out.role = std::move(envelope->role);
  out.stop_reason = std::move(envelope->stop_reason);
  out.stop_sequence = std::move(envelope->stop_sequence);
  out.type = std::move(envelope->type);
  out.usage = envelope->usage;
  out.content.clear();
  for (const boost::json::value& block : envelope->content) {
    Result<TypeOnly> kind = json::Decode<TypeOnly>(block);
    if (!kind) return Fail(kind.error());
    if (kind->type == "text") {
      Result<AnthropicTextContent> text = json::Decode<AnthropicTextContent>(block);
      if (!text) return Fail(text.error());
      out.content.emplace_back(std::move(*text));
    } else if (kind->type == "tool_use") {
      Result<AnthropicToolUseContent> tool = json::Decode<AnthropicToolUseContent>(block);
      if (!tool) return Fail(tool.error());
      out.content.emplace_back(std::move(*tool));
    } else {
      return Fail(platform::text::Sprintf("unknown content type: %s\n%s", kind->type,
                                          json::Write(block)));
    }
  }
  return {};
}

int64_t AnthropicResponse::GetToolCount() const {
  int64_t n = 0;
  for (const AnthropicContent& c : content) {
    // Decided by the type text, which the reader above has matched to the variant's alternative.
    if (GetType(c) == "tool_use") ++n;
  }
  return n;
}

int64_t OpenAIResponse::GetToolCount() const {
  int64_t n = 0;
  for (const auto& choice : choices) {
    // A null choice adds nothing, so a null and a choice with two calls give 2.
    if (choice) n += static_cast<int64_t>(choice->message.tool_calls.size());
  }
  return n;
}

int64_t StreamChoiceToolCalls(const OpenAIStreamChoice& choice) {
  if (choice.finish_reason != "tool_calls") return 0;
  // This lookup is by exact key, unlike the reader's, which also accepts a key in other case.
  const boost::json::value* calls = choice.delta.if_contains("tool_calls");
  if (calls == nullptr || !calls->is_array()) return 0;
  return static_cast<int64_t>(calls->get_array().size());
}

int64_t OpenAIStreamingResponse::GetToolCount() const {
  int64_t n = 0;
  for (const OpenAIStreamChoice& choice : choices) n += StreamChoiceToolCalls(choice);
  return n;
}

int64_t GoogleAIChatResponse::GetToolCount() const {
  int64_t n = 0;
  for (const GoogleCandidate& candidate : candidates) {
    for (const GooglePart& part : candidate.content.parts) {
      // Both are required: a named part with empty args {} counts, since the optional is set,
      // while a part with a name alone does not.
      if (!part.name.empty() && part.args.has_value()) ++n;
    }
  }
  return n;
}

}  // namespace pontrel::responses
