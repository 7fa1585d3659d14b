#pragma once
// The Pinecone store: documents as vectors of one Pinecone index, in one
// namespace of it, each document's text and metadata in the vector's
// metadata (the text under "text").
//
// Wire form (the index's data plane, REST over https to the index host,
// every request with the headers "Api-Key: <key>", "Content-Type:
// application/json" and "X-Pinecone-API-Version: 2024-07"):
//   upsert  POST https://<host>/vectors/upsert
//           {"vectors":[{"id":<uuid>,"values":[<float>...],"metadata":{...}}...],
//            "namespace":<ns>}
//   query   POST https://<host>/query
//           {"namespace":<ns>,"topK":<k>,"vector":[<float>...],
//            "includeValues":true,"includeMetadata":true}
//           answer {"matches":[{"id","score","values","metadata"}...]}
// Metadata travels as dynamic values: every number becomes a 64-bit float
// (an integer comes back as a float), strings, booleans, nulls, lists and
// maps as they are.
//
// Each call opens its own index connection and closes it before it
// returns, on every path. Per-call options: NameSpace (both operations)
// and ScoreThreshold (search); the others are ignored.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/httputil/doer.h"
#include "quillet/vectorstores/vector_store.h"

namespace pontrel::quillet::vectorstores::pinecone {

inline constexpr std::string_view kErrInvalidOptions = "invalid options";
inline constexpr std::string_view kErrMissingTextKey = "missing text key in vector metadata";
inline constexpr std::string_view kErrEmbedderWrongNumberVectors =
    "number of vectors from embedder does not match number of documents";
inline constexpr std::string_view kErrInvalidScoreThreshold = "score threshold must be between 0 and 1";

struct Settings {
  std::shared_ptr<embeddings::Embedder> embedder;  // required
  std::string host;                                // required; without "https://"
  std::string apiKey;                              // PINECONE_API_KEY when left empty
  std::string textKey = "text";
  std::string nameSpace;
  std::shared_ptr<httputil::Doer> http_client;  // the library's default when null
  // The index host is reached over https; tests against a plain-HTTP fake
  // set "http" (WithSchemeForTest).
  std::string scheme = "https";
};
using StoreOption = std::function<void(Settings&)>;

// Drops one leading "https://".
StoreOption WithHost(std::string host);
StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder);
StoreOption WithAPIKey(std::string key);
StoreOption WithNameSpace(std::string name_space);
StoreOption WithHTTPClient(std::shared_ptr<httputil::Doer> client);
StoreOption WithSchemeForTest(std::string scheme);
// "http" for an index host that serves plain HTTP (a local emulator named
// by an "http://" URL); "https" otherwise.
StoreOption WithScheme(std::string scheme);

// Errors, in this order: "invalid options: missing host", "invalid
// options: missing embedder", "invalid options: missing api key. Pass it
// as an option or set the PINECONE_API_KEY environment variable". Sends
// nothing.
//
// SimilaritySearch: "score threshold must be between 0 and 1" (after the
// index connection was opened, which is then closed); "missing text key in
// vector metadata" when any match lacks its text (no partial list);
// "pinecone: status <n>: <body>" for an error answer.
Result<std::unique_ptr<VectorStore>> New(std::vector<StoreOption> options);

// Index connections open right now, all stores together (to see that every
// call closes its own).
int OpenIndexConnections();

}  // namespace pontrel::quillet::vectorstores::pinecone
