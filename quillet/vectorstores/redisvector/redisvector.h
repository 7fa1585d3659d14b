#pragma once
// The Redis store: documents as Redis hashes under "doc:<index>:<id>",
// indexed by a search-module vector index, searched with FT.SEARCH. Scores
// are the index's distance (smaller is closer).
//
// The store owns its client and closes its connection when it is
// destroyed (or on Close()), so a store built for one search leaves no
// connection open.
//
// Per-call options: SimilaritySearch reads ScoreThreshold, Filters (a
// std::string query expression used as a pre-filter) and Embedder;
// AddDocuments reads none.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/vectorstores/redisvector/index_schema.h"
#include "quillet/vectorstores/redisvector/redis_client.h"
#include "quillet/vectorstores/vector_store.h"

namespace pontrel::quillet::vectorstores::redisvector {

struct Settings {
  std::shared_ptr<embeddings::Embedder> embedder;
  std::string redisURL;
  std::string indexName;
  bool createIndexIfNotExists = false;
  std::optional<IndexSchema> indexSchema;
  std::optional<SchemaGenerator> schemaGenerator;
};
using StoreOption = std::function<void(Settings&)>;

StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder);
StoreOption WithConnectionURL(std::string url);
StoreOption WithIndexName(std::string name, bool create_if_missing);
// A schema file or text, read when the store is built.
StoreOption WithSchema(SchemaGenerator generator);

// Fills and checks the settings: "invalid options: missing embedder", then
// "invalid options: missing index name"; a pending schema source becomes
// the schema (its errors returned).
Result<Settings> ApplyClientOptions(std::vector<StoreOption> options);

class Store final : public VectorStore {
 public:
  Store(Settings s, std::unique_ptr<RedisClient> client);
  ~Store() override;

  // Keys in document order.
  boost::asio::awaitable<Result<std::vector<std::string>>> AddDocuments(
      Context ctx, std::vector<schema::Document> documents, std::vector<Option> options = {}) override;
  boost::asio::awaitable<Result<std::vector<schema::Document>>> SimilaritySearch(
      Context ctx, std::string query, int num_documents, std::vector<Option> options = {}) override;
  // "redis index name does not exist" when the index is missing.
  boost::asio::awaitable<Status> DropIndex(Context ctx, std::string index, bool delete_documents);
  void Close();

 private:
  Settings s_;
  std::unique_ptr<RedisClient> client_;
};

// Builds the settings, connects, and checks the index: missing and not to
// be created fails with "redis index name does not exist"; missing with a
// known schema creates it.
boost::asio::awaitable<Result<std::unique_ptr<Store>>> New(Context ctx, std::vector<StoreOption> options);

}  // namespace pontrel::quillet::vectorstores::redisvector
