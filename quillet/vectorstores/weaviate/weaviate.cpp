/*
 * Stores and searches documents in Weaviate over its HTTP interface. New checks the settings once,
 * and the Store then builds each request from them. SimilaritySearch embeds the query text and
 * MetadataSearch does not, but both end in Get, which writes one GraphQL query, posts it and turns
 * the answer into documents. AddDocuments embeds the texts and posts all objects in a single
 * batch. Names go into the GraphQL text unquoted, so they must pass the name check first, while
 * string values are written through the JSON string writer.
 */
#include "quillet/vectorstores/weaviate/weaviate.h"

#include <boost/json/value.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"
#include "quillet/vectorstores/bounded.h"
#include "quillet/vectorstores/http_call.h"
#include "quillet/vectorstores/json_util.h"
#include "quillet/vectorstores/store_util.h"

namespace pontrel::quillet::vectorstores::weaviate {
namespace {

namespace json = boost::json;

// Used only in the error text; IsNameText does the matching by hand, so the two must change
// together.
constexpr std::string_view kNamePattern = "^[_A-Za-z][_0-9A-Za-z]*$";

Error Fixed(std::string_view text) { return Error(std::string(text)); }
// The fixed text opens the message and is also wrapped as an error of its own, so callers can
// still tell which failure it was.
Error WrapFixed(std::string_view fixed, std::string_view detail) {
  return WrapWithText(std::string(fixed) + ": " + std::string(detail), Fixed(fixed));
}

// Letters are compared as ASCII ranges, so the locale has no influence. "_id9" passes, while
// "9id", "a-b" and the empty text fail.
bool IsNameText(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!head(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string BadName(std::string_view name) {
  return "invalid name " + platform::text::Quote(name) + ": names must match " + std::string(kNamePattern);
}

bool IsName(std::string_view s) { return IsNameText(s); }

}  // namespace

bool IsGraphQLName(std::string_view name) { return IsNameText(name); }

// Writes the filter as a GraphQL object, calling itself for nested operands. Operator "Equal",
// path {"k"} and ValueString "a" give {operator:Equal,path:["k"],valueString:"a"}. Fields that are
// unset or empty are left out. On failure `out` keeps the part already written, so the caller must
// discard it.
Status AppendWhere(std::string& out, const Where& w) {
  if (!IsName(w.Operator)) return Fail(WrapFixed(kErrInvalidFilter, BadName(w.Operator)));
  out += "{operator:" + w.Operator;
  if (!w.Path.empty()) {
    out += ",path:[";
    for (size_t i = 0; i < w.Path.size(); ++i) {
      // Path elements are quoted but still have to be plain names, so "a.b" is refused.
      if (!IsName(w.Path[i])) return Fail(WrapFixed(kErrInvalidFilter, BadName(w.Path[i])));
      if (i) out += ",";
      platform::json::AppendString(out, w.Path[i]);
    }
    out += "]";
  }
  if (w.ValueString) {
    out += ",valueString:";
    platform::json::AppendString(out, *w.ValueString);
  }
  if (w.ValueText) {
    out += ",valueText:";
    platform::json::AppendString(out, *w.ValueText);
  }
  if (w.ValueInt) out += ",valueInt:" + std::to_string(*w.ValueInt);
  if (w.ValueNumber) {
    out += ",valueNumber:";
    // NaN and the infinities have no GraphQL literal, so they fail the whole filter.
    if (!platform::json::AppendDouble(out, *w.ValueNumber)) {
      return Fail(WrapFixed(kErrInvalidFilter, "valueNumber is not a finite number"));
    }
  }
  if (w.ValueBoolean) out += std::string(",valueBoolean:") + (*w.ValueBoolean ? "true" : "false");
  if (!w.Operands.empty()) {
    out += ",operands:[";
    for (size_t i = 0; i < w.Operands.size(); ++i) {
      if (i) out += ",";
      // The operand is appended to the same string, and the first bad one ends the whole walk with
      // its error.
      if (Status s = AppendWhere(out, w.Operands[i]); !s) return s;
    }
    out += "]";
  }
  out += "}";
  return {};
}

// doer_ reads s_, because the parameter has been moved from by then. This relies on s_ being
// declared before doer_ in the class, as members are initialised in declaration order.
Store::Store(Settings s) : s_(std::move(s)), doer_(DoerOrDefault(s_.http_client)) {}

StoreOption WithHost(std::string host) {
  return [host = std::move(host)](Settings& s) { s.host = host; };
}
StoreOption WithAPIKey(std::string key) {
  return [key = std::move(key)](Settings& s) { s.apiKey = key; };
}
StoreOption WithEmbedder(std::shared_ptr<embeddings::Embedder> embedder) {
  return [embedder = std::move(embedder)](Settings& s) { s.embedder = embedder; };
}
StoreOption WithNameSpace(std::string name_space) {
  return [name_space = std::move(name_space)](Settings& s) { s.nameSpace = name_space; };
}
StoreOption WithScheme(std::string scheme) {
  return [scheme = std::move(scheme)](Settings& s) { s.scheme = scheme; };
}
StoreOption WithIndexName(std::string name) {
  return [name = std::move(name)](Settings& s) { s.indexName = name; };
}
StoreOption WithHTTPClient(std::shared_ptr<httputil::Doer> client) {
  return [client = std::move(client)](Settings& s) { s.http_client = client; };
}

// Applies the options in order, then reports the first setting that is missing or malformed. A
// Store made here therefore has an embedder, a scheme, a host and three valid names, which the
// methods use without checking again.
Result<std::unique_ptr<Store>> New(std::vector<StoreOption> options) {
  Settings s;
  for (const StoreOption& o : options) {
    if (o) o(s);
  }
  if (s.indexName.empty()) return Fail(WrapFixed(kErrInvalidOptions, "missing indexName"));
  if (s.scheme.empty()) return Fail(WrapFixed(kErrInvalidOptions, "missing scheme"));
  if (s.host.empty()) return Fail(WrapFixed(kErrInvalidOptions, "missing host"));
  if (!s.embedder) return Fail(WrapFixed(kErrInvalidOptions, "missing embedder"));
  // Get puts these three into the query text as bare identifiers, where a space or brace would
  // change the query's structure.
  for (const std::string* name : {&s.indexName, &s.textKey, &s.nameSpaceKey}) {
    if (!IsName(*name)) return Fail(WrapFixed(kErrInvalidOptions, BadName(*name)));
  }
  return std::make_unique<Store>(std::move(s));
}

boost::asio::awaitable<Result<std::vector<schema::Document>>> Store::SimilaritySearch(
    Context ctx, std::string query, int num_documents, std::vector<Option> options) {
  Options opts;
  opts.Embedder = s_.embedder;
  for (const Option& o : options) {
    if (o) o(opts);
  }
  const float t = opts.ScoreThreshold;
  // Options are checked before the embedder runs, so a threshold such as 1.5 costs no embedding
  // call.
  if (t < 0 || t > 1) co_return Fail(Fixed(kErrInvalidScoreThreshold));
  // The pointer form of any_cast yields null on another type instead of throwing. The match is
  // exact: a JSON object or a string is refused here.
  if (opts.Filters.has_value() && std::any_cast<Where>(&opts.Filters) == nullptr) {
    co_return Fail(Fixed(kErrInvalidFilter));
  }
  // An option may have set the embedder to null, which means the store's own, so the default is
  // restored after the options have run.
  if (!opts.Embedder) opts.Embedder = s_.embedder;
  auto vector = co_await Bounded(ctx, opts.Embedder->EmbedQuery(std::move(query)));
  if (!vector) co_return Fail(vector.error());
  // The threshold travels to the server as the lowest certainty; the scores that come back are not
  // filtered again here.
  std::string near = "nearVector:{vector:";
  AppendVector(near, *vector);
  near += ",certainty:";
  platform::json::AppendFloat(near, t);
  near += "}";
  // Get takes opts by reference. That holds because this coroutine's frame keeps the record alive
  // until the await is over.
  co_return co_await Get(ctx, std::move(near), num_documents, opts);
}

// Finds documents by namespace and filter alone. Without a near clause nothing is embedded, and
// the score threshold and embedder options go unread.
boost::asio::awaitable<Result<std::vector<schema::Document>>> Store::MetadataSearch(
    Context ctx, int num_documents, std::vector<Option> options) {
  Options opts = BuildOptions(options);
  if (opts.Filters.has_value() && std::any_cast<Where>(&opts.Filters) == nullptr) {
    co_return Fail(Fixed(kErrInvalidFilter));
  }
  co_return co_await Get(ctx, std::nullopt, num_documents, opts);
}

// Shared by both searches: `near` is a finished nearVector clause, or nullopt to search by filter
// only. The namespace condition is part of every query built here.
boost::asio::awaitable<Result<std::vector<schema::Document>>> Store::Get(
    Context ctx, std::optional<std::string> near, int num_documents, const Options& opts) {
  Where where;
  Where ns;
  ns.Operator = "Equal";
  ns.Path = {s_.nameSpaceKey};
  ns.ValueString = opts.NameSpace.empty() ? s_.nameSpace : opts.NameSpace;
  // A caller's filter is joined to the namespace condition with And, so it can narrow the search
  // but not replace that condition. With no filter, any_cast returns null and the namespace stands
  // alone.
  if (const Where* filters = std::any_cast<Where>(&opts.Filters)) {
    where.Operator = "And";
    where.Operands = {ns, *filters};
  } else {
    where = ns;
  }
  std::string gql = "{Get{" + s_.indexName + "(";
  if (near) gql += *near + ",";
  gql += "where:";
  // A failure leaves gql half written, so it is dropped and nothing is sent.
  if (Status s = AppendWhere(gql, where); !s) co_return Fail(s.error());
  // For index Doc, text key t, namespace key n and limit 3 the query ends in ,limit:3){t n
  // _additional{certainty}}}}. The four braces close _additional, the field selection, Get and the
  // query.
  gql += ",limit:" + std::to_string(num_documents) + "){" + s_.textKey + " " + s_.nameSpaceKey +
         " _additional{certainty}}}}";
  std::string body = R"({"query":)";
  // The GraphQL text becomes a JSON string, so quotes inside it are escaped a second time.
  platform::json::AppendString(body, gql);
  body += "}";
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Content-Type", "application/json");
  // An empty key sends no header at all (not "Bearer " and nothing).
  if (s_.apiKey && !s_.apiKey->empty()) headers.emplace_back("Authorization", "Bearer " + *s_.apiKey);
  auto answer = co_await SendHTTP(ctx, *doer_, std::string("POST"),
                                  s_.scheme + "://" + s_.host + "/v1/graphql", std::move(headers),
                                  std::move(body));
  if (!answer) co_return Fail(answer.error());
  auto parsed = platform::json::Parse(answer->body);
  if (!parsed) {
    co_return Fail(WrapFixed(kErrInvalidResponse, "status " + std::to_string(answer->status)));
  }
  const json::object* root = parsed->if_object();
  if (root == nullptr) co_return Fail(Fixed(kErrInvalidResponse));
  // GraphQL can answer with errors and data together, so errors are looked at first and fail the
  // call. Messages "a" and "b" are joined as "a, b"; an entry without a readable message adds an
  // empty text.
  if (auto it = root->find("errors"); it != root->end() && it->value().is_array() &&
                                       !it->value().get_array().empty()) {
    std::vector<std::string> messages;
    for (const auto& e : it->value().get_array()) {
      const json::object* eo = e.if_object();
      auto m = eo ? platform::json::GetString(*eo, "message") : Result<std::string>(std::string());
      messages.push_back(m ? *m : std::string());
    }
    co_return Fail(WrapFixed(kErrInvalidResponse, platform::text::Join(messages, ", ")));
  }
  // Each step passes null on when a level is absent or not an object, so one check at the end
  // covers them all.
  const json::value* data = root->if_contains("data");
  const json::object* data_obj = data ? data->if_object() : nullptr;
  const json::value* get = data_obj ? data_obj->if_contains("Get") : nullptr;
  const json::object* get_obj = get ? get->if_object() : nullptr;
  // No "Get" object at all: the answer is not one of a search.
  if (get_obj == nullptr) co_return Fail(Fixed(kErrInvalidResponse));
  const json::value* entry = get_obj->if_contains(s_.indexName);
  // A missing or null class entry is an error, whereas an empty array is a normal search without
  // hits and returns an empty list.
  if (entry == nullptr || entry->is_null()) co_return Fail(Fixed(kErrEmptyResponse));
  std::vector<schema::Document> docs;
  if (!entry->is_array()) co_return docs;
  for (const json::value& item : entry->get_array()) {
    const json::object* obj = item.if_object();
    if (obj == nullptr) co_return Fail(Fixed(kErrInvalidResponse));
    auto text = obj->find(s_.textKey);
    if (text == obj->end() || !text->value().is_string()) co_return Fail(Fixed(kErrMissingTextKey));
    schema::Document doc;
    doc.PageContent = std::string(text->value().get_string());
    if (const json::value* extra = obj->if_contains("_additional")) {
      const json::object* eo = extra->if_object();
      const json::value* certainty = eo ? eo->if_contains("certainty") : nullptr;
      double d = 0;
      // Without a numeric certainty the document keeps its default score and is still returned.
      if (certainty && AsDouble(*certainty, d)) doc.Score = static_cast<float>(d);
    }
    // The text is removed because PageContent already holds it. The namespace property and
    // _additional remain in the metadata.
    doc.Metadata = *obj;
    doc.Metadata.erase(s_.textKey);
    docs.push_back(std::move(doc));
  }
  co_return docs;
}

// Drops duplicates, embeds what is left, builds one batch body and posts it. The identifiers are
// made here, not by the server, and are returned only after a 2xx status.
boost::asio::awaitable<Result<std::vector<std::string>>> Store::AddDocuments(
    Context ctx, std::vector<schema::Document> documents, std::vector<Option> options) {
  Options opts;
  opts.Embedder = s_.embedder;
  for (const Option& o : options) {
    if (o) o(opts);
  }
  if (!opts.Embedder) opts.Embedder = s_.embedder;
  const std::string ns = opts.NameSpace.empty() ? s_.nameSpace : opts.NameSpace;
  // Kept documents stay in order, and the result lines up with them, not with the input: if the
  // second of three is dropped, two identifiers come back, for the first and third.
  if (opts.Deduplicater) {
    std::vector<schema::Document> kept;
    for (auto& d : documents) {
      if (!opts.Deduplicater(ctx, d)) kept.push_back(std::move(d));
    }
    documents = std::move(kept);
  }
  // Also reached when every document was dropped; neither the embedder nor the server is called.
  if (documents.empty()) co_return std::vector<std::string>{};
  std::vector<std::string> texts;
  for (const auto& d : documents) texts.push_back(d.PageContent);
  auto vectors = co_await Bounded(ctx, opts.Embedder->EmbedDocuments(texts));
  if (!vectors) co_return Fail(vectors.error());
  // The loop below reads one vector per document by index, so a shorter list would be read past
  // its end.
  if (vectors->size() != documents.size()) co_return Fail(Fixed(kErrEmbedderWrongNumberVectors));
  std::vector<std::string> ids;
  std::string body = R"({"objects":[)";
  for (size_t i = 0; i < documents.size(); ++i) {
    json::object props = documents[i].Metadata;
    // Written after the metadata is copied, so the text and namespace replace metadata entries
    // with the same keys.
    props[s_.textKey] = documents[i].PageContent;
    props[s_.nameSpaceKey] = ns;
    auto props_text = platform::json::TryWrite(props);
    // One document that cannot be written fails the whole call before anything has been sent.
    if (!props_text) co_return Fail(props_text.error());
    ids.push_back(NewUUID());
    if (i) body += ",";
    body += R"({"class":)";
    platform::json::AppendString(body, s_.indexName);
    body += R"(,"id":)";
    platform::json::AppendString(body, ids.back());
    body += R"(,"vector":)";
    AppendVector(body, (*vectors)[i]);
    body += R"(,"properties":)" + *props_text + "}";
  }
  body += "]}";
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Content-Type", "application/json");
  if (s_.apiKey && !s_.apiKey->empty()) headers.emplace_back("Authorization", "Bearer " + *s_.apiKey);
  auto answer = co_await SendHTTP(ctx, *doer_, std::string("POST"),
                                  s_.scheme + "://" + s_.host + "/v1/batch/objects", std::move(headers),
                                  std::move(body));
  if (!answer) co_return Fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    co_return Fail("weaviate: status " + std::to_string(answer->status) + ": " + answer->body);
  }
  co_return ids;
}

}  // namespace pontrel::quillet::vectorstores::weaviate
