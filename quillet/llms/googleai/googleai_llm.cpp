/*
 * Connects the library's chat and embedding calls to Gemini: messages, tools and options become a
 * g:: request, and the candidates that come back become a ContentResponse. New applies the
 * options, settles the API key and builds the client; GoogleAI::GenerateContent then passes that
 * client and the stored options to Generate, which takes any GenerativeClient and a vertex flag
 * choosing between two sets of conversion rules. Generate lays the call's options over the
 * defaults and converts tools and message parts before sending; plain and streamed answers both
 * end in ConvertCandidates. The model name last used is kept in model_, where SupportsReasoning
 * reads it.
 */
#include "quillet/llms/googleai/googleai_llm.h"

#include <cstdlib>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "quillet/internal/imageutil/imageutil.h"

namespace pontrel::quillet::llms::googleai {
namespace {

namespace g = platform::google;
namespace json = platform::json;
using platform::text::Errorf;
using platform::text::Sprintf;

// Go's %T of a decoded JSON value.
std::string_view GoTypeName(const boost::json::value& v) {
  // Integers, unsigned integers and doubles share the default case, because Go decodes every JSON
  // number into an interface value as float64.
  switch (v.kind()) {
    case boost::json::kind::null: return "<nil>";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "[]interface {}";
    case boost::json::kind::object: return "map[string]interface {}";
    default: return "float64";
  }
}

// Maps a JSON schema type to the upper-case name used in requests, such as "integer" to "INTEGER".
// An unknown type gives an empty view, which ConvertToolsFlat takes as a sign to leave the type
// out.
std::string_view SchemaType(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"string", "STRING"}, {"number", "NUMBER"}, {"integer", "INTEGER"},
      {"boolean", "BOOLEAN"}, {"array", "ARRAY"}, {"object", "OBJECT"}};
  for (const auto& [from, to] : kTypes) {
    if (type == from) return to;
  }
  return {};
}

// Rebuilds a JSON schema recursively, copying type, description, properties, items and required;
// other keywords are dropped. The path is empty at the top level and grows on the way down, so
// that errors can name the spot: property "address" passes "address", its member "city" passes
// "address.city", and the items of a property "tags" pass "tags[]". The first bad value ends the
// whole conversion.
Result<boost::json::object> ConvertSchema(const boost::json::object& schema, size_t tool,
                                          const std::string& path) {
  boost::json::object out;
  std::string type;
  if (const auto* t = schema.if_contains("type")) {
    if (!t->is_string()) {
      return Fail(Errorf("tool [%d], property [%s]: expected string for type", tool, path));
    }
    type = std::string(t->get_string());
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {"string", "STRING"}, {"number", "NUMBER"}, {"integer", "INTEGER"},
        {"boolean", "BOOLEAN"}, {"array", "ARRAY"}, {"object", "OBJECT"}};
    // A type missing from the table is left out of the result without an error; the local type
    // keeps the original spelling for the "object" and "array" tests below.
    for (const auto& [from, to] : kTypes) {
      if (type == from) out["type"] = to;
    }
  }
  if (const auto* d = schema.if_contains("description")) {
    if (!d->is_string()) {
      return Fail(Errorf("tool [%d], property [%s]: expected string for description", tool, path));
    }
    out["description"] = d->get_string();
  }
  if (const auto* p = schema.if_contains("properties")) {
    if (!p->is_object()) {
      return Fail(Errorf("tool [%d], property [%s]: expected map for properties", tool, path));
    }
    boost::json::object props;
    for (const auto& [name, value] : p->get_object()) {
      std::string sub = path.empty() ? std::string(name) : path + "." + std::string(name);
      if (!value.is_object()) {
        return Fail(Errorf("tool [%d], property [%s.%s]: expect to find a value map", tool, path,
                           std::string_view(name)));
      }
      auto converted = ConvertSchema(value.get_object(), tool, sub);
      // The nested error already carries the tool index and full path, so it goes up unchanged.
      if (!converted) return Fail(converted.error());
      props[name] = std::move(*converted);
    }
    out["properties"] = std::move(props);
  } else if (type == "object" && path.empty()) {
    // Only the top level must list properties: {"type":"object"} fails as a tool's parameters but
    // passes as the schema of a nested property.
    return Fail(Errorf("tool [%d]: expected to find a map of properties", tool));
  }
  if (type == "array") {
    // An array without items is accepted and simply gets no items member.
    if (const auto* items = schema.if_contains("items")) {
      if (!items->is_object()) {
        return Fail(Errorf("tool [%d], property [%s]: expect to find a map for array items", tool,
                           path));
      }
      auto converted = ConvertSchema(items->get_object(), tool, path + "[]");
      if (!converted) return Fail(converted.error());
      out["items"] = std::move(*converted);
    }
  }
  if (const auto* r = schema.if_contains("required")) {
    if (!r->is_array()) {
      return Fail(Errorf("tool [%d], property [%s]: expected array for required", tool, path));
    }
    // Names are checked one at a time while being copied, so one non-string entry rejects the
    // schema. They are not compared with the properties.
    boost::json::array names;
    for (const auto& v : r->get_array()) {
      if (!v.is_string()) {
        return Fail(Errorf("tool [%d], property [%s]: expected string for required", tool, path));
      }
      names.push_back(v);
    }
    out["required"] = std::move(names);
  }
  return out;
}

