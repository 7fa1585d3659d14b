/*
 * Builds the JSON bodies of chat and embedding calls by hand, posts them and decodes the replies.
 * For a chat, CreateChat settles the model and stream settings first, because both the body from
 * SerializeChatRequest and the Azure form of URL depend on the model. The reply is then decoded
 * whole through the Wire structs, or merged event by event into a single choice. The Append
 * helpers add to the end of one shared string, so the order of calls is the order of the JSON.
 * Failures come back as Result values, and both endpoints turn a non-200 status into text with
 * StatusError.
 */
#include "quillet/llms/openai/internal/openaiclient/client.h"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "quillet/httputil/line_scanner.h"

namespace pontrel::quillet::llms::openai::internal::openaiclient {

// These descriptions stand outside the unnamed namespace because Boost.Describe finds them by
// argument-dependent lookup, which needs them in the namespace of the struct they describe. The
// names listed are the JSON keys, so renaming a member changes what is decoded.
BOOST_DESCRIBE_STRUCT(FunctionCall, (), (name, arguments))
BOOST_DESCRIBE_STRUCT(ToolCall, (), (id, type, function))
BOOST_DESCRIBE_STRUCT(PromptTokensDetails, (), (cached_tokens, audio_tokens))
BOOST_DESCRIBE_STRUCT(CompletionTokensDetails, (),
                      (reasoning_tokens, audio_tokens, accepted_prediction_tokens,
                       rejected_prediction_tokens))
BOOST_DESCRIBE_STRUCT(ChatUsage, (),
                      (prompt_tokens, completion_tokens, total_tokens, prompt_tokens_details,
                       completion_tokens_details))

namespace {

namespace json = platform::json;
namespace http = platform::http;
using platform::text::Errorf;
using platform::text::Sprintf;

// Kept apart from ChatMessage because ChatMessage has multi_content, which has no counterpart in a
// reply. The member names double as JSON keys, and a new one must also be added to the description
// below and to FromWire, or it is lost on the way out.
struct WireMessage {
  std::string role;
  std::string content;  // string or null; an array fails the decoding
  std::string name;
  std::vector<ToolCall> tool_calls;
  // Optional, so that a reply without a function call stays distinct from one with an empty name
  // or empty arguments.
  std::optional<FunctionCall> function_call;
  std::string tool_call_id;
  std::string reasoning_content;
};
BOOST_DESCRIBE_STRUCT(WireMessage, (),
                      (role, content, name, tool_calls, function_call, tool_call_id,
                       reasoning_content))

struct WireChoice {
  int64_t index = 0;
  WireMessage message;
  std::string finish_reason;
};
BOOST_DESCRIBE_STRUCT(WireChoice, (), (index, message, finish_reason))

struct WireResponse {
  std::string id;
  int64_t created = 0;
  std::vector<WireChoice> choices;
  std::string model;
  std::string object;
  ChatUsage usage;
  std::string system_fingerprint;
};
BOOST_DESCRIBE_STRUCT(WireResponse, (),
                      (id, created, choices, model, object, usage, system_fingerprint))

struct WireDelta {
  std::string role;
  std::string content;
  // In a stream the call arrives in pieces: CreateChat copies the first piece whole and from later
  // ones takes the arguments alone.
  std::optional<FunctionCall> function_call;
  std::vector<ToolCall> tool_calls;
  std::string reasoning_content;
};
BOOST_DESCRIBE_STRUCT(WireDelta, (), (role, content, function_call, tool_calls, reasoning_content))

struct WireStreamChoice {
  int64_t index = 0;
  WireDelta delta;
  std::string finish_reason;
};
BOOST_DESCRIBE_STRUCT(WireStreamChoice, (), (index, delta, finish_reason))

struct WireStreamPayload {
  std::vector<WireStreamChoice> choices;
  // Optional so that a chunk without usage leaves the totals from an earlier chunk in place; a
  // plain ChatUsage would reset them to zero.
  std::optional<ChatUsage> usage;
};
BOOST_DESCRIBE_STRUCT(WireStreamPayload, (), (choices, usage))

struct WireEmbedding {
  std::vector<float> embedding;
};
BOOST_DESCRIBE_STRUCT(WireEmbedding, (), (embedding))
struct WireEmbeddingResponse {
  std::vector<WireEmbedding> data;
};
BOOST_DESCRIBE_STRUCT(WireEmbeddingResponse, (), (data))

ChatMessage FromWire(WireMessage&& w) {
  // multi_content stays unset, so the answer's text is found in content. The strings are moved out
  // of w, which must not be read afterwards.
  ChatMessage m;
  m.role = std::move(w.role);
  m.content = std::move(w.content);
  m.name = std::move(w.name);
  m.tool_calls = std::move(w.tool_calls);
  m.function_call = std::move(w.function_call);
  m.tool_call_id = std::move(w.tool_call_id);
  m.reasoning_content = std::move(w.reasoning_content);
  return m;
}

void AppendKey(std::string& out, std::string_view key) {
  // The last character decides the comma, so out must not be empty and the enclosing object must
  // already be open. After "{" the key is written bare; after any other character, such as the
  // closing quote of a value, a comma goes first.
  if (out.back() != '{') out += ',';
  json::AppendString(out, key);
  out += ':';
}

// The arguments are JSON text carried as a string, so they are escaped rather than embedded:
// {"a":1} goes out as "{\"a\":1}". CreateChat uses the same form for the chunk it hands to
// callbacks while a function call is streaming.
void AppendFunctionCall(std::string& out, const FunctionCall& f) {
  out += "{\"name\":";
  json::AppendString(out, f.name);
  out += ",\"arguments\":";
  json::AppendString(out, f.arguments);
  out += '}';
}

void AppendToolCall(std::string& out, const ToolCall& call) {
  out += '{';
  // With no id the object opens straight on "type", which is why the next key goes through
  // AppendKey: an empty id gives {"type":..., and id "c1" gives {"id":"c1","type":....
  if (!call.id.empty()) {
    out += "\"id\":";
    json::AppendString(out, call.id);
  }
  AppendKey(out, "type");
  json::AppendString(out, call.type);
  AppendKey(out, "function");
  AppendFunctionCall(out, call.function);
  out += '}';
}

void AppendFunctionDefinition(std::string& out, const FunctionDefinition& f) {
  out += "{\"name\":";
  json::AppendString(out, f.name);
  if (!f.description.empty()) {
    out += ",\"description\":";
    json::AppendString(out, f.description);
  }
  // Written even when the value is null, unlike the description, which is left out when empty, and
  // strict, which appears only when true.
  out += ",\"parameters\":";
  json::WriteTo(out, f.parameters);
  if (f.strict) out += ",\"strict\":true";
  out += '}';
}

Status AppendMessage(std::string& out, const ChatMessage& m) {
  // Both forms would compete for the single "content" key. An empty content string counts as
  // unset, so it may stand beside multi_content; a present but empty parts list still clashes with
  // non-empty content.
  if (!m.content.empty() && m.multi_content.has_value()) {
    return Fail("only one of Content / MultiContent allowed in message");
  }
  const std::vector<ContentPart>* parts = m.multi_content ? &*m.multi_content : nullptr;
  std::string_view text = m.content;
  // A lone text part is sent as a plain string instead of an array: one part "hi" becomes
  // "content":"hi". Two parts, or a single image, keep the array form. Clearing parts is what
  // selects the string branch below.
  if (parts != nullptr && parts->size() == 1 && std::holds_alternative<TextContent>((*parts)[0])) {
    text = std::get<TextContent>((*parts)[0]).text;
    parts = nullptr;
  }
  out += "{\"role\":";
  json::AppendString(out, m.role);
  out += ",\"content\":";
  if (parts != nullptr) {
    out += '[';
    for (size_t i = 0; i < parts->size(); ++i) {
      if (i > 0) out += ',';
      AppendPartJson(out, (*parts)[i]);
    }
    out += ']';
  } else {
    // The key is written even when the text is empty, so a message that carries nothing but tool
    // calls goes out with "content":"".
    json::AppendString(out, text);
  }
  if (!m.name.empty()) {
    out += ",\"name\":";
    json::AppendString(out, m.name);
  }
  if (!m.tool_calls.empty()) {
    out += ",\"tool_calls\":[";
    for (size_t i = 0; i < m.tool_calls.size(); ++i) {
      if (i > 0) out += ',';
      AppendToolCall(out, m.tool_calls[i]);
    }
    out += ']';
  }
  if (m.function_call) {
    out += ",\"function_call\":";
    AppendFunctionCall(out, *m.function_call);
  }
  if (!m.tool_call_id.empty()) {
    out += ",\"tool_call_id\":";
    json::AppendString(out, m.tool_call_id);
  }
  if (!m.reasoning_content.empty()) {
    out += ",\"reasoning_content\":";
    json::AppendString(out, m.reasoning_content);
  }
  out += '}';
  return {};
}

// "API returned unexpected status code: <n>", with ": <message>" when the
// body is the vendor's error object.
Error StatusError(int status, std::string_view body) {
  std::string text = Sprintf("API returned unexpected status code: %d", status);
  Result<boost::json::value> parsed = json::Parse(body);
  // A body that is not a JSON object, such as a proxy's HTML page or an empty string, adds
  // nothing, and the caller gets the status text alone. The same holds below when "error" or
  // "message" has an unexpected type.
  if (!parsed || !parsed->is_object()) return Error(text);
  const boost::json::value* error = parsed->get_object().if_contains("error");
  std::string message;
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

// The first choice's delta "tool_calls" list as the vendor sent it.
std::string RawToolCalls(const boost::json::value& payload) {
  // The payload must be an object. CreateChat calls this after decoding a non-empty tool_calls
  // list from the same value, so the "null" results are a fallback for shapes that did not pass
  // that decoding.
  const boost::json::value* choices = payload.get_object().if_contains("choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return "null";
  const boost::json::value& first = choices->get_array()[0];
  if (!first.is_object()) return "null";
  const boost::json::value* delta = first.get_object().if_contains("delta");
  if (delta == nullptr || !delta->is_object()) return "null";
  const boost::json::value* entries = delta->get_object().if_contains("tool_calls");
  // Written from the parsed JSON rather than from the ToolCall structs, so keys without a member
  // there, such as "index", still reach the callback.
  return entries != nullptr ? json::WriteOrdered(*entries) : "null";
}

}  // namespace

bool IsReasoningModel(std::string_view model) {
  // SerializeChatRequest leaves out the temperature when this is true. The bare name "o3" needs
  // its own test because the prefix includes the dash: "o3-mini" matches by prefix, while a name
  // like "o30" does not match at all.
  return model.starts_with("o1-") || model == "o3" || model.starts_with("o3-") ||
         model.starts_with("gpt-5");
}

// Optional fields are left out at their zero value, so zero means "use the endpoint's default" and
// cannot be sent explicitly; top_p 0 and seed 0 never reach the wire. Temperature is the exception
// and is written even when 0. The result depends on the request alone.
Result<std::string> SerializeChatRequest(const ChatRequest& r) {
  std::string out;
  out.reserve(256);
  out += "{\"model\":";
  json::AppendString(out, r.model);
  out += ",\"messages\":[";
  for (size_t i = 0; i < r.messages.size(); ++i) {
    if (i > 0) out += ',';
    Status s = AppendMessage(out, r.messages[i]);
    // The string is half written at this point; returning the error drops it, so no partial body
    // can be sent.
    if (!s) return Fail(s.error());
  }
  out += ']';
  if (!IsReasoningModel(r.model)) {
    out += ",\"temperature\":";
    json::AppendDouble(out, r.temperature);
  }
  if (r.top_p != 0) {
    out += ",\"top_p\":";
    json::AppendDouble(out, r.top_p);
  }
  // At most one of the two limits is sent, and max_completion_tokens wins. With 500 there and 200
  // in max_tokens, the body holds "max_completion_tokens":500 alone.
  if (r.max_completion_tokens > 0) {
    out += ",\"max_completion_tokens\":";
    json::AppendInt(out, r.max_completion_tokens);
  } else if (r.max_tokens > 0) {
    out += ",\"max_tokens\":";
    json::AppendInt(out, r.max_tokens);
  }
  if (r.n != 0) {
    out += ",\"n\":";
    json::AppendInt(out, r.n);
  }
  if (!r.stop.empty()) {
    out += ",\"stop\":[";
    for (size_t i = 0; i < r.stop.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendString(out, r.stop[i]);
    }
    out += ']';
  }
  if (r.stream) out += ",\"stream\":true";
  if (r.frequency_penalty != 0) {
    out += ",\"frequency_penalty\":";
    json::AppendDouble(out, r.frequency_penalty);
  }
  if (r.presence_penalty != 0) {
    out += ",\"presence_penalty\":";
    json::AppendDouble(out, r.presence_penalty);
  }
  if (r.seed != 0) {
    out += ",\"seed\":";
    json::AppendInt(out, r.seed);
  }
  if (r.response_format) {
    out += ",\"response_format\":{\"type\":";
    json::AppendString(out, r.response_format->type);
    if (!r.response_format->json_schema.is_null()) {
      out += ",\"json_schema\":";
      // Keeps the schema's keys in the order the caller stored them, where the other values here
      // use the writer's default order.
      json::WriteTo(out, r.response_format->json_schema, json::KeyOrder::kAsStored);
    }
    out += '}';
  }
  if (r.logprobs) out += ",\"logprobs\":true";
  if (r.top_logprobs != 0) {
    out += ",\"top_logprobs\":";
    json::AppendInt(out, r.top_logprobs);
  }
  if (!r.tools.empty()) {
    out += ",\"tools\":[";
    for (size_t i = 0; i < r.tools.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"type\":";
      json::AppendString(out, r.tools[i].type);
      out += ",\"function\":";
      AppendFunctionDefinition(out, r.tools[i].function);
      out += '}';
    }
    out += ']';
  }
  if (!r.tool_choice.is_null()) {
    out += ",\"tool_choice\":";
    json::WriteTo(out, r.tool_choice);
  }
  if (r.stream_options) {
    // The object is written whenever stream_options is present, so include_usage set to false
    // gives an empty {} rather than no key.
    out += ",\"stream_options\":{";
    if (r.stream_options->include_usage) out += "\"include_usage\":true";
    out += '}';
  }
  if (!r.reasoning_effort.empty()) {
    out += ",\"reasoning_effort\":";
    json::AppendString(out, r.reasoning_effort);
  }
  if (!r.functions.empty()) {
    out += ",\"functions\":[";
    for (size_t i = 0; i < r.functions.size(); ++i) {
      if (i > 0) out += ',';
      AppendFunctionDefinition(out, r.functions[i]);
    }
    out += ']';
  }
  if (!r.function_call.empty()) {
    out += ",\"function_call\":";
    json::AppendString(out, r.function_call);
  }
  if (!r.metadata.empty()) {
    out += ",\"metadata\":";
    json::WriteTo(out, r.metadata);
  }
  out += '}';
  return out;
}

Result<std::shared_ptr<Client>> Client::New(ClientConfig config) {
  // The slash goes before the test for empty, so a base URL of just "/" ends up as the default as
  // well. Suffixes passed to URL begin with a slash, and a slash kept here would double it.
  if (config.base_url.ends_with('/')) config.base_url.pop_back();
  if (config.base_url.empty()) config.base_url = std::string(kDefaultBaseURL);
  if (!config.http_client) config.http_client = httputil::DefaultClient();
  return std::make_shared<Client>(std::move(config));
}

std::string Client::URL(std::string_view suffix, std::string_view model) const {
  // Azure names the model in the path and the API version in the query. Model "m1" with suffix
  // "/embeddings" and version "v1" gives <base>/openai/deployments/m1/embeddings?api-version=v1.
  // The other API type ignores the model argument, as its model travels in the body.
  if (config_.api_type == APIType::kAzure || config_.api_type == APIType::kAzureAD) {
    std::string_view base = config_.base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    return Sprintf("%s/openai/deployments/%s%s?api-version=%s", base, model, suffix,
                   config_.api_version);
  }
  return config_.base_url + std::string(suffix);
}

void Client::SetHeaders(http::ClientRequest& request) const {
  request.headers.Set("Content-Type", "application/json");
  // kAzureAD shares the Azure URL form but sends its token as a bearer token, so it belongs to the
  // else branch here.
  if (config_.api_type == APIType::kAzure) {
    request.headers.Set("api-key", config_.token);
  } else {
    request.headers.Set("Authorization", "Bearer " + config_.token);
  }
  if (!config_.organization.empty()) {
    request.headers.Set("OpenAI-Organization", config_.organization);
  }
}

boost::asio::awaitable<Result<ChatCompletionResponse>> Client::CreateChat(ChatRequest& request) {
  // The chosen model is written back into the request, since the serializer, IsReasoningModel and
  // URL all read it. The order is the request's model, then the configured one, then
  // kDefaultChatModel.
  if (request.model.empty()) {
    request.model = config_.model.empty() ? std::string(kDefaultChatModel) : config_.model;
  }
  // Either callback is enough to switch the call to streaming. Options the caller set are kept;
  // without them usage is requested, because a stream does not report token counts unless asked
  // to.
  const bool streamed = request.streaming_func || request.streaming_reasoning_func;
  if (streamed) {
    request.stream = true;
    if (!request.stream_options) request.stream_options = StreamOptions{true};
  }
  // The "openai:" keys steer the model here and are never the vendor's.
  boost::json::object caller_metadata = std::move(request.metadata);
  // The request is the caller's object, so the filtered metadata stands in only while the body is
  // built.
  request.metadata = {};
  for (const auto& [key, value] : caller_metadata) {
    if (!std::string_view(key).starts_with("openai:")) request.metadata[key] = value;
  }
  Result<std::string> body = SerializeChatRequest(request);
  // Put back before the result is checked, so the caller sees its own metadata again even when
  // serialization failed.
  request.metadata = std::move(caller_metadata);
  if (!body) co_return Fail(body.error());

  http::ClientRequest http_request;
  http_request.method = "POST";
  http_request.url = URL("/chat/completions", request.model);
  http_request.body = std::move(*body);
  SetHeaders(http_request);
  auto stream = co_await config_.http_client->Open(std::move(http_request));
  if (!stream) co_return Fail(httputil::SanitizeHTTPError(stream.error()));
  http::ResponseStream& answer = **stream;

  if (answer.status() != 200) {
    Result<std::string> text = co_await answer.ReadAll();
    // If reading the body fails, the status is still reported, just without the vendor's message.
    co_return Fail(StatusError(answer.status(), text ? *text : std::string()));
  }

  ChatCompletionResponse response;
  if (!streamed) {
    Result<std::string> text = co_await answer.ReadAll();
    if (!text) co_return Fail(httputil::SanitizeHTTPError(text.error()));
    Result<WireResponse> wire = json::FromJson<WireResponse>(*text);
    if (!wire) co_return Fail(wire.error());
    response.id = std::move(wire->id);
    response.created = wire->created;
    response.model = std::move(wire->model);
    response.object = std::move(wire->object);
    response.usage = wire->usage;
    response.system_fingerprint = std::move(wire->system_fingerprint);
    for (WireChoice& c : wire->choices) {
      response.choices.push_back(
          ChatCompletionChoice{c.index, FromWire(std::move(c.message)), std::move(c.finish_reason)});
    }
  } else {
    // Combine the stream into one choice as it arrives; callbacks see each
    // delta at once, so the first words reach a client without waiting.
    response.choices.emplace_back();
    // This reference stays valid because nothing else is added to choices during the stream. The
    // entry also means the "empty response" check at the end can fire only for a reply that was
    // not streamed.
    ChatCompletionChoice& choice = response.choices.front();
    httputil::LineScanner scanner(answer);
    for (;;) {
      auto line = co_await scanner.Next();
      if (!line) {
        co_return Fail(Errorf("error reading streaming response: %w", line.error()));
      }
      if (!*line) break;
      std::string_view l = **line;
      // Blank lines separate server-sent events, and a line starting with a colon is a comment,
      // often used as a keep-alive.
      if (l.empty() || l.front() == ':') continue;
      if (!l.starts_with("data:")) continue;
      // The space after the colon is optional in the event format, so "data: [DONE]" and
      // "data:[DONE]" both end the stream.
      std::string_view data = platform::text::TrimSpace(l.substr(5));
      if (data == "[DONE]") break;
      Result<boost::json::value> raw = json::Parse(data);
      if (!raw) continue;
      Result<WireStreamPayload> payload = json::Decode<WireStreamPayload>(*raw);
      if (!payload) continue;
      // Read before the test for empty choices: with include_usage the totals come in a closing
      // chunk whose choices list is empty, and testing first would lose them.
      if (payload->usage) response.usage = *payload->usage;
      if (payload->choices.empty()) continue;
      WireStreamChoice& first = payload->choices.front();
      WireDelta& delta = first.delta;
      choice.message.content += delta.content;
      choice.finish_reason = first.finish_reason;
      choice.message.reasoning_content += delta.reasoning_content;
      std::string chunk = delta.content;
      if (delta.function_call) {
        if (!choice.message.function_call) {
          choice.message.function_call = *delta.function_call;
        } else {
          choice.message.function_call->arguments += delta.function_call->arguments;
        }
        // The callback gets the whole call gathered so far, not the fragment, in place of any
        // text. If the arguments arrive as {"a": and then 1}, the second chunk already holds
        // {"a":1} in full.
        chunk.clear();
        AppendFunctionCall(chunk, *choice.message.function_call);
      }
      const bool has_tool_calls = !delta.tool_calls.empty();
      if (has_tool_calls) {
        for (ToolCall& entry : delta.tool_calls) {
          // An entry with a type opens a new call; one that has arguments but no type continues
          // the latest. An opening entry of type "function" followed by the fragments {"x": and 1}
          // yields one call with arguments {"x":1}. A fragment that arrives before any call is
          // dropped.
          if (!entry.type.empty() || entry.function.arguments.empty()) {
            choice.message.tool_calls.push_back(std::move(entry));
          } else if (!choice.message.tool_calls.empty()) {
            choice.message.tool_calls.back().function.arguments += entry.function.arguments;
          }
        }
        // Taken from raw because the loop above has moved the decoded entries away.
        chunk = RawToolCalls(*raw);
      }
      // Tool call chunks go to the reasoning callback alone. Other chunks go to both, even when
      // the text is empty, as in a delta that carries only a role. An error from either callback
      // ends the call, and the text gathered so far is not returned.
      if (request.streaming_func && !has_tool_calls) {
        Status s = request.streaming_func(chunk);
        if (!s) co_return Fail(Errorf("streaming func returned an error: %w", s.error()));
      }
      if (request.streaming_reasoning_func) {
        Status s = request.streaming_reasoning_func(delta.reasoning_content, chunk);
        if (!s) co_return Fail(Errorf("streaming reasoning func returned an error: %w", s.error()));
      }
    }
  }
  if (response.choices.empty()) co_return Fail("empty response");
  co_return response;
}

boost::asio::awaitable<Result<std::vector<std::vector<float>>>> Client::CreateEmbedding(
    EmbeddingRequest request) {
  // Falls back from the request's model to the configured one and then to kDefaultEmbeddingModel.
  // The request is taken by value, so the coroutine owns its input across the suspensions below.
  if (request.model.empty()) request.model = config_.embedding_model;
  if (request.model.empty()) request.model = std::string(kDefaultEmbeddingModel);
  std::string body = "{\"model\":";
  json::AppendString(body, request.model);
  body += ",\"input\":[";
  for (size_t i = 0; i < request.input.size(); ++i) {
    if (i > 0) body += ',';
    json::AppendString(body, request.input[i]);
  }
  body += ']';
  // A positive size in the request wins over the configured one, and when the result is 0 the key
  // is left out. A request of 0 with 256 configured sends 256.
  int64_t dimensions = request.dimensions > 0 ? request.dimensions : config_.embedding_dimensions;
  if (dimensions != 0) {
    body += ",\"dimensions\":";
    json::AppendInt(body, dimensions);
  }
  body += '}';

  http::ClientRequest http_request;
  http_request.method = "POST";
  http_request.url = URL("/embeddings", config_.embedding_model);
  http_request.body = std::move(body);
  SetHeaders(http_request);
  auto stream = co_await config_.http_client->Open(std::move(http_request));
  if (!stream) co_return Fail(httputil::SanitizeHTTPError(stream.error()));
  Result<std::string> text = co_await (*stream)->ReadAll();
  // The status is tested before the read result, so a failed request is reported by its status
  // even when its body could not be read.
  if ((*stream)->status() != 200) {
    co_return Fail(StatusError((*stream)->status(), text ? *text : std::string()));
  }
  if (!text) co_return Fail(httputil::SanitizeHTTPError(text.error()));
  Result<WireEmbeddingResponse> decoded = json::FromJson<WireEmbeddingResponse>(*text);
  if (!decoded) co_return Fail(Errorf("decode response: %w", decoded.error()));
  if (decoded->data.empty()) co_return Fail("empty response");
  std::vector<std::vector<float>> vectors;
  vectors.reserve(decoded->data.size());
  for (WireEmbedding& e : decoded->data) vectors.push_back(std::move(e.embedding));
  co_return vectors;
}

}  // namespace pontrel::quillet::llms::openai::internal::openaiclient
