/*
 * Connects the Anthropic Messages API to the VendorProvider interface. Requests are screened by
 * their stream flag and given the key header, and answers are read afterwards for their token
 * usage. A whole answer is decoded into its own response type, while a streamed one is folded
 * event by event into a single GenericResponse. GetDriver takes a separate route: it builds a chat
 * model from the LLM's settings, with DriverBaseURL shaping the endpoint.
 */
#include "vendors/anthropic/anthropic.h"

#include <cctype>

#include "logger/logger.h"
#include "platform/json/reader.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "platform/time/time.h"
#include "quillet/llms/anthropic/anthropic_llm.h"

namespace pontrel::vendors::anthropic {
namespace {

namespace json = platform::json;
namespace llm_anthropic = quillet::llms::anthropic;
using platform::text::Sprintf;

struct TypeProbe {
  boost::json::value type;
};
BOOST_DESCRIBE_STRUCT(TypeProbe, (), (type))

class Anthropic final : public VendorProvider {
 public:
  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeResponse(
      const models::LLM&, const models::App&, int, std::string_view body,
      const platform::http::Request& request) override {
    // Only the lower-cased copy is matched; the error shows the path as it was sent. A path passes
    // if it contains "/v1/messages" anywhere or ends in "/messages", so "/proxy/messages" is
    // accepted without a version.
    std::string path = platform::text::ToLowerASCII(request.path);
    if (path.find("/v1/messages") == std::string::npos && !path.ends_with("/messages")) {
      return Fail(Sprintf("unknown response type: %s", request.path));
    }
    Result<responses::AnthropicResponse> decoded = json::FromJson<responses::AnthropicResponse>(body);
    if (!decoded) return Fail(decoded.error());
    return std::make_unique<responses::AnthropicResponse>(std::move(*decoded));
  }

  // Reads the collected stream one line at a time and keeps the running figures in record. A line
  // that is not a JSON object, or a known event that does not decode, fails the whole analysis and
  // drops what was gathered so far. Objects with an unknown type, or without a string type, are
  // passed over.
  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeStreamingResponse(
      const models::LLM& llm, const models::App& app, int status_code, std::string_view body,
      const platform::http::Request&, const std::vector<std::string>&) override {
    auto record = std::make_unique<responses::GenericResponse>();
    record->Choices = 1;
    logger::PlainLogger& log = logger::Stderr();
    if (log.Enabled(logger::Level::kDebug)) {
      log.Debug().Int("status", status_code).Str("response", body).Uint("app_id", app.id)
          .Uint("llm_id", llm.id).Msg("Analyzing streaming response");
    }
    std::optional<responses::AnthropicStreamingChunkStart> start_event;
    size_t parts = 0;
    size_t start = 0;
    // The bound is inclusive so that the empty piece after a final newline is counted too. For
    // "a\n" the pieces are "a" and "", parts ends at 2, and start becomes 3, which ends the loop.
    while (start <= body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = body.substr(start, end - start);
      start = end + 1;
      ++parts;
      if (line.empty() || line.starts_with("event:")) continue;
      // The space that usually follows "data:" may stay, because JSON allows leading white space.
      // A line without the prefix is parsed as it stands.
      if (line.starts_with("data:")) line.remove_prefix(5);
      Result<boost::json::value> parsed = json::Parse(line);
      if (!parsed) return Fail(parsed.error());
      if (!parsed->is_object()) {
        return Fail(Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                            json::KindName(*parsed)));
      }
      // The type is read from the parsed value first, so that only the matching event struct is
      // decoded, from the same value and without parsing the text again.
      const boost::json::value* type = parsed->get_object().if_contains("type");
      if (type == nullptr || !type->is_string()) continue;
      std::string_view t = type->get_string();
      if (t == "message_start") {
        auto chunk = json::Decode<responses::AnthropicStreamingChunkStart>(*parsed);
        if (!chunk) return Fail(chunk.error());
        log.Debug().Int("input_tokens", chunk->message.usage.input_tokens)
            .Str("model", chunk->message.model).Msg("Processing message_start");
        record->Model = chunk->message.model;
        record->PromptTokens = chunk->message.usage.input_tokens;
        record->CacheWritePromptTokens = chunk->message.usage.cache_creation_input_tokens;
        record->CacheReadPromptTokens = chunk->message.usage.cache_read_input_tokens;
        // Moved last, because the lines above still read from the chunk.
        start_event = std::move(*chunk);
      } else if (t == "message_delta") {
        auto chunk = json::Decode<responses::AnthropicStreamingChunkDelta>(*parsed);
        if (!chunk) return Fail(chunk.error());
        log.Debug().Int("output_tokens", chunk->usage.output_tokens).Msg("Processing message_delta");
        // The start event's own output count is part of the total.
        if (start_event && record->CompletionTokens == 0) {
          record->CompletionTokens = start_event->message.usage.output_tokens;
        }
        record->CompletionTokens += chunk->usage.output_tokens;
      } else if (t == "content_block_start") {
        auto chunk = json::Decode<responses::AnthropicStreamingChunkCBStart>(*parsed);
        if (!chunk) return Fail(chunk.error());
        // Each content block is announced by one start event, so counting there gives one per tool
        // call, however many delta events carry its input.
        if (chunk->content_block.type == "tool_use") ++record->ToolCalls;
      }
    }
    log.Debug().Uint("parts_count", parts).Msg("Split response into parts");
    log.Debug().Int("prompt_tokens", record->PromptTokens)
        .Int("response_tokens", record->CompletionTokens).Str("model", record->Model)
        .Str("time", platform::time::FormatRFC3339Nano(platform::time::Now()))
        .Msg("Returning aggregate response");
    return record;
  }

