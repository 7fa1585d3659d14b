/*
 * Implements the OpenAI adapter, whose reading of answers and requests other adapters can reuse
 * because it keeps no state between calls. Each body goes first to a cheap scan; if that gives no
 * result, a full decode follows, which also supplies the error text. Both routes must yield the
 * same counts, so a change to one needs the same change in the other. Drivers and embedders are
 * built from the configured values, with unset ones left to the client.
 */
#include "vendors/openai/openai.h"

#include "platform/json/chat_completion_scan.h"
#include "platform/json/reader.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "quillet/llms/openai/openai_llm.h"

namespace pontrel::vendors::openai {
namespace {

namespace json = platform::json;
namespace llm_openai = quillet::llms::openai;
using platform::text::Errorf;
using platform::text::Sprintf;

class OpenAI final : public VendorProvider {
 public:
  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeResponse(
      const models::LLM&, const models::App&, int, std::string_view body,
      const platform::http::Request& request) override {
    // Matching is done on a lower-case copy, while the error message quotes the path as it was
    // sent.
    std::string path = platform::text::ToLowerASCII(request.path);
    // The search finds these parts anywhere in the path, so a proxy prefix in front does no harm.
    // The last form admits chat paths without "/v1".
    if (path.find("/v1/chat/completions") == std::string::npos &&
        path.find("/v1/embeddings") == std::string::npos &&
        path.find("/chat/completions") == std::string::npos) {
      return Fail(Sprintf("[analyse response] unknown completions endpoint: %s", request.path));
    }
    // The record needs only the counts; a scan reads them without building
    // the answer's tree, and leaves anything it cannot settle (and every
    // answer decoding refuses) to the whole decode below.
    if (std::optional<json::ChatCompletionCounts> counts = json::ScanChatCompletion(body)) {
      auto record = std::make_unique<responses::GenericResponse>();
      record->Model = std::move(counts->model);
      record->Choices = counts->choices;
      record->ToolCalls = counts->tool_calls;
      record->PromptTokens = counts->prompt_tokens;
      record->CompletionTokens = counts->completion_tokens;
      return record;
    }
    // The decoded answer is itself a TokenResponse, so callers read it through the same interface
    // as the scanned record.
    Result<responses::OpenAIResponse> decoded = json::FromJson<responses::OpenAIResponse>(body);
    if (!decoded) return Fail(Errorf("failed to unmarshal llm rest response: %w", decoded.error()));
    return std::make_unique<responses::OpenAIResponse>(std::move(*decoded));
  }

  // Works from the joined body, line by line, not from the chunk list. Choices and tool calls are
  // added up over the lines, whereas token counts are overwritten by each line with usage, so the
  // last one stands. Three chunks of one choice each, the last with usage 4 and 2, give 3 choices,
  // 4 prompt and 2 completion tokens.
  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeStreamingResponse(
      const models::LLM&, const models::App&, int, std::string_view body,
      const platform::http::Request&, const std::vector<std::string>&) override {
    auto record = std::make_unique<responses::GenericResponse>();
    size_t start = 0;
    // With "<=" an empty body, or one ending in a newline, takes one more pass over an empty line,
    // which is skipped. At start == size, substr still returns an empty view and does not throw.
    while (start <= body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = body.substr(start, end - start);
      // Must move on before the skips below, since a "continue" with the old start would read the
      // same line forever.
      start = end + 1;
      std::string_view payload = line;
      // Only the five characters of "data:" are removed, so "data: [DONE]" leaves " [DONE]", and
      // the trim lets it match. A line without the prefix is taken as the payload itself.
      if (payload.size() >= 5 && payload.starts_with("data:")) payload.remove_prefix(5);
      if (payload.empty() || platform::text::Trim(payload, " ") == "[DONE]") continue;
      // As for whole answers: the counts by a scan where it can settle
      // them, the whole decode (and its error) otherwise.
      if (std::optional<json::ChatCompletionChunkCounts> counts =
              json::ScanChatCompletionChunk(payload)) {
        record->Choices += counts->choices;
        record->ToolCalls += counts->tool_calls;
        // Without this check, a chunk lacking usage could overwrite counts that an earlier chunk
        // delivered.
        if (counts->has_usage) {
          record->PromptTokens = counts->prompt_tokens;
          record->CompletionTokens = counts->completion_tokens;
        }
        // The line is fully counted; going on to the decode would add its choices and tool calls a
        // second time.
        continue;
      }
      Result<responses::OpenAIStreamingResponse> chunk =
          json::FromJson<responses::OpenAIStreamingResponse>(payload);
      // One undecodable line fails the whole analysis, and the counts gathered so far are dropped
      // with the record.
      if (!chunk) {
        return Fail(Sprintf("failed to unmarshal streaming chunk %v (%s)", chunk.error().message(),
                            payload));
      }
      record->Choices += static_cast<int64_t>(chunk->choices.size());
      for (const responses::OpenAIStreamChoice& choice : chunk->choices) {
        record->ToolCalls += responses::StreamChoiceToolCalls(choice);
      }
      if (chunk->usage) {
        record->PromptTokens = chunk->usage->prompt_tokens;
        record->CompletionTokens = chunk->usage->completion_tokens;
      }
    }
    return record;
  }

