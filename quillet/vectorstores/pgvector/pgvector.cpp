/*
 * Builds the SQL for a PostgreSQL vector store and runs it from coroutines. New applies the
 * options to a Settings, checks everything that will be pasted into SQL, then connects and
 * resolves the collection's uuid in one blocking job, running Init unless a lookup already finds
 * the row. The resulting Store shares its connection with the jobs it starts and hands each
 * blocking database call to Blocking. Adds write under the uuid resolved at construction, while
 * searches find their collection by name. Both searches end in Query, which turns rows into
 * documents by column position.
 */
#include "quillet/vectorstores/pgvector/pgvector.h"

#include <cstdio>

#include <boost/json/value.hpp>

#include "platform/async/run_blocking.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"
#include "quillet/vectorstores/bounded.h"
#include "quillet/vectorstores/pgvector/pg_conn.h"
#include "quillet/vectorstores/store_util.h"

namespace pontrel::quillet::vectorstores::pgvector {
namespace {

namespace json = boost::json;

// Used only in the error text. IsIdentifier does the matching by hand, so the two must be changed
// together.
constexpr std::string_view kIdentifierPattern = "^[A-Za-z_][A-Za-z0-9_]{0,62}$";
// The three lock keys, always taken in this order.
constexpr const char* kLockExtension = "1573678846307946496";
constexpr const char* kLockCollectionTable = "1573678846307946495";
constexpr const char* kLockEmbeddingTable = "1573678846307946494";

// The message reads "fixed: detail", for example "invalid options: missing embedder", and the
// wrapped Error carries the fixed part alone.
Error WrapFixed(std::string_view fixed, std::string_view detail) {
  return WrapWithText(std::string(fixed) + ": " + std::string(detail), Error(std::string(fixed)));
}

// Accepts 1 to 63 ASCII characters; 63 bytes is also where PostgreSQL cuts identifiers by default.
// Names that pass need no quoting as far as their characters go, which matters because the SQL
// builders paste them in bare.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto head = [](char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!head(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Writes the bracketed text form that pgvector reads as a vector, with commas only between
// elements. An empty vector gives "[]".
std::string VectorText(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    out += FloatText(v[i]);
  }
  return out + "]";
}

// The text a filter value is compared with (the ->> text of a metadata
// key): strings as they are, other values as JSON.
std::string FilterValueText(const json::value& v) {
  // Writing a string as JSON would add quotes, and "en" in quotes never equals the bare en that
  // ->> returns. A number such as 2 goes through the JSON writer and is compared as the text 2.
  if (v.is_string()) return std::string(v.get_string());
  return platform::json::Write(v);
}

// PgConn calls return only when the server has answered, so they are run through here instead of
// directly in a coroutine. The job is moved in and therefore has to own what it uses.
template <class F>
auto Blocking(F fn) {
  return platform::async::RunBlocking(std::move(fn));
}

}  // namespace

// Checks the number of parts before the parts themselves, so "a.b.c" is reported for its shape.
// "public." splits into "public" and an empty part, which IsIdentifier refuses.
Status ValidateTableName(const std::string& name) {
  if (name.empty()) return Fail("table name cannot be empty");
  auto parts = platform::text::Split(name, ".");
  if (parts.size() > 2) {
    return Fail("invalid table name " + platform::text::Quote(name) + ": expected [schema.]table");
  }
  for (auto part : parts) {
    if (!IsIdentifier(part)) {
      return Fail("invalid table name " + platform::text::Quote(name) + ": identifiers must match " +
                  std::string(kIdentifierPattern));
    }
  }
  return {};
}

// UNIQUE (name) is more than a safeguard: the ON CONFLICT (name) upsert in Init needs a unique
// constraint on that column. The table name is pasted in as it is, so it must have passed
// ValidateTableName.
std::string CollectionTableSQL(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + table +
         " (\n\tname varchar,\n\tcmetadata json,\n\t\"uuid\" uuid NOT NULL,\n\tUNIQUE (name),\n\tPRIMARY KEY (uuid))";
}

