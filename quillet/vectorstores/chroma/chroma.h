#pragma once
// The Chroma store: documents in one collection of a Chroma server, each
// with the store's namespace under a metadata key, so that every search is
// confined to that namespace.
//
// New checks the server (heartbeat) and gets or creates the collection
// named after the namespace, with the collection metadata "hnsw:space" set
// to the distance function; a store's search costs one query besides.
// Scores are 1 minus the distance.
//
// Per-call options: AddDocuments refuses Embedder, a ScoreThreshold other
// than 0 and Filters ("unsupported options") and reads NameSpace;
// SimilaritySearch refuses Embedder and reads NameSpace, ScoreThreshold and
// Filters (a boost::json::object; any other kind is ignored).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quillet/vectorstores/chroma/chroma_client.h"
#include "quillet/vectorstores/vector_store.h"

namespace pontrel::quillet::vectorstores::chroma {

inline constexpr std::string_view kErrInvalidScoreThreshold = "score threshold must be between 0 and 1";
inline constexpr std::string_view kErrUnexpectedResponseLength = "unexpected length of response";
inline constexpr std::string_view kErrNewClient = "error creating collection";
inline constexpr std::string_view kErrAddDocument = "error adding document";
inline constexpr std::string_view kErrRemoveCollection = "error resetting collection";
inline constexpr std::string_view kErrUnsupportedOptions = "unsupported options";
inline constexpr std::string_view kErrInvalidOptions = "invalid options";

struct Settings {
  std::string distanceFunction = "l2";
  std::string chromaURL;           // CHROMA_URL when left empty
  std::string openaiAPIKey;        // OPENAI_API_KEY
  std::string openaiOrganization;  // OPENAI_ORGANIZATION
  std::string nameSpace = "vozizuzev";
  std::string nameSpaceKey = "nameSpace";
  std::shared_ptr<embeddings::Embedder> embedder;
  std::shared_ptr<httputil::Doer> http_client;  // the library's default when null
  // Use an existing collection only: New fails with the server's not-found
  // answer (kind kNotFound, as the cause) instead of creating it.
  bool existingOnly = false;
};
using StoreOption = std::function<void(Settings&)>;

StoreOption WithChromaURL(std::string url);
StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder);
StoreOption WithNameSpace(std::string name_space);
StoreOption WithDistanceFunction(std::string name);
StoreOption WithNameSpaceKey(std::string key);
StoreOption WithHTTPClient(std::shared_ptr<httputil::Doer> client);
StoreOption WithExistingCollectionOnly();

class Store final : public VectorStore {
 public:
  boost::asio::awaitable<Result<std::vector<std::string>>> AddDocuments(
      Context ctx, std::vector<schema::Document> documents, std::vector<Option> options = {}) override;
  boost::asio::awaitable<Result<std::vector<schema::Document>>> SimilaritySearch(
      Context ctx, std::string query, int num_documents, std::vector<Option> options = {}) override;
  // Deletes the store's collection on the server: "error resetting
  // collection(<name>): <cause>".
  boost::asio::awaitable<Status> RemoveCollection(Context ctx = {});

  const Collection& collection() const { return *collection_; }

 private:
  friend boost::asio::awaitable<Result<std::unique_ptr<Store>>> New(std::vector<StoreOption>);
  Store(Settings s, Client client, Collection collection)
      : s_(std::move(s)), client_(std::move(client)), collection_(std::move(collection)) {}
  Settings s_;
  std::optional<Client> client_;
  std::optional<Collection> collection_;
};

// Errors: "invalid options: missing chroma URL. Pass it as an option or set
// the CHROMA_URL environment variable"; "invalid options: missing embedder
// or openai api key"; the client's own (URL, heartbeat); "error creating
// collection: <cause>" (an empty namespace among them). Construction talks to
// the server without a deadline, as the callers expect.
boost::asio::awaitable<Result<std::unique_ptr<Store>>> New(std::vector<StoreOption> options);

// The embedding function the store hands the client: the embedder itself.
std::shared_ptr<EmbeddingFunction> NewEmbedderFunction(std::shared_ptr<embeddings::Embedder> embedder);

// The where clause a metadata filter translates to, as JSON text, or
// nullopt for nothing. Floats are narrowed to 32 bits and written in their
// shortest form.
std::optional<std::string> TranslateFilter(const boost::json::object& filter);
// A search result's metadata record as plain values.
boost::json::object MetadataToMap(const boost::json::object& record);

}  // namespace pontrel::quillet::vectorstores::chroma