platform::json::Bytes ToBytes(std::string_view data) {
  platform::json::Bytes out;
  out.assign(data.begin(), data.end());
  return out;
}

// Folds the library's roles into the three used here. Human, generic and tool messages all become
// "user"; "system" is a marker for Generate, which moves such messages out of the turn list.
Result<std::string> ContentRole(std::string_view role) {
  if (role == kRoleAI) return std::string("model");
  if (role == kRoleHuman || role == kRoleGeneric || role == kRoleTool) return std::string("user");
  if (role == kRoleSystem) return std::string("system");
  return Fail(Errorf("role %v not supported", role));
}

// Converts parts in order, one output part for each input part. The vector is taken by reference
// and read again after a download suspends the coroutine, so the caller must keep it alive until
// the await ends; Generate does so by owning the messages in its own frame.
boost::asio::awaitable<Result<std::vector<g::Part>>> ConvertParts(
    const std::vector<ContentPart>& parts) {
  std::vector<g::Part> out;
  for (const ContentPart& part : parts) {
    g::Part p;
    if (const auto* text = std::get_if<TextContent>(&part)) {
      p.text = text->text;
    } else if (const auto* bin = std::get_if<BinaryContent>(&part)) {
      p.inlineData = g::Blob{bin->mime_type, ToBytes(bin->data)};
    } else if (const auto* image = std::get_if<ImageURLContent>(&part)) {
      // The bounded, guarded download: sizes, time, schemes and internal
      // addresses are checked there.
      auto data = co_await internal::imageutil::DownloadImageData(image->url);
      if (!data) co_return Fail(data.error());
      // The download yields just the subtype, so "png" becomes the MIME type "image/png".
      p.inlineData = g::Blob{"image/" + data->mime_subtype, ToBytes(data->data)};
    } else if (const auto* call = std::get_if<ToolCall>(&part)) {
      if (!call->function_call) co_return Fail("tool call without a function");
      auto args = json::Parse(call->function_call->arguments);
      if (!args) co_return Fail(args.error());
      // Valid JSON is not enough, since the request carries arguments as an object:
      // {"city":"Oslo"} passes, while [1,2] is refused.
      if (!args->is_object()) {
        co_return Fail(Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                              json::KindName(*args)));
      }
      p.functionCall = g::FunctionCall{call->function_call->name, std::move(args->get_object())};
    } else if (const auto* response = std::get_if<ToolCallResponse>(&part)) {
      boost::json::object r;
      // The request needs an object here, so the tool's text is wrapped as the single member
      // "response" and is not parsed, even when it holds JSON.
      r["response"] = response->content;
      p.functionResponse = g::FunctionResponse{response->name, std::move(r)};
    }
    // Cached and other parts go as the empty part.
    out.push_back(std::move(p));
  }
  co_return out;
}

