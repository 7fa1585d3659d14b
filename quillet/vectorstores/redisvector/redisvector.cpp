#include "quillet/vectorstores/redisvector/redisvector.h"

#include <boost/json/value.hpp>

#include "quillet/vectorstores/bounded.h"

namespace pontrel::quillet::vectorstores::redisvector {
namespace {

namespace json = boost::json;

Error WrapFixed(std::string_view fixed, std::string_view detail) {
  return WrapWithText(std::string(fixed) + ": " + std::string(detail), Error(std::string(fixed)));
}

}  // namespace

StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder) {
  return [embedder = std::move(embedder)](Settings& s) { s.embedder = embedder; };
}
StoreOption WithConnectionURL(std::string url) {
  return [url = std::move(url)](Settings& s) { s.redisURL = url; };
}
StoreOption WithIndexName(std::string name, bool create_if_missing) {
  return [name = std::move(name), create_if_missing](Settings& s) {
    s.indexName = name;
    s.createIndexIfNotExists = create_if_missing;
  };
}
StoreOption WithSchema(SchemaGenerator generator) {
  return [generator = std::move(generator)](Settings& s) { s.schemaGenerator = generator; };
}

Result<Settings> ApplyClientOptions(std::vector<StoreOption> options) {
  Settings s;
  for (const StoreOption& o : options) {
    if (o) o(s);
  }
  if (!s.embedder) return Fail(WrapFixed(kErrInvalidOptions, "missing embedder"));
  if (s.indexName.empty()) return Fail(WrapFixed(kErrInvalidOptions, "missing index name"));
  if (s.schemaGenerator) {
    auto schema = s.schemaGenerator->Generate();
    if (!schema) return Fail(schema.error());
    s.indexSchema = std::move(*schema);
    s.schemaGenerator.reset();
  }
  return s;
}

boost::asio::awaitable<Result<std::unique_ptr<Store>>> New(Context ctx, std::vector<StoreOption> options) {
  auto s = ApplyClientOptions(std::move(options));
  if (!s) co_return Fail(s.error());
  auto client = co_await NewRedisClient(ctx, s->redisURL);
  if (!client) co_return Fail(client.error());
  if (!co_await (*client)->CheckIndexExists(ctx, s->indexName)) {
    if (!s->createIndexIfNotExists) {
      (*client)->Close();
      co_return Fail(std::string(kErrNotExistedIndex));
    }
    if (s->indexSchema) {
      Status created = co_await (*client)->CreateIndexIfNotExists(ctx, s->indexName, *s->indexSchema);
      if (!created) {
        (*client)->Close();
        co_return Fail(created.error());
      }
    }
  }
  co_return std::make_unique<Store>(std::move(*s), std::move(*client));
}

Store::Store(Settings s, std::unique_ptr<RedisClient> client)
    : s_(std::move(s)), client_(std::move(client)) {}

Store::~Store() { Close(); }

void Store::Close() {
  if (client_) client_->Close();
}

boost::asio::awaitable<Result<std::vector<std::string>>> Store::AddDocuments(
    Context ctx, std::vector<schema::Document> documents, std::vector<Option>) {
  if (documents.empty()) co_return std::vector<std::string>{};
  std::vector<std::string> texts;
  for (const auto& d : documents) texts.push_back(d.PageContent);
  auto vectors = co_await Bounded(ctx, s_.embedder->EmbedDocuments(texts));
  if (!vectors) co_return Fail(vectors.error());
  if (vectors->size() != documents.size()) co_return Fail(std::string(kErrInvalidEmbeddingVector));
  for (size_t i = 0; i < documents.size(); ++i) {
    documents[i].Metadata["content"] = documents[i].PageContent;
    json::array vec;
    for (float f : (*vectors)[i]) vec.push_back(static_cast<double>(f));
    documents[i].Metadata["content_vector"] = std::move(vec);
  }
  auto derived = GenerateSchemaWithMetadata(documents[0].Metadata);
  if (!derived) co_return Fail(derived.error());
  if (!s_.indexSchema) s_.indexSchema = *derived;
  if (s_.createIndexIfNotExists && !co_await client_->CheckIndexExists(ctx, s_.indexName)) {
    Status created = co_await client_->CreateIndexIfNotExists(ctx, s_.indexName, *derived);
    if (!created) co_return Fail(created.error());
  }
  auto written = co_await client_->AddDocsWithHash(ctx, "doc:" + s_.indexName, std::move(documents));
  if (!written.error) co_return Fail(written.error.error());
  co_return std::move(written.keys);
}

boost::asio::awaitable<Result<std::vector<schema::Document>>> Store::SimilaritySearch(
    Context ctx, std::string query, int num_documents, std::vector<Option> options) {
  Options opts = BuildOptions(options);
  const float t = opts.ScoreThreshold;
  if (t < 0 || t > 1) co_return Fail(std::string(kErrInvalidScoreThreshold));
  std::string pre_filter;
  if (opts.Filters.has_value()) {
    if (const auto* s = std::any_cast<std::string>(&opts.Filters)) {
      pre_filter = *s;
    } else {
      co_return Fail(std::string(kErrInvalidFilters));
    }
  }
  auto& embedder = opts.Embedder ? opts.Embedder : s_.embedder;
  auto vector = co_await Bounded(ctx, embedder->EmbedQuery(std::move(query)));
  if (!vector) co_return Fail(vector.error());
  SearchOptions search_options;
  search_options.scoreThreshold = t;
  search_options.limit = num_documents;
  search_options.preFilters = pre_filter;
  if (s_.indexSchema) {
    for (const auto& key : s_.indexSchema->MetadataKeys()) search_options.returns.push_back(key);
  }
  auto search = NewIndexVectorSearch(s_.indexName, std::move(*vector), search_options);
  if (!search) co_return Fail(search.error());
  auto found = co_await client_->Search(ctx, std::move(*search));
  if (!found) co_return Fail(found.error());
  co_return std::move(found->documents);
}

boost::asio::awaitable<Status> Store::DropIndex(Context ctx, std::string index, bool delete_documents) {
  if (!co_await client_->CheckIndexExists(ctx, index)) co_return Fail(std::string(kErrNotExistedIndex));
  Status dropped = co_await client_->DropIndex(ctx, std::move(index), delete_documents);
  co_return dropped;
}

}  // namespace pontrel::quillet::vectorstores::redisvector
