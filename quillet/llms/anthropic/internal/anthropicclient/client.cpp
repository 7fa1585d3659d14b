/*
 * Sends chat and legacy completion requests to the Anthropic API over HTTP and turns the replies
 * into payload structs. A call fills in defaults, serializes the request by appending JSON text by
 * hand, opens it through the configured HTTP client and checks for status 200 before parsing the
 * reply. A plain reply is parsed in one go; a streamed one is read line by line, and its chat
 * events are applied to a single MessageResponsePayload that the event handlers share. Those
 * handlers find a block by its position in the content vector, so a block's start has to come
 * before its deltas, and its deltas before its stop.
 */
#include "quillet/llms/anthropic/internal/anthropicclient/client.h"

#include <cmath>
#include <cstdio>

#include <boost/json/array.hpp>

#include "logger/logger.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "quillet/httputil/line_scanner.h"

namespace pontrel::quillet::llms::anthropic::internal::anthropicclient {
namespace {

namespace json = platform::json;
namespace http = platform::http;
using platform::text::Errorf;
using platform::text::Sprintf;

// The reader's own errors, compared by their texts.
const Error kErrInvalidEventType("invalid event type field type");
const Error kErrInvalidMessageField("invalid message field type");
const Error kErrInvalidUsageField("invalid usage field type");
const Error kErrInvalidIndexField("invalid index field type");
const Error kErrInvalidDeltaField("invalid delta field type");
const Error kErrInvalidDeltaTypeField("invalid delta type field type");
// Covers a thinking_delta without a string "thinking" member as well as a text_delta without a
// string "text".
const Error kErrInvalidDeltaTextField("invalid delta text field type");
const Error kErrInvalidDeltaPartialJSONField("invalid delta partial_json field type");
const Error kErrContentIndexOutOfRange("content index out of range");
const Error kErrFailedCastToTextContent("failed to cast content to TextContent");
const Error kErrFailedCastToToolUseContent("failed to cast content to ToolUseContent");
// Reported when the usage of a message_start event has no numeric input_tokens.
const Error kErrInvalidFieldType("invalid field type");

// Writes a leading comma, so it may only be called inside an open object that already has a
// member. An unset value adds nothing at all.
void AppendCacheControl(std::string& out, const std::optional<CacheControl>& c) {
  if (!c) return;
  out += ",\"cache_control\":{\"type\":";
  json::AppendString(out, c->type);
  out += '}';
}

// Writes one block as a complete JSON object. The final else takes ThinkingContent as the one
// alternative left, so a new alternative in Content needs its own branch before it; otherwise
// std::get throws std::bad_variant_access.
void AppendContent(std::string& out, const Content& content) {
  if (const auto* t = std::get_if<TextContent>(&content)) {
    out += "{\"type\":\"text\",\"text\":";
    json::AppendString(out, t->text);
    AppendCacheControl(out, t->cache_control);
  } else if (const auto* i = std::get_if<ImageContent>(&content)) {
    out += "{\"type\":\"image\",\"source\":{\"type\":";
    json::AppendString(out, i->source.type);
    out += ",\"media_type\":";
    json::AppendString(out, i->source.media_type);
    out += ",\"data\":";
    json::AppendString(out, i->source.data);
    // Closes "source" first, so that cache_control becomes its sibling in the block and not a
    // member of the source.
    out += '}';
    AppendCacheControl(out, i->cache_control);
  } else if (const auto* u = std::get_if<ToolUseContent>(&content)) {
    out += "{\"type\":\"tool_use\",\"id\":";
    json::AppendString(out, u->id);
    out += ",\"name\":";
    json::AppendString(out, u->name);
    out += ",\"input\":";
    // The "input" key is written in either case: an unset input gives null, while a set but empty
    // object gives {}.
    if (u->input) {
      json::WriteTo(out, *u->input);
    } else {
      out += "null";
    }
    AppendCacheControl(out, u->cache_control);
  } else if (const auto* r = std::get_if<ToolResultContent>(&content)) {
    out += "{\"type\":\"tool_result\",\"tool_use_id\":";
    json::AppendString(out, r->tool_use_id);
    out += ",\"content\":";
    json::AppendString(out, r->content);
    AppendCacheControl(out, r->cache_control);
  } else {
    const auto& th = std::get<ThinkingContent>(content);
    out += "{\"type\":\"thinking\",\"thinking\":";
    json::AppendString(out, th.thinking);
    if (!th.signature.empty()) {
      out += ",\"signature\":";
      json::AppendString(out, th.signature);
    }
  }
  out += '}';
}

// Keeps the status code in the text whatever the body holds. With status 529, the body
// {"error":{"message":"busy"}} gives "API returned unexpected status code: 529: busy". A body that
// is not a JSON object, or an error or message of the wrong type, gives the text up to the code
// only.
Error StatusError(int status, std::string_view body) {
  std::string text = Sprintf("API returned unexpected status code: %d", status);
  Result<boost::json::value> parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return Error(text);
  std::string message;
  const boost::json::value* error = parsed->get_object().if_contains("error");
  if (error != nullptr && !error->is_null()) {
    if (!error->is_object()) return Error(text);
    const boost::json::value* m = error->get_object().if_contains("message");
    if (m != nullptr && !m->is_null()) {
      if (!m->is_string()) return Error(text);
      message = std::string(m->get_string());
    }
  }
  return Error(text + ": " + message);
}

// Missing, null and non-string members all come back as an empty string, so a caller cannot tell
// them apart from a real empty one. BlockStart relies on this to reject a missing type and an
// empty type with one test.
std::string StringMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Numbers of a generic event, truncated to integers where a count is meant.
std::optional<int64_t> NumberMember(const boost::json::object& o, std::string_view key) {
  // nullopt stands for a missing or non-numeric member, which lets the stream handlers keep an
  // earlier count instead of overwriting it with 0.
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // trunc rounds toward zero: 12.9 becomes 12 and -2.9 becomes -2.
  return static_cast<int64_t>(std::trunc(v->to_number<double>()));
}

// The returned pointer leads into the given object, so it is valid only while the parsed document
// is alive and unchanged.
const boost::json::object* ObjectMember(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// Checks the required parts (message, usage and input_tokens) before the first write, so a failure
// leaves the answer as it was. The id, model, role and type are optional here and become empty
// when missing.
Status MessageStart(const boost::json::object& event, MessageResponsePayload& answer) {
  const boost::json::object* message = ObjectMember(event, "message");
  if (message == nullptr) return Fail(kErrInvalidMessageField);
  const boost::json::object* usage = ObjectMember(*message, "usage");
  if (usage == nullptr) return Fail(kErrInvalidUsageField);
  std::optional<int64_t> input = NumberMember(*usage, "input_tokens");
  if (!input) return Fail(kErrInvalidFieldType);
  answer.id = StringMember(*message, "id");
  answer.model = StringMember(*message, "model");
  answer.role = StringMember(*message, "role");
  answer.type = StringMember(*message, "type");
  answer.usage.input_tokens = *input;
  // The cache counts are optional; without them the fields keep the value they had, which is 0 in
  // a fresh answer.
  if (auto n = NumberMember(*usage, "cache_creation_input_tokens")) {
    answer.usage.cache_creation_input_tokens = *n;
  }
  if (auto n = NumberMember(*usage, "cache_read_input_tokens")) {
    answer.usage.cache_read_input_tokens = *n;
  }
  return {};
}

// Applies the closing facts of a message: the stop reason and the token counts. The usage object
// itself is required, but each count inside it may be missing.
Status MessageDelta(const boost::json::object& event, MessageResponsePayload& answer) {
  const boost::json::object* delta = ObjectMember(event, "delta");
  if (delta == nullptr) return Fail(kErrInvalidDeltaField);
  // A null or missing stop_reason leaves an earlier one in place, which StringMember could not do
  // because it would return an empty string.
  if (const boost::json::value* s = delta->if_contains("stop_reason"); s && s->is_string()) {
    answer.stop_reason = std::string(s->get_string());
  }
  const boost::json::object* usage = ObjectMember(event, "usage");
  if (usage == nullptr) return Fail(kErrInvalidUsageField);
  // Running totals: each one replaces what came before.
  if (auto n = NumberMember(*usage, "output_tokens")) answer.usage.output_tokens = *n;
  // The input count set by message_start survives unless this event brings its own. If start
  // reported 20 and this event says 25, the result is 25, not 45.
  if (auto n = NumberMember(*usage, "input_tokens")) answer.usage.input_tokens = *n;
  if (auto n = NumberMember(*usage, "cache_creation_input_tokens")) {
    answer.usage.cache_creation_input_tokens = *n;
  }
  if (auto n = NumberMember(*usage, "cache_read_input_tokens")) {
    answer.usage.cache_read_input_tokens = *n;
  }
  return {};
}

// Adds an empty block at the end of content. The index is only compared with the current size and
// does not choose the slot, so the scheme depends on blocks starting in order from 0: later events
// look the block up by that same index.
Status BlockStart(const boost::json::object& event, MessageResponsePayload& answer) {
  std::optional<int64_t> index = NumberMember(event, "index");
  if (!index) return Fail(kErrInvalidIndexField);
  const boost::json::object* block = ObjectMember(event, "content_block");
  std::string type = block != nullptr ? StringMember(*block, "type") : std::string();
  // A missing content_block also ends here, because type is then empty. Past this line block is
  // therefore not null, which the tool_use branch needs when it dereferences it.
  if (type.empty()) return Fail(Errorf("%w: content block type is empty", kErrInvalidDeltaField));
  // A repeated start of a block we already have.
  if (*index < static_cast<int64_t>(answer.content.size())) return {};
  if (type == "text") {
    answer.content.emplace_back(TextContent{});
  } else if (type == "thinking") {
    answer.content.emplace_back(ThinkingContent{});
  } else if (type == "tool_use") {
    ToolUseContent tool;
    tool.id = StringMember(*block, "id");
    tool.name = StringMember(*block, "name");
    const boost::json::object* input = ObjectMember(*block, "input");
    // Falls back to an empty object instead of leaving input unset, so a tool called without
    // arguments ends up with {} even if no input fragment follows.
    tool.input = input != nullptr ? *input : boost::json::object();
    answer.content.emplace_back(std::move(tool));
  } else {
    // An unknown block type ends the stream with an error. Skipping it would leave a gap in
    // content and shift the position of the blocks after it.
    return Fail(Errorf("%w: unknown content block type: %s", kErrInvalidDeltaField, type));
  }
  return {};
}

// Appends one fragment to a block that BlockStart has already created. The kind of delta must
// match the type the block was started with, or the stream fails. A kind that no branch names
// changes nothing and counts as success.
Status BlockDelta(const boost::json::object& event, MessageResponsePayload& answer,
                  const MessageRequest& request) {
  std::optional<int64_t> index = NumberMember(event, "index");
  if (!index) return Fail(kErrInvalidIndexField);
  const boost::json::object* delta = ObjectMember(event, "delta");
  if (delta == nullptr) return Fail(kErrInvalidDeltaField);
  const boost::json::value* type = delta->if_contains("type");
  if (type == nullptr || !type->is_string()) return Fail(kErrInvalidDeltaTypeField);
  // The range is tested while the index is still signed, because a negative value cast to size_t
  // would turn into a huge position. With two blocks, 0 and 1 pass while -1 and 2 fail.
  if (*index < 0 || *index >= static_cast<int64_t>(answer.content.size())) {
    return Fail(kErrContentIndexOutOfRange);
  }
  Content& block = answer.content[static_cast<size_t>(*index)];
  std::string_view kind = type->get_string();
  if (kind == "text_delta") {
    const boost::json::value* text = delta->if_contains("text");
    if (text == nullptr || !text->is_string()) return Fail(kErrInvalidDeltaTextField);
    auto* t = std::get_if<TextContent>(&block);
    if (t == nullptr) return Fail(kErrFailedCastToTextContent);
    // The view points into the parsed event, which is destroyed before the next line is read.
    std::string_view piece = text->get_string();
    t->text += piece;
    // The callback runs after the piece has been stored. An error from it stops the stream, and
    // the caller of ReadMessageStream sees "failed to process stream event: streaming func
    // returned an error: <cause>".
    if (request.streaming_func) {
      Status s = request.streaming_func(piece);
      if (!s) return Fail(Errorf("streaming func returned an error: %w", s.error()));
    }
  } else if (kind == "thinking_delta") {
    const boost::json::value* text = delta->if_contains("thinking");
    if (text == nullptr || !text->is_string()) return Fail(kErrInvalidDeltaTextField);
    auto* t = std::get_if<ThinkingContent>(&block);
    if (t == nullptr) return Fail(Sprintf("failed to cast to ThinkingContent at index %d", *index));
    std::string_view piece = text->get_string();
    t->thinking += piece;
    if (request.streaming_reasoning_func) {
      // Reasoning goes in the first argument; the second is left empty because this event carries
      // no other text.
      Status s = request.streaming_reasoning_func(piece, {});
      if (!s) return Fail(Errorf("streaming reasoning func returned an error: %w", s.error()));
    }
  } else if (kind == "input_json_delta") {
    const boost::json::value* text = delta->if_contains("partial_json");
    if (text == nullptr || !text->is_string()) return Fail(kErrInvalidDeltaPartialJSONField);
    auto* t = std::get_if<ToolUseContent>(&block);
    if (t == nullptr) return Fail(kErrFailedCastToToolUseContent);
    // A fragment need not be valid JSON by itself, for example {"city":"Os followed by lo"}. The
    // pieces are therefore only joined here, and BlockStop parses the whole. No callback is told
    // about them.
    t->partial_input += text->get_string();
  }
  return {};
}

// Turns the collected fragments of a tool_use block into its input. For other block types there is
// nothing left to do, so a valid index is enough for success.
Status BlockStop(const boost::json::object& event, MessageResponsePayload& answer) {
  std::optional<int64_t> index = NumberMember(event, "index");
  if (!index) return Fail(kErrInvalidIndexField);
  if (*index < 0 || *index >= static_cast<int64_t>(answer.content.size())) {
    return Fail(kErrContentIndexOutOfRange);
  }
  auto* tool = std::get_if<ToolUseContent>(&answer.content[static_cast<size_t>(*index)]);
  if (tool == nullptr) return {};
  std::string_view text = platform::text::TrimSpace(tool->partial_input);
  // With no fragments, or only whitespace, the input that BlockStart stored stays in force.
  // Parsing the empty text would instead fail the stream.
  if (text.empty()) return {};
  Result<boost::json::value> input = json::Parse(text);
  if (!input) return Fail(Errorf("failed to unmarshal input data: %w", input.error()));
  // Valid JSON is not enough: an array, a number or null is refused, since input can only hold an
  // object.
  if (!input->is_object()) {
    return Fail(Errorf("failed to unmarshal input data: %w",
                       Error(Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                                     json::KindName(*input)))));
  }
  // Replaces the input given at the block's start as a whole; the two are not merged.
  tool->input = std::move(input->get_object());
  return {};
}

}  // namespace

// The table is indexed by the variant's alternative number, so its order must follow the
// declaration of Content. A ToolUseContent has index 2 and gives "tool_use". A new alternative
// needs an entry at the same position here and in ContentTypeName.
std::string_view GetType(const Content& content) {
  static constexpr std::string_view kTypes[] = {"text", "image", "tool_use", "tool_result",
                                                "thinking"};
  return kTypes[content.index()];
}

// Depends on the order of the alternatives in Content in the same way as GetType.
std::string_view ContentTypeName(const Content& content) {
  static constexpr std::string_view kNames[] = {
      "*anthropicclient.TextContent", "*anthropicclient.ImageContent",
      "*anthropicclient.ToolUseContent", "*anthropicclient.ToolResultContent",
      "*anthropicclient.ThinkingContent"};
  return kNames[content.index()];
}

// Model and messages are written unconditionally, so each later member can start with its own
// comma and be left out freely. A request with only a model "m" gives {"model":"m","messages":[]}.
// Default values are not filled in here: CreateMessage sets them first, and a max_tokens of 0
// simply drops the key. Beta headers and callbacks are not part of the body.
std::string SerializeMessageRequest(const MessageRequest& r) {
  std::string out = "{\"model\":";
  json::AppendString(out, r.model);
  out += ",\"messages\":[";
  for (size_t i = 0; i < r.messages.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"role\":";
    json::AppendString(out, r.messages[i].role);
    out += ",\"content\":[";
    for (size_t j = 0; j < r.messages[i].content.size(); ++j) {
      if (j > 0) out += ',';
      AppendContent(out, r.messages[i].content[j]);
    }
    out += "]}";
  }
  out += ']';
  if (!r.system.empty()) {
    out += ",\"system\":";
    json::AppendString(out, r.system);
  }
  if (r.max_tokens != 0) {
    out += ",\"max_tokens\":";
    json::AppendInt(out, r.max_tokens);
  }
  if (!r.stop_words.empty()) {
    out += ",\"stop_sequences\":[";
    for (size_t i = 0; i < r.stop_words.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendString(out, r.stop_words[i]);
    }
    out += ']';
  }
  if (r.stream) out += ",\"stream\":true";
  // Being optional, temperature can be sent as an explicit 0. For top_p below, 0 means unset and
  // the key is left out.
  if (r.temperature) {
    out += ",\"temperature\":";
    json::AppendDouble(out, *r.temperature);
  }
  if (!r.tools.empty()) {
    out += ",\"tools\":[";
    for (size_t i = 0; i < r.tools.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"name\":";
      json::AppendString(out, r.tools[i].name);
      if (!r.tools[i].description.empty()) {
        out += ",\"description\":";
        json::AppendString(out, r.tools[i].description);
      }
      if (!r.tools[i].input_schema.is_null()) {
        out += ",\"input_schema\":";
        json::WriteTo(out, r.tools[i].input_schema);
      }
      out += '}';
    }
    out += ']';
  }
  if (r.top_p != 0) {
    out += ",\"top_p\":";
    json::AppendDouble(out, r.top_p);
  }
  if (r.thinking) {
    out += ",\"thinking\":{\"type\":";
    json::AppendString(out, r.thinking->type);
    if (r.thinking->budget_tokens != 0) {
      out += ",\"budget_tokens\":";
      json::AppendInt(out, r.thinking->budget_tokens);
    }
    out += '}';
  }
  out += '}';
  return out;
}

// Lenient about the scalar members, where a missing or mistyped one becomes empty or 0, but strict
// about content: a single malformed or unknown block fails the whole answer, and no partial
// payload is returned.
Result<MessageResponsePayload> ParseMessageResponse(std::string_view body) {
  Result<boost::json::value> parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) {
    return Fail(Sprintf("json: cannot unmarshal %s into Go value of type anthropicclient.MessageResponsePayload",
                        json::KindName(*parsed)));
  }
  const boost::json::object& o = parsed->get_object();
  MessageResponsePayload out;
  out.id = StringMember(o, "id");
  out.model = StringMember(o, "model");
  out.role = StringMember(o, "role");
  out.stop_reason = StringMember(o, "stop_reason");
  out.stop_sequence = StringMember(o, "stop_sequence");
  out.type = StringMember(o, "type");
  if (const boost::json::object* usage = ObjectMember(o, "usage")) {
    out.usage.input_tokens = NumberMember(*usage, "input_tokens").value_or(0);
    out.usage.output_tokens = NumberMember(*usage, "output_tokens").value_or(0);
    out.usage.cache_creation_input_tokens =
        NumberMember(*usage, "cache_creation_input_tokens").value_or(0);
    out.usage.cache_read_input_tokens = NumberMember(*usage, "cache_read_input_tokens").value_or(0);
  }
  const boost::json::value* content = o.if_contains("content");
  // An answer without content is a success with no blocks.
  if (content == nullptr || content->is_null()) return out;
  if (!content->is_array()) return Fail("cannot unmarshal into field content of type []json.RawMessage");
  for (const boost::json::value& block : content->get_array()) {
    if (!block.is_object()) return Fail("cannot unmarshal into content block");
    const boost::json::object& b = block.get_object();
    std::string type = StringMember(b, "type");
    if (type == "text") {
      out.content.emplace_back(TextContent{StringMember(b, "text"), std::nullopt});
    } else if (type == "thinking") {
      out.content.emplace_back(ThinkingContent{StringMember(b, "thinking"), StringMember(b, "signature")});
    } else if (type == "tool_use") {
      ToolUseContent tool;
      tool.id = StringMember(b, "id");
      tool.name = StringMember(b, "name");
      // A missing or null input stays unset here, whereas the streamed path stores an empty
      // object. Code that reads input has to handle both.
      if (const boost::json::value* input = b.if_contains("input"); input && !input->is_null()) {
        if (!input->is_object()) return Fail("cannot unmarshal into field input of type map[string]interface {}");
        tool.input = input->get_object();
      }
      out.content.emplace_back(std::move(tool));
    } else {
      return Fail(Sprintf("unknown content type: %s\n%s", type, json::Write(block)));
    }
  }
  return out;
}

