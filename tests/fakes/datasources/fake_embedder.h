#pragma once
// FakeEmbedder: an Embedder for store tests. Each text's vector comes from
// a table given by the test, or else from the text's bytes, so the same
// text always gets the same vector. It counts its calls, can be told to
// fail, to return one vector too few, or to wait before answering.

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "quillet/embeddings/embedder.h"

namespace pontrel::tests::fakes {

class FakeEmbedder final : public quillet::embeddings::Embedder {
 public:
  // Vectors for known texts; others get Derived().
  std::map<std::string, std::vector<float>> vectors;
  // Dimension of derived vectors.
  size_t dims = 3;
  // When set, every call fails with this text.
  std::string fail_with;
  // EmbedDocuments returns one vector fewer than asked.
  bool drop_one = false;
  // Each call waits this long first.
  std::chrono::milliseconds delay{0};

  std::atomic<int> document_calls{0};
  std::atomic<int> query_calls{0};
  // Texts of the last EmbedDocuments call.
  std::vector<std::string> last_texts;

  boost::asio::awaitable<Result<std::vector<quillet::embeddings::Vector>>> EmbedDocuments(
      std::vector<std::string>& texts) override;
  boost::asio::awaitable<Result<quillet::embeddings::Vector>> EmbedQuery(std::string text) override;

  std::vector<float> VectorFor(const std::string& text) const;
};

}  // namespace pontrel::tests::fakes