std::string RatingsJson(const std::vector<g::SafetyRating>& ratings) {
  return json::ToJson(ratings);
}

}  // namespace

// Falls back to the GOOGLE_API_KEY environment variable when the first API key option is empty or
// there is none. An unset or empty variable adds nothing, which leaves it to New to report a
// missing key.
void Options::EnsureAuthPresent() {
  for (const ClientOption& o : ClientOptions) {
    if (const auto* key = std::get_if<APIKeyOption>(&o)) {
      if (!key->key.empty()) return;
      break;
    }
  }
  const char* env = std::getenv("GOOGLE_API_KEY");
  // Appended at the end because New reads the entries in order and the last key wins, so this one
  // replaces an empty key before it.
  if (env != nullptr && *env != '\0') ClientOptions.emplace_back(APIKeyOption{env});
}

Options DefaultOptions() { return Options{}; }

// Client settings are appended to a list and not assigned, so repeated ones pile up; New walks the
// list and the last entry of each kind takes effect. The same holds for the HTTP client, endpoint
// and connect check below.
Option WithAPIKey(std::string key) {
  return [key = std::move(key)](Options& o) { o.ClientOptions.emplace_back(APIKeyOption{key}); };
}
Option WithHTTPClient(std::shared_ptr<platform::http::Client> client) {
  return [client = std::move(client)](Options& o) {
    o.ClientOptions.emplace_back(HTTPClientOption{client});
  };
}
Option WithEndpoint(std::string endpoint) {
  return [endpoint = std::move(endpoint)](Options& o) {
    o.ClientOptions.emplace_back(EndpointOption{endpoint});
  };
}
Option WithConnectCheck(platform::http::ConnectCheck check) {
  return [check = std::move(check)](Options& o) {
    o.ClientOptions.emplace_back(ConnectCheckOption{check});
  };
}
// Unlike the client settings above, the default model is a single field, so a later option
// overwrites it directly.
Option WithDefaultModel(std::string model) {
  return [model = std::move(model)](Options& o) { o.DefaultModel = model; };
}
Option WithDefaultEmbeddingModel(std::string model) {
  return [model = std::move(model)](Options& o) { o.DefaultEmbeddingModel = model; };
}
Option WithCloudProject(std::string project) {
  return [project = std::move(project)](Options& o) { o.CloudProject = project; };
}
Option WithCloudLocation(std::string location) {
  return [location = std::move(location)](Options& o) { o.CloudLocation = location; };
}

// Applies the options in order over the defaults, then looks for a key, then builds the client.
// The order matters: the environment is consulted only after the caller's options had their chance
// to supply a key. Errors from building the client are returned, not thrown.
Result<std::unique_ptr<GoogleAI>> New(std::vector<Option> options) {
  Options opts = DefaultOptions();
  for (const Option& o : options) o(opts);
  opts.EnsureAuthPresent();
  g::GeminiOptions gemini;
  bool has_key = false;
  for (const ClientOption& o : opts.ClientOptions) {
    if (const auto* key = std::get_if<APIKeyOption>(&o)) {
      gemini.api_key = key->key;
      has_key = has_key || !key->key.empty();
    } else if (const auto* http = std::get_if<HTTPClientOption>(&o)) {
      gemini.http_client = http->client;
    } else if (const auto* ep = std::get_if<EndpointOption>(&o)) {
      gemini.endpoint = ep->endpoint;
    } else if (const auto* check = std::get_if<ConnectCheckOption>(&o)) {
      gemini.connect_check = check->check;
    }
  }
  // Checked before the client is built, so a missing key shows up here as kUnauthenticated and not
  // at the first request.
  if (!has_key) {
    return Fail("googleai: no API key given (set one on the LLM or in GOOGLE_API_KEY)",
                ErrorKind::kUnauthenticated);
  }
  auto client = g::NewGeminiClient(std::move(gemini));
  if (!client) return Fail(client.error());
  auto model = std::unique_ptr<GoogleAI>(new GoogleAI());
  model->client_ = std::move(*client);
  // The default model must be copied before the next line moves opts away. It seeds model_, which
  // later calls may replace.
  model->model_ = opts.DefaultModel;
  model->opts_ = std::move(opts);
  return model;
}

