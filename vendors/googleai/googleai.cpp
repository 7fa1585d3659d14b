/*
 * Adapts Gemini answers, requests and clients to the VendorProvider interface. The analyses turn a
 * body into a token record: a whole answer goes through AnalyzeGeminiAnswer, while a streamed one
 * is first cut into chunks and the last chunk alone supplies the record. Both take the model name
 * from the answer, then from the request path, then from kNoModelName. On the proxy side, a
 * request's path is checked against the kind of channel it came on, and the LLM's key is put into
 * both header and query through QueryWithKey. GoogleAI declares no fields, so its methods share no
 * state and need no order of calls.
 */
#include "vendors/googleai/googleai.h"

#include <cctype>
#include <map>
#include <optional>
#include <vector>


#include "pkg/netguard/netguard.h"
#include "platform/json/reader.h"
#include "platform/regex/regex.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "quillet/llms/googleai/googleai_llm.h"

namespace pontrel::vendors::googleai {
namespace {

namespace json = platform::json;
namespace gemini = quillet::llms::googleai;
using platform::text::Errorf;

struct StreamPart {
  std::string text;
};
// Registers the member names for compile-time reflection. A field added to the struct stays
// invisible to reflection until it is listed here too, and the same holds for the structs below.
BOOST_DESCRIBE_STRUCT(StreamPart, (), (text))
struct StreamContent {
  std::vector<StreamPart> parts;
  std::string role;
};
BOOST_DESCRIBE_STRUCT(StreamContent, (), (parts, role))
struct StreamSafetyRating {
  responses::EnumString category;
  responses::EnumString probability;
};
BOOST_DESCRIBE_STRUCT(StreamSafetyRating, (), (category, probability))
struct StreamCandidate {
  StreamContent content;
  responses::EnumString finishReason;
  int64_t index = 0;
  std::vector<StreamSafetyRating> safetyRatings;
};
BOOST_DESCRIBE_STRUCT(StreamCandidate, (), (content, finishReason, index, safetyRatings))

// One chunk of a streamed answer.
struct StreamChunk {
  std::vector<StreamCandidate> candidates;
  // Stays at its zero defaults when a chunk carries no usage, which is what the record then
  // reports if that chunk is the last.
  responses::GoogleUsageMetadata usageMetadata;
  std::string modelVersion;
};
BOOST_DESCRIBE_STRUCT(StreamChunk, (), (candidates, usageMetadata, modelVersion))

const platform::regex::Regex& VertexStylePattern() {
  // Compiled once on first use and deliberately not deleted, so the reference stays valid even
  // during static destruction. The group stops at "/" or ":", which cuts ":generateContent" off
  // "gemini-1.5-pro:generateContent".
  static const auto* re =
      new platform::regex::Regex(platform::regex::Regex::MustCompile("/publishers/google/models/([^/:]+)"));
  return *re;
}
const platform::regex::Regex& GeminiStylePattern() {
  // Accepts "/v1/" and "/v1beta/" but not "/v1alpha/". The pattern is not anchored, so a proxy
  // prefix such as "/llm/rest/g" may come before it.
  static const auto* re =
      new platform::regex::Regex(platform::regex::Regex::MustCompile("/v1(?:beta)?/models/([^/:]+)"));
  return *re;
}

// The first non-blank line decides alone: "data:" means SSE, while "event: x" or a JSON bracket
// does not. A blank or empty body gives false.
bool IsSSE(std::string_view body) {
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = platform::text::TrimSpace(body.substr(start, end - start));
    start = end + 1;
    if (!line.empty()) return line.starts_with("data:");
  }
  return false;
}

std::vector<StreamChunk> SSEChunks(std::string_view body) {
  std::vector<StreamChunk> chunks;
  size_t start = 0;
  // The bound is inclusive, which is fine because substr accepts a start equal to the size. After
  // a last line without a newline, start becomes size + 1 and the loop ends.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = platform::text::TrimSpace(body.substr(start, end - start));
    start = end + 1;
    if (!line.starts_with("data:")) continue;
    // Drops the five characters of "data:". Trimming again makes "data:{" and "data: {" equal; a
    // trailing "\r" already went with the first trim.
    line = platform::text::TrimSpace(line.substr(5));
    if (line.empty() || line == "[DONE]") continue;
    // A line that does not decode is skipped without an error, so one broken chunk does not cost
    // the counts of the others.
    if (auto chunk = json::FromJson<StreamChunk>(line)) chunks.push_back(std::move(*chunk));
  }
  return chunks;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Writes form encoding: a blank becomes "+", and other bytes outside the unreserved set become "%"
// and two upper-case hex digits. "/" is 0x2F, so it gives "%2F". The loop variable is unsigned to
// keep c >> 4 within 0 to 15 for bytes above 0x7F.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

class GoogleAI final : public VendorProvider {
 public:
  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeResponse(
      const models::LLM&, const models::App&, int, std::string_view body,
      const platform::http::Request& request) override {
    // The HTTP status is not consulted, so a JSON error body is analysed like an answer. The
    // temporary name lives until the call returns, which is long enough for the string_view
    // parameter.
    return AnalyzeGeminiAnswer(body, ModelFromGoogleURL(request.path).value_or(""));
  }

  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeStreamingResponse(
      const models::LLM&, const models::App&, int, std::string_view body,
      const platform::http::Request& request, const std::vector<std::string>&) override {
    std::vector<StreamChunk> chunks;
    if (IsSSE(body)) {
      chunks = SSEChunks(body);
    } else {
      // A body that is not SSE is tried as a JSON array of chunks first, then as a single chunk
      // object. If both fail, the error reported is the one from the array attempt.
      auto list = json::FromJson<std::vector<StreamChunk>>(body);
      if (list) {
        chunks = std::move(*list);
      } else if (auto one = json::FromJson<StreamChunk>(body)) {
        chunks.push_back(std::move(*one));
      } else {
        return Fail(Errorf("failed to unmarshal googleai streaming response: %w", list.error()));
      }
    }
    if (chunks.empty()) return Fail("googleai streaming response contained no chunks");
    // Counts are not summed over chunks: with prompt counts of 1 and then 12, the record says 12.
    const StreamChunk& last = chunks.back();
    auto record = std::make_unique<responses::GenericResponse>();
    record->Model = last.modelVersion;
    if (record->Model.empty()) record->Model = ModelFromGoogleURL(request.path).value_or("");
    if (record->Model.empty()) record->Model = kNoModelName;
    record->Choices = 1;
    record->PromptTokens = last.usageMetadata.promptTokenCount;
    // Thinking tokens count as completion: 30 candidate tokens and 8 thought tokens give 38.
    record->CompletionTokens =
        last.usageMetadata.candidatesTokenCount + last.usageMetadata.thoughtsTokenCount;
    record->CacheReadPromptTokens = last.usageMetadata.cachedContentTokenCount;
    return record;
  }

