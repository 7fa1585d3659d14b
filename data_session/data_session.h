#pragma once
// DataSession: the retrieval behind the datasource endpoints, over the
// datasources one request addresses. A session is built per request, used
// for one call and dropped; it keeps no client, connection or embedder
// after the call, and never changes the records it was given.
//
// Operations:
//  - Search: similarity search by text over every datasource, one after
//    the other; the first failure ends it and drops what came before.
//  - SearchByVector: nearest neighbours of a given vector in one
//    datasource (Chroma, pgvector, Pinecone, Weaviate; Redis and Qdrant
//    refuse with fixed texts).
//  - QueryByMetadataOnly: one page of documents by metadata equality, with
//    the number of all matches (Chroma, pgvector, Pinecone, Weaviate).
//  - CreateEmbedding: the datasource's embedder over texts.
//
// Each datasource's work (store built, search, embedding, metadata query)
// ends at the session's timeout; a pgvector statement is cancelled on the
// server then (statement_timeout as well as the client's cancel).
//
// Scores are similarities, higher is closer, in every store but Redis:
// Chroma 1 - distance, pgvector 1 - cosine distance, Pinecone and Qdrant
// the server's score, Weaviate the certainty (else 1 - distance).
// Pinecone and Weaviate searches and queries stay inside the datasource's
// namespace.
//
// Error texts never carry the datasource's connection string, API keys or
// a password found in the connection string ("[redacted]" instead).
//
// Not thread-safe: one request's coroutine uses it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "platform/base/error.h"
#include "quillet/embeddings/embedder.h"
#include "quillet/schema/document.h"
#include "quillet/vectorstores/context.h"
#include "quillet/vectorstores/vector_store.h"

namespace pontrel::data_session {

// Datasource ID to record; the records are shared read-only with the proxy.
using Sources = std::map<uint64_t, std::shared_ptr<const models::Datasource>>;

// The embedder of a datasource; the vendor switch's GetEmbedder by default.
using EmbedderLookup = std::function<Result<std::unique_ptr<quillet::embeddings::Embedder>>(
    const models::Datasource&)>;

struct SessionOptions {
  // Longest the work on one datasource may take; lower it in tests only.
  std::chrono::milliseconds timeout{10'000};
  // Null: the vendor switch's. Tests stand a fake embedder here.
  EmbedderLookup get_embedder;
  // Pages of vector IDs a Pinecone metadata query reads at most while it
  // looks for `limit` matches; raise it for namespaces where matches are
  // rare and far apart.
  int pinecone_max_list_pages = 10;
};

struct MetadataPage {
  std::vector<quillet::schema::Document> documents;
  // Every match, not only the page.
  int64_t total_count = 0;
};

class DataSession {
 public:
  explicit DataSession(Sources sources, SessionOptions options = {});

  // `n` goes to every store unchanged.
  boost::asio::awaitable<Result<std::vector<quillet::schema::Document>>> Search(std::string query,
                                                                               int n);
  boost::asio::awaitable<Result<std::vector<quillet::schema::Document>>> SearchByVector(
      uint64_t ds_id, std::vector<float> vector, int n);
  // `filter_mode` other than "AND" or "OR" means "AND"; `limit` outside 1
  // to 100 becomes 10; a negative `offset` 0 (Pinecone ignores offsets).
  boost::asio::awaitable<Result<MetadataPage>> QueryByMetadataOnly(
      uint64_t ds_id, std::map<std::string, std::string> filter, std::string filter_mode,
      int limit, int offset);
  boost::asio::awaitable<Result<std::vector<quillet::embeddings::Vector>>> CreateEmbedding(
      uint64_t ds_id, std::vector<std::string> texts);

 private:
  Result<std::unique_ptr<quillet::embeddings::Embedder>> EmbedderFor(const models::Datasource& d) const;
  Sources sources_;
  SessionOptions options_;
};

// The vector store of a datasource by its store type ("redis", "chroma",
// "qdrant", "pgvector", "pinecone", "weaviate", exactly). Errors:
// "unsupported store type"; "namespace must be in the form of
// indexName:namespace" (Weaviate); the stores' own. Construction that
// talks to the server is bounded by `ctx`. A pgvector store's schema
// transaction runs once per loaded record (see data_session.cpp).
boost::asio::awaitable<Result<std::unique_ptr<quillet::vectorstores::VectorStore>>> GetStore(
    quillet::vectorstores::Context ctx, std::shared_ptr<const models::Datasource> datasource,
    std::shared_ptr<quillet::embeddings::Embedder> embedder);

// "invalid metadata filter key \"<key>\": keys must match ^[a-zA-Z0-9_.-]{1,128}$".
Status ValidateMetadataFilterKey(std::string_view key);
// One or two plain identifiers ("[schema.]table"): "table name cannot be
// empty", "invalid table name \"<n>\": expected [schema.]table", "invalid
// table name \"<n>\": identifiers must match ^[a-zA-Z_][a-zA-Z0-9_]{0,62}$".
Status ValidatePGTableName(std::string_view name);

// Replaces the content of a document whose metadata "encoding" is the
// string "base64" by its decoding; a failed decoding is logged ("error
// decoding base64 content") and leaves the content.
void DecodeBase64Content(quillet::schema::Document& doc);

// `error`'s text with the datasource's secrets replaced by "[redacted]".
Error RedactSecrets(const models::Datasource& d, const Error& error);

}  // namespace pontrel::data_session