// A dimension of 3 gives the column type vector(3); zero or less gives plain vector, which accepts
// rows of different lengths. ON DELETE CASCADE is what lets the deletion of a collection row take
// its documents along.
std::string EmbeddingTableSQL(const std::string& table, int vector_dimensions, const std::string& collection_table) {
  const std::string dims = vector_dimensions > 0 ? "(" + std::to_string(vector_dimensions) + ")" : "";
  return "CREATE TABLE IF NOT EXISTS " + table + " (\n\tcollection_id uuid,\n\tembedding vector" + dims +
         ",\n\tdocument varchar,\n\tcmetadata json,\n\t\"uuid\" uuid NOT NULL,\n"
         "\tCONSTRAINT vozizuzev_pg_embedding_collection_id_fkey\n"
         "\tFOREIGN KEY (collection_id) REFERENCES " + collection_table +
         " (uuid) ON DELETE CASCADE,\n\tPRIMARY KEY (uuid))";
}

std::string HNSWIndexSQL(const std::string& table, const HNSWIndex& index) {
  std::string head = "CREATE INDEX IF NOT EXISTS " + table + "_embedding_hnsw ON " + table +
                     " USING hnsw (embedding " + index.distanceFunction + ")";
  // Both numbers must be positive for either to be written. With m = 16 and efConstruction = 0 the
  // clause is left out and pgvector's own defaults apply.
  if (index.m > 0 && index.efConstruction > 0) {
    head += " WITH (m=" + std::to_string(index.m) + ", ef_construction = " + std::to_string(index.efConstruction) + ")";
  }
  return head;
}

// The text and the parameter list are built apart, so the numbering here must match the order in
// which SimilaritySearch fills its parameters.
std::string SimilaritySQL(const Settings& s, float threshold, size_t filter_count) {
  std::vector<std::string> conditions;
  // Zero means no threshold. Otherwise the minimum score becomes a maximum distance, since score =
  // 1 - distance: a threshold of 0.75 gives "data.distance < 0.250000". The comparison is strict,
  // so a score exactly at the threshold is left out.
  if (threshold != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(1.0f - threshold));
    conditions.push_back(std::string("data.distance < ") + buf);
  }
  // Filters start after the four fixed parameters: entry 0 uses $5 for the key and $6 for the
  // value, entry 1 uses $7 and $8.
  for (size_t i = 0; i < filter_count; ++i) {
    conditions.push_back("(data.cmetadata ->> $" + std::to_string(5 + 2 * i) + ") = $" + std::to_string(6 + 2 * i));
  }
  // TRUE keeps the WHERE clause valid when there is neither a threshold nor a filter.
  const std::string where = conditions.empty() ? "TRUE" : platform::text::Join(conditions, " AND ");
  const std::string& e = s.embeddingTableName;
  const std::string& c = s.collectionTableName;
  // pgvector raises an error when <=> meets vectors of different dimensions. MATERIALIZED makes
  // the server finish the vector_dims filter first; without it the planner may merge the steps and
  // compute a distance for a row the filter would have removed.
  return "WITH filtered_embedding_dims AS MATERIALIZED (\n"
         "\tSELECT * FROM " + e + " WHERE vector_dims(embedding) = $1\n)\n"
         "SELECT data.document, data.cmetadata, (1 - data.distance) AS score\nFROM (\n"
         "\tSELECT filtered_embedding_dims.*, embedding <=> $2 AS distance\n"
         "\tFROM filtered_embedding_dims\n"
         "\tJOIN " + c + " ON filtered_embedding_dims.collection_id = " + c + ".uuid\n"
         "\tWHERE " + c + ".name = $4) AS data\n"
         "WHERE " + where + "\nORDER BY data.distance\nLIMIT $3";
}

