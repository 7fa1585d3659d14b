/*
 * Saves documents as vectors in a Pinecone index and finds them again by similarity. New applies
 * the options to a Settings, validates it and moves it into a Store, whose two coroutines each
 * embed the text, build the JSON request by hand and post it through an IndexConnection that is
 * local to the call. The document text is folded into the metadata on upsert and lifted out again
 * on search, both under the same configured key. One process-wide counter, raised and lowered by
 * the connections, spans all stores.
 */
#include "quillet/vectorstores/pinecone/pinecone.h"

#include <atomic>
#include <cstdlib>

#include <boost/json/value.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strings.h"
#include "quillet/vectorstores/bounded.h"
#include "quillet/vectorstores/http_call.h"
#include "quillet/vectorstores/json_util.h"
#include "quillet/vectorstores/store_util.h"

namespace pontrel::quillet::vectorstores::pinecone {
namespace {

namespace json = boost::json;

// Atomic because stores driven from different threads change the same counter.
std::atomic<int> open_connections{0};

// The outer message carries the detail while the wrapped cause keeps the bare text and the kind,
// so callers can match on the cause: "invalid options: missing host" wraps "invalid options".
Error InvalidOptions(std::string_view what) {
  return WrapWithText(std::string(kErrInvalidOptions) + ": " + std::string(what),
                      Error(std::string(kErrInvalidOptions), ErrorKind::kInvalidArgument));
}

// Numbers as dynamic values hold them: 64-bit floats, at every depth.
json::value AsDynamic(const json::value& v) {
  // Integers above 2^53 lose precision here; 3 becomes 3.0.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_array()) {
    json::array out;
    for (const auto& e : v.get_array()) out.push_back(AsDynamic(e));
    return out;
  }
  if (v.is_object()) {
    json::object out;
    // Recursion rebuilds nested values, so {"a":[1,{"b":2}]} ends up with doubles at both levels
    // while the keys stay as they are.
    for (const auto& kv : v.get_object()) out[kv.key()] = AsDynamic(kv.value());
    return out;
  }
  return v;
}

// The connection to the index host for one namespace. It holds no socket
// of its own (requests go through the library's pooled client); it exists
// so that each call's connection has one owner that closes it.
class IndexConnection {
 public:
  // The base URL, namespace and key are copied, so the connection does not depend on the Settings
  // after construction.
  IndexConnection(const Settings& s, std::string ns)
      : base_(s.scheme + "://" + s.host), ns_(std::move(ns)), key_(s.apiKey) {
    ++open_connections;
  }
  ~IndexConnection() { --open_connections; }
  // A copy would lower the counter on destruction without having raised it, so copying is deleted,
  // which also rules out implicit moves.
  IndexConnection(const IndexConnection&) = delete;
  IndexConnection& operator=(const IndexConnection&) = delete;

  const std::string& name_space() const { return ns_; }

  // ctx and doer are held by reference across the suspension, so the caller must keep them alive
  // until the await finishes; both callers await it directly from their own frame. Path and body
  // are taken by value and live in this coroutine's frame.
  boost::asio::awaitable<Result<json::value>> Post(const Context& ctx, httputil::Doer& doer,
                                                   std::string path, std::string body) const {
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Api-Key", key_);
    headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("X-Pinecone-API-Version", "2024-07");
    auto answer = co_await SendHTTP(ctx, doer, std::string("POST"), base_ + path, std::move(headers),
                                    std::move(body));
    if (!answer) co_return Fail(answer.error());
    // Any 2xx passes: 201 is accepted, 300 is an error that carries the answer's body.
    if (answer->status < 200 || answer->status > 299) {
      co_return Fail("pinecone: status " + std::to_string(answer->status) + ": " + answer->body);
    }
    // A body that does not parse is an error too, even for an upsert, whose parsed answer is
    // otherwise unused.
    co_return platform::json::Parse(answer->body);
  }

