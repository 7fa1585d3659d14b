/*
 * Stores documents in a Chroma collection and finds them again by similarity. New gathers settings
 * from options and environment, checks the server, picks an embedding function and opens the
 * collection; the resulting Store keeps all of that for later calls. AddDocuments turns documents
 * into ids, texts and metadata records, and SimilaritySearch turns a filter into Chroma's where
 * clause and distances into scores. A namespace is no separate place on the server but a metadata
 * entry: it is written under nameSpaceKey when adding and matched under the same key when
 * searching, so both calls must agree on that key.
 */
#include "quillet/vectorstores/chroma/chroma.h"

#include <cstdlib>

#include "platform/json/writer.h"
#include "quillet/embeddings/embedder.h"
#include "quillet/llms/openai/openai_llm.h"
#include "quillet/vectorstores/bounded.h"
#include "quillet/vectorstores/store_util.h"

namespace pontrel::quillet::vectorstores::chroma {
namespace {

namespace json = boost::json;

Error Fixed(std::string_view text, ErrorKind kind = ErrorKind::kOther) {
  return Error(std::string(text), kind);
}
// "<fixed>: <detail>", the fixed error kept as the cause.
Error WrapFixed(std::string_view fixed, std::string_view detail) {
  // Meant for failures detected in this file, where no lower error exists; WrapCause is for those
  // handed up by a call.
  return WrapWithText(std::string(fixed) + ": " + std::string(detail), Fixed(fixed));
}
// "<fixed>: <cause>", the cause kept.
Error WrapCause(std::string_view fixed, const Error& cause) {
  return WrapWithText(std::string(fixed) + ": " + cause.message(), cause);
}

// An unset variable and one set to an empty value both give an empty string, so callers need just
// one test, empty().
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Adapts the library's Embedder to the interface that collections expect, sharing ownership so
// that the embedder lives as long as the collection using it.
class EmbedderFunction final : public EmbeddingFunction {
 public:
  explicit EmbedderFunction(std::shared_ptr<embeddings::Embedder> e) : e_(std::move(e)) {}
  boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> EmbedDocuments(
      std::vector<std::string> texts) override {
    // Passed as an lvalue because an embedder may rewrite the texts in place, for instance to
    // replace newlines. The vector is this coroutine's own copy, so the caller's texts stay as
    // they were.
    co_return co_await e_->EmbedDocuments(texts);
  }
  boost::asio::awaitable<Result<embeddings::Vector>> EmbedQuery(std::string text) override {
    co_return co_await e_->EmbedQuery(std::move(text));
  }

 private:
  std::shared_ptr<embeddings::Embedder> e_;
};

// Where clauses, as JSON text.
std::string Clause(std::string_view key, std::string_view op, std::string_view operand) {
  // Key and operator are quoted and escaped here, but the operand is pasted in unchanged and must
  // already be JSON text. Clause("age", "$gte", "3") gives {"age":{"$gte":3}}; a string operand
  // has to be quoted by the caller.
  std::string out = "{";
  platform::json::AppendString(out, key);
  out += ":{";
  platform::json::AppendString(out, op);
  out += ":";
  out += operand;
  out += "}}";
  return out;
}

// Joins finished clauses without looking into them. An empty list would give an empty "$and", so
// callers check for that first.
std::string And(const std::vector<std::string>& clauses) {
  std::string out = R"({"$and":[)";
  for (size_t i = 0; i < clauses.size(); ++i) {
    if (i) out.push_back(',');
    out += clauses[i];
  }
  return out + "]}";
}

std::string FloatJSON(double d) {
  std::string out;
  // Narrowing to float drops digits beyond single precision: 16777217.0 is written with the value
  // 16777216.
  platform::json::AppendFloat(out, static_cast<float>(d));
  return out;
}

// Gives no clause for null, lists, objects and unsigned integers, which the caller then leaves out
// of the filter.
std::optional<std::string> Equality(std::string_view key, const json::value& v) {
  if (v.is_bool()) return Clause(key, "$eq", v.get_bool() ? "true" : "false");
  if (v.is_int64()) return Clause(key, "$eq", std::to_string(v.get_int64()));
  if (v.is_double()) return Clause(key, "$eq", FloatJSON(v.get_double()));
  if (v.is_string()) return Clause(key, "$eq", platform::json::Quote(v.get_string()));
  return std::nullopt;
}

// A list whose every element is an object (the only kind "$and" takes).
bool IsListOfMaps(const json::value& v) {
  // An empty list does not count, so an empty "$and" is treated as if it were absent.
  if (!v.is_array() || v.get_array().empty()) return false;
  for (const auto& e : v.get_array()) {
    if (!e.is_object()) return false;
  }
  return true;
}

// Unlike the check above, an empty list passes, so "$in" with no values still yields a clause with
// an empty list.
bool IsListOfStrings(const json::value& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return false;
  }
  return true;
}

}  // namespace

