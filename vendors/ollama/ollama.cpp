/*
 * Adapts Ollama by splitting the work in two. Analysis and request screening are handed to one
 * shared OpenAI adapter, while drivers and embedders are built on the Ollama client itself.
 * Options are passed to that client only for configured values, which leaves the rest to its own
 * defaults. The stored key is used for the proxy's header and is not given to the driver or
 * embedder.
 */
#include "vendors/ollama/ollama.h"

#include "platform/text/format.h"
#include "quillet/llms/ollama/ollama_llm.h"
#include "vendors/openai/openai.h"

namespace pontrel::vendors::ollama {
namespace {

namespace llm_ollama = quillet::llms::ollama;
using platform::text::Sprintf;

// Ollama answers in OpenAI's shapes. The OpenAI adapter holds no state, so
// one instance serves every call.
VendorProvider& OpenAIShapes() {
  // The static is initialised once, even when the first calls arrive on several threads. Releasing
  // the pointer means the adapter is not destroyed at exit, so a late call cannot meet a dead
  // object.
  static VendorProvider* const adapter = openai::New().release();
  return *adapter;
}

class Ollama final : public VendorProvider {
 public:
  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeResponse(
      const models::LLM& llm, const models::App& app, int status_code, std::string_view body,
      const platform::http::Request& request) override {
    // The OpenAI path check applies here as well: "/v1/chat/completions" is analysed, "/api/chat"
    // comes back as an unknown endpoint error.
    return OpenAIShapes().AnalyzeResponse(llm, app, status_code, body, request);
  }

  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeStreamingResponse(
      const models::LLM& llm, const models::App& app, int status_code, std::string_view body,
      const platform::http::Request& request, const std::vector<std::string>& chunks) override {
    return OpenAIShapes().AnalyzeStreamingResponse(llm, app, status_code, body, request, chunks);
  }

  Result<std::unique_ptr<quillet::llms::Model>> GetDriver(const models::LLM& llm,
                                                          const models::LLMSettings* settings,
                                                          quillet::llms::StreamingFunc) override {
    std::vector<llm_ollama::Option> options;
    // An empty endpoint must add no option, or it would override the client's own choice of
    // server.
    if (!llm.api_endpoint.empty()) options.push_back(llm_ollama::WithServerURL(llm.api_endpoint));
    // The test is for null settings, not for an empty name: settings with an empty model_name
    // still pass that empty name on.
    if (settings != nullptr) options.push_back(llm_ollama::WithModel(settings->model_name));
    auto model = llm_ollama::New(options);
    if (!model) {
      return Fail(Sprintf("failed to create ollama driver: %v", model.error().message()));
    }
    return std::unique_ptr<quillet::llms::Model>(std::move(*model));
  }

  Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(
      const models::Datasource& datasource) override {
    // Checked before a client is built, so a datasource without a model fails with this message
    // whatever its URL.
    if (datasource.embed_model.empty()) return Fail("missing embed model");
    std::vector<llm_ollama::Option> options;
    if (!datasource.embed_url.empty()) {
      options.push_back(llm_ollama::WithServerURL(datasource.embed_url));
    }
    options.push_back(llm_ollama::WithModel(datasource.embed_model));
    auto model = llm_ollama::New(options);
    if (!model) return Fail(model.error());
    // Ownership passes from the unique_ptr to a shared_ptr, the form NewEmbedder takes, viewed
    // through the client interface.
    std::shared_ptr<quillet::embeddings::EmbedderClient> client(std::move(*model));
    auto embedder = quillet::embeddings::NewEmbedder(std::move(client));
    if (!embedder) return Fail(embedder.error());
    return std::unique_ptr<quillet::embeddings::Embedder>(std::move(*embedder));
  }

  TokenCounts GetTokenCounts(const quillet::llms::ContentChoice& choice) override {
    using quillet::llms::InfoInt;
    const auto& info = choice.generation_info;
    const int64_t prompt = InfoInt(info, "PromptTokens");
    const int64_t completion = InfoInt(info, "CompletionTokens");
    // Cache tokens are added to the total but not to the prompt: prompt 10, completion 5 and cache
    // read 3 give {18, 10, 5}, in the order total, prompt, completion.
    const int64_t total = prompt + completion + InfoInt(info, "CacheCreationInputTokens") +
                          InfoInt(info, "CacheReadInputTokens");
    return {total, prompt, completion};
  }

  bool ProvidesEmbedder() override { return true; }

  Status ProxyScreenRequest(const models::LLM& llm, const platform::http::Request& request,
                            bool is_streaming_channel) override {
    return OpenAIShapes().ProxyScreenRequest(llm, request, is_streaming_channel);
  }

  // The key goes as stored, with no scheme word: Ollama deployments behind
  // an auth proxy store the whole header value.
  Status ProxySetAuthHeader(platform::http::ClientRequest& upstream,
                            const models::LLM& llm) override {
    upstream.headers.Set("Authorization", llm.api_key);
    return {};
  }
};

}  // namespace

std::unique_ptr<VendorProvider> New() { return std::make_unique<Ollama>(); }

}  // namespace pontrel::vendors::ollama