  Result<std::unique_ptr<quillet::llms::Model>> GetDriver(const models::LLM& llm,
                                                          const models::LLMSettings* settings,
                                                          quillet::llms::StreamingFunc) override {
    std::vector<gemini::Option> options;
    // An empty key adds no option at all, instead of passing an explicit empty key to gemini::New.
    if (!llm.api_key.empty()) options.push_back(gemini::WithAPIKey(llm.api_key));
    if (settings != nullptr) options.push_back(gemini::WithDefaultModel(settings->model_name));
    // GetEmbedder passes the same connect check; a new way of building a client here needs it as
    // well.
    options.push_back(gemini::WithConnectCheck(pkg::netguard::Guard().ConnectCheck()));
    auto model = gemini::New(std::move(options));
    if (!model) return Fail(Errorf("failed to create google_ai driver: %v", model.error().message()));
    return std::unique_ptr<quillet::llms::Model>(std::move(*model));
  }

  Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(
      const models::Datasource& datasource) override {
    std::vector<gemini::Option> options;
    if (!datasource.embed_api_key.empty()) {
      options.push_back(gemini::WithAPIKey(datasource.embed_api_key));
    }
    options.push_back(gemini::WithDefaultEmbeddingModel(datasource.embed_model));
    options.push_back(gemini::WithConnectCheck(pkg::netguard::Guard().ConnectCheck()));
    auto model = gemini::New(std::move(options));
    if (!model) return Fail(Errorf("failed to create google_ai driver: %v", model.error().message()));
    // The embedder takes shared ownership, so the unique pointer from gemini::New is converted
    // first.
    auto embedder = quillet::embeddings::NewEmbedder(std::shared_ptr<gemini::GoogleAI>(std::move(*model)));
    if (!embedder) return Fail(embedder.error());
    return std::unique_ptr<quillet::embeddings::Embedder>(std::move(*embedder));
  }

  TokenCounts GetTokenCounts(const quillet::llms::ContentChoice& choice) override {
    const auto& info = choice.generation_info;
    int64_t prompt = InfoInt32(info, "input_tokens");
    // Thinking tokens are part of the response, as in the streaming analysis. InfoInt32 yields 0
    // for a missing entry, so each term may be absent.
    int64_t response = InfoInt32(info, "output_tokens") + InfoInt32(info, "ThinkingTokens");
    return {prompt + response, prompt, response};
  }

  bool ProvidesEmbedder() override { return true; }

  Status ProxyScreenRequest(const models::LLM&, const platform::http::Request& request,
                            bool is_streaming_channel) override {
    // Lower-casing the path makes ":STREAMGENERATECONTENT" count as streaming too. The query is
    // not looked at.
    bool streaming =
        platform::text::ToLowerASCII(request.path).find(":streamgeneratecontent") != std::string::npos;
    if (is_streaming_channel && !streaming) return Fail("streaming is required for this endpoint");
    if (!is_streaming_channel && streaming) return Fail("streaming is not allowed for this endpoint");
    return {};
  }