// Applies events one at a time to a running answer and stops at the first failure. Both body and
// request are held by reference across suspensions, so the caller must keep them alive until the
// coroutine finishes.
boost::asio::awaitable<Result<std::optional<MessageResponsePayload>>> ReadMessageStream(
    http::ResponseStream& body, const MessageRequest& request) {
  MessageResponsePayload answer;
  std::optional<MessageResponsePayload> snapshot;
  httputil::LineScanner scanner(body);
  for (;;) {
    auto line = co_await scanner.Next();
    if (!line) co_return Fail(Errorf("issue scanning response: %w", line.error()));
    if (!*line) break;
    std::string_view l = **line;
    // Blank separators and other lines, such as "event:" ones, are skipped. Nothing is lost by
    // that, since the kind of event is read from the "type" member of the JSON.
    if (l.empty() || !l.starts_with("data:")) continue;
    if (l.starts_with("data: ")) l.remove_prefix(6);
    Result<boost::json::value> parsed = json::Parse(l);
    if (!parsed) co_return Fail(Errorf("failed to parse stream event: %w", parsed.error()));
    if (!parsed->is_object()) {
      co_return Fail(Errorf("failed to parse stream event: %w",
                            Error(Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                                          json::KindName(*parsed)))));
    }
    const boost::json::object& event = parsed->get_object();
    const boost::json::value* type = event.if_contains("type");
    // Starts out as success, so branches that do not assign it, such as ping and message_stop,
    // pass the check at the end of the loop.
    Status handled;
    if (type == nullptr || !type->is_string()) {
      handled = Fail(kErrInvalidEventType);
    } else {
      std::string_view t = type->get_string();
      // Nothing to do, but the branch keeps pings from being logged as unknown events.
      if (t == "ping") {
      } else if (t == "error") {
        // Returns directly, so the text does not get the "failed to process stream event" prefix.
        co_return Fail(Sprintf("received error event: %s", json::Write(*parsed)));
      } else if (t == "message_start") {
        handled = MessageStart(event, answer);
      } else if (t == "message_delta") {
        handled = MessageDelta(event, answer);
      } else if (t == "message_stop") {
        // Copies the answer rather than moving it, because reading goes on until the stream ends
        // and later events still write to answer. They do not alter the snapshot unless another
        // message_stop follows.
        snapshot = answer;
      } else if (t == "content_block_start") {
        handled = BlockStart(event, answer);
      } else if (t == "content_block_delta") {
        handled = BlockDelta(event, answer, request);
      } else if (t == "content_block_stop") {
        handled = BlockStop(event, answer);
      } else {
        // An event type not handled above is logged and passed over, so it does not break a
        // running stream.
        logger::PrintLinef("unknown event type: %s - %s", t, json::Write(*parsed));
      }
    }
    if (!handled) co_return Fail(Errorf("failed to process stream event: %w", handled.error()));
  }
  // Success can come with an empty optional, so a caller has to test the Result and then the
  // optional inside it.
  co_return snapshot;
}