 private:
  std::string base_;
  std::string ns_;
  std::string key_;
};

class Store final : public VectorStore {
 public:
  // doer_ reads s_.http_client, not s, because s has already been moved from. This relies on s_
  // being declared before doer_, since members are initialised in declaration order.
  explicit Store(Settings s) : s_(std::move(s)), doer_(DoerOrDefault(s_.http_client)) {}

  boost::asio::awaitable<Result<std::vector<std::string>>> AddDocuments(
      Context ctx, std::vector<schema::Document> documents, std::vector<Option> options) override {
    Options opts = BuildOptions(options);
    // An empty per-call namespace means "not given", so the store's own applies. conn is a local
    // of the coroutine, so its destructor runs on each co_return below.
    IndexConnection conn(s_, opts.NameSpace.empty() ? s_.nameSpace : opts.NameSpace);
    std::vector<std::string> texts;
    for (const auto& d : documents) texts.push_back(d.PageContent);
    auto vectors = co_await Bounded(ctx, s_.embedder->EmbedDocuments(texts));
    if (!vectors) co_return Fail(vectors.error());
    // The loop below indexes documents by vector position, so unequal counts would pair texts with
    // the wrong vectors or read past the end.
    if (vectors->size() != documents.size()) co_return Fail(std::string(kErrEmbedderWrongNumberVectors));
    std::vector<std::string> ids;
    std::string body = R"({"vectors":[)";
    for (size_t i = 0; i < vectors->size(); ++i) {
      json::object meta = documents[i].Metadata;
      // Set after the metadata is copied in, so the page text replaces an existing entry under the
      // same key.
      meta[s_.textKey] = documents[i].PageContent;
      auto meta_text = platform::json::TryWrite(AsDynamic(meta));
      // Nothing has been sent yet, so metadata that cannot be written fails the whole batch before
      // the index is touched.
      if (!meta_text) co_return Fail(meta_text.error());
      // Ids are made here in document order and handed back only once the upsert has succeeded, so
      // ids[i] belongs to documents[i].
      ids.push_back(NewUUID());
      if (i) body.push_back(',');
      body += R"({"id":)";
      platform::json::AppendString(body, ids.back());
      body += R"(,"values":)";
      AppendVector(body, (*vectors)[i]);
      body += R"(,"metadata":)" + *meta_text + "}";
    }
    body += R"(],"namespace":)";
    platform::json::AppendString(body, conn.name_space());
    body += "}";
    auto answer = co_await conn.Post(ctx, *doer_, std::string("/vectors/upsert"), std::move(body));
    if (!answer) co_return Fail(answer.error());
    co_return ids;
  }

