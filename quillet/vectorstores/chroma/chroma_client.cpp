/*
 * Builds JSON requests by hand, sends them over HTTP and reads the JSON answers back into plain
 * structs. Client::New settles the base address and the HTTP doer in one ClientCore, which the
 * client and the collections it hands out share read-only. Collections are looked up or deleted by
 * name, while their entries are reached through the id the server answered with. Each request goes
 * through Call, which turns a bad status into an Error, and the small readers below it turn the
 * parsed answer into typed lists. Failures come back as Result or Status values, so each step is
 * checked before the next one uses it.
 */
#include "quillet/vectorstores/chroma/chroma_client.h"

#include <cstdlib>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strings.h"
#include "quillet/vectorstores/bounded.h"
#include "quillet/vectorstores/http_call.h"
#include "quillet/vectorstores/json_util.h"

namespace pontrel::quillet::vectorstores::chroma {

namespace json = boost::json;

// Shared through shared_ptr to const, so a Collection keeps the address and doer alive even after
// the Client that made it is gone. Nothing changes it once Client::New has filled it, which is
// what lets concurrent coroutines read it without a lock.
struct ClientCore {
  // Has no trailing slash and its tenant and database are already escaped, so callers append paths
  // such as "/collections" directly.
  std::string database_url;
  // Call dereferences this without a check; Client::New fills it through DoerOrDefault, which
  // covers a null argument.
  std::shared_ptr<httputil::Doer> doer;
};

namespace {

// A variable that is set but empty counts as unset, so the fallback applies and no empty segment
// ends up in the URL. The value is copied out, so the result does not depend on the environment
// afterwards.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

// Percent-escapes one path segment.
std::string Segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be invalid for isalnum and would give a
  // negative index into kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: '/' is 0x2F, so "a/b" becomes "a%2Fb" and stays
      // one segment. Text in UTF-8 is escaped byte by byte, so 0xC3 0xA9 becomes "%C3%A9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The server's error answer as an error: its "error" and "message" members
// when it sent them.
Error AnswerError(const HTTPAnswer& answer) {
  // The body may be anything, for example a proxy's HTML page, so a failed parse is no error here
  // and falls through to the raw text at the end.
  auto parsed = platform::json::Parse(answer.body);
  if (parsed && parsed->is_object()) {
    const json::object& o = parsed->get_object();
    auto kind = platform::json::GetString(o, "error");
    auto message = platform::json::GetString(o, "message");
    // An empty message says nothing useful, so it takes the fallback too. An empty "error" only
    // drops the prefix: "NotFoundError" with "no such collection" gives "NotFoundError: no such
    // collection", otherwise the message stands alone.
    if (kind && message && !message->empty()) {
      return Error(kind->empty() ? *message : *kind + ": " + *message,
                   answer.status == 404 ? ErrorKind::kNotFound : ErrorKind::kOther);
    }
  }
  // The status and the whole body go into the text, so an answer in an unknown shape can still be
  // diagnosed.
  return Error("unexpected status " + std::to_string(answer.status) + " from chroma: " + answer.body);
}

// Sends one request and parses its answer. Core and ctx are references kept across the suspension,
// so the caller must hold both until the call completes; the members here do so by awaiting it at
// once. Method, url and body are taken by value and moved on.
boost::asio::awaitable<Result<json::value>> Call(const ClientCore& core, const Context& ctx,
                                                 std::string method, std::string url,
                                                 std::string body) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  auto answer = co_await SendHTTP(ctx, *core.doer, std::move(method), std::move(url),
                                  std::move(headers), std::move(body));
  if (!answer) co_return Fail(answer.error());
  // Checked before parsing, so an error body is never read as a result; 200 to 299 all pass.
  if (answer->status < 200 || answer->status > 299) co_return Fail(AnswerError(*answer));
  // An empty body is not valid JSON, so it becomes a null value instead of a parse error.
  // Heartbeat and DeleteCollection ignore the value; callers that need an object reject the null
  // themselves.
  if (answer->body.empty()) co_return json::value();
  co_return platform::json::Parse(answer->body);
}

// Used for both creating and fetching, so the two accept the same answer. The name kept is the one
// the server returned, not the one asked for.
Result<Collection> CollectionFrom(std::shared_ptr<const ClientCore> core, const json::value& v,
                                  std::shared_ptr<EmbeddingFunction> ef) {
  const json::object* o = v.if_object();
  if (o == nullptr) return Fail("unexpected collection answer from chroma");
  auto id = platform::json::GetString(*o, "id");
  auto name = platform::json::GetString(*o, "name");
  // The id becomes a path segment of later requests, so an empty one is refused here; it would
  // otherwise produce "/collections//add".
  if (!id || !name || id->empty()) return Fail("unexpected collection answer from chroma");
  return Collection(std::move(core), *id, *name, std::move(ef));
}

// Null reads as an empty list. An entry that is not a string becomes an empty string instead of
// being dropped, because callers match ids, documents and metadatas by index: ["a", null, "b"]
// gives "a", "", "b".
Result<std::vector<std::string>> Strings(const json::value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail("unexpected answer from chroma: expected a list");
  for (const auto& e : v.get_array()) {
    out.push_back(e.is_string() ? std::string(e.get_string()) : std::string());
  }
  return out;
}

// Follows the same rule as Strings: an entry without metadata becomes an empty object, so the
// later entries keep their positions.
Result<std::vector<json::object>> Objects(const json::value& v) {
  std::vector<json::object> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail("unexpected answer from chroma: expected a list");
  for (const auto& e : v.get_array()) out.push_back(e.is_object() ? e.get_object() : json::object());
  return out;
}

// Makes an absent key look the same as an explicit null, so the readers handle one case. The
// reference points into `o` or at the static null, so it is valid only as long as `o` is left
// alone.
const json::value& Member(const json::object& o, std::string_view key) {
  static const json::value kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : it->value();
}

// Writes a JSON array with each string escaped; an empty list gives "[]".
void AppendStrings(std::string& out, const std::vector<std::string>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    platform::json::AppendString(out, v[i]);
  }
  out.push_back(']');
}

}  // namespace