Client::Client(std::string token, std::string model, std::string base_url, ClientOptions options)
    : token_(std::move(token)), model_(std::move(model)), base_url_(std::move(base_url)),
      options_(std::move(options)) {
  // The slash goes before the test for empty, so a base URL of just "/" also ends up as the
  // default. Only one is removed: "host/v1/" becomes "host/v1", which then joins cleanly with
  // "/messages".
  if (base_url_.ends_with('/')) base_url_.pop_back();
  if (base_url_.empty()) base_url_ = std::string(kDefaultBaseURL);
  // After this the client pointer is set for both request methods, which dereference it without a
  // test.
  if (!options_.http_client) options_.http_client = httputil::DefaultClient();
}

// Takes the request by value: the defaults are written to this copy, and it lives in the coroutine
// frame while ReadMessageStream refers to it.
boost::asio::awaitable<Result<std::optional<MessageResponsePayload>>> Client::CreateMessage(
    MessageRequest request) {
  if (request.max_tokens == 0) request.max_tokens = kDefaultMaxTokens;
  // The request's model wins, then the client's, then the built-in default.
  if (request.model.empty()) request.model = model_.empty() ? std::string(kDefaultModel) : model_;
  // Either callback alone is enough to switch to streaming.
  const bool streamed = request.streaming_func || request.streaming_reasoning_func;
  if (streamed) request.stream = true;

  http::ClientRequest http_request;
  http_request.method = "POST";
  http_request.url = base_url_ + "/messages";
  // Must come after the defaults and the stream flag are set, because the body is a finished text
  // that later changes to request would not reach.
  http_request.body = SerializeMessageRequest(request);
  http_request.headers.Set("Content-Type", "application/json");
  http_request.headers.Set("x-api-key", token_);
  http_request.headers.Set("anthropic-version", kAPIVersion);
  if (!request.beta_headers.empty()) {
    for (const std::string& beta : request.beta_headers) http_request.headers.Add("anthropic-beta", beta);
  } else if (!options_.beta_header.empty()) {
    http_request.headers.Set("anthropic-beta", options_.beta_header);
  }
  auto stream = co_await options_.http_client->Open(std::move(http_request));
  if (!stream) co_return Fail(Errorf("send request: %w", stream.error()));
  // Refers to the object that stream holds, so stream has to stay in scope until the body has been
  // read.
  http::ResponseStream& answer = **stream;
  if (answer.status() != 200) {
    // If the error body cannot be read, an empty text takes its place, and the caller still gets
    // an error with the status code.
    Result<std::string> text = co_await answer.ReadAll();
    co_return Fail(StatusError(answer.status(), text ? *text : std::string()));
  }
  if (streamed) co_return co_await ReadMessageStream(answer, request);
  Result<std::string> text = co_await answer.ReadAll();
  if (!text) co_return Fail(Errorf("parse response: %w", text.error()));
  Result<MessageResponsePayload> parsed = ParseMessageResponse(*text);
  if (!parsed) co_return Fail(Errorf("parse response: %w", parsed.error()));
  co_return std::optional<MessageResponsePayload>(std::move(*parsed));
}