  Result<std::unique_ptr<quillet::llms::Model>> GetDriver(const models::LLM& llm,
                                                          const models::LLMSettings* settings,
                                                          quillet::llms::StreamingFunc) override {
    std::vector<llm_openai::Option> options;
    // Empty endpoint and key add no option, so the client's defaults stay in force. The model is
    // different: non-null settings pass their name on even when it is empty.
    if (!llm.api_endpoint.empty()) options.push_back(llm_openai::WithBaseURL(llm.api_endpoint));
    if (!llm.api_key.empty()) options.push_back(llm_openai::WithToken(llm.api_key));
    if (settings != nullptr) options.push_back(llm_openai::WithModel(settings->model_name));
    auto model = llm_openai::New(options);
    if (!model) return Fail(Sprintf("failed to create OpenAI driver: %v", model.error().message()));
    return std::unique_ptr<quillet::llms::Model>(std::move(*model));
  }

  Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(
      const models::Datasource& d) override {
    // Tested before the client is created, so this error takes precedence over a missing token.
    if (d.embed_model.empty()) return Fail("missing embed model");
    std::vector<llm_openai::Option> options;
    if (!d.embed_api_key.empty()) options.push_back(llm_openai::WithToken(d.embed_api_key));
    if (!d.embed_url.empty()) options.push_back(llm_openai::WithBaseURL(d.embed_url));
    // The model goes in as the embedding model, an option separate from the WithModel that
    // GetDriver uses for chat.
    options.push_back(llm_openai::WithEmbeddingModel(d.embed_model));
    auto model = llm_openai::New(options);
    if (!model) return Fail(model.error());
    std::shared_ptr<quillet::embeddings::EmbedderClient> client = std::move(*model);
    auto embedder = quillet::embeddings::NewEmbedder(std::move(client));
    if (!embedder) return Fail(embedder.error());
    return std::unique_ptr<quillet::embeddings::Embedder>(std::move(*embedder));
  }

  TokenCounts GetTokenCounts(const quillet::llms::ContentChoice& choice) override {
    using quillet::llms::InfoInt;
    const auto& info = choice.generation_info;
    int64_t prompt = InfoInt(info, "PromptTokens");
    int64_t completion = InfoInt(info, "CompletionTokens");
    // Cache tokens count towards the total only. Prompt 100, completion 20, cache creation 30 and
    // cache read 50 give {200, 100, 20}.
    int64_t total = prompt + completion + InfoInt(info, "CacheCreationInputTokens") +
                    InfoInt(info, "CacheReadInputTokens");
    return {total, prompt, completion};
  }

  bool ProvidesEmbedder() override { return true; }

  Status ProxyScreenRequest(const models::LLM&, const platform::http::Request& request,
                            bool is_streaming_channel) override {
    // Only the stream flag matters here, once the body is known to decode:
    // a scan settles both without building the body's tree, and leaves
    // anything it cannot settle (and every body decoding refuses) to the
    // whole decode.
    std::optional<bool> stream = json::ScanChatRequestStream(request.body);
    // An empty optional means that the scan could not tell, not that the flag is false. After this
    // block the flag is known, or the request has been refused with the decode error.
    if (!stream) {
      Result<responses::OpenAIRequest> decoded =
          json::FromJson<responses::OpenAIRequest>(request.body);
      if (!decoded) return Fail(decoded.error());
      stream = decoded->stream;
    }
    // Channel and flag must agree, and each mismatch has its own message. Equal values, both true
    // or both false, pass.
    if (is_streaming_channel && !*stream) {
      return Fail(Sprintf("streaming is required for this endpoint: %s", request.RequestURI()));
    }
    if (!is_streaming_channel && *stream) {
      return Fail("streaming is not allowed for this endpoint");
    }
    return {};
  }

  Status ProxySetAuthHeader(platform::http::ClientRequest& upstream,
                            const models::LLM& llm) override {
    // Set replaces the header already on the request, so the app's own token is not forwarded. An
    // empty key still produces "Bearer " with nothing after it.
    upstream.headers.Set("Authorization", "Bearer " + llm.api_key);
    return {};
  }
};

}  // namespace

std::unique_ptr<VendorProvider> New() { return std::make_unique<OpenAI>(); }

}  // namespace pontrel::vendors::openai