// Checks the values in order and fails on the first that is not a scalar, so null, arrays and
// nested objects are refused: {"page": 3, "tags": ["a"]} fails on "tags". Both integer kinds are
// tested because Boost.JSON keeps signed and unsigned numbers apart. Collection::Add does not run
// this check itself.
Result<json::object> MetadataFromMap(const json::object& map) {
  for (const auto& kv : map) {
    const json::value& v = kv.value();
    if (!(v.is_string() || v.is_int64() || v.is_uint64() || v.is_double() || v.is_bool())) {
      return Fail("unsupported metadata value of type " +
                  std::string(platform::json::KindName(v)) + " for key " + std::string(kv.key()));
    }
  }
  return map;
}

// `ef` may be null: Add and Query then fail with an error, while QueryEmbeddings and Get still
// work.
Collection::Collection(std::shared_ptr<const ClientCore> core, std::string id, std::string name,
                       std::shared_ptr<EmbeddingFunction> ef)
    : core_(std::move(core)), id_(std::move(id)), name_(std::move(name)), ef_(std::move(ef)) {}

boost::asio::awaitable<Result<void>> Collection::Add(Context ctx, std::vector<std::string> ids,
                                                     std::vector<std::string> documents,
                                                     std::vector<json::object> metadatas) const {
  if (documents.empty()) co_return Fail("at least one document is required to add");
  // The server receives parallel arrays, so a length mismatch is caught before any embedding is
  // paid for.
  if (ids.size() != documents.size() || metadatas.size() != documents.size()) {
    co_return Fail("ids, documents and metadatas must have the same length");
  }
  if (!ef_) co_return Fail("the collection has no embedding function");
  // EmbedDocuments takes no Context, so Bounded applies the caller's to it. The texts are passed
  // as a copy because they are written into the body further down.
  auto vectors = co_await Bounded(ctx, ef_->EmbedDocuments(documents));
  if (!vectors) co_return Fail(vectors.error());
  // Vectors are matched to ids by position, so a missing or extra one would attach embeddings to
  // the wrong entries.
  if (vectors->size() != documents.size()) co_return Fail("unexpected number of embeddings");
  std::string body = R"({"ids":)";
  AppendStrings(body, ids);
  body += R"(,"embeddings":[)";
  for (size_t i = 0; i < vectors->size(); ++i) {
    if (i) body.push_back(',');
    AppendVector(body, (*vectors)[i]);
  }
  body += R"(],"documents":)";
  AppendStrings(body, documents);
  body += R"(,"metadatas":[)";
  for (size_t i = 0; i < metadatas.size(); ++i) {
    if (i) body.push_back(',');
    // A record that cannot be written ends the call here, before anything is sent, so no part of
    // the batch is stored.
    auto text = platform::json::TryWrite(metadatas[i]);
    if (!text) co_return Fail(text.error());
    body += *text;
  }
  body += "]}";
  auto answer = co_await Call(*core_, ctx, std::string("POST"),
                              core_->database_url + "/collections/" + Segment(id_) + "/add",
                              std::move(body));
  if (!answer) co_return Fail(answer.error());
  co_return Result<void>();
}