// Built like the chat body: model and prompt are unconditional, and the rest bring their own
// commas. With model "m", prompt "p" and a limit of 2048 the result is
// {"model":"m","prompt":"p","max_tokens_to_sample":2048}. Here too a 0 limit or top_p drops the
// key, while a set temperature of 0 is sent.
std::string SerializeCompletionRequest(const CompletionRequest& r) {
  std::string out = "{\"model\":";
  json::AppendString(out, r.model);
  out += ",\"prompt\":";
  json::AppendString(out, r.prompt);
  if (r.temperature) out += ",\"temperature\":" + platform::text::FormatFloatG(*r.temperature);
  if (r.max_tokens != 0) out += ",\"max_tokens_to_sample\":" + std::to_string(r.max_tokens);
  if (r.top_p != 0) out += ",\"top_p\":" + platform::text::FormatFloatG(r.top_p);
  if (!r.stop_words.empty()) {
    out += ",\"stop_sequences\":[";
    for (size_t i = 0; i < r.stop_words.size(); ++i) {
      if (i) out += ',';
      json::AppendString(out, r.stop_words[i]);
    }
    out += ']';
  }
  if (r.stream) out += ",\"stream\":true";
  out += '}';
  return out;
}

namespace {

// Reads both a whole reply and a single stream event, which have the same shape. Missing and null
// members stay empty; unlike StringMember, a member of another type is an error.
Result<CompletionResponsePayload> ParseCompletion(std::string_view text) {
  Result<boost::json::value> v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("json: cannot unmarshal into CompletionResponsePayload");
  CompletionResponsePayload p;
  const boost::json::object& o = v->as_object();
  // Pairs each key with a pointer to its field in p, so a new string field only needs one more
  // pair.
  for (auto [key, field] : {std::pair{"completion", &p.completion}, {"log_id", &p.log_id},
                            {"model", &p.model}, {"stop", &p.stop},
                            {"stop_reason", &p.stop_reason}}) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) continue;
    if (!it->value().is_string()) return Fail(Sprintf("json: field %s is not a string", key));
    *field = std::string(it->value().as_string());
  }
  return p;
}