  Status ProxySetAuthHeader(platform::http::ClientRequest& upstream,
                            const models::LLM& llm) override {
    // The client's own app credential must not reach the vendor in either
    // place, so both carry the LLM's key.
    upstream.headers.Set("X-Goog-Api-Key", llm.api_key);
    // This view and those cut from it point into upstream.url, so the URL may be replaced only
    // after the new one is fully built.
    std::string_view url = upstream.url;
    size_t q = url.find('?');
    size_t hash = url.find('#');
    std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
    // npos is the largest size_t, so min picks whichever mark exists, or the whole URL when
    // neither does.
    std::string_view before = url.substr(0, std::min(q, hash));
    std::string_view raw_query;
    // A "?" behind the "#" belongs to the fragment and starts no query.
    if (q != std::string_view::npos && (hash == std::string_view::npos || q < hash)) {
      raw_query = url.substr(q + 1, (hash == std::string_view::npos ? url.size() : hash) - q - 1);
    }
    std::string query = QueryWithKey(raw_query, llm.api_key);
    // An unchanged query leaves the URL byte for byte as it came, including parameter order and
    // escapes.
    if (query == raw_query) return {};
    std::string rebuilt(before);
    if (!query.empty()) rebuilt.append("?").append(query);
    rebuilt.append(fragment);
    upstream.url = std::move(rebuilt);
    return {};
  }
};

}  // namespace

std::unique_ptr<VendorProvider> New() { return std::make_unique<GoogleAI>(); }

Result<std::string> ModelFromGoogleURL(std::string_view path) {
  // The Vertex form is tried first. A match yields two strings, the whole match and the group, so
  // a size of 2 means a model was found.
  for (const platform::regex::Regex* re : {&VertexStylePattern(), &GeminiStylePattern()}) {
    std::vector<std::string> m = re->FindStringSubmatch(path);
    if (m.size() == 2) return m[1];
  }
  return Fail("model ID not found in URL");
}

Result<std::unique_ptr<responses::TokenResponse>> AnalyzeGeminiAnswer(std::string_view body,
                                                                       std::string_view path_model) {
  auto decoded = json::FromJson<responses::GoogleAIChatResponse>(body);
  if (!decoded) return Fail(decoded.error());
  // An empty name here means that neither the body nor the path gave one; the next statement then
  // puts in kNoModelName.
  std::string name = decoded->modelVersion.empty() ? std::string(path_model) : decoded->modelVersion;
  decoded->SetModel(name.empty() ? std::string(kNoModelName) : std::move(name));
  return std::make_unique<responses::GoogleAIChatResponse>(std::move(*decoded));
}

int64_t InfoInt32(const quillet::llms::GenerationInfo& info, std::string_view key) {
  auto it = info.find(key);
  if (it == info.end()) return 0;
  // get_if returns null when the variant holds another type, so an Int or Int64 entry reads as 0.
  if (const auto* v = std::get_if<quillet::llms::Int32>(&it->second)) return v->value;
  return 0;
}

std::string QueryWithKey(std::string_view raw_query, std::string_view key) {
  // Parsed the way Go's url.ParseQuery does: pairs split at '&', '+' is a
  // blank, percent escapes decoded; a pair that does not decode is dropped.
  std::map<std::string, std::vector<std::string>, std::less<>> params;
  auto decode = [](std::string_view s) -> std::optional<std::string> {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '+') {
        out.push_back(' ');
      } else if (c == '%') {
        // Both digits must lie inside s: "%2F" passes with i = 0 and size 3, "%2" fails. This
        // check also keeps the stoi below from throwing.
        if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
          return std::nullopt;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(c);
      }
    }
    return out;
  };
  for (std::string_view pair : platform::text::Split(raw_query, "&")) {
    // A pair containing ";" is dropped, as Go's parser does.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = decode(pair.substr(0, eq));
    // A name without "=" gets an empty value and is written back as "name=".
    auto v = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    params[*k].push_back(std::move(*v));
  }
  auto it = params.find("key");
  std::string_view current;
  if (it != params.end() && !it->second.empty()) current = it->second.front();
  // Compares decoded values, so an escaped spelling of the same key also counts as equal. current
  // points into params, which is not changed until after this test.
  if (it != params.end() && current == key) return std::string(raw_query);
  if (it == params.end() && key.empty()) {
    // Absent counts as empty: nothing differs, nothing is rewritten.
    return std::string(raw_query);
  }
  // Replaces the whole list of values: "key=a&key=b" with key "c" becomes "key=c".
  params["key"] = {std::string(key)};
  std::string out;
  // The map iterates in name order, which gives the sorted output; the values of one name keep
  // their order of arrival.
  for (const auto& [name, values] : params) {
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      AppendQueryEscaped(out, name);
      out.push_back('=');
      AppendQueryEscaped(out, value);
    }
  }
  return out;
}

}  // namespace pontrel::vendors::googleai
