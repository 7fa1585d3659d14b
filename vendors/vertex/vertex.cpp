#include "vendors/vertex/vertex.h"

#include "pkg/netguard/netguard.h"
#include "platform/regex/regex.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "quillet/llms/googleai/vertex/vertex.h"
#include "vendors/googleai/googleai.h"

namespace pontrel::vendors::vertex {
namespace {

namespace gemini = quillet::llms::googleai;
namespace gvertex = quillet::llms::googleai::vertex;
using platform::text::Errorf;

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
    auto where = SplitProjectLocation(llm.api_endpoint);
    if (!where) return Fail("invalid API endpoint format (must be project:location)");
    // No key: the host's default credentials.
    auto model = gvertex::New({gemini::WithCloudProject(where->project),
                               gemini::WithCloudLocation(where->location),
                               gemini::WithConnectCheck(pkg::netguard::Guard().ConnectCheck())});
    if (!model) return Fail(Errorf("failed to create vertex driver: %v", model.error().message()));
    return std::unique_ptr<quillet::llms::Model>(std::move(*model));
  }

  Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(
      const models::Datasource& datasource) override {
    auto where = SplitProjectLocation(datasource.db_conn_string);
    if (!where) return Fail("Connection string endpoint format (must be project:location)");
    auto model = gvertex::New({gemini::WithCloudProject(where->project),
                               gemini::WithCloudLocation(where->location),
                               gemini::WithAPIKey(datasource.db_conn_api_key),
                               gemini::WithConnectCheck(pkg::netguard::Guard().ConnectCheck())});
    if (!model) return Fail(Errorf("failed to create vertex driver: %v", model.error().message()));
    auto embedder =
        quillet::embeddings::NewEmbedder(std::shared_ptr<gvertex::Vertex>(std::move(*model)));
    if (!embedder) return Fail(embedder.error());
    return std::unique_ptr<quillet::embeddings::Embedder>(std::move(*embedder));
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