// The legacy completion stream: "data: {...}" lines, each adding its
// completion text. A read failure ends the stream as if complete.
boost::asio::awaitable<Result<CompletionResponsePayload>> ReadCompletionStream(
    http::ResponseStream& body, const CompletionRequest& request) {
  httputil::LineScanner scanner(body);
  CompletionResponsePayload out;
  // Kept apart from out because each event replaces out completely. For the pieces "Hel" and "lo",
  // out.completion holds only "lo" at the end, while text holds "Hello".
  std::string text;
  for (;;) {
    auto line = co_await scanner.Next();
    if (!line) {
      std::fprintf(stderr, "issue scanning response: %s\n", line.error().message().c_str());
      break;
    }
    if (!*line) break;
    std::string_view l = **line;
    if (l.empty() || !l.starts_with("data:")) continue;
    l.remove_prefix(5);
    // The space after the colon is optional: "data: {}" and "data:{}" both leave "{}".
    if (l.starts_with(' ')) l.remove_prefix(1);
    Result<CompletionResponsePayload> event = ParseCompletion(l);
    if (!event) co_return Fail(Errorf("failed to parse stream event: %w", event.error()));
    text += event->completion;
    // Called for each parsed event, including one whose completion is empty, and before the event
    // is moved into out.
    if (request.streaming_func) {
      if (Status s = request.streaming_func(event->completion); !s) {
        co_return Fail(Errorf("streaming func returned an error: %w", s.error()));
      }
    }
    out = std::move(*event);
  }
  // Puts the joined text over the last piece. The other fields, such as stop_reason, remain those
  // of the last event.
  out.completion = std::move(text);
  co_return out;
}

}  // namespace

