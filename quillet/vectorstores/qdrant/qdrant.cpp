/*
 * Keeps documents as points in one Qdrant collection and searches them by vector over REST. New
 * checks the options and parses the base URL, and the Store then embeds the text, assembles a JSON
 * body by hand and passes it to Send, which builds the URL and headers for both operations. Search
 * answers go through Decode, which turns points back into documents. The page text travels in the
 * payload under the content key, so upsert and search must use the same key.
 */
#include "quillet/vectorstores/qdrant/qdrant.h"

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strconv.h"
#include "quillet/vectorstores/bounded.h"
#include "quillet/vectorstores/http_call.h"
#include "quillet/vectorstores/json_util.h"
#include "quillet/vectorstores/store_util.h"

namespace pontrel::quillet::vectorstores::qdrant {
namespace {

namespace json = boost::json;

// The wrapped cause holds the bare text and the invalid argument kind; the outer message adds
// which option is missing.
Error InvalidOptions(std::string_view what) {
  return WrapWithText(std::string(kErrInvalidOptions) + ": " + std::string(what),
                      Error(std::string(kErrInvalidOptions), ErrorKind::kInvalidArgument));
}

// The base path with `segments` joined after it, dot segments resolved, as
// a URL path join does.
std::string JoinPath(std::string_view base, const std::vector<std::string>& segments) {
  // Shared by all calls of add, so the segments continue where the base path stopped. Base "/api/"
  // with "collections", "docs" and "points" gives "/api/collections/docs/points".
  std::vector<std::string> parts;
  auto add = [&](std::string_view text) {
    size_t start = 0;
    // The bound is inclusive so that the piece after the last slash is handled; start then becomes
    // size + 1 and the loop ends. Empty text yields one empty piece, which is skipped.
    while (start <= text.size()) {
      size_t slash = text.find('/', start);
      if (slash == std::string_view::npos) slash = text.size();
      std::string_view part = text.substr(start, slash - start);
      // Going up from the root has no effect: "/../a" gives "/a". Empty pieces and "." are
      // dropped, so doubled and trailing slashes disappear.
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      start = slash + 1;
    }
  };
  add(base);
  for (const std::string& s : segments) add(s);
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// Returns text that is spliced straight into the search body, so it has to be a complete JSON
// value; no filter becomes the literal null.
Result<std::string> FilterJSON(const std::any& filters) {
  if (!filters.has_value()) return std::string("null");
  // any_cast matches the exact stored type, so only these three Boost.JSON types are accepted. A
  // string holding JSON text, for example, ends in the unsupported type error.
  if (const auto* v = std::any_cast<json::value>(&filters)) return platform::json::TryWrite(*v);
  if (const auto* o = std::any_cast<json::object>(&filters)) return platform::json::TryWrite(*o);
  if (const auto* a = std::any_cast<json::array>(&filters)) {
    return platform::json::TryWrite(json::value(*a));
  }
  return Fail(std::string("json: unsupported type: ") + filters.type().name());
}

Error APIError(std::string_view task, const std::string& body) {
  return Error(std::string(task) + ": " + body);
}

class Store final : public VectorStore {
 public:
  Store(Settings s, boost::urls::url base) : s_(std::move(s)), base_(std::move(base)) {
    doer_ = DoerOrDefault(s_.http_client);
  }

  boost::asio::awaitable<Result<std::vector<std::string>>> AddDocuments(
      Context ctx, std::vector<schema::Document> documents, std::vector<Option>) override {
    // Returns before the embedder or the server is called.
    if (documents.empty()) co_return std::vector<std::string>{};
    std::vector<std::string> texts;
    texts.reserve(documents.size());
    for (const auto& d : documents) texts.push_back(d.PageContent);
    auto vectors = co_await Bounded(ctx, s_.embedder->EmbedDocuments(texts));
    if (!vectors) co_return Fail(vectors.error());
    // Points are matched by position in the request, so a missing vector would leave ids and
    // payloads without a partner.
    if (vectors->size() != documents.size()) {
      co_return Fail("number of vectors from embedder does not match number of documents");
    }
    std::vector<std::string> ids;
    // The batch form is columnar: ids, payloads and vectors are parallel arrays, as in
    // {"batch":{"ids":["u1"],"payloads":[{...}],"vectors":[[1,0]]}}. Entry i of each describes the
    // same point, so all three loops must run in document order.
    std::string body = R"({"batch":{"ids":[)";
    for (size_t i = 0; i < documents.size(); ++i) {
      ids.push_back(NewUUID());
      if (i) body.push_back(',');
      platform::json::AppendString(body, ids.back());
    }
    body += R"(],"payloads":[)";
    for (size_t i = 0; i < documents.size(); ++i) {
      json::object payload = documents[i].Metadata;
      // Overwrites an entry the caller's metadata may already hold under this key. The other
      // values are written as they are, without turning integers into floats.
      payload[s_.contentKey] = documents[i].PageContent;
      auto text = platform::json::TryWrite(payload);
      // Payloads are written before anything is sent, so one that cannot be written rejects the
      // whole batch.
      if (!text) co_return Fail(text.error());
      if (i) body.push_back(',');
      body += *text;
    }
    body += R"(],"vectors":[)";
    for (size_t i = 0; i < vectors->size(); ++i) {
      if (i) body.push_back(',');
      AppendVector(body, (*vectors)[i]);
    }
    body += "]}}";
    std::vector<std::string> segments{std::string("collections"), s_.collectionName,
                                      std::string("points")};
    auto answer = co_await Send(ctx, std::string("PUT"), std::move(segments), std::move(body));
    if (!answer) co_return Fail(answer.error());
    // Only 200 counts as success, so even another 2xx status is reported with the answer's body.
    // The ids are returned only past this point.
    if (answer->status != 200) co_return Fail(APIError("upserting vectors", answer->body));
    co_return ids;
  }

  boost::asio::awaitable<Result<std::vector<schema::Document>>> SimilaritySearch(
      Context ctx, std::string query, int num_documents, std::vector<Option> options) override {
    Options opts = BuildOptions(options);
    const float t = opts.ScoreThreshold;
    // Both ends are allowed, and a value outside fails before the embedder is called.
    if (t < 0 || t > 1) co_return Fail(std::string(kErrInvalidScoreThreshold));
    // Written now but checked only after embedding, so when both fail the caller sees the
    // embedder's error.
    auto filter = FilterJSON(opts.Filters);
    auto vector = co_await Bounded(ctx, s_.embedder->EmbedQuery(std::move(query)));
    if (!vector) co_return Fail(vector.error());
    if (!filter) co_return Fail(filter.error());
    // Keys in this order: the server reads them by name, but a fixed order
    // keeps the request reproducible.
    std::string body = R"({"vector":)";
    AppendVector(body, *vector);
    body += R"(,"filter":)" + *filter + R"(,"limit":)";
    platform::json::AppendInt(body, num_documents);
    body += R"(,"score_threshold":)";
    // The threshold goes to the server, 0 included, and Decode does not filter by score again.
    platform::json::AppendFloat(body, t);
    body += R"(,"with_vector":false,"with_payload":true})";
    std::vector<std::string> segments{std::string("collections"), s_.collectionName,
                                      std::string("points"), std::string("search")};
    auto answer = co_await Send(ctx, std::string("POST"), std::move(segments), std::move(body));
    if (!answer) co_return Fail(answer.error());
    if (answer->status != 200) co_return Fail(APIError("querying collection", answer->body));
    co_return Decode(answer->body);
  }

 private:
  // ctx is a reference held across the await, so it must outlive the call; both callers await Send
  // directly while their own copy is alive.
  boost::asio::awaitable<Result<HTTPAnswer>> Send(const Context& ctx, std::string method,
                                                  std::vector<std::string> segments,
                                                  std::string body) {
    // Works on a copy, so base_ stays the same for later calls.
    boost::urls::url url = base_;
    // path() returns the decoded path and set_path encodes it again, so a space in the collection
    // name is sent as %20.
    url.set_path(JoinPath(base_.path(), segments));
    // Asks Qdrant to answer only once the change is applied, so points can be searched as soon as
    // AddDocuments returns. It is appended to searches as well.
    std::string text = std::string(url.buffer()) + "?wait=true";
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Content-Type", "application/json");
    // New does not require a key, so this header may go out with an empty value.
    headers.emplace_back("api-Key", s_.apiKey);
    co_return co_await SendHTTP(ctx, *doer_, std::move(method), std::move(text), std::move(headers),
                                std::move(body));
  }

  // All or nothing: the first malformed point fails the whole answer, and documents decoded before
  // it are dropped.
  Result<std::vector<schema::Document>> Decode(const std::string& body) const {
    auto parsed = platform::json::Parse(body);
    if (!parsed) return Fail(parsed.error());
    std::vector<schema::Document> docs;
    const json::object* root = parsed->if_object();
    if (root == nullptr) return Fail("json: cannot unmarshal search answer: not an object");
    auto results = platform::json::GetArray(*root, "result");
    if (!results) return Fail(results.error());
    // No result list without an error means no hits, which is a successful empty answer.
    if (*results == nullptr) return docs;
    for (const json::value& r : **results) {
      const json::object* point = r.if_object();
      if (point == nullptr) return Fail("json: cannot unmarshal search result: not an object");
      auto payload = platform::json::GetObject(*point, "payload");
      if (!payload) return Fail(payload.error());
      auto score = platform::json::GetDouble(*point, "score");
      if (!score) return Fail(score.error());
      // Copied because the content entry is erased below; a point without a payload gets an empty
      // object and fails the next check.
      json::object meta = *payload ? **payload : json::object();
      auto it = meta.find(s_.contentKey);
      if (it == meta.end() || !it->value().is_string()) {
        return Fail("payload does not contain content key '" + s_.contentKey + "'");
      }
      schema::Document doc;
      // Must come before the erase, which destroys the string the iterator refers to.
      doc.PageContent = std::string(it->value().get_string());
      meta.erase(it);
      doc.Metadata = std::move(meta);
      doc.Score = static_cast<float>(*score);
      docs.push_back(std::move(doc));
    }
    return docs;
  }

  Settings s_;
  boost::urls::url base_;
  std::shared_ptr<httputil::Doer> doer_;
};

}  // namespace

StoreOption WithAPIKey(std::string key) {
  return [key = std::move(key)](Settings& s) { s.apiKey = key; };
}
StoreOption WithCollectionName(std::string name) {
  return [name = std::move(name)](Settings& s) { s.collectionName = name; };
}
StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder) {
  return [embedder = std::move(embedder)](Settings& s) { s.embedder = embedder; };
}
StoreOption WithURL(std::string url) {
  return [url = std::move(url)](Settings& s) { s.qdrantURL = url; };
}
StoreOption WithHTTPClient(std::shared_ptr<httputil::Doer> client) {
  return [client = std::move(client)](Settings& s) { s.http_client = client; };
}

Result<std::unique_ptr<VectorStore>> New(std::vector<StoreOption> options) {
  Settings s;
  // Later options override earlier ones, and empty functions are skipped because calling one would
  // throw.
  for (const StoreOption& o : options) {
    if (o) o(s);
  }
  // Checked in a fixed order, so with several options missing the collection name is reported
  // first, then the URL, then the embedder.
  if (s.collectionName.empty()) return Fail(InvalidOptions("missing collection name"));
  if (s.qdrantURL.empty()) return Fail(InvalidOptions("missing Qdrant URL"));
  if (!s.embedder) return Fail(InvalidOptions("missing embedder"));
  auto parsed = boost::urls::parse_uri_reference(s.qdrantURL);
  if (!parsed) return Fail("parse " + platform::text::Quote(s.qdrantURL) + ": " + parsed.error().message());
  // The parsed result is only a view into s.qdrantURL. This copy owns its characters and has to be
  // made before s is moved away on the next line.
  boost::urls::url base(*parsed);
  return std::unique_ptr<VectorStore>(new Store(std::move(s), std::move(base)));
}

}  // namespace pontrel::quillet::vectorstores::qdrant