// Translates a filter into where text, or nullopt when nothing in it can be translated. For
// example {"ns":"a","age":{"$gte":3}} becomes {"$and":[{"ns":{"$eq":"a"}},{"age":{"$gte":3}}]}.
// Values and operators it does not know add no clause and raise no error.
std::optional<std::string> TranslateFilter(const json::object& filter) {
  // A usable "$and" decides the whole result: its elements are translated recursively and other
  // keys beside it are not read.
  if (auto it = filter.find("$and"); it != filter.end() && IsListOfMaps(it->value())) {
    std::vector<std::string> clauses;
    for (const auto& e : it->value().get_array()) {
      if (auto c = TranslateFilter(e.get_object())) clauses.push_back(std::move(*c));
    }
    if (clauses.empty()) return std::nullopt;
    return And(clauses);
  }
  std::vector<std::string> clauses;
  for (const auto& kv : filter) {
    // Reached when "$and" is not a non-empty list of objects. Skipping it keeps it from being
    // taken for a metadata key.
    if (kv.key() == "$and") continue;
    const json::value& v = kv.value();
    // A bare value is shorthand for equality, so {"ns":"a"} means the same as {"ns":{"$eq":"a"}}.
    if (!v.is_object()) {
      if (auto c = Equality(kv.key(), v)) clauses.push_back(std::move(*c));
      continue;
    }
    // Each operator gives a clause of its own, so two operators on one key end up joined by "$and"
    // like two separate keys.
    for (const auto& op : v.get_object()) {
      const json::value& operand = op.value();
      if (op.key() == "$eq") {
        if (auto c = Equality(kv.key(), operand)) clauses.push_back(std::move(*c));
      } else if (op.key() == "$in" && IsListOfStrings(operand)) {
        std::string list = "[";
        for (size_t i = 0; i < operand.get_array().size(); ++i) {
          if (i) list.push_back(',');
          platform::json::AppendString(list, operand.get_array()[i].get_string());
        }
        clauses.push_back(Clause(kv.key(), "$in", list + "]"));
      } else if (op.key() == "$gte" && operand.is_double()) {
        clauses.push_back(Clause(kv.key(), "$gte", FloatJSON(operand.get_double())));
      } else if (op.key() == "$gte" && operand.is_int64()) {
        // Integers are written digit for digit; sending them through FloatJSON would round large
        // ones.
        clauses.push_back(Clause(kv.key(), "$gte", std::to_string(operand.get_int64())));
      }
    }
  }
  if (clauses.empty()) return std::nullopt;
  // A single clause stands by itself, without the "$and" around it.
  if (clauses.size() == 1) return std::move(clauses[0]);
  return And(clauses);
}

// Keeps scalar values and drops null, lists and objects, so a document's metadata comes back flat.
json::object MetadataToMap(const json::object& record) {
  json::object out;
  for (const auto& kv : record) {
    const json::value& v = kv.value();
    if (v.is_string() || v.is_int64() || v.is_double() || v.is_bool()) {
      out[kv.key()] = v;
    } else if (v.is_uint64()) {
      out[kv.key()] = static_cast<int64_t>(v.get_uint64());
    }
  }
  return out;
}

std::shared_ptr<EmbeddingFunction> NewEmbedderFunction(std::shared_ptr<embeddings::Embedder> embedder) {
  return std::make_shared<EmbedderFunction>(std::move(embedder));
}

StoreOption WithChromaURL(std::string url) {
  // The value is captured by copy and assigned by copy, so the same option can be applied to
  // several Settings. Nothing is checked until New runs the options.
  return [url = std::move(url)](Settings& s) { s.chromaURL = url; };
}
StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder) {
  return [embedder = std::move(embedder)](Settings& s) { s.embedder = embedder; };
}
StoreOption WithNameSpace(std::string name_space) {
  return [name_space = std::move(name_space)](Settings& s) { s.nameSpace = name_space; };
}
StoreOption WithDistanceFunction(std::string name) {
  return [name = std::move(name)](Settings& s) { s.distanceFunction = name; };
}
StoreOption WithNameSpaceKey(std::string key) {
  return [key = std::move(key)](Settings& s) { s.nameSpaceKey = key; };
}
StoreOption WithHTTPClient(std::shared_ptr<httputil::Doer> client) {
  return [client = std::move(client)](Settings& s) { s.http_client = client; };
}
StoreOption WithExistingCollectionOnly() {
  return [](Settings& s) { s.existingOnly = true; };
}

