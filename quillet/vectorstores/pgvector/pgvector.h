#pragma once
// The pgvector store: documents and their vectors in PostgreSQL with the
// pgvector extension, searched by cosine distance (score = 1 - distance).
// Two tables shared by any number of collections: a collection table (one
// row per named collection) and an embedding table (one row per document).
//
// New makes sure the extension, both tables and their indexes exist and
// that the collection has a row, in one transaction under three
// transaction-level advisory locks, so constructions against one database
// run their schema steps one after another and never deadlock. Table names
// (and the HNSW operator class) are checked before they enter a statement:
// one or two plain identifiers ("[schema.]table"). Every value is a bound
// parameter.
//
// The store holds one connection, opened by New and closed by Close() or
// the destructor. Each call is bounded by its Context: at the deadline or
// on a stop the running statement is cancelled on the server. One call at a
// time per store.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "quillet/vectorstores/vector_store.h"

namespace pontrel::quillet::vectorstores::pgvector {

inline constexpr std::string_view kErrInvalidOptions = "invalid options";
inline constexpr std::string_view kErrEmbedderWrongNumberVectors =
    "number of vectors from embedder does not match number of documents";
inline constexpr std::string_view kErrInvalidScoreThreshold = "score threshold must be between 0 and 1";
inline constexpr std::string_view kErrInvalidFilters = "invalid filters";
inline constexpr std::string_view kErrUnsupportedOptions = "unsupported options";

struct HNSWIndex {
  int m = 0;
  int efConstruction = 0;
  std::string distanceFunction;  // an operator class, e.g. "vector_cosine_ops"
};

struct Settings {
  std::shared_ptr<embeddings::Embedder> embedder;
  std::string connURL;
  std::string embeddingTableName = "vozizuzev_pg_embedding";
  std::string collectionTableName = "vozizuzev_pg_collection";
  std::string collectionName = "vozizuzev";
  std::optional<boost::json::object> collectionMetadata;
  bool preDeleteCollection = false;
  int vectorDimensions = 0;
  std::optional<HNSWIndex> hnswIndex;
  // The extension, tables and indexes are known to exist (an earlier New
  // made them): New only looks the collection's row up, and runs the whole
  // schema transaction when the row is missing.
  bool schemaReady = false;
};
using StoreOption = std::function<void(Settings&)>;

StoreOption WithConnectionURL(std::string url);
StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder);
StoreOption WithCollectionName(std::string name);
StoreOption WithEmbeddingTableName(std::string name);
StoreOption WithCollectionTableName(std::string name);
StoreOption WithCollectionMetadata(boost::json::object metadata);
StoreOption WithPreDeleteCollection(bool pre_delete);
StoreOption WithVectorDimensions(int dims);
StoreOption WithHNSWIndex(HNSWIndex index);
StoreOption WithSchemaReady(bool ready);

// The schema statements, as New runs them.
std::string CollectionTableSQL(const std::string& table);
std::string EmbeddingTableSQL(const std::string& table, int vector_dimensions, const std::string& collection_table);
std::string HNSWIndexSQL(const std::string& table, const HNSWIndex& index);
// The similarity query for `filter_count` filter entries; parameters $1
// dimensions, $2 vector, $3 limit, $4 collection, then key/value pairs.
std::string SimilaritySQL(const Settings& s, float threshold, size_t filter_count);

// The table-name check: "table name cannot be empty", "invalid table name
// \"<n>\": expected [schema.]table", "invalid table name \"<n>\":
// identifiers must match ^[A-Za-z_][A-Za-z0-9_]{0,62}$".
Status ValidateTableName(const std::string& name);

class PgConn;

class Store final : public VectorStore {
 public:
  ~Store() override;
  // Always the collection resolved at construction; refuses NameSpace,
  // ScoreThreshold and Filters ("unsupported options").
  boost::asio::awaitable<Result<std::vector<std::string>>> AddDocuments(
      Context ctx, std::vector<schema::Document> documents, std::vector<Option> options = {}) override;
  boost::asio::awaitable<Result<std::vector<schema::Document>>> SimilaritySearch(
      Context ctx, std::string query, int num_documents, std::vector<Option> options = {}) override;
  // The collection's documents that match the filters, without scores.
  boost::asio::awaitable<Result<std::vector<schema::Document>>> Search(Context ctx, int num_documents,
                                                                       std::vector<Option> options = {});
  // Deletes the collection's row and, by the cascade, its documents.
  boost::asio::awaitable<Status> RemoveCollection(Context ctx);
  // Drops the embedding table, then the collection table.
  boost::asio::awaitable<Status> DropTables(Context ctx);
  void Close();

  const std::string& collectionUUID() const { return uuid_; }

 private:
  friend boost::asio::awaitable<Result<std::unique_ptr<Store>>> New(Context, std::vector<StoreOption>);
  Store(Settings s, std::shared_ptr<PgConn> conn, std::string uuid);
  boost::asio::awaitable<Result<std::vector<schema::Document>>> Query(Context ctx, std::string sql,
                                                                      std::vector<std::optional<std::string>> params,
                                                                      bool scored);
  Settings s_;
  std::shared_ptr<PgConn> conn_;
  std::string uuid_;
};

// Errors: "invalid options: missing postgres connection", then "invalid
// options: missing embedder"; a table name that fails the check (wrapped in
// "invalid options"); connection, statement and deadline errors of the
// database, unchanged. On failure the transaction is rolled back and the
// connection closed.
boost::asio::awaitable<Result<std::unique_ptr<Store>>> New(Context ctx, std::vector<StoreOption> options);

}  // namespace pontrel::quillet::vectorstores::pgvector