// Puts the functions of all tools into a single g::Tool, in input order, using the full recursive
// schema conversion. An empty input gives an empty list, not a list with an empty tool. Errors
// name the tool by its index from 0, and one bad tool rejects them all.
Result<std::vector<g::Tool>> ConvertTools(const std::vector<Tool>& tools) {
  std::vector<g::Tool> out;
  if (tools.empty()) return out;
  g::Tool tool;
  for (size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = tools[i];
    if (t.type != "function") {
      return Fail(Errorf("tool [%d]: unsupported type %q, want 'function'", i, t.type));
    }
    g::FunctionDeclaration decl;
    decl.name = t.function.name;
    decl.description = t.function.description;
    // Null parameters are refused too, so a function without arguments still needs an object: {}
    // passes and yields an empty schema.
    if (!t.function.parameters.is_object()) {
      return Fail(Sprintf("tool [%d]: unsupported type %s of Parameters", i,
                          GoTypeName(t.function.parameters)));
    }
    auto schema = ConvertSchema(t.function.parameters.get_object(), i, "");
    if (!schema) return Fail(schema.error());
    decl.parameters = std::move(*schema);
    tool.functionDeclarations.push_back(std::move(decl));
  }
  out.push_back(std::move(tool));
  return out;
}

// Turns the wire name into a number and the number into a readable name. A wire name without a
// number is returned as it came, and a number outside the table is printed: 1 gives
// "FinishReasonStop", 6 gives "FinishReason(6)".
std::string FinishReasonName(std::string_view wire_name) {
  static constexpr std::string_view kNames[] = {
      "FinishReasonUnspecified", "FinishReasonStop",       "FinishReasonMaxTokens",
      "FinishReasonSafety",      "FinishReasonRecitation", "FinishReasonOther"};
  std::optional<int> n = g::FinishReasonNumber(wire_name);
  if (!n) return std::string(wire_name);
  if (*n >= 0 && *n < 6) return std::string(kNames[*n]);
  return Sprintf("FinishReason(%d)", *n);
}

// Same steps as FinishReasonName with a table three entries longer, so 6 gives
// "FinishReasonBlocklist" here and the numeric form starts at 9. The bound in the test must match
// the table's length.
std::string VertexFinishReasonName(std::string_view wire_name) {
  static constexpr std::string_view kNames[] = {
      "FinishReasonUnspecified", "FinishReasonStop",      "FinishReasonMaxTokens",
      "FinishReasonSafety",      "FinishReasonRecitation", "FinishReasonOther",
      "FinishReasonBlocklist",   "FinishReasonProhibitedContent", "FinishReasonSpii"};
  std::optional<int> n = g::FinishReasonNumber(wire_name);
  if (!n) return std::string(wire_name);
  if (*n >= 0 && *n < 9) return std::string(kNames[*n]);
  return Sprintf("FinishReason(%d)", *n);
}

