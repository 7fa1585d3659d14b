#pragma once
// PaLMClient: the prediction calls of Vertex AI's PaLM-era publisher
// models (text embeddings, text completion, chat), over the Vertex REST
// client's predict. Requests and predictions are built and read as free
// JSON values. Safe for concurrent calls: each builds its own parameters.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/google/generative_client.h"

namespace pontrel::quillet::llms::googleai::palmclient {

inline constexpr std::string_view kErrMissingValue = "missing value";
inline constexpr std::string_view kErrInvalidValue = "invalid value";
inline constexpr std::string_view kErrEmptyResponse = "empty response";

struct Options {
  std::string EmbeddingModelName = "text-embedding-005";
  std::string TextModelName = "text-bison";
  std::string ChatModelName = "chat-bison";
};
using Option = std::function<void(Options&)>;
// Ignored when `name` is empty.
Option WithEmbeddingModelName(std::string name);

struct EmbeddingRequest {
  std::vector<std::string> Input;
};
struct CompletionRequest {
  std::vector<std::string> Prompts;
  int64_t MaxTokens = 0;
  double Temperature = 0;
  int64_t TopP = 0;
  int64_t TopK = 0;
  std::vector<std::string> StopSequences;
};
struct Completion {
  std::string Text;
};
struct ChatMessage {
  std::string Content;
  std::string Author;
  std::string GetType() const { return Author == "user" ? "human" : "ai"; }
  const std::string& GetContent() const { return Content; }
};
struct ChatRequest {
  std::string Context;
  std::vector<ChatMessage> Messages;
  double Temperature = 0;
  int64_t TopP = 0;
  int64_t TopK = 0;
  int64_t CandidateCount = 0;  // not sent
};
struct ChatResponse {
  std::vector<ChatMessage> Candidates;
};

class PaLMClient {
 public:
  boost::asio::awaitable<Result<std::vector<std::vector<float>>>> CreateEmbedding(
      const EmbeddingRequest& request);
  boost::asio::awaitable<Result<std::vector<Completion>>> CreateCompletion(
      const CompletionRequest& request);
  boost::asio::awaitable<Result<ChatResponse>> CreateChat(const ChatRequest& request);

  // "projects/<project>/locations/<location>/publishers/google/models/<model>"
  std::string ResourceName(std::string_view model) const;
  const Options& options() const { return opts_; }

 private:
  friend Result<std::shared_ptr<PaLMClient>> New(
      std::shared_ptr<platform::google::GenerativeClient>, std::string, std::string,
      std::vector<Option>);
  boost::asio::awaitable<Result<boost::json::array>> BatchPredict(
      std::string_view model, const std::vector<std::string>& texts,
      const boost::json::object& params);

  std::shared_ptr<platform::google::GenerativeClient> client_;
  std::string project_;
  std::string location_;
  Options opts_;
};

// `client` is a Vertex client for the same project and location.
Result<std::shared_ptr<PaLMClient>> New(std::shared_ptr<platform::google::GenerativeClient> client,
                                        std::string project, std::string location,
                                        std::vector<Option> options = {});

// The default parameters with the request's non-zero numbers and every
// list laid over them.
boost::json::object MergeParams(const boost::json::object& params);

}  // namespace pontrel::quillet::llms::googleai::palmclient
