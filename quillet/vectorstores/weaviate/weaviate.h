#pragma once
// The Weaviate store: documents as objects of one Weaviate class, searched
// with the GraphQL API and written with the batch REST API, every
// operation confined to one namespace through a property of the objects.
//
// Wire form, under <scheme>://<host>:
//   search  POST /v1/graphql {"query":"{Get{<Class>(nearVector:{vector:[...],certainty:<t>},
//           where:{...},limit:<n>){text nameSpace _additional{certainty}}}}"}
//   batch   POST /v1/batch/objects {"objects":[{"class","id","vector","properties"}...]}
// with "Authorization: Bearer <key>" only when the key is not empty.
//
// Names that go into the GraphQL text (the class, the text and namespace
// keys, the paths and operators of filters) must match
// ^[_A-Za-z][_0-9A-Za-z]*$; string values are escaped. Nothing from a
// caller is spliced into the query unchecked.
//
// Per-call options: NameSpace, ScoreThreshold (search), Filters (a Where),
// Embedder, Deduplicater (adding).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/httputil/doer.h"
#include "quillet/vectorstores/vector_store.h"

namespace pontrel::quillet::vectorstores::weaviate {

inline constexpr std::string_view kErrInvalidOptions = "invalid options";
inline constexpr std::string_view kErrMissingTextKey = "missing text key in vector metadata";
inline constexpr std::string_view kErrEmbedderWrongNumberVectors =
    "number of vectors from embedder does not match number of documents";
inline constexpr std::string_view kErrEmptyResponse = "empty response";
inline constexpr std::string_view kErrInvalidResponse = "invalid response";
inline constexpr std::string_view kErrInvalidScoreThreshold = "score threshold must be between 0 and 1";
inline constexpr std::string_view kErrInvalidFilter = "invalid filter";

// A Weaviate where condition: an operator over a property path and one
// value, or "And"/"Or" over operands.
struct Where {
  std::string Operator;  // "Equal", "And", "GreaterThan", ...
  std::vector<std::string> Path;
  std::optional<std::string> ValueString;
  std::optional<std::string> ValueText;
  std::optional<int64_t> ValueInt;
  std::optional<double> ValueNumber;
  std::optional<bool> ValueBoolean;
  std::vector<Where> Operands;
};

struct Settings {
  std::shared_ptr<embeddings::Embedder> embedder;
  std::string textKey = "text";
  std::string nameSpaceKey = "nameSpace";
  std::string indexName;  // the class
  std::string nameSpace = "default";
  std::string host;    // with port
  std::string scheme;  // "http" or "https"
  std::optional<std::string> apiKey;
  std::shared_ptr<httputil::Doer> http_client;  // the library's default when null
};
using StoreOption = std::function<void(Settings&)>;

StoreOption WithHost(std::string host);
StoreOption WithAPIKey(std::string key);
StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder);
StoreOption WithNameSpace(std::string name_space);
StoreOption WithScheme(std::string scheme);
StoreOption WithIndexName(std::string name);
StoreOption WithHTTPClient(std::shared_ptr<httputil::Doer> client);

class Store final : public VectorStore {
 public:
  explicit Store(Settings s);
  boost::asio::awaitable<Result<std::vector<std::string>>> AddDocuments(
      Context ctx, std::vector<schema::Document> documents, std::vector<Option> options = {}) override;
  boost::asio::awaitable<Result<std::vector<schema::Document>>> SimilaritySearch(
      Context ctx, std::string query, int num_documents, std::vector<Option> options = {}) override;
  // The namespace's objects that match the filters, without a vector.
  boost::asio::awaitable<Result<std::vector<schema::Document>>> MetadataSearch(
      Context ctx, int num_documents, std::vector<Option> options = {});

 private:
  boost::asio::awaitable<Result<std::vector<schema::Document>>> Get(Context ctx,
                                                                    std::optional<std::string> near,
                                                                    int num_documents,
                                                                    const Options& opts);
  Settings s_;
  std::shared_ptr<httputil::Doer> doer_;
};

// Whether `name` may stand in a GraphQL text as a class, property or
// operator name: ^[_A-Za-z][_0-9A-Za-z]*$.
bool IsGraphQLName(std::string_view name);
// Appends `where` as a GraphQL input object. Every operator and path must
// be a GraphQL name and string values are escaped: "invalid filter:
// invalid name \"<name>\": names must match <pattern>" otherwise.
Status AppendWhere(std::string& out, const Where& where);

// Errors, in this order: "invalid options: missing indexName", "invalid
// options: missing scheme", "invalid options: missing host", "invalid
// options: missing embedder"; a class or key name that is no GraphQL name
// ("invalid options: invalid name \"<name>\": names must match <pattern>").
Result<std::unique_ptr<Store>> New(std::vector<StoreOption> options);

}  // namespace pontrel::quillet::vectorstores::weaviate