  // An option is added only when there is something to set. An empty endpoint, an empty key or
  // null settings therefore leave the driver's own default in force. The streaming callback is not
  // used here.
  Result<std::unique_ptr<quillet::llms::Model>> GetDriver(const models::LLM& llm,
                                                          const models::LLMSettings* settings,
                                                          quillet::llms::StreamingFunc) override {
    std::vector<llm_anthropic::Option> options;
    if (std::string base = DriverBaseURL(llm.api_endpoint); !base.empty()) {
      options.push_back(llm_anthropic::WithBaseURL(std::move(base)));
    }
    if (!llm.api_key.empty()) options.push_back(llm_anthropic::WithToken(llm.api_key));
    if (settings != nullptr) options.push_back(llm_anthropic::WithModel(settings->model_name));
    auto model = llm_anthropic::New(options);
    if (!model) {
      return Fail(Sprintf("failed to create anthropic driver: %v", model.error().message()));
    }
    return std::unique_ptr<quillet::llms::Model>(std::move(*model));
  }

  Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(
      const models::Datasource&) override {
    // This is a success that holds a null pointer, so callers must go by ProvidesEmbedder before
    // they use the result.
    return std::unique_ptr<quillet::embeddings::Embedder>();
  }

  // The total also covers tokens written to and read from the prompt cache, while the input figure
  // leaves them out. With input 10, output 5, cache creation 100 and cache read 200 the result is
  // {315, 10, 5}, so the total cannot be rebuilt from the other two.
  TokenCounts GetTokenCounts(const quillet::llms::ContentChoice& choice) override {
    using quillet::llms::InfoInt;
    const auto& info = choice.generation_info;
    int64_t input = InfoInt(info, "InputTokens");
    int64_t output = InfoInt(info, "OutputTokens");
    int64_t total = input + output + InfoInt(info, "CacheCreationInputTokens") +
                    InfoInt(info, "CacheReadInputTokens");
    return {total, input, output};
  }

  bool ProvidesEmbedder() override { return false; }

  // The request's stream flag must agree with the channel it came in on, and a mismatch is refused
  // in either direction. A body that does not decode is refused before that.
  Status ProxyScreenRequest(const models::LLM&, const platform::http::Request& request,
                            bool is_streaming_channel) override {
    auto decoded = json::FromJson<responses::AnthropicRequest>(request.body);
    if (!decoded) return Fail(decoded.error());
    if (is_streaming_channel && !decoded->stream) {
      return Fail(Sprintf("streaming is required for this endpoint: %s", request.RequestURI()));
    }
    if (!is_streaming_channel && decoded->stream) {
      return Fail("streaming is not allowed for this endpoint");
    }
    return {};
  }

  Status ProxySetAuthHeader(platform::http::ClientRequest& upstream,
                            const models::LLM& llm) override {
    // Anthropic expects an API key in this header, not as a bearer token in Authorization.
    upstream.headers.Set("x-api-key", llm.api_key);
    return {};
  }
};

}  // namespace

// Examples: "host/proxy/" becomes "host/proxy/v1", and "host/proxy/v1beta/" becomes
// "host/proxy/v1beta". A segment counts as a version only if a digit follows the "v", so
// "host/vault" still gets "/v1" appended.
std::string DriverBaseURL(std::string_view endpoint) {
  std::string_view trimmed = platform::text::TrimSpace(endpoint);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // An endpoint of nothing but slashes and white space ends here too; without this check it would
  // become "/v1" and GetDriver would pass that on as a base URL.
  if (trimmed.empty()) return {};
  size_t slash = trimmed.rfind('/');
  std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // The cast is needed because std::isdigit is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  if (last.size() >= 2 && last[0] == 'v' && std::isdigit(static_cast<unsigned char>(last[1]))) {
    return std::string(trimmed);
  }
  return std::string(trimmed) + "/v1";
}

std::unique_ptr<VendorProvider> New() { return std::make_unique<Anthropic>(); }

}  // namespace pontrel::vendors::anthropic