// The vertex counterpart of ConvertTools. It goes one level deep: a property keeps its type and
// description, while nested properties, items and other keywords are not copied. A property
// {"type":"array","items":{...}} therefore becomes {"type":"ARRAY"}.
Result<std::vector<g::Tool>> ConvertToolsFlat(const std::vector<Tool>& tools) {
  std::vector<g::Tool> out;
  if (tools.empty()) return out;
  g::Tool tool;
  for (size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = tools[i];
    if (t.type != "function") {
      return Fail(Errorf("tool [%d]: unsupported type %q, want 'function'", i, t.type));
    }
    if (!t.function.parameters.is_object()) {
      return Fail(Sprintf("tool [%d]: unsupported type %s of Parameters", i,
                          GoTypeName(t.function.parameters)));
    }
    const boost::json::object& params = t.function.parameters.get_object();
    boost::json::object schema;
    if (const auto* type = params.if_contains("type")) {
      if (!type->is_string()) return Fail(Errorf("tool [%d]: expected string for type", i));
      if (auto mapped = SchemaType(type->get_string()); !mapped.empty()) schema["type"] = mapped;
    }
    const auto* props = params.if_contains("properties");
    // Required whatever the type says, which is stricter than ConvertSchema: parameters of {} pass
    // there and fail here.
    if (props == nullptr || !props->is_object()) {
      return Fail(Errorf("tool [%d]: expected to find a map of properties", i));
    }
    boost::json::object out_props;
    for (const auto& [name, value] : props->get_object()) {
      if (!value.is_object()) {
        return Fail(Errorf("tool [%d], property [%v]: expect to find a value map", i,
                           std::string_view(name)));
      }
      boost::json::object prop;
      if (const auto* type = value.get_object().if_contains("type")) {
        if (!type->is_string()) return Fail(Errorf("tool [%d]: expected string for type", i));
        if (auto mapped = SchemaType(type->get_string()); !mapped.empty()) prop["type"] = mapped;
      }
      if (const auto* d = value.get_object().if_contains("description")) {
        if (!d->is_string()) return Fail(Errorf("tool [%d]: expected string for description", i));
        prop["description"] = d->get_string();
      }
      out_props[name] = std::move(prop);
    }
    schema["properties"] = std::move(out_props);
    if (const auto* r = params.if_contains("required")) {
      if (!r->is_array()) return Fail(Errorf("tool [%d]: expected string for required", i));
      for (const auto& v : r->get_array()) {
        if (!v.is_string()) return Fail(Errorf("tool [%d]: expected string for required", i));
      }
      // The array can be copied whole, since the loop above has verified each entry.
      schema["required"] = *r;
    }
    g::FunctionDeclaration decl;
    decl.name = t.function.name;
    decl.description = t.function.description;
    decl.parameters = std::move(schema);
    tool.functionDeclarations.push_back(std::move(decl));
  }
  out.push_back(std::move(tool));
  return out;
}

