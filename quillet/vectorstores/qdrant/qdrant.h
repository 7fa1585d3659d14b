#pragma once
// The Qdrant store: documents as points of one collection of a Qdrant
// server, each document's text and metadata in the point's payload. It
// speaks the server's REST API itself: one PUT to upsert points, one POST
// to search them, through the library's HTTP client, with the key in the
// "api-Key" header (sent also when empty). A store holds no connection.
//
// Per-call options: AddDocuments reads none; SimilaritySearch reads
// ScoreThreshold and Filters (any JSON value: boost::json::value, object or
// array, sent unchanged as the search's "filter").

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/httputil/doer.h"
#include "quillet/vectorstores/vector_store.h"

namespace pontrel::quillet::vectorstores::qdrant {

inline constexpr std::string_view kErrInvalidOptions = "invalid options";

struct Settings {
  std::shared_ptr<embeddings::Embedder> embedder;  // required
  std::string collectionName;                      // required
  std::string qdrantURL;                           // required: base URL of the server
  std::string apiKey;
  std::string contentKey = "content";  // payload key of the text
  std::shared_ptr<httputil::Doer> http_client;  // the library's default when null
};
using StoreOption = std::function<void(Settings&)>;

StoreOption WithAPIKey(std::string key);
StoreOption WithCollectionName(std::string name);
StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder);
StoreOption WithURL(std::string url);
StoreOption WithHTTPClient(std::shared_ptr<httputil::Doer> client);

// Errors, in this order: "invalid options: missing collection name",
// "invalid options: missing Qdrant URL", "invalid options: missing
// embedder"; a URL that does not parse. Sends nothing.
//
// SimilaritySearch errors: "score threshold must be between 0 and 1"
// (before anything is embedded or sent); "querying collection: <body>" for
// a status other than 200; "payload does not contain content key
// '<key>'". AddDocuments: "number of vectors from embedder does not match
// number of documents"; "upserting vectors: <body>".
Result<std::unique_ptr<VectorStore>> New(std::vector<StoreOption> options);

}  // namespace pontrel::quillet::vectorstores::qdrant
