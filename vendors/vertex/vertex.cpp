#include "vendors/vertex/vertex.h"

#include "platform/regex/regex.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "vendors/googleai/googleai.h"

namespace pontrel::vendors::vertex {
namespace {

const platform::regex::Regex& ModelPattern() {
  static const auto* re =
      new platform::regex::Regex(platform::regex::Regex::MustCompile("/models/([^/]+)$"));
  return *re;
}

class Vertex final : public VendorProvider {
 public:
  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeResponse(
      const models::LLM&, const models::App&, int, std::string_view body,
      const platform::http::Request& request) override {
    return googleai::AnalyzeGeminiAnswer(body, ModelFromVertexURL(request.path).value_or(""));
  }

  Result<std::unique_ptr<responses::TokenResponse>> AnalyzeStreamingResponse(
      const models::LLM&, const models::App&, int, std::string_view,
      const platform::http::Request&, const std::vector<std::string>&) override {
    auto record = std::make_unique<responses::DummyResponse>();
    record->model = "vertex";
    return record;
  }

  Result<std::unique_ptr<quillet::llms::Model>> GetDriver(const models::LLM& llm,
                                                          const models::LLMSettings*,
                                                          quillet::llms::StreamingFunc) override {
    if (!SplitProjectLocation(llm.api_endpoint)) {
      return Fail("invalid API endpoint format (must be project:location)");
    }
    return Fail("failed to create vertex driver: the Vertex chat model is not implemented yet",
                ErrorKind::kNotImplemented);
  }

  Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(
      const models::Datasource& datasource) override {
    if (!SplitProjectLocation(datasource.db_conn_string)) {
      return Fail("Connection string endpoint format (must be project:location)");
    }
    return Fail("failed to create vertex driver: the Vertex chat model is not implemented yet",
                ErrorKind::kNotImplemented);
  }

  TokenCounts GetTokenCounts(const quillet::llms::ContentChoice& choice) override {
    int64_t prompt = googleai::InfoInt32(choice.generation_info, "input_tokens");
    int64_t response = googleai::InfoInt32(choice.generation_info, "output_tokens");
    return {prompt + response, prompt, response};
  }

  bool ProvidesEmbedder() override { return true; }

  Status ProxyScreenRequest(const models::LLM&, const platform::http::Request&, bool) override {
    return Fail(
        "vertex APIs are strongly tied to the gcloud client libraries and use gRPC, so they are "
        "not available in the proxy");
  }

  Status ProxySetAuthHeader(platform::http::ClientRequest& upstream,
                            const models::LLM& llm) override {
    upstream.headers.Set("Authorization", "Bearer " + llm.api_key);
    return {};
  }
};

}  // namespace

std::unique_ptr<VendorProvider> New() { return std::make_unique<Vertex>(); }

Result<std::string> ModelFromVertexURL(std::string_view path) {
  std::vector<std::string> m = ModelPattern().FindStringSubmatch(path);
  if (m.size() == 2) return m[1];
  return Fail("model ID not found in URL");
}

std::optional<ProjectLocation> SplitProjectLocation(std::string_view text) {
  std::vector<std::string_view> pieces = platform::text::Split(text, ":");
  if (pieces.size() != 2) return std::nullopt;
  return ProjectLocation{std::string(pieces[0]), std::string(pieces[1])};
}

}  // namespace pontrel::vendors::vertex