// Like the other With functions, this captures its value and copies it on each call, so one
// StoreOption can be applied to several Settings.
StoreOption WithConnectionURL(std::string url) {
  return [url = std::move(url)](Settings& s) { s.connURL = url; };
}
StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder) {
  return [embedder = std::move(embedder)](Settings& s) { s.embedder = embedder; };
}
StoreOption WithCollectionName(std::string name) {
  return [name = std::move(name)](Settings& s) { s.collectionName = name; };
}
StoreOption WithEmbeddingTableName(std::string name) {
  return [name = std::move(name)](Settings& s) { s.embeddingTableName = name; };
}
StoreOption WithCollectionTableName(std::string name) {
  return [name = std::move(name)](Settings& s) { s.collectionTableName = name; };
}
StoreOption WithCollectionMetadata(json::object metadata) {
  return [metadata = std::move(metadata)](Settings& s) { s.collectionMetadata = metadata; };
}
StoreOption WithPreDeleteCollection(bool pre_delete) {
  return [pre_delete](Settings& s) { s.preDeleteCollection = pre_delete; };
}
StoreOption WithVectorDimensions(int dims) {
  return [dims](Settings& s) { s.vectorDimensions = dims; };
}
StoreOption WithHNSWIndex(HNSWIndex index) {
  return [index = std::move(index)](Settings& s) { s.hnswIndex = index; };
}
StoreOption WithSchemaReady(bool ready) {
  return [ready](Settings& s) { s.schemaReady = ready; };
}

