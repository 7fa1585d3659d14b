#pragma once
// The contract every vector-store backend fills (chroma, pgvector,
// pinecone, qdrant, redisvector, weaviate): add documents, search by text.
//
// Each call starts from a zero Options record and applies the options it
// was given in order, so a later option overrides an earlier one. Each
// backend reads the fields it supports and ignores or refuses the others,
// as its header says. Failures are the backend's fixed error texts, wrapped
// with the step that failed; the cause stays attached (Error::cause()).
//
// A coroutine of a store borrows the store: the store must outlive the
// awaited call.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "quillet/embeddings/embedder.h"
#include "quillet/schema/document.h"
#include "quillet/vectorstores/context.h"

namespace pontrel::quillet::vectorstores {

// True for a document to leave out when adding.
using DeduplicaterFn = std::function<bool(const Context&, const schema::Document&)>;

struct Options {
  // Partition for this call; empty means the store's own.
  std::string NameSpace;
  // Lowest score a search returns; the backends that read it accept 0 to 1.
  float ScoreThreshold = 0;
  // Backend-specific metadata filter; empty means none. Chroma and pgvector
  // take a boost::json::object, Redis a std::string query expression,
  // Weaviate a weaviate::Where, Qdrant any JSON value.
  std::any Filters;
  // Used instead of the store's embedder for this call; null means the
  // store's.
  std::shared_ptr<embeddings::Embedder> Embedder;
  DeduplicaterFn Deduplicater;
};

using Option = std::function<void(Options&)>;

// A zero record with `options` applied in order.
Options BuildOptions(const std::vector<Option>& options);

Option WithNameSpace(std::string name_space);
Option WithScoreThreshold(float threshold);
Option WithFilters(std::any filters);
Option WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder);
Option WithDeduplicater(DeduplicaterFn deduplicater);

class VectorStore {
 public:
  virtual ~VectorStore() = default;
  // Embeds the documents' texts and stores texts, metadata and vectors.
  // Returns one identifier per stored document, in document order.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> AddDocuments(
      Context ctx, std::vector<schema::Document> documents, std::vector<Option> options = {}) = 0;
  // Embeds `query` and returns at most `num_documents` of the closest stored
  // documents with their scores, closest first.
  virtual boost::asio::awaitable<Result<std::vector<schema::Document>>> SimilaritySearch(
      Context ctx, std::string query, int num_documents, std::vector<Option> options = {}) = 0;
};

// The text shared by every backend's threshold check.
inline constexpr std::string_view kErrInvalidScoreThreshold =
    "score threshold must be between 0 and 1";

}  // namespace pontrel::quillet::vectorstores