// The checks run from cheap to costly: settings first, then the server's heartbeat, and the
// collection last. A missing setting or an unreachable server thus fails before a collection is
// created.
boost::asio::awaitable<Result<std::unique_ptr<Store>>> New(std::vector<StoreOption> options) {
  Settings s;
  // Read before the options run, so that an option can override them. CHROMA_URL works the other
  // way round: it is looked up afterwards, and only if no option gave a URL.
  s.openaiAPIKey = Env("OPENAI_API_KEY");
  s.openaiOrganization = Env("OPENAI_ORGANIZATION");
  for (const StoreOption& o : options) {
    if (o) o(s);
  }
  if (s.chromaURL.empty()) s.chromaURL = Env("CHROMA_URL");
  if (s.chromaURL.empty()) {
    co_return Fail(WrapFixed(kErrInvalidOptions,
                             "missing chroma URL. Pass it as an option or set the CHROMA_URL "
                             "environment variable"));
  }
  // The key is needed just for the default embedder, so a caller who brings an embedder can do
  // without it.
  if (s.openaiAPIKey.empty() && !s.embedder) {
    co_return Fail(WrapFixed(kErrInvalidOptions, "missing embedder or openai api key"));
  }
  auto client = Client::New(s.chromaURL, s.http_client);
  if (!client) co_return Fail(client.error());
  if (Status beat = co_await client->Heartbeat(Context::Background()); !beat) {
    co_return Fail(beat.error());
  }
  std::shared_ptr<EmbeddingFunction> ef;
  // A given embedder wins even when an API key is present as well.
  if (s.embedder) {
    ef = NewEmbedderFunction(s.embedder);
  } else {
    std::vector<llms::openai::Option> openai_options{llms::openai::WithToken(s.openaiAPIKey)};
    if (!s.openaiOrganization.empty()) {
      // The OpenAI options have no ready-made setter for the organisation, so this lambda sets the
      // field directly.
      openai_options.push_back(
          [org = s.openaiOrganization](llms::openai::Options& o) { o.organization = org; });
    }
    auto llm = llms::openai::New(openai_options);
    if (!llm) co_return Fail(llm.error());
    std::shared_ptr<embeddings::EmbedderClient> embed_client(std::move(*llm));
    ef = NewEmbedderFunction(std::make_shared<embeddings::EmbedderImpl>(std::move(embed_client)));
  }
  json::object metadata;
  // The distance function travels as collection metadata and is passed only on the get-or-create
  // path; an existing collection opened by name is not sent it.
  metadata["hnsw:space"] = s.distanceFunction;
  // Result needs an initial value. This placeholder is never returned, since both branches below
  // overwrite it.
  Result<Collection> collection = Fail("no collection");
  if (s.existingOnly) {
    collection = co_await client->GetCollection(Context::Background(), s.nameSpace, ef);
  } else {
    collection = co_await client->GetOrCreateCollection(Context::Background(), s.nameSpace,
                                                        std::move(metadata), ef);
  }
  if (!collection) co_return Fail(WrapCause(kErrNewClient, collection.error()));
  co_return std::unique_ptr<Store>(new Store(std::move(s), std::move(*client), std::move(*collection)));
}

boost::asio::awaitable<Result<std::vector<std::string>>> Store::AddDocuments(
    Context ctx, std::vector<schema::Document> documents, std::vector<Option> options) {
  Options opts = BuildOptions(options);
  // These options have a meaning for searches but not for adding, so they are refused rather than
  // ignored.
  if (opts.Embedder || opts.ScoreThreshold != 0 || opts.Filters.has_value()) {
    co_return Fail(Fixed(kErrUnsupportedOptions));
  }
  // A namespace given with the call takes precedence over the store's own.
  const std::string& ns = opts.NameSpace.empty() ? s_.nameSpace : opts.NameSpace;
  // Without a key there is no metadata entry to write the namespace into, and the documents could
  // not be found by it later.
  if (!ns.empty() && s_.nameSpaceKey.empty()) {
    co_return Fail(WrapFixed(kErrUnsupportedOptions, "nameSpace without nameSpaceKey"));
  }
  std::vector<std::string> ids, texts;
  std::vector<json::object> metadatas;
  for (const auto& doc : documents) {
    // Ids are new on each call, so adding the same document twice stores two records.
    ids.push_back(NewUUID());
    texts.push_back(doc.PageContent);
    json::object meta = doc.Metadata;
    // Written into a copy after the document's own metadata, so the namespace replaces a value
    // already held under that key.
    if (!ns.empty()) meta[s_.nameSpaceKey] = ns;
    auto record = MetadataFromMap(meta);
    // All records are converted before anything is sent, so one document with bad metadata fails
    // the call without storing the others.
    if (!record) {
      co_return Fail(WrapWithText(std::string(kErrAddDocument) + ": failed to create metadata: " +
                                      record.error().message(),
                                  record.error()));
    }
    metadatas.push_back(std::move(*record));
  }
  // The ids are passed without a move because they are returned below; texts and metadata are no
  // longer needed.
  auto added = co_await collection_->Add(ctx, ids, std::move(texts), std::move(metadatas));
  if (!added) co_return Fail(WrapCause(kErrAddDocument, added.error()));
  co_return ids;
}

