#pragma once
// GoogleAI: the chat model of Google's Gemini API, and the embedding client
// of its embedder. The REST client of platform/google carries the calls;
// this model maps the library's messages, parts, call options and tools
// onto its requests and its answers back onto ContentResponse records.
//
// A model is built per driver request; `model_` (the model last asked for)
// is updated without a lock, so a model must not serve concurrent calls
// that name different models.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/google/generative_client.h"
#include "quillet/embeddings/embedder.h"
#include "quillet/llms/model.h"

namespace pontrel::quillet::llms::googleai {

enum class HarmBlockThreshold : int32_t {
  kUnspecified = 0,
  kLowAndAbove = 1,
  kMediumAndAbove = 2,
  kOnlyHigh = 3,
  kNone = 4,
};

// Options of the REST client.
struct APIKeyOption {
  std::string key;
};
struct HTTPClientOption {
  std::shared_ptr<platform::http::Client> client;
};
struct EndpointOption {
  std::string endpoint;  // scheme and host (and port)
};
// Asked before every connection when no HTTP client is given.
struct ConnectCheckOption {
  platform::http::ConnectCheck check;
};
using ClientOption =
    std::variant<APIKeyOption, HTTPClientOption, EndpointOption, ConnectCheckOption>;

struct Options {
  std::string CloudProject;
  std::string CloudLocation;
  std::string DefaultModel = "gemini-2.0-flash";
  std::string DefaultEmbeddingModel = "embedding-001";
  int64_t DefaultCandidateCount = 1;
  int64_t DefaultMaxTokens = 2048;
  double DefaultTemperature = 0.5;
  int64_t DefaultTopK = 3;
  double DefaultTopP = 0.95;
  HarmBlockThreshold HarmThreshold = HarmBlockThreshold::kOnlyHigh;
  std::vector<ClientOption> ClientOptions;

  // Without an API key among the client options, takes GOOGLE_API_KEY
  // when it is set.
  void EnsureAuthPresent();
};

Options DefaultOptions();

using Option = std::function<void(Options&)>;
Option WithAPIKey(std::string key);
Option WithHTTPClient(std::shared_ptr<platform::http::Client> client);
Option WithEndpoint(std::string endpoint);
Option WithConnectCheck(platform::http::ConnectCheck check);
Option WithDefaultModel(std::string model);
Option WithDefaultEmbeddingModel(std::string model);
Option WithCloudProject(std::string project);
Option WithCloudLocation(std::string location);

inline constexpr std::string_view kErrNoContentInResponse = "no content in generation response";
inline constexpr std::string_view kErrUnknownPartInResponse =
    "unknown part type in generation response";

class GoogleAI final : public Model, public embeddings::EmbedderClient {
 public:
  boost::asio::awaitable<Result<std::string>> Call(std::string prompt,
                                                   std::vector<CallOption> options) override;
  boost::asio::awaitable<Result<ContentResponse>> GenerateContent(
      std::vector<MessageContent> messages, std::vector<CallOption> options) override;
  boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> CreateEmbedding(
      std::vector<std::string> texts) override;

  bool SupportsReasoning() const;
  const Options& options() const { return opts_; }

 private:
  friend Result<std::unique_ptr<GoogleAI>> New(std::vector<Option> options);
  std::shared_ptr<platform::google::GenerativeClient> client_;
  Options opts_;
  std::string model_;
};

// Fails without an API key (given, or in GOOGLE_API_KEY) and on an endpoint
// that is not an http(s) URL.
Result<std::unique_ptr<GoogleAI>> New(std::vector<Option> options);

// The pieces of a request, for the Vertex model that shares them.
Result<std::vector<platform::google::Tool>> ConvertTools(const std::vector<Tool>& tools);
// `vertex` selects the Vertex model's forms: no cached content, flat tool
// schemas, only the three lower-case token keys, Vertex finish names.
Result<ContentResponse> ConvertCandidates(const std::vector<platform::google::Candidate>& candidates,
                                          const std::optional<platform::google::UsageMetadata>& usage,
                                          bool vertex = false);
std::string FinishReasonName(std::string_view wire_name);
std::string VertexFinishReasonName(std::string_view wire_name);
// Only the top level of the schema and one level of properties.
Result<std::vector<platform::google::Tool>> ConvertToolsFlat(const std::vector<Tool>& tools);
// One generation on `client`. `remembered_model`, when not null, takes the
// call's model.
boost::asio::awaitable<Result<ContentResponse>> Generate(platform::google::GenerativeClient& client,
                                                         const Options& opts, bool vertex,
                                                         std::vector<MessageContent> messages,
                                                         std::vector<CallOption> options,
                                                         std::string* remembered_model);

}  // namespace pontrel::quillet::llms::googleai