namespace {

// The schema steps and the collection row, in one transaction; the
// collection's uuid on success. On failure the transaction is rolled back
// (releasing the locks at once) when the connection still works.
Result<std::string> Init(PgConn& conn, const Context& ctx, const Settings& s, const std::string& fresh_uuid) {
  // The rollback runs under a background context because ctx may be the very thing that ended the
  // failed step. Its own result is ignored, and the caller gets the first error.
  auto fail = [&](const Error& e) -> Result<std::string> {
    if (!conn.broken()) conn.Exec(Context::Background(), "ROLLBACK");
    return Fail(e);
  };
  // Returns without fail, as no transaction has been opened yet.
  if (auto r = conn.Exec(ctx, "BEGIN"); !r) return Fail(r.error());
  const std::string lock = "SELECT pg_advisory_xact_lock($1)";
  // IF NOT EXISTS alone does not stop two sessions from colliding while both create the same
  // object, so a lock precedes each group of schema statements. The locks are held until the
  // transaction ends. The collection table comes first because the embedding table's foreign key
  // refers to it.
  std::vector<Statement> steps{
      {lock, {kLockExtension}},
      {"CREATE EXTENSION IF NOT EXISTS vector", {}},
      {lock, {kLockCollectionTable}},
      {CollectionTableSQL(s.collectionTableName), {}},
      {lock, {kLockEmbeddingTable}},
      {EmbeddingTableSQL(s.embeddingTableName, s.vectorDimensions, s.collectionTableName), {}},
      {"CREATE INDEX IF NOT EXISTS " + s.embeddingTableName + "_collection_id ON " + s.embeddingTableName +
           " (collection_id)",
       {}},
  };
  if (s.hnswIndex) steps.push_back({HNSWIndexSQL(s.embeddingTableName, *s.hnswIndex), {}});
  // Has to run before the insert below: with the old row gone, the insert meets no conflict and
  // fresh_uuid becomes the collection's uuid.
  if (s.preDeleteCollection) {
    steps.push_back({"DELETE FROM " + s.collectionTableName + " WHERE name = $1", {s.collectionName}});
  }
  Param metadata;
  if (s.collectionMetadata) metadata = platform::json::Write(*s.collectionMetadata);
  // On a name conflict only cmetadata changes and the row keeps its old uuid, so existing
  // documents stay attached. The column is overwritten even when no metadata was given.
  steps.push_back({"INSERT INTO " + s.collectionTableName +
                       " (uuid, name, cmetadata)\n\t\tVALUES($1, $2, $3) ON CONFLICT (name) DO\n\t\tUPDATE SET cmetadata = $3",
                   {fresh_uuid, s.collectionName, metadata}});
  for (const Statement& st : steps) {
    if (auto r = conn.Exec(ctx, st.sql, st.params); !r) return fail(r.error());
  }
  // Read back instead of returning fresh_uuid, which was not stored if the row already existed.
  auto row = conn.Exec(ctx, "SELECT uuid FROM " + s.collectionTableName + " WHERE name = $1 ORDER BY name limit 1",
                       {s.collectionName});
  if (!row) return fail(row.error());
  if (row->empty() || !(*row)[0][0]) return fail(Error("collection row not found after upsert"));
  if (auto r = conn.Exec(ctx, "COMMIT"); !r) return fail(r.error());
  return *(*row)[0][0];
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<Store>>> New(Context ctx, std::vector<StoreOption> options) {
  Settings s;
  // Options run in the order given, so a later one overrides an earlier one. Empty functions are
  // skipped.
  for (const StoreOption& o : options) {
    if (o) o(s);
  }
  if (s.connURL.empty()) co_return Fail(WrapFixed(kErrInvalidOptions, "missing postgres connection"));
  if (!s.embedder) co_return Fail(WrapFixed(kErrInvalidOptions, "missing embedder"));
  // These names go into SQL as text and cannot be bound as parameters, so they are checked before
  // a connection is opened. The embedding table is checked first, and the first failure is the one
  // reported.
  for (const std::string* table : {&s.embeddingTableName, &s.collectionTableName}) {
    if (Status v = ValidateTableName(*table); !v) co_return Fail(WrapFixed(kErrInvalidOptions, v.error().message()));
  }
  // The operator class is also pasted into the SQL. It must be a single identifier; unlike a table
  // name it may not carry a schema prefix.
  if (s.hnswIndex && !IsIdentifier(s.hnswIndex->distanceFunction)) {
    co_return Fail(WrapFixed(kErrInvalidOptions, "invalid operator class " +
                                                     platform::text::Quote(s.hnswIndex->distanceFunction)));
  }
  // Made here rather than on the pool, where the random source would set up
  // its per-thread state on a thread that outlives the test's checks.
  const std::string fresh_uuid = NewUUID();
  // Copies the settings, because the coroutine moves its own s into the Store once the job has
  // finished.
  auto job = [s, ctx, fresh_uuid]() -> Result<std::pair<std::shared_ptr<PgConn>, std::string>> {
    auto conn = PgConn::Connect(ctx, s.connURL);
    if (!conn) return Fail(conn.error());
    // Ping.
    if (auto r = (*conn)->Exec(ctx, "SELECT 1"); !r) return Fail(r.error());
    // The short path needs no schema transaction and leaves the stored metadata as it is. A
    // pre-delete has to go through Init. A failed lookup is not reported here: it falls through to
    // Init just as a missing row does.
    if (s.schemaReady && !s.preDeleteCollection) {
      auto row = (*conn)->Exec(ctx, "SELECT uuid FROM " + s.collectionTableName + " WHERE name = $1 limit 1",
                               {s.collectionName});
      if (row && !row->empty() && (*row)[0][0]) {
        return std::pair<std::shared_ptr<PgConn>, std::string>(std::move(*conn), *(*row)[0][0]);
      }
    }
    auto uuid = Init(**conn, ctx, s, fresh_uuid);
    if (!uuid) return Fail(uuid.error());  // the connection closes here
    return std::pair<std::shared_ptr<PgConn>, std::string>(std::move(*conn), std::move(*uuid));
  };
  auto made = co_await Blocking(std::move(job));
  if (!made) co_return Fail(made.error());
  // Store's constructor is private and New is a friend, so the object is made with a plain new;
  // std::make_unique could not reach the constructor.
  co_return std::unique_ptr<Store>(new Store(std::move(s), std::move(made->first), std::move(made->second)));
}

Store::Store(Settings s, std::shared_ptr<PgConn> conn, std::string uuid)
    : s_(std::move(s)), conn_(std::move(conn)), uuid_(std::move(uuid)) {}

Store::~Store() { Close(); }

// conn_ stays set, so the destructor calls PgConn::Close again after an explicit Close.
void Store::Close() {
  if (conn_) conn_->Close();
}

// Refuses options, drops duplicates, embeds what is left, then sends one insert per document in a
// single Batch. The returned ids follow the order of the documents that were kept.
boost::asio::awaitable<Result<std::vector<std::string>>> Store::AddDocuments(
    Context ctx, std::vector<schema::Document> documents, std::vector<Option> options) {
  Options opts = BuildOptions(options);
  // An empty filter object still counts as a value and is refused. The check comes before the
  // embedder, so a refused call embeds nothing.
  if (opts.ScoreThreshold != 0 || opts.Filters.has_value() || !opts.NameSpace.empty()) {
    co_return Fail(std::string(kErrUnsupportedOptions));
  }
  // A true result means the document is already known and is dropped. Doing this first spares the
  // embedder those texts.
  if (opts.Deduplicater) {
    std::vector<schema::Document> kept;
    for (auto& d : documents) {
      if (!opts.Deduplicater(ctx, d)) kept.push_back(std::move(d));
    }
    documents = std::move(kept);
  }
  std::vector<std::string> texts;
  for (const auto& d : documents) texts.push_back(d.PageContent);
  // An embedder passed with the call wins over the store's own.
  auto& embedder = opts.Embedder ? opts.Embedder : s_.embedder;
  if (documents.empty()) co_return std::vector<std::string>{};
  auto vectors = co_await Bounded(ctx, embedder->EmbedDocuments(texts));
  if (!vectors) co_return Fail(vectors.error());
  // Vectors are paired with documents by index below, so a different count would leave a document
  // without its vector or read past the end.
  if (vectors->size() != documents.size()) co_return Fail(std::string(kErrEmbedderWrongNumberVectors));
  std::vector<std::string> ids;
  std::vector<Statement> inserts;
  const std::string sql = "INSERT INTO " + s_.embeddingTableName +
                          " (uuid, document, embedding, cmetadata, collection_id)\n\t\tVALUES($1, $2, $3, $4, $5)";
  // Ids are made here, so they can be returned without asking the server. Rows point at uuid_, and
  // once that collection row is deleted the foreign key refuses further inserts.
  for (size_t i = 0; i < documents.size(); ++i) {
    ids.push_back(NewUUID());
    inserts.push_back({sql, {ids.back(), documents[i].PageContent, VectorText((*vectors)[i]),
                             platform::json::Write(documents[i].Metadata), uuid_}});
  }
  // The job holds its own reference, so the PgConn object stays alive while the statement runs
  // even if the Store is destroyed.
  auto conn = conn_;
  auto job = [conn, ctx, inserts = std::move(inserts)]() { return conn->Batch(ctx, inserts); };
  Status sent = co_await Blocking(std::move(job));
  if (!sent) co_return Fail(sent.error());
  co_return ids;
}

// Expects the document text in column 0, its metadata in column 1 and, when scored is set, the
// score in column 2. One row that cannot be parsed fails the whole call.
boost::asio::awaitable<Result<std::vector<schema::Document>>> Store::Query(
    Context ctx, std::string sql, std::vector<std::optional<std::string>> params, bool scored) {
  auto conn = conn_;
  auto job = [conn, ctx, sql = std::move(sql), params = std::move(params)]() { return conn->Exec(ctx, sql, params); };
  auto rows = co_await Blocking(std::move(job));
  if (!rows) co_return Fail(rows.error());
  std::vector<schema::Document> docs;
  for (const auto& row : *rows) {
    schema::Document doc;
    // A NULL document becomes an empty string.
    doc.PageContent = row[0].value_or("");
    if (row[1]) {
      auto meta = platform::json::Parse(*row[1]);
      if (!meta) co_return Fail(meta.error());
      // Metadata that is valid JSON but not an object is passed over, leaving the document's
      // metadata empty.
      if (meta->is_object()) doc.Metadata = meta->get_object();
    }
    if (scored && row.size() > 2 && row[2]) {
      auto score = platform::text::ParseFloat(*row[2], 32);
      if (!score) co_return Fail(score.error());
      doc.Score = static_cast<float>(*score);
    }
    docs.push_back(std::move(doc));
  }
  co_return docs;
}

boost::asio::awaitable<Result<std::vector<schema::Document>>> Store::SimilaritySearch(
    Context ctx, std::string query, int num_documents, std::vector<Option> options) {
  Options opts = BuildOptions(options);
  // NameSpace selects another collection by name for this call only. A name without a row joins
  // nothing and gives an empty result, not an error.
  const std::string collection = opts.NameSpace.empty() ? s_.collectionName : opts.NameSpace;
  const float t = opts.ScoreThreshold;
  if (t < 0 || t > 1) co_return Fail(std::string(kErrInvalidScoreThreshold));
  json::object filters;
  if (opts.Filters.has_value()) {
    // The pointer form of any_cast gives null for any other type instead of throwing, so a filter
    // passed as a string ends as "invalid filters".
    const auto* f = std::any_cast<json::object>(&opts.Filters);
    if (f == nullptr) co_return Fail(std::string(kErrInvalidFilters));
    filters = *f;
  }
  auto& embedder = opts.Embedder ? opts.Embedder : s_.embedder;
  auto vector = co_await Bounded(ctx, embedder->EmbedQuery(std::move(query)));
  if (!vector) co_return Fail(vector.error());
  // Fills $1 to $4 in the order SimilaritySQL numbers them. For a query vector of three elements
  // $1 is "3", which keeps vectors of other lengths out.
  std::vector<std::optional<std::string>> params{std::to_string(vector->size()), VectorText(*vector),
                                                 std::to_string(num_documents), collection};
  // Key and value go in as a pair, in the same count that is passed to SimilaritySQL as
  // filters.size().
  for (const auto& kv : filters) {
    params.emplace_back(std::string(kv.key()));
    params.emplace_back(FilterValueText(kv.value()));
  }
  co_return co_await Query(ctx, SimilaritySQL(s_, t, filters.size()), std::move(params), true);
}

boost::asio::awaitable<Result<std::vector<schema::Document>>> Store::Search(Context ctx, int num_documents,
                                                                            std::vector<Option> options) {
  Options opts = BuildOptions(options);
  const std::string collection = opts.NameSpace.empty() ? s_.collectionName : opts.NameSpace;
  json::object filters;
  if (opts.Filters.has_value()) {
    const auto* f = std::any_cast<json::object>(&opts.Filters);
    if (f == nullptr) co_return Fail(std::string(kErrInvalidFilters));
    filters = *f;
  }
  const std::string& e = s_.embeddingTableName;
  const std::string& c = s_.collectionTableName;
  // Here the limit is $1 and the collection $2, unlike the numbering in SimilaritySQL.
  std::vector<std::string> conditions{c + ".name = $2"};
  std::vector<std::optional<std::string>> params{std::to_string(num_documents), collection};
  for (const auto& kv : filters) {
    // The numbers come from the current size, so the condition must be built before its parameters
    // are added: with two parameters present the first filter gets $3 and $4.
    conditions.push_back("(" + e + ".cmetadata ->> $" + std::to_string(params.size() + 1) + ") = $" +
                         std::to_string(params.size() + 2));
    params.emplace_back(std::string(kv.key()));
    params.emplace_back(FilterValueText(kv.value()));
  }
  // There is no ORDER BY, so the server decides which rows fill the limit and in what order.
  std::string sql = "SELECT " + e + ".document, " + e + ".cmetadata FROM " + e + " JOIN " + c + " ON " + e +
                    ".collection_id = " + c + ".uuid WHERE " + platform::text::Join(conditions, " AND ") +
                    " LIMIT $1";
  co_return co_await Query(ctx, std::move(sql), std::move(params), false);
}

// Deletes by name and leaves the tables in place. The store keeps its old uuid_, which no longer
// refers to a row afterwards.
boost::asio::awaitable<Status> Store::RemoveCollection(Context ctx) {
  auto conn = conn_;
  auto job = [conn, ctx, sql = "DELETE FROM " + s_.collectionTableName + " WHERE name = $1",
              name = s_.collectionName]() -> Status {
    auto r = conn->Exec(ctx, sql, {name});
    if (!r) return Fail(r.error());
    return {};
  };
  Status removed = co_await Blocking(std::move(job));
  co_return removed;
}

// Removes the tables for all collections kept in them, not just this store's. The order matters:
// PostgreSQL refuses to drop the collection table while the embedding table's foreign key refers
// to it.
boost::asio::awaitable<Status> Store::DropTables(Context ctx) {
  auto conn = conn_;
  auto job = [conn, ctx, e = s_.embeddingTableName, c = s_.collectionTableName]() -> Status {
    for (const std::string* t : {&e, &c}) {
      if (auto r = conn->Exec(ctx, "DROP TABLE IF EXISTS " + *t); !r) return Fail(r.error());
    }
    return {};
  };
  Status dropped = co_await Blocking(std::move(job));
  co_return dropped;
}

}  // namespace pontrel::quillet::vectorstores::pgvector
