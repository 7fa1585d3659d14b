#include "data_session/data_session.h"

#include <algorithm>
#include <mutex>

#include <boost/url/parse.hpp>

#include "data_session/routines.h"
#include "logger/logger.h"
#include "platform/encoding/base64.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"
#include "quillet/vectorstores/bounded.h"
#include "quillet/vectorstores/chroma/chroma.h"
#include "quillet/vectorstores/pgvector/pgvector.h"
#include "quillet/vectorstores/pinecone/pinecone.h"
#include "quillet/vectorstores/qdrant/qdrant.h"
#include "quillet/vectorstores/redisvector/redisvector.h"
#include "quillet/vectorstores/weaviate/weaviate.h"
#include "switches/switches.h"

namespace pontrel::data_session {
namespace {

namespace vs = quillet::vectorstores;
using quillet::schema::Document;
using vs::Context;

constexpr std::string_view kFilterKeyPattern = "^[a-zA-Z0-9_.-]{1,128}$";
constexpr std::string_view kPGIdentifierPattern = "^[a-zA-Z_][a-zA-Z0-9_]{0,62}$";

bool IsFilterKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool IsPGIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto head = [](char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!head(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool ChainIsNotFound(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (IsNotFound(*at)) return true;
  }
  return false;
}

// The pgvector records whose schema transaction has run. A reload hands
// out new records, so their first store runs it again; an entry goes when
// its record does.
class PreparedSchemas {
 public:
  bool Contains(const std::shared_ptr<const models::Datasource>& d) {
    std::lock_guard lock(mu_);
    std::erase_if(ready_, [](const auto& w) { return w.expired(); });
    for (const auto& w : ready_) {
      if (!w.owner_before(d) && !d.owner_before(w)) return true;
    }
    return false;
  }
  void Add(const std::shared_ptr<const models::Datasource>& d) {
    std::lock_guard lock(mu_);
    ready_.push_back(d);
  }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<const models::Datasource>> ready_;  // guarded by mu_
};

PreparedSchemas& Prepared() {
  static PreparedSchemas* schemas = new PreparedSchemas();
  return *schemas;
}

std::string NotFoundText(uint64_t id) {
  return "datasource with id " + std::to_string(id) + " not found";
}

// Secrets to keep out of error texts: the connection string (and its form
// without scheme), a password inside it, and the keys.
std::vector<std::string> SecretsOf(const models::Datasource& d) {
  std::vector<std::string> out;
  auto add = [&out](std::string s) {
    if (s.size() >= 3) out.push_back(std::move(s));
  };
  add(d.db_conn_string);
  for (std::string_view scheme : {"https://", "http://", "postgres://", "postgresql://"}) {
    if (d.db_conn_string.starts_with(scheme)) add(d.db_conn_string.substr(scheme.size()));
  }
  // "password=..." of a key/value string.
  if (size_t at = d.db_conn_string.find("password="); at != std::string::npos) {
    size_t start = at + 9;
    size_t end = d.db_conn_string.find(' ', start);
    std::string pw = d.db_conn_string.substr(start, end == std::string::npos ? end : end - start);
    if (pw.size() >= 2 && (pw.front() == '\'')) pw = pw.substr(1, pw.size() - 2);
    add(pw);
  }
  // "scheme://user:password@host" of a URL.
  if (size_t sep = d.db_conn_string.find("://"); sep != std::string::npos) {
    size_t at = d.db_conn_string.find('@', sep + 3);
    size_t colon = d.db_conn_string.find(':', sep + 3);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      add(d.db_conn_string.substr(colon + 1, at - colon - 1));
    }
  }
  add(d.db_conn_api_key);
  add(d.embed_api_key);
  // Longest first, so that a secret inside another goes with it.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

Error RedactSecrets(const models::Datasource& d, const Error& error) {
  std::string text = error.message();
  bool changed = false;
  for (const std::string& secret : SecretsOf(d)) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
      at += 10;
      changed = true;
    }
  }
  if (!changed) return error;
  // The cause chain holds the same texts: it stays behind.
  Error out(std::move(text));
  return out;
}

Status ValidateMetadataFilterKey(std::string_view key) {
  bool ok = !key.empty() && key.size() <= 128;
  for (char c : key) ok = ok && IsFilterKeyChar(c);
  if (ok) return {};
  return Fail("invalid metadata filter key " + platform::text::Quote(key) + ": keys must match " +
              std::string(kFilterKeyPattern));
}

Status ValidatePGTableName(std::string_view name) {
  if (name.empty()) return Fail("table name cannot be empty");
  auto parts = platform::text::Split(name, ".");
  if (parts.size() > 2) {
    return Fail("invalid table name " + platform::text::Quote(name) + ": expected [schema.]table");
  }
  for (auto part : parts) {
    if (!IsPGIdentifier(part)) {
      return Fail("invalid table name " + platform::text::Quote(name) +
                  ": identifiers must match " + std::string(kPGIdentifierPattern));
    }
  }
  return {};
}

void DecodeBase64Content(Document& doc) {
  auto it = doc.Metadata.find("encoding");
  if (it == doc.Metadata.end() || !it->value().is_string() || it->value().get_string() != "base64") {
    return;
  }
  Result<std::string> decoded = platform::encoding::Base64Decode(doc.PageContent);
  if (!decoded) {
    logger::Stderr().Error().Str("err", decoded.error().message()).Msg("error decoding base64 content");
    return;
  }
  doc.PageContent = std::move(*decoded);
}

namespace {

boost::asio::awaitable<Result<std::unique_ptr<vs::VectorStore>>> MakeStore(
    Context ctx, std::shared_ptr<const models::Datasource> ds,
    std::shared_ptr<quillet::embeddings::Embedder> embedder, bool chroma_existing_only) {
  using Out = Result<std::unique_ptr<vs::VectorStore>>;
  const models::Datasource& d = *ds;
  const std::string& type = d.db_source_type;
  if (type == "redis") {
    std::vector<vs::redisvector::StoreOption> options;
    options.push_back(vs::redisvector::WithConnectionURL(d.db_conn_string));
    options.push_back(vs::redisvector::WithEmbedder(embedder));
    options.push_back(vs::redisvector::WithIndexName(d.db_name, false));
    auto store = co_await vs::redisvector::New(ctx, std::move(options));
    if (!store) co_return Fail(store.error());
    co_return Out(std::move(*store));
  }
  if (type == "chroma") {
    std::vector<vs::chroma::StoreOption> options;
    options.push_back(vs::chroma::WithChromaURL(d.db_conn_string));
    options.push_back(vs::chroma::WithEmbedder(embedder));
    options.push_back(vs::chroma::WithNameSpace(d.db_name));
    if (chroma_existing_only) options.push_back(vs::chroma::WithExistingCollectionOnly());
    auto store = co_await vs::Bounded(ctx, vs::chroma::New(std::move(options)));
    if (!store) co_return Fail(store.error());
    co_return Out(std::move(*store));
  }
  if (type == "qdrant") {
    if (auto parsed = boost::urls::parse_uri_reference(d.db_conn_string); !parsed) {
      co_return Fail("parse " + platform::text::Quote(d.db_conn_string) + ": " + parsed.error().message());
    }
    std::vector<vs::qdrant::StoreOption> options;
    options.push_back(vs::qdrant::WithAPIKey(d.db_conn_api_key));
    options.push_back(vs::qdrant::WithCollectionName(d.db_name));
    options.push_back(vs::qdrant::WithEmbedder(embedder));
    options.push_back(vs::qdrant::WithURL(d.db_conn_string));
    auto store = vs::qdrant::New(std::move(options));
    if (!store) co_return Fail(store.error());
    co_return Out(std::move(*store));
  }
  if (type == "pgvector") {
    const bool ready = Prepared().Contains(ds);
    std::vector<vs::pgvector::StoreOption> options;
    options.push_back(vs::pgvector::WithConnectionURL(d.db_conn_string));
    options.push_back(vs::pgvector::WithEmbedder(embedder));
    options.push_back(vs::pgvector::WithCollectionName(d.db_name));
    options.push_back(vs::pgvector::WithSchemaReady(ready));
    auto store = co_await vs::pgvector::New(ctx, std::move(options));
    if (!store) co_return Fail(store.error());
    if (!ready) Prepared().Add(ds);
    co_return Out(std::move(*store));
  }
  if (type == "pinecone") {
    std::vector<vs::pinecone::StoreOption> options;
    options.push_back(vs::pinecone::WithHost(d.db_conn_string));
    options.push_back(vs::pinecone::WithEmbedder(embedder));
    options.push_back(vs::pinecone::WithAPIKey(d.db_conn_api_key));
    options.push_back(vs::pinecone::WithNameSpace(d.db_name));
    if (d.db_conn_string.starts_with("http://")) {
      options.push_back(vs::pinecone::WithHost(d.db_conn_string.substr(7)));
      options.push_back(vs::pinecone::WithScheme("http"));
    }
    auto store = vs::pinecone::New(std::move(options));
    if (!store) co_return Fail(store.error());
    co_return Out(std::move(*store));
  }
  if (type == "weaviate") {
    auto parsed = boost::urls::parse_uri_reference(d.db_conn_string);
    if (!parsed) {
      co_return Fail("parse " + platform::text::Quote(d.db_conn_string) + ": " + parsed.error().message());
    }
    auto parts = platform::text::Split(d.db_name, ":");
    if (parts.size() != 2) co_return Fail("namespace must be in the form of indexName:namespace");
    std::vector<vs::weaviate::StoreOption> options;
    options.push_back(vs::weaviate::WithScheme(std::string(parsed->scheme())));
    options.push_back(vs::weaviate::WithHost(std::string(parsed->encoded_host_and_port())));
    options.push_back(vs::weaviate::WithAPIKey(d.db_conn_api_key));
    options.push_back(vs::weaviate::WithEmbedder(embedder));
    options.push_back(vs::weaviate::WithNameSpace(std::string(parts[1])));
    options.push_back(vs::weaviate::WithIndexName(std::string(parts[0])));
    auto store = vs::weaviate::New(std::move(options));
    if (!store) co_return Fail(store.error());
    co_return Out(std::move(*store));
  }
  co_return Fail("unsupported store type");
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<vs::VectorStore>>> GetStore(
    Context ctx, std::shared_ptr<const models::Datasource> datasource,
    std::shared_ptr<quillet::embeddings::Embedder> embedder) {
  co_return co_await MakeStore(ctx, std::move(datasource), std::move(embedder), false);
}

DataSession::DataSession(Sources sources, SessionOptions options)
    : sources_(std::move(sources)), options_(std::move(options)) {}

Result<std::unique_ptr<quillet::embeddings::Embedder>> DataSession::EmbedderFor(
    const models::Datasource& d) const {
  if (options_.get_embedder) return options_.get_embedder(d);
  return switches::GetEmbedder(d);
}

boost::asio::awaitable<Result<std::vector<Document>>> DataSession::Search(std::string query, int n) {
  std::vector<Document> out;
  for (const auto& [id, d] : sources_) {
    auto embedder = EmbedderFor(*d);
    if (!embedder) co_return Fail(RedactSecrets(*d, embedder.error()));
    const Context ctx = Context::WithTimeout(options_.timeout);
    // A Chroma collection that does not exist holds nothing to find; the
    // search does not create it.
    auto store = co_await MakeStore(ctx, d, std::move(*embedder), true);
    if (!store) {
      if (d->db_source_type == "chroma" && ChainIsNotFound(store.error())) continue;
      co_return Fail(RedactSecrets(*d, store.error()));
    }
    auto docs = co_await (*store)->SimilaritySearch(ctx, query, n);
    if (!docs) co_return Fail(RedactSecrets(*d, docs.error()));
    for (Document& doc : *docs) {
      DecodeBase64Content(doc);
      out.push_back(std::move(doc));
    }
  }
  co_return out;
}

boost::asio::awaitable<Result<std::vector<Document>>> DataSession::SearchByVector(
    uint64_t ds_id, std::vector<float> vector, int n) {
  auto it = sources_.find(ds_id);
  if (it == sources_.end()) co_return Fail(NotFoundText(ds_id));
  const std::shared_ptr<const models::Datasource>& d = it->second;
  auto embedder = EmbedderFor(*d);
  if (!embedder) co_return Fail(RedactSecrets(*d, embedder.error()));
  const Context ctx = Context::WithTimeout(options_.timeout);
  const std::string& type = d->db_source_type;
  // The store is built for what building checks (an existing Redis index,
  // the pgvector tables), then closed before the routine opens its own
  // connection. Chroma's would create a missing collection, so Chroma goes
  // straight to its routine.
  if (type != "chroma") {
    auto store = co_await MakeStore(ctx, d, std::move(*embedder), false);
    if (!store) co_return Fail(RedactSecrets(*d, store.error()));
  }
  Result<internal::Docs> docs;
  if (type == "chroma") {
    docs = co_await internal::SearchChromaByVector(ctx, *d, std::move(vector), n);
  } else if (type == "pgvector") {
    docs = co_await internal::SearchPGVectorByVector(ctx, *d, std::move(vector), n);
  } else if (type == "pinecone") {
    docs = co_await internal::SearchPineconeByVector(ctx, *d, std::move(vector), n);
  } else if (type == "weaviate") {
    docs = co_await internal::SearchWeaviateByVector(ctx, *d, std::move(vector), n);
  } else if (type == "qdrant") {
    docs = Fail("qdrant vector search requires SDK installation");
  } else {
    docs = Fail("redis vector search requires RediSearch module configuration");
  }
  if (!docs) co_return Fail(RedactSecrets(*d, docs.error()));
  for (Document& doc : *docs) DecodeBase64Content(doc);
  co_return std::move(*docs);
}

boost::asio::awaitable<Result<MetadataPage>> DataSession::QueryByMetadataOnly(
    uint64_t ds_id, std::map<std::string, std::string> filter, std::string filter_mode, int limit,
    int offset) {
  auto it = sources_.find(ds_id);
  if (it == sources_.end()) co_return Fail(NotFoundText(ds_id));
  const models::Datasource& d = *it->second;
  if (filter.empty()) co_return Fail("metadata filter cannot be empty");
  if (filter_mode != "AND" && filter_mode != "OR") filter_mode = "AND";
  if (limit < 1 || limit > 100) limit = 10;
  if (offset < 0) offset = 0;
  const Context ctx = Context::WithTimeout(options_.timeout);
  const std::string& type = d.db_source_type;
  Result<MetadataPage> page;
  if (type == "chroma") {
    page = co_await internal::QueryChromaByMetadata(ctx, d, filter, filter_mode, limit, offset);
  } else if (type == "pgvector") {
    page = co_await internal::QueryPGVectorByMetadata(ctx, d, filter, filter_mode, limit, offset);
  } else if (type == "pinecone") {
    page = co_await internal::QueryPineconeByMetadata(ctx, d, filter, filter_mode, limit, offset,
                                                      options_.pinecone_max_list_pages);
  } else if (type == "weaviate") {
    page = co_await internal::QueryWeaviateByMetadata(ctx, d, filter, filter_mode, limit, offset);
  } else {
    co_return Fail("query by metadata not supported for " + type + " vector store");
  }
  if (!page) co_return Fail(RedactSecrets(d, page.error()));
  for (Document& doc : page->documents) DecodeBase64Content(doc);
  co_return std::move(*page);
}

boost::asio::awaitable<Result<std::vector<quillet::embeddings::Vector>>> DataSession::CreateEmbedding(
    uint64_t ds_id, std::vector<std::string> texts) {
  if (sources_.empty()) co_return Fail("no datasources found");
  auto it = sources_.find(ds_id);
  if (it == sources_.end()) co_return Fail(NotFoundText(ds_id));
  const models::Datasource& d = *it->second;
  auto embedder = EmbedderFor(d);
  if (!embedder) co_return Fail(RedactSecrets(d, embedder.error()));
  std::shared_ptr<quillet::embeddings::Embedder> e = std::move(*embedder);
  const Context ctx = Context::WithTimeout(options_.timeout);
  auto vectors = co_await vs::Bounded(ctx, e->EmbedDocuments(texts));
  if (!vectors) co_return Fail(RedactSecrets(d, vectors.error()));
  co_return std::move(*vectors);
}

}  // namespace pontrel::data_session
