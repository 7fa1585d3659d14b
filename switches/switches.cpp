/*
 * Finds the adapter for a vendor name and passes work on to it, and reads the parts of requests,
 * answers and streams that differ by vendor. VendorMap holds the constructors: NewVendor makes a
 * fresh adapter from them, while SharedVendor keeps one instance per name for the analysis, auth
 * header and token count calls. FetchDriver creates model clients, either through a fresh adapter
 * or directly around an HTTP client the caller supplies. The stream and text functions branch on
 * the vendor name themselves, so a new vendor has to be considered there as well as in the map.
 */
#include "switches/switches.h"

#include "logger/logger.h"
#include "platform/json/reader.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "quillet/llms/anthropic/anthropic_llm.h"
#include "quillet/llms/ollama/ollama_llm.h"
#include "quillet/llms/openai/openai_llm.h"
#include "vendors/anthropic/anthropic.h"
#include "vendors/bedrock/bedrock.h"
#include "vendors/googleai/googleai.h"
#include "vendors/huggingface/huggingface.h"
#include "vendors/mock/mock.h"
#include "vendors/ollama/ollama.h"
#include "vendors/openai/openai.h"
#include "vendors/vertex/vertex.h"

namespace pontrel::switches {
namespace {

namespace json = platform::json;
using platform::text::Errorf;
using platform::text::Sprintf;

// Only ASCII letters are folded; other bytes have to match exactly.
bool ContainsCaseInsensitive(std::string_view s, std::string_view sub) {
  return platform::text::ToLowerASCII(s).find(platform::text::ToLowerASCII(sub)) !=
         std::string::npos;
}

// The "stream" member of a JSON object body.
Result<bool> DetectStreamFromBody(const platform::http::Request& request) {
  Result<std::string> body = platform::http::CopyRequestBody(request);
  if (!body) return Fail(Errorf("failed to read request body: %w", body.error()));
  if (body->empty()) return Fail("empty request body");
  Result<boost::json::value> parsed = json::Parse(*body);
  if (!parsed) return Fail(Errorf("failed to parse JSON: %w", parsed.error()));
  // A JSON null counts as an object without members and so as "not streaming", while an array,
  // string, number or boolean is an error.
  if (parsed->is_null()) return false;
  if (!parsed->is_object()) {
    return Fail(Errorf("failed to parse JSON: %w",
                       Error(Sprintf("json: cannot unmarshal %s into Go value of type switches.streamProbe",
                                     json::KindName(*parsed)))));
  }
  // An absent or null member means false, but a value of another type is not converted:
  // {"stream":"true"} is an error.
  const boost::json::value* stream = parsed->get_object().if_contains("stream");
  if (stream == nullptr || stream->is_null()) return false;
  if (!stream->is_bool()) {
    return Fail(Errorf("failed to parse JSON: %w",
                       Error(Sprintf("cannot unmarshal %s into field stream of type bool",
                                     json::KindName(*stream)))));
  }
  return stream->get_bool();
}

// The first pair with exactly this key wins and nothing is percent-decoded: "alt=sse&alt=json"
// gives "sse" for "alt". A missing key and a key without a value both give an empty text.
std::string QueryValue(std::string_view raw_query, std::string_view key) {
  for (std::string_view pair : platform::text::Split(raw_query, "&")) {
    size_t eq = pair.find('=');
    // Without a "=", eq is npos and substr takes the whole pair as the key.
    std::string_view k = pair.substr(0, eq);
    if (k == key) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return {};
}

// Payload records of the stream extraction, each with only what it reads.
struct OpenAIDelta {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(OpenAIDelta, (), (content))
struct OpenAIChunkChoice {
  OpenAIDelta delta;
};
BOOST_DESCRIBE_STRUCT(OpenAIChunkChoice, (), (delta))
struct OpenAIChunk {
  std::vector<OpenAIChunkChoice> choices;
};
BOOST_DESCRIBE_STRUCT(OpenAIChunk, (), (choices))

struct AnthropicDelta {
  std::string type;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(AnthropicDelta, (), (type, text))
struct AnthropicEvent {
  std::string type;
  AnthropicDelta delta;
};
BOOST_DESCRIBE_STRUCT(AnthropicEvent, (), (type, delta))

struct GeminiPart {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(GeminiPart, (), (text))
struct GeminiContent {
  std::vector<GeminiPart> parts;
};
BOOST_DESCRIBE_STRUCT(GeminiContent, (), (parts))
struct GeminiCandidate {
  GeminiContent content;
};
BOOST_DESCRIBE_STRUCT(GeminiCandidate, (), (content))
struct GeminiChunk {
  std::vector<GeminiCandidate> candidates;
};
BOOST_DESCRIBE_STRUCT(GeminiChunk, (), (candidates))

struct BedrockDelta {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(BedrockDelta, (), (text))
struct BedrockChunk {
  // The member names of these records are the payload's own keys, hence the spelling here;
  // renaming a member would change what is read.
  int64_t contentBlockIndex = 0;
  BedrockDelta delta;
};
BOOST_DESCRIBE_STRUCT(BedrockChunk, (), (contentBlockIndex, delta))

void AppendPayloadText(std::string_view vendor, std::string_view payload, std::string& out) {
  // A payload that does not parse adds nothing and reports nothing, so a damaged event costs only
  // its own text.
  if (vendor == "anthropic") {
    auto e = json::FromJson<AnthropicEvent>(payload);
    // Both types have to match, because a content_block_delta can also carry something other than
    // text, such as partial tool input.
    if (e && e->type == "content_block_delta" && e->delta.type == "text_delta") out += e->delta.text;
  } else if (vendor == "google_ai" || vendor == "vertex") {
    auto c = json::FromJson<GeminiChunk>(payload);
    // Only the first candidate is read, so alternative answers do not run together. Its parts are
    // joined without a separator: "Hel" and "lo" give "Hello".
    if (c && !c->candidates.empty()) {
      for (const GeminiPart& p : c->candidates.front().content.parts) out += p.text;
    }
  } else if (vendor == "bedrock") {
    auto c = json::FromJson<BedrockChunk>(payload);
    if (c) out += c->delta.text;
  } else {
    // Every other vendor name, known or not, is read in the OpenAI shape.
    auto c = json::FromJson<OpenAIChunk>(payload);
    if (c && !c->choices.empty()) out += c->choices.front().delta.content;
  }
}

}  // namespace

// The std::less<> comparator lets find take a string_view without building a std::string first.
const std::map<std::string, NewVendorFunc, std::less<>>& VendorMap() {
  static const std::map<std::string, NewVendorFunc, std::less<>> map = {
      {"openai", &vendors::openai::New},       {"anthropic", &vendors::anthropic::New},
      {"ollama", &vendors::ollama::New},       {"vertex", &vendors::vertex::New},
      {"google_ai", &vendors::googleai::New},  {"huggingface", &vendors::huggingface::New},
      {"bedrock", &vendors::bedrock::New},     {"mock", &vendors::mock::New},
  };
  return map;
}

// Each call makes a new adapter that belongs to the caller. Names have to match exactly, letter
// case included.
Result<std::unique_ptr<vendors::VendorProvider>> NewVendor(std::string_view vendor) {
  auto it = VendorMap().find(vendor);
  if (it == VendorMap().end()) return Fail("unsupported vendor");
  return it->second();
}

// The caller must not free the result, and gets null for an unknown name. All threads receive the
// same instance, so an adapter must not keep anything from one call to the next.
vendors::VendorProvider* SharedVendor(std::string_view vendor) {
  struct Entry {
    std::string_view name;  // points into VendorMap's keys, which live on
    vendors::VendorProvider* adapter;
  };
  // A flat table scanned in order: with eight short names a length check
  // rejects most entries at once, cheaper than the map's string compares.
  // The adapters are never freed: a request still running while the
  // process exits may hold one.
  static const std::vector<Entry>* table = [] {
    auto* t = new std::vector<Entry>();
    // release() takes the adapter out of its owning pointer, which would otherwise destroy it at
    // the end of this statement.
    for (const auto& [name, make] : VendorMap()) t->push_back({name, make().release()});
    return t;
  }();
  for (const Entry& e : *table) {
    if (e.name == vendor) return e.adapter;
  }
  return nullptr;
}

// The option keeps its own reference to the client and copies it out on each use, so one option
// can serve several FetchDriver calls.
FetchDriverOption WithHTTPClient(std::shared_ptr<quillet::httputil::Doer> client) {
  return [client = std::move(client)](FetchDriverOptions& o) { o.http_client = client; };
}

// Without a custom HTTP client the vendor's adapter makes the model. With one, the openai,
// anthropic and ollama clients are built here around it, and the other vendors give an error.
Result<std::unique_ptr<quillet::llms::Model>> FetchDriver(
    const models::LLM& llm, const models::LLMSettings* settings,
    quillet::llms::StreamingFunc streaming_func, const std::vector<FetchDriverOption>& options) {
  // Checked before the options run, so an unknown vendor gives the same error with or without a
  // custom client.
  auto it = VendorMap().find(llm.vendor);
  if (it == VendorMap().end()) return Fail("unsupported vendor");
  FetchDriverOptions o;
  // Options are applied in order, so the last one to set the client wins; an empty option is
  // skipped.
  for (const FetchDriverOption& option : options) {
    if (option) option(o);
  }
  if (!o.http_client) {
    auto adapter = NewVendor(llm.vendor);
    if (!adapter) return Fail(adapter.error());
    return (*adapter)->GetDriver(llm, settings, std::move(streaming_func));
  }
  // Points into settings, which the caller keeps alive during this call. Null means that no model
  // name was given, and WithModel is then left out.
  const std::string* model_name =
      settings != nullptr && !settings->model_name.empty() ? &settings->model_name : nullptr;
  if (llm.vendor == "openai") {
    namespace m = quillet::llms::openai;
    // An endpoint, token or model is passed on only if it is set, so an empty field never
    // overrides the client's own choice with an empty text.
    std::vector<m::Option> opts = {m::WithHTTPClient(o.http_client)};
    if (!llm.api_endpoint.empty()) opts.push_back(m::WithBaseURL(llm.api_endpoint));
    if (!llm.api_key.empty()) opts.push_back(m::WithToken(llm.api_key));
    if (model_name != nullptr) opts.push_back(m::WithModel(*model_name));
    auto model = m::New(opts);
    if (!model) return Fail(model.error());
    return std::unique_ptr<quillet::llms::Model>(std::move(*model));
  }
  if (llm.vendor == "anthropic") {
    namespace m = quillet::llms::anthropic;
    std::vector<m::Option> opts = {m::WithHTTPClient(o.http_client)};
    if (!llm.api_endpoint.empty()) {
      // The stored endpoint first goes through the adapter's DriverBaseURL and is not handed over
      // as it stands, unlike in the other two branches.
      opts.push_back(m::WithBaseURL(vendors::anthropic::DriverBaseURL(llm.api_endpoint)));
    }
    if (!llm.api_key.empty()) opts.push_back(m::WithToken(llm.api_key));
    if (model_name != nullptr) opts.push_back(m::WithModel(*model_name));
    auto model = m::New(opts);
    if (!model) return Fail(model.error());
    return std::unique_ptr<quillet::llms::Model>(std::move(*model));
  }
  if (llm.vendor == "ollama") {
    namespace m = quillet::llms::ollama;
    std::vector<m::Option> opts = {m::WithHTTPClient(o.http_client)};
    if (!llm.api_endpoint.empty()) opts.push_back(m::WithServerURL(llm.api_endpoint));
    if (model_name != nullptr) opts.push_back(m::WithModel(*model_name));
    auto model = m::New(opts);
    if (!model) return Fail(model.error());
    return std::unique_ptr<quillet::llms::Model>(std::move(*model));
  }
  if (llm.vendor == "google_ai" || llm.vendor == "vertex") {
    // The Gemini model sends through a platform client of its own, not
    // through a caller's transport.
    return Fail(platform::base::NotImplementedError(
        Sprintf("vendor %s with a custom HTTP client is not implemented yet", llm.vendor)));
  }
  if (llm.vendor == "bedrock") {
    return Fail("vendor bedrock uses direct AWS SDK calls, not quillet HTTP clients");
  }
  // Reached by huggingface and mock, the names in the map that no branch above handles; unknown
  // names were refused at the top.
  return Fail(Sprintf("vendor %s does not support custom HTTP client", llm.vendor));
}

vendors::TokenCounts GetTokenCounts(const quillet::llms::ContentChoice& choice,
                                    std::string_view vendor) {
  vendors::VendorProvider* adapter = SharedVendor(vendor);
  // The return type has no room for an error, so the warning is the only sign that sets an unknown
  // vendor apart from an answer without counts.
  if (adapter == nullptr) {
    logger::Stderr().Warn().Str("vendor", vendor).Msg("vendor not in supported vendor map");
    return {};
  }
  return adapter->GetTokenCounts(choice);
}

Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(const models::Datasource& d) {
  auto adapter = NewVendor(d.embed_vendor);
  if (!adapter) return Fail(adapter.error());
  // Asked first, so that GetEmbedder is not called on an adapter that has none to give.
  if (!(*adapter)->ProvidesEmbedder()) return Fail("vendor does not provide an embedder");
  return (*adapter)->GetEmbedder(d);
}

Result<std::unique_ptr<responses::TokenResponse>> AnalyzeResponse(
    const models::LLM& llm, const models::App& app, int status_code, std::string_view body,
    const platform::http::Request& request) {
  // The adapter is shared between threads, so everything that belongs to this one request travels
  // in the arguments.
  vendors::VendorProvider* adapter = SharedVendor(llm.vendor);
  if (adapter == nullptr) return Fail("unsupported vendor");
  return adapter->AnalyzeResponse(llm, app, status_code, body, request);
}

Result<std::unique_ptr<responses::TokenResponse>> AnalyzeStreamingResponse(
    const models::LLM& llm, const models::App& app, int status_code, std::string_view body,
    const platform::http::Request& request, const std::vector<std::string>& chunks) {
  vendors::VendorProvider* adapter = SharedVendor(llm.vendor);
  if (adapter == nullptr) return Fail("unsupported vendor");
  return adapter->AnalyzeStreamingResponse(llm, app, status_code, body, request, chunks);
}

Status SetVendorAuthHeader(platform::http::ClientRequest& upstream, const models::LLM& llm) {
  vendors::VendorProvider* adapter = SharedVendor(llm.vendor);
  // On this error upstream still carries the headers it came with, so the caller has to stop here
  // and not send it.
  if (adapter == nullptr) return Fail("unsupported vendor");
  return adapter->ProxySetAuthHeader(upstream, llm);
}

const VendorBehaviour& BehaviourOf(std::string_view vendor) {
  // Flags that an entry does not name keep the defaults of VendorBehaviour; the empty entries use
  // the defaults throughout.
  static const std::map<std::string, VendorBehaviour, std::less<>> table = {
      {"openai", {.base_url_ends_in_v1 = true, .takes_upstream_client = true}},
      {"ollama", {.base_url_ends_in_v1 = true, .takes_upstream_client = true}},
      {"anthropic", {.base_url_ends_in_v1 = true, .takes_upstream_client = true}},
      {"google_ai", {.prompt_includes_cached_tokens = true,
                     .stream_without_sse_is_one_document = true}},
      {"vertex", {}},
      {"huggingface", {.analysis_reads_whole_text = true}},
      {"bedrock", {.called_directly = true}},
      {"mock", {}},
  };
  // Static, because the function returns a reference that has to stay valid after the call.
  static const VendorBehaviour kUnknown;
  auto it = table.find(vendor);
  return it == table.end() ? kUnknown : it->second;
}

// A line ends in one of three ways: marked to be kept whole, replaced by its counts of choices and
// tool calls, or given an empty share because it adds nothing.
StreamEventShare ShareOfStreamEvent(std::string_view vendor, std::string_view line) {
  // Each branch reads a line the way the vendor's stream analysis does.
  if (vendor == "openai" || vendor == "ollama") {
    std::string_view payload = line;
    if (payload.size() >= 5 && payload.starts_with("data:")) payload.remove_prefix(5);
    // The end marker is not JSON. Without this test it would fail to parse below and be kept as an
    // unreadable line.
    if (payload.empty() || platform::text::Trim(payload, " ") == "[DONE]") return {};
    auto chunk = json::FromJson<responses::OpenAIStreamingResponse>(payload);
    // A line that cannot be read is kept and not dropped. So is one with usage, whose token
    // figures the counts below could not carry.
    if (!chunk || chunk->usage) return {.keep = true};
    StreamEventShare share{.choices = static_cast<int64_t>(chunk->choices.size())};
    for (const responses::OpenAIStreamChoice& choice : chunk->choices) {
      share.tool_calls += responses::StreamChoiceToolCalls(choice);
    }
    return share;
  }
  if (vendor == "anthropic") {
    // An "event:" line only names the event, and the JSON of the data line repeats that name as
    // its type.
    if (line.empty() || line.starts_with("event:")) return {};
    if (line.starts_with("data:")) line.remove_prefix(5);
    Result<boost::json::value> parsed = json::Parse(line);
    // Text that is not a JSON object is kept, whereas an object without a usable type adds
    // nothing.
    if (!parsed || !parsed->is_object()) return {.keep = true};
    const boost::json::value* type = parsed->get_object().if_contains("type");
    if (type == nullptr || !type->is_string()) return {};
    const std::string_view t = type->get_string();
    // These two events carry the token usage of an Anthropic stream.
    if (t == "message_start" || t == "message_delta") return {.keep = true};
    if (t != "content_block_start") return {};
    auto chunk = json::Decode<responses::AnthropicStreamingChunkCBStart>(*parsed);
    if (!chunk) return {.keep = true};
    // A tool call is counted where its block starts; the deltas that follow for the same block
    // give an empty share, so it counts once.
    return {.tool_calls = chunk->content_block.type == "tool_use" ? 1 : 0};
  }
  // For any other vendor the share is empty whatever the line holds.
  return {};
}

// Finds out whether the client asked for a stream, from the body, the path or the query depending
// on the vendor. An error means that the question could not be answered, which is not the same as
// false.
Result<bool> DetectStreamingIntent(std::string_view vendor, const platform::http::Request& request) {
  if (vendor == "openai" || vendor == "ollama" || vendor == "anthropic" || vendor == "huggingface") {
    return DetectStreamFromBody(request);
  }
  if (vendor == "mock") {
    Result<bool> stream = DetectStreamFromBody(request);
    // For mock, a body that is empty or not JSON counts as "not streaming", where the vendors
    // above return an error.
    return stream.value_or(false);
  }
  if (vendor == "bedrock") {
    // A matching path settles the question without reading the body. A request to
    // /model/m/converse with the body {"messages":[]} goes on to the body and gives false.
    if (ContainsCaseInsensitive(request.path, "converse-stream")) return true;
    return DetectStreamFromBody(request);
  }
  if (vendor == "google_ai" || vendor == "vertex") {
    // The body is not consulted, as the Gemini interface states the choice in the method name or
    // the query. The path may use any letter case, so ":streamGenerateContent" matches, but "alt"
    // and "sse" have to match exactly.
    return ContainsCaseInsensitive(request.path, ":streamgeneratecontent") ||
           QueryValue(request.raw_query, "alt") == "sse";
  }
  return Fail(Sprintf("unsupported vendor for streaming detection: %s", vendor));
}

// Works on a complete answer, not on stream events. An answer without text is an error in the
// Google, Bedrock and Anthropic branches, while the OpenAI shape returns an empty content as a
// success.
Result<std::string> ExtractResponseText(std::string_view vendor, std::string_view body) {
  if (vendor == "google_ai" || vendor == "vertex") {
    auto r = json::FromJson<responses::GoogleAIChatResponse>(body);
    if (!r) return Fail(Errorf("failed to parse Google AI response: %w", r.error()));
    if (r->candidates.empty()) return Fail("no candidates in Google AI response");
    std::string text;
    for (const auto& part : r->candidates.front().content.parts) text += part.text;
    if (text.empty()) return Fail("no text content in Google AI response");
    return text;
  }
  if (vendor == "bedrock") {
    auto r = json::FromJson<responses::BedrockConverseResponse>(body);
    if (!r) return Fail(Errorf("failed to parse Bedrock Converse response: %w", r.error()));
    std::string text;
    for (const auto& block : r->output.message.content) text += block.text;
    if (text.empty()) return Fail("no text content in Bedrock response");
    return text;
  }
  if (vendor == "anthropic") {
    auto r = json::FromJson<responses::AnthropicResponse>(body);
    if (!r) return Fail(Errorf("failed to parse Anthropic response: %w", r.error()));
    std::string text;
    for (const auto& block : r->content) {
      // Each block is one of several types; those that are not text are passed over.
      if (const auto* t = std::get_if<responses::AnthropicTextContent>(&block)) text += t->text;
    }
    if (text.empty()) return Fail("no text content in Anthropic response");
    return text;
  }
  const bool openai = vendor == "openai" || vendor == "ollama";
  // Other vendor names are tried in the OpenAI shape too and are reported as unsupported only if
  // the body does not parse.
  auto r = json::FromJson<responses::OpenAIResponse>(body);
  if (!r) {
    if (openai) return Fail(Errorf("failed to parse OpenAI response: %w", r.error()));
    return Fail(Sprintf("unsupported vendor for response extraction: %s", vendor));
  }
  if (r->choices.empty()) {
    return Fail(openai ? "no choices in OpenAI response" : "no choices in response");
  }
  // A null first choice reads as an empty answer.
  return r->choices.front() ? r->choices.front()->message.content : std::string();
}

// Nothing is carried over between calls, so each event line has to lie whole within one chunk.
std::string ExtractStreamingChunkText(std::string_view vendor, std::string_view chunk) {
  std::string out;
  size_t start = 0;
  // A last line without a newline is still read: for "ab", end becomes 2 and start 3, which ends
  // the loop. An empty chunk makes one pass with an empty line.
  while (start <= chunk.size()) {
    size_t end = chunk.find('\n', start);
    if (end == std::string_view::npos) end = chunk.size();
    std::string_view line = platform::text::TrimSpace(chunk.substr(start, end - start));
    start = end + 1;
    // The line has already been trimmed, so a "data: " line without a payload has become "data:"
    // and is skipped here.
    if (!line.starts_with("data: ")) continue;
    std::string_view payload = platform::text::TrimSpace(line.substr(6));
    if (payload.empty() || payload == "[DONE]") continue;
    AppendPayloadText(vendor, payload, out);
  }
  return out;
}

}  // namespace pontrel::switches
