#pragma once
// Vertex: the chat model of Google's Vertex AI, addressed by a cloud
// project and location. Generation maps messages, parts and answers as the
// Gemini model does (with the differences Generate's `vertex` flag names);
// embeddings go through the PaLM prediction client. Keeps no per-call
// state, so one model may serve concurrent calls.

#include <memory>
#include <string>
#include <vector>

#include "quillet/llms/googleai/googleai_llm.h"
#include "quillet/llms/googleai/internal/palmclient/palmclient.h"

namespace pontrel::quillet::llms::googleai::vertex {

class Vertex final : public Model, public embeddings::EmbedderClient {
 public:
  boost::asio::awaitable<Result<std::string>> Call(std::string prompt,
                                                   std::vector<CallOption> options) override;
  boost::asio::awaitable<Result<ContentResponse>> GenerateContent(
      std::vector<MessageContent> messages, std::vector<CallOption> options) override;
  // Fails with "returned %d embeddings for %d texts" when the counts differ.
  boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> CreateEmbedding(
      std::vector<std::string> texts) override;

  const Options& options() const { return opts_; }
  const palmclient::PaLMClient& palm() const { return *palm_; }

 private:
  friend Result<std::unique_ptr<Vertex>> New(std::vector<Option> options);
  std::shared_ptr<platform::google::GenerativeClient> client_;
  std::shared_ptr<palmclient::PaLMClient> palm_;
  Options opts_;
};

// Without an API key among the options, calls carry the host's default
// credentials (a key file named by GOOGLE_APPLICATION_CREDENTIALS, else the
// metadata server).
Result<std::unique_ptr<Vertex>> New(std::vector<Option> options);

}  // namespace pontrel::quillet::llms::googleai::vertex
