#pragma once
// Embedders: turn texts into vectors through a vendor's embedding client,
// in batches.
//
// An EmbedderImpl has no mutable state and may serve many coroutines at
// once; EmbedDocuments rewrites the texts of the list it is given, so that
// list must not be shared during the call.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"

namespace pontrel::quillet::embeddings {

using Vector = std::vector<float>;

// Embeds a list of texts: one vector per text, in order.
class EmbedderClient {
 public:
  virtual ~EmbedderClient() = default;
  virtual boost::asio::awaitable<Result<std::vector<Vector>>> CreateEmbedding(
      std::vector<std::string> texts) = 0;
};

class Embedder {
 public:
  virtual ~Embedder() = default;
  // Vector i belongs to text i. Errors: "error embedding batch: <cause>".
  virtual boost::asio::awaitable<Result<std::vector<Vector>>> EmbedDocuments(
      std::vector<std::string>& texts) = 0;
  // Errors: "error embedding query: <cause>"; "no embedding returned for
  // query" when the client gives no vector.
  virtual boost::asio::awaitable<Result<Vector>> EmbedQuery(std::string text) = 0;
};

class EmbedderImpl final : public Embedder {
 public:
  // Replace each line feed by a blank before embedding.
  bool strip_new_lines = true;
  // Texts per request to the client; must be above 0.
  size_t batch_size = 512;

  explicit EmbedderImpl(std::shared_ptr<EmbedderClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<Result<std::vector<Vector>>> EmbedDocuments(
      std::vector<std::string>& texts) override;
  boost::asio::awaitable<Result<Vector>> EmbedQuery(std::string text) override;

 private:
  std::shared_ptr<EmbedderClient> client_;
};

using Option = std::function<void(EmbedderImpl&)>;

// The defaults above, then the options in order; never fails.
Result<std::unique_ptr<EmbedderImpl>> NewEmbedder(std::shared_ptr<EmbedderClient> client,
                                                  std::vector<Option> options = {});

// Replaces every line feed by a blank in each text, in place, when asked.
std::vector<std::string>& MaybeRemoveNewLines(std::vector<std::string>& texts,
                                              bool remove_new_lines);
// Consecutive slices of at most `batch_size` texts; none for no texts.
std::vector<std::vector<std::string>> BatchTexts(const std::vector<std::string>& texts,
                                                 size_t batch_size);
// One client call per batch, in order; the first error stops the work.
boost::asio::awaitable<Result<std::vector<Vector>>> BatchedEmbed(EmbedderClient& client,
                                                                 const std::vector<std::string>& texts,
                                                                 size_t batch_size);

}  // namespace pontrel::quillet::embeddings