// Makes one choice for each candidate, in order: text parts are joined without a separator, and
// function calls are collected with their arguments written back to JSON text. A part that is
// neither fails the whole response. The vertex flag selects the finish reason table and the set of
// generation_info keys.
Result<ContentResponse> ConvertCandidates(const std::vector<g::Candidate>& candidates,
                                          const std::optional<g::UsageMetadata>& usage,
                                          bool vertex) {
  ContentResponse response;
  for (const g::Candidate& c : candidates) {
    ContentChoice choice;
    // A candidate without content still yields a choice, with empty text but with its stop reason
    // and safety ratings.
    if (c.content) {
      for (const g::Part& p : c.content->parts) {
        // Tests presence, not length, so an empty text part counts as text and does not reach the
        // error below.
        if (p.text) {
          choice.content += *p.text;
        } else if (p.functionCall) {
          ToolCall call;
          call.function_call =
              FunctionCall{p.functionCall->name, json::Write(p.functionCall->args)};
          choice.tool_calls.push_back(std::move(call));
        } else {
          return Fail(std::string(kErrUnknownPartInResponse));
        }
      }
    }
    choice.stop_reason = vertex ? VertexFinishReasonName(c.finishReason)
                                : FinishReasonName(c.finishReason);
    auto& info = choice.generation_info;
    if (c.citationMetadata) info["citations"] = json::ToJson(*c.citationMetadata);
    info["safety"] = RatingsJson(c.safetyRatings);
    if (vertex) {
      if (usage) {
        // Usage belongs to the whole response and is repeated on each choice, so adding it up over
        // the choices would count it more than once.
        info["input_tokens"] = Int32{usage->promptTokenCount};
        info["output_tokens"] = Int32{usage->candidatesTokenCount};
        info["total_tokens"] = Int32{usage->totalTokenCount};
      }
      response.choices.push_back(std::move(choice));
      // Skips the second spelling of the token keys, the cache figures and the thinking entries,
      // which only the other mode reports.
      continue;
    }
    if (usage) {
      // Each count is stored under two keys with the same value, so readers of either spelling
      // find it.
      info["input_tokens"] = Int32{usage->promptTokenCount};
      info["PromptTokens"] = Int32{usage->promptTokenCount};
      info["output_tokens"] = Int32{usage->candidatesTokenCount};
      info["CompletionTokens"] = Int32{usage->candidatesTokenCount};
      info["total_tokens"] = Int32{usage->totalTokenCount};
      info["TotalTokens"] = Int32{usage->totalTokenCount};
      // The cache keys exist only when something came from the cache. With 1000 prompt tokens of
      // which 800 were cached, CachedTokens is 800 and NonCachedInputTokens is 200.
      if (usage->cachedContentTokenCount > 0) {
        info["CachedTokens"] = Int32{usage->cachedContentTokenCount};
        info["CacheReadInputTokens"] = Int32{usage->cachedContentTokenCount};
        info["NonCachedInputTokens"] =
            Int32{usage->promptTokenCount - usage->cachedContentTokenCount};
      }
    }
    // Fixed values, not read from the answer; they make both keys present on every choice in this
    // mode.
    info["ThinkingContent"] = std::string();
    info["ThinkingTokens"] = Int64{0};
    response.choices.push_back(std::move(choice));
  }
  return response;
}

boost::asio::awaitable<Result<std::string>> GoogleAI::Call(std::string prompt,
                                                           std::vector<CallOption> options) {
  co_return co_await GenerateFromSinglePrompt(*this, std::move(prompt), std::move(options));
}

// Passes the address of model_, so a model chosen by option for this call is remembered for
// SupportsReasoning. The client and options go by reference, so this object must outlive the
// awaited call.
boost::asio::awaitable<Result<ContentResponse>> GoogleAI::GenerateContent(
    std::vector<MessageContent> messages, std::vector<CallOption> options) {
  co_return co_await Generate(*client_, opts_, false, std::move(messages), std::move(options),
                              &model_);
}