  boost::asio::awaitable<Result<std::vector<schema::Document>>> SimilaritySearch(
      Context ctx, std::string query, int num_documents, std::vector<Option> options) override {
    Options opts = BuildOptions(options);
    IndexConnection conn(s_, opts.NameSpace.empty() ? s_.nameSpace : opts.NameSpace);
    const float t = opts.ScoreThreshold;
    // Both ends are allowed. The check comes before embedding, so a bad threshold costs neither an
    // embedder call nor a request.
    if (t < 0 || t > 1) co_return Fail(std::string(kErrInvalidScoreThreshold));
    auto vector = co_await Bounded(ctx, s_.embedder->EmbedQuery(std::move(query)));
    if (!vector) co_return Fail(vector.error());
    std::string body = R"({"namespace":)";
    platform::json::AppendString(body, conn.name_space());
    body += R"(,"topK":)";
    platform::json::AppendUint(body, static_cast<uint32_t>(num_documents));
    body += R"(,"vector":)";
    AppendVector(body, *vector);
    body += R"(,"includeValues":true,"includeMetadata":true})";
    auto answer = co_await conn.Post(ctx, *doer_, std::string("/query"), std::move(body));
    if (!answer) co_return Fail(answer.error());
    std::vector<schema::Document> docs;
    const json::object* root = answer->if_object();
    if (root == nullptr) co_return Fail("pinecone: unexpected query answer");
    auto matches = platform::json::GetArray(*root, "matches");
    if (!matches) co_return Fail(matches.error());
    // An answer without matches is a successful empty search, not an error.
    if (*matches == nullptr) co_return docs;
    for (const json::value& m : **matches) {
      const json::object* match = m.if_object();
      if (match == nullptr) co_return Fail("pinecone: unexpected query answer");
      auto meta_ptr = platform::json::GetObject(*match, "metadata");
      if (!meta_ptr) co_return Fail(meta_ptr.error());
      // A copy, because the text is removed from it below. A match without metadata gets an empty
      // object and so fails the text check next.
      json::object meta = *meta_ptr ? AsDynamic(**meta_ptr).get_object() : json::object();
      auto it = meta.find(s_.textKey);
      // One match without a string text fails the whole search, dropping the documents already
      // collected. This runs before the score filter, so a match below the threshold can fail it
      // as well.
      if (it == meta.end() || !it->value().is_string()) co_return Fail(std::string(kErrMissingTextKey));
      schema::Document doc;
      doc.PageContent = std::string(it->value().get_string());
      // The text must be copied out first, since erasing destroys the value the iterator points
      // to.
      meta.erase(it);
      auto score = platform::json::GetDouble(*match, "score");
      if (!score) co_return Fail(score.error());
      doc.Score = static_cast<float>(*score);
      doc.Metadata = std::move(meta);
      // Filtering happens here, after the index has applied topK, so fewer than num_documents may
      // come back. With 0.5 a score of 0.49 is dropped and 0.5 is kept; with 0 the filter is off
      // and even -0.2 stays.
      if (t > 0 && doc.Score < t) continue;
      docs.push_back(std::move(doc));
    }
    co_return docs;
  }

 private:
  Settings s_;
  std::shared_ptr<httputil::Doer> doer_;
};

}  // namespace

StoreOption WithHost(std::string host) {
  return [host = std::string(platform::text::TrimPrefix(host, "https://"))](Settings& s) { s.host = host; };
}
StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder) {
  // The lambda copies rather than moves its capture into the Settings, so one option can be
  // applied to several stores, which then share the embedder.
  return [embedder = std::move(embedder)](Settings& s) { s.embedder = embedder; };
}
StoreOption WithAPIKey(std::string key) {
  return [key = std::move(key)](Settings& s) { s.apiKey = key; };
}
StoreOption WithNameSpace(std::string name_space) {
  return [name_space = std::move(name_space)](Settings& s) { s.nameSpace = name_space; };
}
StoreOption WithHTTPClient(std::shared_ptr<httputil::Doer> client) {
  return [client = std::move(client)](Settings& s) { s.http_client = client; };
}
StoreOption WithScheme(std::string scheme) {
  return [scheme = std::move(scheme)](Settings& s) { s.scheme = scheme; };
}
StoreOption WithSchemeForTest(std::string scheme) {
  return [scheme = std::move(scheme)](Settings& s) { s.scheme = scheme; };
}

int OpenIndexConnections() { return open_connections.load(); }

Result<std::unique_ptr<VectorStore>> New(std::vector<StoreOption> options) {
  Settings s;
  // Applied in order, so a later option overrides an earlier one. Empty functions are skipped
  // because calling one would throw.
  for (const StoreOption& o : options) {
    if (o) o(s);
  }
  if (s.host.empty()) return Fail(InvalidOptions("missing host"));
  if (!s.embedder) return Fail(InvalidOptions("missing embedder"));
  // The environment is read only when no option gave a key, so an explicit key wins. getenv
  // returns null for an unset variable, and a std::string must not be assigned from null.
  if (s.apiKey.empty()) {
    const char* env = std::getenv("PINECONE_API_KEY");
    if (env != nullptr) s.apiKey = env;
  }
  if (s.apiKey.empty()) {
    return Fail(InvalidOptions(
        "missing api key. Pass it as an option or set the PINECONE_API_KEY environment variable"));
  }
  return std::unique_ptr<VectorStore>(new Store(std::move(s)));
}

}  // namespace pontrel::quillet::vectorstores::pinecone
