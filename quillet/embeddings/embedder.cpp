/*
 * Rewrites line feeds where asked, cuts a list of texts into batches, sends each batch to the
 * embedding client and joins the vectors back into one list in text order. A single query takes a
 * shorter path: a list of one text goes to the same client and the first vector comes back.
 * NewEmbedder builds the object that ties these steps to a client and its settings.
 */
#include "quillet/embeddings/embedder.h"

#include <algorithm>

#include "platform/text/format.h"

namespace pontrel::quillet::embeddings {

using platform::text::Errorf;

std::vector<std::string>& MaybeRemoveNewLines(std::vector<std::string>& texts,
                                              bool remove_new_lines) {
  if (remove_new_lines) {
    for (std::string& text : texts) std::replace(text.begin(), text.end(), '\n', ' ');
  }
  return texts;
}

std::vector<std::vector<std::string>> BatchTexts(const std::vector<std::string>& texts,
                                                 size_t batch_size) {
  std::vector<std::vector<std::string>> batches;
  // A step of 0 would keep i at 0 and loop forever, so 0 counts as 1.
  if (batch_size == 0) batch_size = 1;
  for (size_t i = 0; i < texts.size(); i += batch_size) {
    // The last batch may be short: 5 texts with a batch size of 2 give the ranges 0-2, 2-4 and
    // 4-5.
    size_t end = std::min(texts.size(), i + batch_size);
    batches.emplace_back(texts.begin() + static_cast<std::ptrdiff_t>(i),
                         texts.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

boost::asio::awaitable<Result<std::vector<Vector>>> BatchedEmbed(
    EmbedderClient& client, const std::vector<std::string>& texts, size_t batch_size) {
  std::vector<Vector> all;
  all.reserve(texts.size());
  for (std::vector<std::string>& batch : BatchTexts(texts, batch_size)) {
    // BatchTexts copied the texts, so moving the batch away leaves the caller's list intact.
    Result<std::vector<Vector>> vectors = co_await client.CreateEmbedding(std::move(batch));
    // Vectors of earlier batches are dropped here; the caller gets the full list or an error.
    if (!vectors) co_return Fail(Errorf("error embedding batch: %w", vectors.error()));
    for (Vector& v : *vectors) all.push_back(std::move(v));
  }
  co_return all;
}

boost::asio::awaitable<Result<std::vector<Vector>>> EmbedderImpl::EmbedDocuments(
    std::vector<std::string>& texts) {
  MaybeRemoveNewLines(texts, strip_new_lines);
  co_return co_await BatchedEmbed(*client_, texts, batch_size);
}

boost::asio::awaitable<Result<Vector>> EmbedderImpl::EmbedQuery(std::string text) {
  if (strip_new_lines) std::replace(text.begin(), text.end(), '\n', ' ');
  std::vector<std::string> one;
  one.push_back(std::move(text));
  Result<std::vector<Vector>> vectors = co_await client_->CreateEmbedding(std::move(one));
  if (!vectors) co_return Fail(Errorf("error embedding query: %w", vectors.error()));
  // A successful answer may still hold no vector, and front() on an empty list is undefined.
  if (vectors->empty()) co_return Fail("no embedding returned for query");
  co_return std::move(vectors->front());
}

Result<std::unique_ptr<EmbedderImpl>> NewEmbedder(std::shared_ptr<EmbedderClient> client,
                                                  std::vector<Option> options) {
  auto embedder = std::make_unique<EmbedderImpl>(std::move(client));
  for (const Option& option : options) {
    // Calling an empty std::function throws, so empty options are skipped.
    if (option) option(*embedder);
  }
  return embedder;
}

}  // namespace pontrel::quillet::embeddings