boost::asio::awaitable<Result<QueryResult>> Collection::Query(Context ctx,
                                                              std::vector<std::string> texts,
                                                              int n_results,
                                                              std::string where_json) const {
  // QueryEmbeddings repeats this test, but it has to come first here too, or a refused query would
  // still cost an embedding call.
  if (n_results <= 0) co_return Fail("nResults must be greater than 0");
  if (!ef_) co_return Fail("the collection has no embedding function");
  auto vectors = co_await Bounded(ctx, ef_->EmbedDocuments(texts));
  if (!vectors) co_return Fail(vectors.error());
  co_return co_await QueryEmbeddings(ctx, std::move(*vectors), n_results, std::move(where_json));
}

boost::asio::awaitable<Result<QueryResult>> Collection::QueryEmbeddings(
    Context ctx, std::vector<embeddings::Vector> query_vectors, int n_results,
    std::string where_json) const {
  if (n_results <= 0) co_return Fail("nResults must be greater than 0");
  const std::vector<embeddings::Vector>* vectors = &query_vectors;
  std::string body = R"({"query_embeddings":[)";
  for (size_t i = 0; i < vectors->size(); ++i) {
    if (i) body.push_back(',');
    AppendVector(body, (*vectors)[i]);
  }
  body += R"(],"n_results":)";
  platform::json::AppendInt(body, n_results);
  // Spliced in as it stands, without escaping or parsing, so it must already be one complete JSON
  // value.
  if (!where_json.empty()) body += R"(,"where":)" + where_json;
  body += R"(,"include":["documents","metadatas","distances"]})";
  auto answer = co_await Call(*core_, ctx, std::string("POST"),
                              core_->database_url + "/collections/" + Segment(id_) + "/query",
                              std::move(body));
  if (!answer) co_return Fail(answer.error());
  const json::object* o = answer->if_object();
  if (o == nullptr) co_return Fail("unexpected query answer from chroma");
  QueryResult result;
  // Reads one member as a list of groups, one per query vector, with `read` converting each group.
  // A missing or null member leaves its result list empty and is not an error. The lists are not
  // compared with each other, so a caller must check their sizes before indexing them together.
  auto groups = [&](std::string_view key, auto read, auto& into) -> Status {
    const json::value& v = Member(*o, key);
    if (v.is_null()) return {};
    if (!v.is_array()) return Fail("unexpected query answer from chroma");
    for (const auto& g : v.get_array()) {
      auto group = read(g);
      if (!group) return Fail(group.error());
      into.push_back(std::move(*group));
    }
    return {};
  };
  auto floats = [](const json::value& g) -> Result<std::vector<float>> {
    std::vector<float> out;
    if (g.is_null()) return out;
    if (!g.is_array()) return Fail("unexpected query answer from chroma");
    for (const auto& e : g.get_array()) {
      double d = 0;
      // Unlike the string and object readers, this one fails on a bad entry: a made-up distance
      // would pass for a real score.
      if (!AsDouble(e, d)) return Fail("unexpected query answer from chroma");
      out.push_back(static_cast<float>(d));
    }
    return out;
  };
  if (Status s = groups("ids", Strings, result.ids); !s) co_return Fail(s.error());
  if (Status s = groups("documents", Strings, result.documents); !s) co_return Fail(s.error());
  if (Status s = groups("metadatas", Objects, result.metadatas); !s) co_return Fail(s.error());
  if (Status s = groups("distances", floats, result.distances); !s) co_return Fail(s.error());
  co_return result;
}

