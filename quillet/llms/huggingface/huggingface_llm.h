#pragma once
// The Hugging Face text-generation model: single-prompt generation through
// the classic inference API (or a provider's chat endpoint) and embeddings
// through the feature-extraction endpoint. Without a token option the token
// comes from HF_TOKEN, else HUGGINGFACEHUB_API_TOKEN, else the token file
// (HF_TOKEN_PATH, $HF_HOME/token, $XDG_CACHE_HOME/huggingface/token or
// ~/.cache/huggingface/token), read at construction. Immutable after New.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/httputil/doer.h"
#include "quillet/llms/huggingface/internal/huggingfaceclient/client.h"
#include "quillet/llms/model.h"

namespace pontrel::quillet::llms::huggingface {

inline constexpr std::string_view kErrEmptyResponse = "empty response";
inline constexpr std::string_view kErrUnexpectedResponseLength = "unexpected length of response";
inline constexpr std::string_view kErrMissingToken =
    "missing the Hugging Face API token. Set it in the HF_TOKEN or HUGGINGFACEHUB_API_TOKEN "
    "environment variable, or save it to ~/.cache/huggingface/token";

// The vendor's published endpoints.
inline constexpr std::string_view kInferenceAPIURL = "https://api-inference.huggingface.co";
inline constexpr std::string_view kProviderRouterURL = "https://router.huggingface.co";

struct Options {
  std::string token;
  std::string model = "gpt2";
  std::string url = std::string(kInferenceAPIURL);
  std::shared_ptr<httputil::Doer> http_client;
  std::string provider;
};
using Option = std::function<void(Options&)>;
Option WithToken(std::string token);
Option WithModel(std::string model);
Option WithURL(std::string url);
Option WithHTTPClient(std::shared_ptr<httputil::Doer> client);
Option WithInferenceProvider(std::string provider);

// The token found in the environment, or empty.
std::string TokenFromEnvironment();

class LLM final : public Model {
 public:
  explicit LLM(internal::huggingfaceclient::Client client) : client_(std::move(client)) {}

  boost::asio::awaitable<Result<std::string>> Call(std::string prompt,
                                                   std::vector<CallOption> options) override;
  // The prompt is the first part of the first message, which must be text.
  boost::asio::awaitable<Result<ContentResponse>> GenerateContent(
      std::vector<MessageContent> messages, std::vector<CallOption> options) override;
  // Errors: the client's, "empty response", "unexpected length of response".
  boost::asio::awaitable<Result<std::vector<std::vector<float>>>> CreateEmbedding(
      std::vector<std::string> texts, std::string model, std::string task) const;

  const internal::huggingfaceclient::Client& client() const { return client_; }

 private:
  internal::huggingfaceclient::Client client_;
};

// Errors: kErrMissingToken when no token is given or found.
Result<std::unique_ptr<LLM>> New(const std::vector<Option>& options);

}  // namespace pontrel::quillet::llms::huggingface
