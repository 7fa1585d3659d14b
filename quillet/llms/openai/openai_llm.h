#pragma once
// The chat model and embedding client for the OpenAI protocol.
//
// New builds a model from options over the client in internal/openaiclient.
// Without a token option the key comes from OPENAI_API_KEY; likewise the
// model from OPENAI_MODEL, the base URL from OPENAI_BASE_URL (else
// OPENAI_API_BASE) and the organisation from OPENAI_ORGANIZATION, read once
// at construction. A model is read-only and serves any number of calls.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/embeddings/embedder.h"
#include "quillet/httputil/doer.h"
#include "quillet/llms/model.h"

namespace pontrel::quillet::llms::openai::internal::openaiclient {
class Client;
}

namespace pontrel::quillet::llms::openai {

inline constexpr std::string_view kErrEmptyResponse = "no response";
inline constexpr std::string_view kErrMissingToken =
    "missing the OpenAI API key, set it in the OPENAI_API_KEY environment variable";
inline constexpr std::string_view kErrUnexpectedResponseLength = "unexpected length of response";

struct Options {
  std::optional<std::string> token;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> organization;
  std::shared_ptr<httputil::Doer> http_client;  // the library's default when null
  std::string embedding_model;
  int64_t embedding_dimensions = 0;
};
using Option = std::function<void(Options&)>;

Option WithToken(std::string token);
Option WithModel(std::string model);
Option WithBaseURL(std::string base_url);
Option WithHTTPClient(std::shared_ptr<httputil::Doer> client);
Option WithEmbeddingModel(std::string model);

class LLM final : public Model, public embeddings::EmbedderClient {
 public:
  explicit LLM(std::shared_ptr<internal::openaiclient::Client> client);
  ~LLM() override;

  boost::asio::awaitable<Result<std::string>> Call(std::string prompt,
                                                   std::vector<CallOption> options) override;
  // Errors: "role <r> not supported", "expected part of type
  // ToolCallResponse for role <r>, got <type>", "failed to convert llms tool
  // to openai tool: tool type <t> not supported", and the client's.
  boost::asio::awaitable<Result<ContentResponse>> GenerateContent(
      std::vector<MessageContent> messages, std::vector<CallOption> options) override;
  // Errors: "failed to create openai embeddings: <cause>", "no response",
  // "unexpected length of response".
  boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> CreateEmbedding(
      std::vector<std::string> texts) override;

  bool SupportsReasoning() const;
  const std::string& model() const;

 private:
  std::shared_ptr<internal::openaiclient::Client> client_;
};

// Fails with kErrMissingToken when no key is given or found.
Result<std::unique_ptr<LLM>> New(const std::vector<Option>& options);

// False only for the o1/o3 models that take no system message.
bool SupportsSystemMessages(std::string_view model);

}  // namespace pontrel::quillet::llms::openai