boost::asio::awaitable<Result<GetResult>> Collection::Get(Context ctx, std::string where_json,
                                                          int limit, int offset) const {
  // Each optional member writes its own trailing comma, which is valid because "include" always
  // follows. With no filter, limit 10 and offset 0 the body starts {"limit":10,"include":.
  std::string body = "{";
  if (!where_json.empty()) body += R"("where":)" + where_json + ",";
  // Zero and negative values are both left out, so the server then applies no limit from this
  // request; offset works alike.
  if (limit > 0) {
    body += R"("limit":)";
    platform::json::AppendInt(body, limit);
    body += ",";
  }
  if (offset > 0) {
    body += R"("offset":)";
    platform::json::AppendInt(body, offset);
    body += ",";
  }
  body += R"("include":["documents","metadatas"]})";
  auto answer = co_await Call(*core_, ctx, std::string("POST"),
                              core_->database_url + "/collections/" + Segment(id_) + "/get",
                              std::move(body));
  if (!answer) co_return Fail(answer.error());
  const json::object* o = answer->if_object();
  if (o == nullptr) co_return Fail("unexpected get answer from chroma");
  GetResult result;
  auto ids = Strings(Member(*o, "ids"));
  auto docs = Strings(Member(*o, "documents"));
  auto metas = Objects(Member(*o, "metadatas"));
  if (!ids) co_return Fail(ids.error());
  if (!docs) co_return Fail(docs.error());
  if (!metas) co_return Fail(metas.error());
  result.ids = std::move(*ids);
  result.documents = std::move(*docs);
  result.metadatas = std::move(*metas);
  co_return result;
}

Result<Client> Client::New(std::string base_url, std::shared_ptr<httputil::Doer> doer) {
  if (!platform::text::HasPrefix(base_url, "http://") &&
      !platform::text::HasPrefix(base_url, "https://")) {
    return Fail("invalid chroma URL " + base_url + ": expected an http or https URL");
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (!platform::text::HasSuffix(base_url, "/api/v2")) base_url += "/api/v2";
  auto core = std::make_shared<ClientCore>();
  // The environment is read once, here; changing the variables later does not affect an existing
  // client. Both names are escaped, so a slash in one cannot add a path level.
  core->database_url = base_url + "/tenants/" + Segment(EnvOr("CHROMA_TENANT", "default_tenant")) +
                       "/databases/" + Segment(EnvOr("CHROMA_DATABASE", "default_database"));
  core->doer = DoerOrDefault(std::move(doer));
  return Client(std::move(core));
}

const std::string& Client::database_url() const { return core_->database_url; }

boost::asio::awaitable<Status> Client::Heartbeat(Context ctx) const {
  // The heartbeat belongs to the server, not to a database, so the tenant part is cut off:
  // ".../api/v2/tenants/t/databases/d" becomes ".../api/v2/heartbeat".
  std::string url = core_->database_url.substr(0, core_->database_url.find("/tenants/")) + "/heartbeat";
  auto answer = co_await Call(*core_, ctx, std::string("GET"), std::move(url), std::string());
  if (!answer) co_return Fail(answer.error());
  co_return Status();
}

boost::asio::awaitable<Result<Collection>> Client::GetOrCreateCollection(
    Context ctx, std::string name, json::object metadata,
    std::shared_ptr<EmbeddingFunction> ef) const {
  if (name.empty()) co_return Fail("collection name cannot be empty");
  std::string body = R"({"name":)";
  platform::json::AppendString(body, name);
  body += R"(,"metadata":)";
  platform::json::WriteTo(body, metadata);
  // With this flag the server answers with the existing collection instead of a conflict, so the
  // call can be repeated.
  body += R"(,"get_or_create":true})";
  auto answer = co_await Call(*core_, ctx, std::string("POST"), core_->database_url + "/collections",
                              std::move(body));
  if (!answer) co_return Fail(answer.error());
  co_return CollectionFrom(core_, *answer, std::move(ef));
}

boost::asio::awaitable<Result<Collection>> Client::GetCollection(
    Context ctx, std::string name, std::shared_ptr<EmbeddingFunction> ef) const {
  // An empty name would leave the path ending in "/collections/", which names no single
  // collection.
  if (name.empty()) co_return Fail("collection name cannot be empty");
  auto answer = co_await Call(*core_, ctx, std::string("GET"),
                              core_->database_url + "/collections/" + Segment(name), std::string());
  // The error is passed on unchanged, so a kNotFound set by AnswerError reaches the caller, who
  // can tell a missing collection from other failures.
  if (!answer) co_return Fail(answer.error());
  co_return CollectionFrom(core_, *answer, std::move(ef));
}

// Collection handles obtained earlier are not told of the deletion; they keep the old id and go on
// sending it.
boost::asio::awaitable<Status> Client::DeleteCollection(Context ctx, std::string name) const {
  if (name.empty()) co_return Fail("collection name cannot be empty");
  auto answer = co_await Call(*core_, ctx, std::string("DELETE"),
                              core_->database_url + "/collections/" + Segment(name), std::string());
  if (!answer) co_return Fail(answer.error());
  co_return Status();
}

}  // namespace pontrel::quillet::vectorstores::chroma