boost::asio::awaitable<Result<std::vector<schema::Document>>> Store::SimilaritySearch(
    Context ctx, std::string query, int num_documents, std::vector<Option> options) {
  Options opts = BuildOptions(options);
  if (opts.Embedder) co_return Fail(WrapFixed(kErrUnsupportedOptions, "Embedder"));
  const float t = opts.ScoreThreshold;
  if (t < 0 || t > 1) co_return Fail(Fixed(kErrInvalidScoreThreshold, ErrorKind::kInvalidArgument));
  std::optional<json::object> filter;
  // The pointer form of any_cast gives null instead of throwing, so empty Filters or another type
  // leave the search without a caller's filter.
  if (const auto* f = std::any_cast<json::object>(&opts.Filters)) filter = *f;
  const std::string& ns = opts.NameSpace.empty() ? s_.nameSpace : opts.NameSpace;
  if (!ns.empty() && !s_.nameSpaceKey.empty()) {
    json::object condition;
    condition[s_.nameSpaceKey] = ns;
    if (!filter) {
      filter = std::move(condition);
    } else {
      // Both conditions must hold, so they are combined as {"$and":[{key: ns}, filter]}. The
      // caller's filter stays a separate element and cannot overwrite the namespace condition,
      // even if it uses the same key.
      json::object both;
      json::array list;
      list.push_back(std::move(condition));
      list.push_back(std::move(*filter));
      both["$and"] = std::move(list);
      filter = std::move(both);
    }
  }
  // Stays empty when there is no filter or when nothing in it could be translated.
  std::string where;
  if (filter) {
    if (auto text = TranslateFilter(*filter)) where = std::move(*text);
  }
  std::vector<std::string> texts{std::move(query)};
  auto result = co_await collection_->Query(ctx, std::move(texts), num_documents, std::move(where));
  if (!result) co_return Fail(result.error());
  const size_t docs = result->documents.size(), metas = result->metadatas.size(),
               dists = result->distances.size();
  // The loop below uses one group index for all three lists, so their lengths must agree before it
  // starts.
  if (docs != metas || metas != dists) {
    co_return Fail(WrapFixed(kErrUnexpectedResponseLength,
                             "docGroups[" + std::to_string(docs) + "], metadataGroups[" +
                                 std::to_string(metas) + "], distanceGroups[" +
                                 std::to_string(dists) + "]"));
  }
  std::vector<schema::Document> out;
  for (size_t g = 0; g < docs; ++g) {
    const auto& group = result->documents[g];
    for (size_t i = 0; i < group.size(); ++i) {
      // A text without a distance cannot be scored and is left out, whereas one without metadata
      // is kept with empty metadata.
      if (i >= result->distances[g].size()) continue;
      // Turns a distance into a score where higher is closer: 0.25 becomes 0.75, which passes a
      // threshold of 0.7 but not 0.8. With a threshold of 0, a distance of 1.5 gives -0.5 and is
      // still dropped.
      const float score = 1.0f - result->distances[g][i];
      if (score < t) continue;
      schema::Document doc;
      doc.PageContent = group[i];
      if (i < result->metadatas[g].size()) doc.Metadata = MetadataToMap(result->metadatas[g][i]);
      doc.Score = score;
      out.push_back(std::move(doc));
    }
  }
  co_return out;
}

boost::asio::awaitable<Status> Store::RemoveCollection(Context ctx) {
  if (!client_ || !collection_) co_return Fail(WrapFixed(kErrRemoveCollection, "no collection"));
  Status s = co_await client_->DeleteCollection(ctx, collection_->name());
  if (!s) {
    // The collection's name goes into the message, between the fixed text and the cause, and the
    // client's error is kept as the cause.
    co_return Fail(WrapWithText(std::string(kErrRemoveCollection) + "(" + collection_->name() +
                                    "): " + s.error().message(),
                                s.error()));
  }
  co_return Status();
}

}  // namespace pontrel::quillet::vectorstores::chroma
