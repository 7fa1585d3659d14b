/*
 * Adapts Hugging Face to the VendorProvider interface, using estimates where the Gemini adapter
 * reads counts from the answer. A whole answer is measured by estimating tokens from the request
 * and response texts, with the model taken from the request path, while a streamed answer gets a
 * fixed record with zero counts. Streaming channels are refused at screening. For embeddings, the
 * client is wrapped in HFWrapper, which adds the model name to each call.
 */
#include "vendors/huggingface/huggingface.h"

#include "helpers/token_count.h"
#include "platform/text/format.h"

namespace pontrel::vendors::huggingface {
namespace {

namespace hf = quillet::llms::huggingface;
using platform::text::Sprintf;

// The first "<marker><segment>" with a non-empty segment, anywhere in the
// path.
std::optional<std::string> SegmentAfter(std::string_view path, std::string_view marker) {
  // Searching on from at + 1 skips a marker followed directly by a slash: in "/models//models/x"
  // the first hit has an empty segment and the second yields "x". Without a later slash the
  // segment runs to the end of the path.
  for (size_t at = path.find(marker); at != std::string_view::npos;
       at = path.find(marker, at + 1)) {
    std::string_view rest = path.substr(at + marker.size());
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (!segment.empty()) return std::string(segment);
  }
  return std::nullopt;
}

std::unique_ptr<responses::TokenResponse> Dummy(std::string model, int64_t prompt,
                                                int64_t response) {
  auto r = std::make_unique<responses::DummyResponse>();
  r->model = std::move(model);
  r->Usage.prompt_tokens = prompt;
  r->Usage.response_tokens = response;
  return r;
}

class HuggingFace final : public VendorProvider {
 public:
  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeResponse(
      const models::LLM&, const models::App&, int, std::string_view body,
      const platform::http::Request& request) override {
    // The prompt estimate needs the request's text, so a failed copy fails the whole analysis.
    auto request_body = platform::http::CopyRequestBody(request);
    if (!request_body) return Fail(request_body.error());
    return Dummy(ModelFromPath(request.path), helpers::EstimateTokenCount(*request_body),
                 helpers::EstimateTokenCount(body));
  }

  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeStreamingResponse(
      const models::LLM&, const models::App&, int, std::string_view,
      const platform::http::Request&, const std::vector<std::string>&) override {
    // Neither the body nor the path is read here, so the model name is this constant and not the
    // result of ModelFromPath.
    return Dummy("huggingFace", 0, 0);
  }

  Result<std::unique_ptr<quillet::llms::Model>> GetDriver(const models::LLM& llm,
                                                          const models::LLMSettings* settings,
                                                          quillet::llms::StreamingFunc) override {
    std::vector<hf::Option> options;
    if (!llm.api_key.empty()) options.push_back(hf::WithToken(llm.api_key));
    // Null settings leave the model unset in the options.
    if (settings != nullptr) options.push_back(hf::WithModel(settings->model_name));
    auto model = hf::New(options);
    if (!model) {
      return Fail(Sprintf("failed to create huggingface driver: %v", model.error().message()));
    }
    return std::unique_ptr<quillet::llms::Model>(std::move(*model));
  }

  Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(
      const models::Datasource& datasource) override {
    std::vector<hf::Option> options;
    if (!datasource.embed_api_key.empty()) options.push_back(hf::WithToken(datasource.embed_api_key));
    auto model = hf::New(options);
    if (!model) return Fail(model.error());
    // The embedding model is not given to hf::New; the wrapper keeps its name and passes it with
    // every call. It also shares ownership of the client, which keeps the client alive as long as
    // the embedder holds the wrapper.
    auto wrapper = std::make_shared<HFWrapper>(std::shared_ptr<hf::LLM>(std::move(*model)),
                                               datasource.embed_model);
    auto embedder = quillet::embeddings::NewEmbedder(std::move(wrapper));
    if (!embedder) return Fail(embedder.error());
    return std::unique_ptr<quillet::embeddings::Embedder>(std::move(*embedder));
  }

  // The model sets no counts.
  TokenCounts GetTokenCounts(const quillet::llms::ContentChoice&) override { return {}; }

  bool ProvidesEmbedder() override { return true; }

  Status ProxyScreenRequest(const models::LLM&, const platform::http::Request&,
                            bool is_streaming_channel) override {
    if (is_streaming_channel) return Fail("streaming is not supported for huggingface");
    return {};
  }

  Status ProxySetAuthHeader(platform::http::ClientRequest& upstream,
                            const models::LLM& llm) override {
    // Set replaces the Authorization value the request carried, so the LLM's key goes upstream in
    // its place.
    upstream.headers.Set("Authorization", Sprintf("Bearer %s", llm.api_key));
    return {};
  }
};

}  // namespace

std::string ModelFromPath(std::string_view path) {
  // The more specific pipeline marker is tried first, so it wins when a path contains both.
  if (auto m = SegmentAfter(path, "/pipeline/feature-extraction/")) return *m;
  if (auto m = SegmentAfter(path, "/models/")) return *m;
  return "huggingface-unspecified";
}

// texts is taken by value so that the coroutine frame owns it. The members are read when the
// coroutine runs, so the wrapper must outlive the awaitable.
boost::asio::awaitable<Result<std::vector<quillet::embeddings::Vector>>> HFWrapper::CreateEmbedding(
    std::vector<std::string> texts) {
  co_return co_await hd_llm_->CreateEmbedding(std::move(texts), model_name_, "embedding");
}

std::unique_ptr<VendorProvider> New() { return std::make_unique<HuggingFace>(); }

}  // namespace pontrel::vendors::huggingface
