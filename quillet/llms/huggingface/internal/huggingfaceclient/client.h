#pragma once
// A REST client of Hugging Face inference: the classic inference API (one
// endpoint per model) and, when an inference provider is named, the
// provider router in the OpenAI chat-completions shape. Immutable after
// New; serves any number of calls at once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "quillet/httputil/doer.h"

namespace pontrel::quillet::llms::huggingface::internal::huggingfaceclient {

inline constexpr std::string_view kErrInvalidToken = "invalid token";
inline constexpr std::string_view kErrEmptyResponse = "empty response";
inline constexpr std::string_view kErrUnexpectedStatusCode = "unexpected status code";

struct InferenceRequest {
  std::string model;
  std::string prompt;
  std::string task;  // "text-generation"
  double temperature = 0;
  double top_p = 0;
  int64_t top_k = 0;
  int64_t min_length = 0;
  int64_t max_length = 0;
  double repetition_penalty = 0;
  int64_t seed = 0;
};

struct InferenceResponse {
  std::string text;
};

// Every option is written beside "inputs" in the body.
struct EmbeddingRequest {
  std::map<std::string, boost::json::value> options;
  std::vector<std::string> inputs;
};

struct ClientOptions {
  std::shared_ptr<httputil::Doer> http_client;
  std::string provider;
};
using ClientOption = std::function<void(ClientOptions&)>;
ClientOption WithHTTPClient(std::shared_ptr<httputil::Doer> client);
ClientOption WithProvider(std::string provider);

class Client {
 public:
  Client(std::string token, std::string model, std::string url, ClientOptions options);

  // Errors: "failed to run inference: <cause>" (the cause "unexpected status
  // code: <status>[, body: <body>]" for an answer other than 200, "no
  // choices in response" for an empty provider answer), and "empty
  // response" for an answer without elements.
  boost::asio::awaitable<Result<InferenceResponse>> RunInference(const InferenceRequest& request) const;
  // The task is not sent. Errors: "API returned unexpected status code: <n>
  // for URL: <url>[, body: <body>]: unable to create embeddings", "marshal
  // payload: ...", "decode response: ...", "empty response".
  boost::asio::awaitable<Result<std::vector<std::vector<float>>>> CreateEmbedding(
      const std::string& model, const std::string& task, const EmbeddingRequest& request) const;

  const std::string& token() const { return token_; }
  const std::string& model() const { return model_; }
  const std::string& url() const { return url_; }
  const std::string& provider() const { return provider_; }

 private:
  boost::asio::awaitable<Result<std::vector<InferenceResponse>>> Classic(
      const InferenceRequest& request) const;
  boost::asio::awaitable<Result<std::vector<InferenceResponse>>> Provider(
      const InferenceRequest& request) const;
  platform::http::ClientRequest Post(std::string url, std::string body) const;

  std::string token_;
  std::string model_;
  std::string url_;
  std::shared_ptr<httputil::Doer> http_;
  std::string provider_;
};

// Errors: "invalid token" for an empty token.
Result<Client> New(std::string token, std::string model, std::string url,
                   const std::vector<ClientOption>& options = {});

}  // namespace pontrel::quillet::llms::huggingface::internal::huggingfaceclient
