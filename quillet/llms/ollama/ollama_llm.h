#pragma once
// The Ollama chat model: library messages and call options become an
// Ollama chat request; the answer becomes one choice with the text and the
// token counts. It also embeds texts (one request per text) and can pull
// its model before each call. An LLM is immutable after New and serves any
// number of calls at once.
//
// ContextCache lets a caller learn whether the same conversation was
// answered before, and how many prompt tokens it took then. It never
// changes what is sent.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "quillet/embeddings/embedder.h"
#include "quillet/httputil/doer.h"
#include "quillet/llms/model.h"
#include "quillet/llms/ollama/internal/ollamaclient/client.h"

namespace pontrel::quillet::llms::ollama {

inline constexpr std::string_view kErrEmptyResponse = "no response";
inline constexpr std::string_view kErrIncompleteEmbedding = "not all input got embedded";
inline constexpr std::string_view kErrPullError = "ollama model pull error";
inline constexpr std::string_view kErrPullTimeout = "ollama model pull deadline exceeded";

struct CacheEntry {
  std::vector<MessageContent> messages;
  int64_t context_tokens = 0;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point last_accessed;
  int64_t access_count = 0;
};

class ContextCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `max_size` entries start eviction; entries older than `ttl` are stale.
  ContextCache(size_t max_size, std::chrono::nanoseconds ttl, Clock clock = {});

  // A fresh entry for the conversation (its access noted), or nullopt.
  std::optional<CacheEntry> Get(const std::vector<MessageContent>& messages);
  void Put(const std::vector<MessageContent>& messages, int64_t context_tokens);
  size_t size() const;

  // 16 hex digits of SHA-256 over each message's role and text parts.
  static std::string Key(const std::vector<MessageContent>& messages);

 private:
  void EvictLocked();
  mutable std::shared_mutex mu_;
  std::map<std::string, CacheEntry> entries_;  // guarded by mu_
  size_t max_size_;
  std::chrono::nanoseconds ttl_;
  Clock clock_;
};

struct Options {
  std::optional<std::string> server_url;
  std::shared_ptr<httputil::Doer> http_client;
  std::string model;
  internal::ollamaclient::Options ollama_options;  // defaults of every chat
  std::string format;
  std::string keep_alive;
  bool pull_model = false;  // pull before every generation and embedding
};
using Option = std::function<void(Options&)>;
Option WithServerURL(std::string url);
Option WithModel(std::string model);
Option WithHTTPClient(std::shared_ptr<httputil::Doer> client);

class LLM final : public Model, public embeddings::EmbedderClient {
 public:
  LLM(Options options, internal::ollamaclient::Client client);

  boost::asio::awaitable<Result<std::string>> Call(std::string prompt,
                                                   std::vector<CallOption> options) override;
  // Errors: "expecting a single Text content", "only support Text and
  // BinaryContent parts right now", "ollama model pull error: <cause>", and
  // the client's.
  boost::asio::awaitable<Result<ContentResponse>> GenerateContent(
      std::vector<MessageContent> messages, std::vector<CallOption> options) override;
  // The same, noting the answer in `cache` ("CacheHit", "CachedTokens").
  // Call metadata holds only JSON, so the cache comes as an argument.
  boost::asio::awaitable<Result<ContentResponse>> GenerateContentWithCache(
      std::vector<MessageContent> messages, std::vector<CallOption> options,
      ContextCache* cache);
  // Errors: "no response", "not all input got embedded" (when the answers
  // hold more or fewer vectors than texts), and the client's.
  boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> CreateEmbedding(
      std::vector<std::string> texts) override;
  bool SupportsReasoning() const;

  const internal::ollamaclient::Client& client() const { return client_; }
  const Options& options() const { return options_; }

 private:
  boost::asio::awaitable<Status> PullModel(const std::string& model) const;
  Options options_;
  internal::ollamaclient::Client client_;
};

// Errors: "invalid server URL: <url>".
Result<std::unique_ptr<LLM>> New(const std::vector<Option>& options);

}  // namespace pontrel::quillet::llms::ollama
