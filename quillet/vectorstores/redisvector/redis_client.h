#pragma once
// RedisClient: how the Redis store reaches a Redis server with the search
// module, and its one implementation over hiredis. Documents are written as
// hashes ("Hmset", all of one batch pipelined in one round trip), indexes
// are checked (FT.INFO), created (FT.CREATE) and dropped (FT.DROPINDEX),
// and vector searches (FT.SEARCH) are decoded into documents.
//
// The implementation holds one connection, opened by NewRedisClient and
// closed by Close() or the destructor. Commands run one at a time on the
// blocking pool; each waits on the socket at most until the call's
// deadline, and a stop request shuts the socket down, so a call never
// outlives its Context by more than a moment. A connection cut that way is
// not used again.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "quillet/schema/document.h"
#include "quillet/vectorstores/context.h"
#include "quillet/vectorstores/redisvector/index_schema.h"

namespace pontrel::quillet::vectorstores::redisvector {

struct AddDocsResult {
  std::vector<std::string> keys;  // in document order, also on failure
  Status error;                   // every failed write, texts joined by "\n"
};

struct SearchResult {
  int64_t total = 0;
  std::vector<schema::Document> documents;
};

class RedisClient {
 public:
  virtual ~RedisClient() = default;
  virtual boost::asio::awaitable<Result<std::string>> AddDocWithHash(Context ctx, std::string prefix,
                                                                     schema::Document doc) = 0;
  virtual boost::asio::awaitable<AddDocsResult> AddDocsWithHash(Context ctx, std::string prefix,
                                                                std::vector<schema::Document> docs) = 0;
  // False for an empty name and for any error (a lost connection too).
  virtual boost::asio::awaitable<bool> CheckIndexExists(Context ctx, std::string index) = 0;
  // "empty redis index name"; nothing when the index exists; else FT.CREATE
  // over hashes with the prefix "doc:<index>".
  virtual boost::asio::awaitable<Status> CreateIndexIfNotExists(Context ctx, std::string index,
                                                                IndexSchema schema) = 0;
  virtual boost::asio::awaitable<Status> DropIndex(Context ctx, std::string index,
                                                   bool delete_documents) = 0;
  // Each match: text from "content", score from "distance" (0 when not a
  // number), every other field but "content_vector" as a string, and "id"
  // = the hash key when no "id" field came back.
  virtual boost::asio::awaitable<Result<SearchResult>> Search(Context ctx, IndexVectorSearch search) = 0;
  // Closes the connection; later calls fail.
  virtual void Close() = 0;
};

// Connects to the server of a "redis://[[user]:password@]host[:port][/db]"
// URL (AUTH and SELECT when the URL asks, then PING). "rediss://" is
// refused: "rediss URLs are not supported: this Redis client library has
// no TLS". URL and connection errors are returned.
boost::asio::awaitable<Result<std::unique_ptr<RedisClient>>> NewRedisClient(Context ctx, std::string url);

// The "Hmset" arguments of one document and its key: "<prefix>:<id>", the
// id being the metadata's "ids", else "keys", else a new UUID.
Args HashCommand(const std::string& prefix, const schema::Document& doc, std::string* key);

}  // namespace pontrel::quillet::vectorstores::redisvector