// Follows the same steps as CreateMessage against "/complete". Only the client's own beta header
// applies, as a CompletionRequest carries none.
boost::asio::awaitable<Result<Completion>> Client::CreateCompletion(CompletionRequest request) {
  if (request.max_tokens == 0) request.max_tokens = kDefaultMaxTokens;
  if (request.model.empty()) request.model = model_.empty() ? std::string(kDefaultModel) : model_;
  if (request.streaming_func) request.stream = true;

  http::ClientRequest http_request;
  http_request.method = "POST";
  http_request.url = base_url_ + "/complete";
  http_request.body = SerializeCompletionRequest(request);
  http_request.headers.Set("Content-Type", "application/json");
  http_request.headers.Set("x-api-key", token_);
  http_request.headers.Set("anthropic-version", kAPIVersion);
  if (!options_.beta_header.empty()) http_request.headers.Set("anthropic-beta", options_.beta_header);
  auto stream = co_await options_.http_client->Open(std::move(http_request));
  if (!stream) {
    co_return Fail(Errorf("failed request: %w", Errorf("send request: %w", stream.error())));
  }
  http::ResponseStream& answer = **stream;
  if (answer.status() != 200) {
    Result<std::string> text = co_await answer.ReadAll();
    co_return Fail(StatusError(answer.status(), text ? *text : std::string()));
  }
  // Tests the flag and not the callback, so a caller may set stream without a callback and still
  // receive the joined text.
  if (request.stream) {
    Result<CompletionResponsePayload> streamed = co_await ReadCompletionStream(answer, request);
    if (!streamed) co_return Fail(streamed.error());
    // Only the text is handed on; the log id, model and stop reason of the payload are dropped, as
    // they are for a plain reply below.
    co_return Completion{streamed->completion};
  }
  Result<std::string> text = co_await answer.ReadAll();
  if (!text) co_return Fail(Errorf("parse response: %w", text.error()));
  Result<CompletionResponsePayload> parsed = ParseCompletion(*text);
  if (!parsed) co_return Fail(Errorf("parse response: %w", parsed.error()));
  co_return Completion{parsed->completion};
}

}  // namespace pontrel::quillet::llms::anthropic::internal::anthropicclient