// Runs one model call from options to converted answer. It checks tools and conflicting options
// before converting messages, so a bad setting fails before any image is downloaded. The client,
// opts and remembered_model must stay valid until the coroutine finishes; messages and options are
// owned by its frame. A null remembered_model means nothing is recorded.
boost::asio::awaitable<Result<ContentResponse>> Generate(g::GenerativeClient& client,
                                                         const Options& opts, bool vertex,
                                                         std::vector<MessageContent> messages,
                                                         std::vector<CallOption> options,
                                                         std::string* remembered_model) {
  const Options& opts_ = opts;
  CallOptions call;
  // Defaults go in first and the caller's options run over them, so an option wins even with a
  // zero: a default of 2048 tokens followed by WithMaxTokens(0) leaves max_tokens at 0.
  call.model = opts_.DefaultModel;
  call.candidate_count = opts_.DefaultCandidateCount;
  call.max_tokens = opts_.DefaultMaxTokens;
  call.temperature = opts_.DefaultTemperature;
  call.top_p = opts_.DefaultTopP;
  call.top_k = opts_.DefaultTopK;
  for (const CallOption& o : options) o(call);
  if (remembered_model != nullptr && !call.model.empty() && call.model != *remembered_model) {
    *remembered_model = call.model;
  }

  g::GenerateContentRequest req;
  g::GenerationConfig config;
  config.candidateCount = static_cast<int32_t>(call.candidate_count);
  config.maxOutputTokens = static_cast<int32_t>(call.max_tokens);
  config.topK = static_cast<int32_t>(call.top_k);
  config.temperature = static_cast<float>(call.temperature);
  config.topP = static_cast<float>(call.top_p);
  config.stopSequences = call.stop_words;
  // The cached content name is used only outside vertex mode and only if it is a JSON string;
  // another kind of value is ignored without an error.
  if (auto it = call.metadata.find("CachedContentName"); !vertex && it != call.metadata.end()) {
    if (const auto* v = std::get_if<boost::json::value>(&it->second); v && v->is_string()) {
      req.cachedContent = std::string(v->get_string());
    }
  }
  // One threshold setting is applied to every harm category in the list.
  std::string threshold(g::HarmBlockThresholdName(static_cast<int>(opts_.HarmThreshold)));
  for (std::string_view category : g::kHarmCategories) {
    req.safetySettings.push_back({std::string(category), threshold});
  }
  auto tools = vertex ? ConvertToolsFlat(call.tools) : ConvertTools(call.tools);
  if (!tools) co_return Fail(tools.error());
  req.tools = std::move(*tools);
  if (!call.response_mime_type.empty() && call.json_mode) {
    co_return Fail("conflicting options, can't use JSONMode and ResponseMIMEType together");
  }
  if (!call.response_mime_type.empty()) {
    config.responseMimeType = call.response_mime_type;
  } else if (call.json_mode) {
    config.responseMimeType = "application/json";
  }

  // A lone message is a plain prompt: it must come from the human, and the caller's candidate
  // count stands. Several messages take the chat path below, which also handles an empty list.
  if (messages.size() == 1) {
    if (messages[0].role != kRoleHuman) {
      co_return Fail(Errorf("got %v message role, want human", messages[0].role));
    }
    auto parts = co_await ConvertParts(messages[0].parts);
    if (!parts) co_return Fail(parts.error());
    req.contents.push_back(g::Content{"user", std::move(*parts)});
  } else {
    for (const MessageContent& m : messages) {
      auto role = ContentRole(m.role);
      if (!role) co_return Fail(role.error());
      auto parts = co_await ConvertParts(m.parts);
      if (!parts) co_return Fail(parts.error());
      if (*role == "system") {
        // System text travels in its own request field, with no role, and does not count as a
        // turn.
        req.systemInstruction = g::Content{"", std::move(*parts)};
      } else {
        req.contents.push_back(g::Content{std::move(*role), std::move(*parts)});
      }
    }
    // Catches an empty message list as well as one with system messages only. It must come before
    // the next line, because back() on an empty vector is undefined.
    if (req.contents.empty()) co_return Fail("googleai: no message to send besides system messages");
    req.contents.back().role = "user";  // the new turn goes as the user's
    // A conversation gets one answer, whatever candidate count was asked for.
    config.candidateCount = 1;
  }
  req.generationConfig = std::move(config);

  if (!call.streaming_func) {
    auto answer = co_await client.GenerateContent(call.model, req);
    if (!answer) co_return Fail(answer.error().error);
    // An answer without candidates is an error here, so a successful plain call returns at least
    // one choice.
    if (answer->candidates.empty()) co_return Fail(std::string(kErrNoContentInResponse));
    co_return ConvertCandidates(answer->candidates, answer->usageMetadata, vertex);
  }

  auto stream = co_await client.StreamGenerateContent(call.model, req);
  if (!stream) co_return Fail(Errorf("error in stream mode: %w", stream.error().error));
  // Collects the streamed chunks into one candidate, so that the end result goes through the same
  // conversion as a plain answer. Chunks "Hel" and "lo" are kept as two text parts, which
  // ConvertCandidates joins to "Hello".
  g::Candidate merged;
  merged.content = g::Content{};
  std::optional<g::UsageMetadata> usage;
  for (;;) {
    auto next = co_await (*stream)->Next();
    if (!next) co_return Fail(Errorf("error in stream mode: %w", next.error().error));
    // An empty result without an error marks the normal end of the stream.
    if (!*next) break;
    g::GenerateContentResponse& chunk = **next;
    // The latest usage replaces the earlier one and is not added to it. It is read before the
    // candidate check.
    if (chunk.usageMetadata) usage = chunk.usageMetadata;
    if (chunk.candidates.size() != 1) {
      co_return Fail(Errorf("expect single candidate in stream mode; got %v", chunk.candidates.size()));
    }
    g::Candidate& c = chunk.candidates[0];
    if (!c.content) break;
    bool stop = false;
    // Parts are merged before the callback sees them, so a chunk on which the callback stops is
    // still complete in the returned response.
    for (const g::Part& p : c.content->parts) {
      merged.content->parts.push_back(p);
    }
    merged.content->role = c.content->role;
    // Finish reason, ratings and role come from the latest chunk merged, while citations are
    // replaced only when a chunk brings new ones.
    merged.finishReason = c.finishReason;
    merged.safetyRatings = c.safetyRatings;
    if (c.citationMetadata) merged.citationMetadata = c.citationMetadata;
    if (!vertex) merged.tokenCount += c.tokenCount;
    for (const g::Part& p : c.content->parts) {
      // Function calls are not passed to the callback; the caller finds them in the final
      // response.
      if (!p.text) continue;
      // A failed status ends the part loop and then, through stop, the stream loop. The call
      // itself goes on to return what was merged so far.
      if (!call.streaming_func(*p.text)) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  co_return ConvertCandidates({merged}, usage, vertex);
}

// Embeds the texts in batches of up to 100, one after another: 250 texts make requests of 100, 100
// and 50. Vectors are appended in the order of the answers. No texts means no request and an empty
// result, and a failed batch discards the vectors already received.
boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> GoogleAI::CreateEmbedding(
    std::vector<std::string> texts) {
  std::vector<embeddings::Vector> out;
  const std::string model = opts_.DefaultEmbeddingModel;
  // Each entry in a batch names its model in resource form, so the "models/" prefix is added
  // unless already there; the call itself takes the name as configured.
  std::string resource = model.starts_with("models/") ? model : "models/" + model;
  for (size_t start = 0; start < texts.size(); start += 100) {
    g::BatchEmbedContentsRequest batch;
    for (size_t i = start; i < std::min(texts.size(), start + 100); ++i) {
      g::EmbedContentRequest one;
      one.model = resource;
      g::Part part;
      // Each index is visited once, so the text can be moved out instead of copied.
      part.text = std::move(texts[i]);
      one.content.parts.push_back(std::move(part));
      batch.requests.push_back(std::move(one));
    }
    auto answer = co_await client_->BatchEmbedContents(model, batch);
    if (!answer) co_return Fail(Errorf("failed to create embeddings: %w", answer.error().error));
    for (auto& e : answer->embeddings) out.push_back(std::move(e.values));
  }
  co_return out;
}

// Judges by parts of the model name, using the last remembered model or else the default one.
// Since matches may sit anywhere, "models/gemini-2.0-flash" counts, while a "gemini-exp" name must
// also contain "thinking".
bool GoogleAI::SupportsReasoning() const {
  const std::string& m = model_.empty() ? opts_.DefaultModel : model_;
  auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
  return has("gemini-2.0") || has("gemini-3") || has("gemini-4") ||
         (has("gemini-exp") && has("thinking"));
}

}  // namespace pontrel::quillet::llms::googleai
