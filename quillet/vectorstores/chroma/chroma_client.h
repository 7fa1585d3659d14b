#pragma once
// A client of the Chroma server's version 2 HTTP API: heartbeat, getting
// (and creating) collections by name, and adding to, querying, reading and
// deleting them. It addresses the tenant and database named by
// CHROMA_TENANT and CHROMA_DATABASE (else "default_tenant" and
// "default_database"), under the base URL with "/api/v2" appended unless it
// ends so already.
//
// Texts are embedded by the collection's embedding function; queries use its
// document operation too (a list of one text). Every call is bounded by its
// Context. A Client and its Collections are read-only after construction
// and may serve several coroutines at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "quillet/embeddings/embedder.h"
#include "quillet/httputil/doer.h"
#include "quillet/vectorstores/context.h"

namespace pontrel::quillet::vectorstores::chroma {

// Turns texts into the vectors a collection stores.
class EmbeddingFunction {
 public:
  virtual ~EmbeddingFunction() = default;
  virtual boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> EmbedDocuments(
      std::vector<std::string> texts) = 0;
  virtual boost::asio::awaitable<Result<embeddings::Vector>> EmbedQuery(std::string text) = 0;
};

// One group per query text, closest first.
struct QueryResult {
  std::vector<std::vector<std::string>> ids;
  std::vector<std::vector<std::string>> documents;
  std::vector<std::vector<boost::json::object>> metadatas;
  std::vector<std::vector<float>> distances;
};

// Entries in stored order.
struct GetResult {
  std::vector<std::string> ids;
  std::vector<std::string> documents;
  std::vector<boost::json::object> metadatas;
};

class Collection {
 public:
  Collection() = default;  // a handle to nothing, until assigned
  Collection(std::shared_ptr<const struct ClientCore> core, std::string id, std::string name,
             std::shared_ptr<EmbeddingFunction> ef);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }

  // Embeds `documents` and stores all entries in one request. The three
  // lists are parallel. Refuses an empty list ("at least one document is
  // required to add") before anything is embedded or sent.
  boost::asio::awaitable<Result<void>> Add(Context ctx, std::vector<std::string> ids,
                                           std::vector<std::string> documents,
                                           std::vector<boost::json::object> metadatas) const;
  // Asks for documents, metadatas and distances always. `n_results` of 0
  // or less is refused ("nResults must be greater than 0") before anything
  // is embedded or sent. `where_json` (a where clause as JSON text, see
  // TranslateFilter in chroma.h) is sent when not empty.
  boost::asio::awaitable<Result<QueryResult>> Query(Context ctx, std::vector<std::string> texts,
                                                    int n_results, std::string where_json = {}) const;
  // The same with the query vectors given: nothing is embedded, so a
  // collection without embedding function can answer it.
  boost::asio::awaitable<Result<QueryResult>> QueryEmbeddings(
      Context ctx, std::vector<embeddings::Vector> vectors, int n_results,
      std::string where_json = {}) const;
  // Entries whose metadata matches `where_json` (all when empty), at most
  // `limit` (no limit when 0) after skipping `offset`, with documents and
  // metadatas.
  boost::asio::awaitable<Result<GetResult>> Get(Context ctx, std::string where_json, int limit,
                                                int offset) const;

 private:
  std::shared_ptr<const struct ClientCore> core_;
  std::string id_;
  std::string name_;
  std::shared_ptr<EmbeddingFunction> ef_;
};

class Client {
 public:
  // Fails for a URL that is not an absolute http or https URL.
  static Result<Client> New(std::string base_url, std::shared_ptr<httputil::Doer> doer = nullptr);

  boost::asio::awaitable<Status> Heartbeat(Context ctx) const;
  // The collection of that name, created with `metadata` when missing. An
  // empty name is refused before sending.
  boost::asio::awaitable<Result<Collection>> GetOrCreateCollection(
      Context ctx, std::string name, boost::json::object metadata,
      std::shared_ptr<EmbeddingFunction> ef) const;
  // The existing collection of that name; the server's not-found answer
  // when there is none. Creates nothing.
  boost::asio::awaitable<Result<Collection>> GetCollection(Context ctx, std::string name,
                                                           std::shared_ptr<EmbeddingFunction> ef) const;
  boost::asio::awaitable<Status> DeleteCollection(Context ctx, std::string name) const;

  // Where requests go: ".../api/v2/tenants/<t>/databases/<d>".
  const std::string& database_url() const;

 private:
  explicit Client(std::shared_ptr<const ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<const ClientCore> core_;
};

// A metadata record as the server takes it: strings, integers, floats and
// booleans only; anything else is refused ("unsupported metadata value of
// type <kind> for key <key>").
Result<boost::json::object> MetadataFromMap(const boost::json::object& map);

}  // namespace pontrel::quillet::vectorstores::chroma
