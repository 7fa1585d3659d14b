/*
 * Runs top-k vector searches and metadata-only queries against four vector stores: Chroma,
 * PostgreSQL with pgvector, Pinecone and Weaviate. Each routine takes address and collection name
 * from the datasource, sends a request in the store's own syntax and turns the answer into
 * Document values; the metadata queries also report a total count. The builders translate one
 * key/value filter for each store, where the exact mode "OR" joins the conditions with or, and
 * other text joins them with and. The coroutines hold the datasource, filter and mode by
 * reference, so the caller must keep these alive until the awaitable has finished. PostgreSQL work
 * goes through RunBlocking, while the other stores are awaited directly.
 */
#include "data_session/routines.h"

#include <cstdlib>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "logger/logger.h"
#include "platform/async/run_blocking.h"
#include "platform/encoding/base64.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"
#include "quillet/vectorstores/chroma/chroma_client.h"
#include "quillet/vectorstores/http_call.h"
#include "quillet/vectorstores/json_util.h"
#include "quillet/vectorstores/pgvector/pg_conn.h"
#include "quillet/vectorstores/store_util.h"

namespace pontrel::data_session::internal {
namespace {

namespace json = boost::json;
namespace vs = quillet::vectorstores;
using quillet::schema::Document;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Walks from the error down through its causes, because a not-found error may sit beneath several
// layers of wrapping. SearchChromaByVector uses this to tell a missing collection from a real
// failure.
bool ChainIsNotFound(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (IsNotFound(*at)) return true;
  }
  return false;
}

// Builds a text such as "failed to get chroma collection 'docs' for query: " followed by the
// message of e. The caller supplies the spaces around the quoted name, in head and tail.
Error WrapQuoted(std::string_view head, std::string_view name, std::string_view tail, const Error& e) {
  return WrapWithText(std::string(head) + "'" + std::string(name) + "'" + std::string(tail) + ": " +
                          e.message(),
                      e);
}

// Writes the bracketed, comma-separated text that pgvector accepts as a vector: a, b, c become
// [a,b,c] and an empty vector becomes []. The result is bound as a query parameter.
std::string VectorText(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    out += vs::FloatText(v[i]);
  }
  return out + "]";
}

// The JSON object of a metadata column: empty for empty text and for text
// that is no JSON object.
json::object ParseMetadataColumn(const std::optional<std::string>& text, bool warn) {
  // SQL NULL arrives as an empty optional and is treated like empty text.
  if (!text || text->empty()) return {};
  auto parsed = platform::json::Parse(*text);
  if (!parsed) {
    // Only text that fails to parse is logged, and only if the caller asks for it; the vector
    // search passes false and the metadata query true. Valid JSON of another kind, such as an
    // array, gives an empty object without a log line.
    if (warn) logger::Stderr().Warn().Str("error", parsed.error().message()).Msg("Failed to parse metadata JSON");
    return {};
  }
  if (!parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

// The PostgreSQL connection of one call, with the call's deadline also set
// as the session's statement_timeout, so the server ends a statement the
// client could no longer cancel.
Result<std::unique_ptr<vs::pgvector::PgConn>> ConnectPG(const Context& ctx, const std::string& dsn) {
  auto conn = vs::pgvector::PgConn::Connect(ctx, dsn);
  if (!conn) return Fail(Wrap("failed to connect to postgres", conn.error()));
  // The remaining time is read after connecting, so the time spent on the connection is already
  // taken off the statement limit.
  auto left = ctx.Remaining();
  if (!left) return Fail(left.error());
  // A context without a deadline yields no value here, and the session then keeps the server's own
  // statement_timeout.
  if (*left) {
    // PostgreSQL reads a bare number in this setting as milliseconds. The limit applies to each
    // later statement of the session separately, not to their sum.
    auto set = (*conn)->Exec(ctx, "SET statement_timeout = " + std::to_string((*left)->count()));
    if (!set) return Fail(Wrap("failed to connect to postgres", set.error()));
  }
  return conn;
}

// PineconeCall sends these headers with each request, GET requests with an empty body included.
Headers PineconeHeaders(const std::string& key) {
  return {{"Api-Key", key},
          {"Content-Type", "application/json"},
          {"X-Pinecone-API-Version", "2024-07"}};
}

// Percent-encodes a query value byte by byte, leaving only letters, digits and - _ . ~ as they
// are. For example, "a b/c" becomes "a%20b%2Fc". Without this, an & or = inside an id or namespace
// would be read as part of the URL's own syntax.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: as a negative char, a byte above 127 would index outside kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second: byte 0xC3 has 12 and
      // 3, so it is written as %C3.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// One Pinecone data-plane request; an answer outside 2xx is an error with
// the status and body.
boost::asio::awaitable<Result<json::value>> PineconeCall(const Context& ctx, std::string method,
                                                         std::string url, const std::string& key,
                                                         std::string body) {
  // The doer is held in a local because SendHTTP gets it by dereference, and it has to outlive the
  // await.
  auto doer = vs::DoerOrDefault(nullptr);
  auto answer = co_await vs::SendHTTP(ctx, *doer, std::move(method), std::move(url),
                                      PineconeHeaders(key), std::move(body));
  if (!answer) co_return Fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    co_return Fail("pinecone: status " + std::to_string(answer->status) + ": " + answer->body);
  }
  // An answer that is no JSON is an error here, whereas WeaviateGraphQL turns the same case into a
  // null value.
  auto parsed = platform::json::Parse(answer->body);
  if (!parsed) co_return Fail("pinecone: unreadable answer: " + parsed.error().message());
  co_return std::move(*parsed);
}

// What the index connection of a routine needs, checked as a client would.
Status CheckPinecone(const models::Datasource& d) {
  // Both Pinecone routines call this before they build a request, so a missing key or host is
  // reported without network traffic.
  if (d.db_conn_api_key.empty()) return Fail("failed to create pinecone client: api key is required");
  if (d.db_conn_string.empty()) return Fail("failed to connect to pinecone index: host is required");
  return {};
}

// A vector's metadata: "content" (when a string) as the text, the rest as
// metadata.
Document PineconeDocument(const json::value* metadata) {
  Document doc;
  // Absent metadata and metadata that is no object both give an empty document rather than an
  // error, so a search still returns the match with its score.
  const json::object* m = metadata ? metadata->if_object() : nullptr;
  if (m == nullptr) return doc;
  for (const auto& kv : *m) {
    if (kv.key() == "content") {
      if (kv.value().is_string()) doc.PageContent = std::string(kv.value().get_string());
      // This skips "content" even when it was not a string, so such a value ends up in neither the
      // text nor the metadata.
      continue;
    }
    doc.Metadata[kv.key()] = kv.value();
  }
  return doc;
}

// Produced by WeaviateTargetOf from one datasource and used for one routine call. The class name
// is written unquoted into the GraphQL text and is also the key under which the answer is looked
// up; the namespace is only a value in the where condition.
struct WeaviateTarget {
  std::string class_name;
  std::string name_space;
  std::string base_url;  // scheme://host[:port]
  // May be empty; WeaviateGraphQL then sends no Authorization header.
  std::string key;
};

// The GraphQL request of a Weaviate routine; a transport failure or an
// answer outside 2xx is an error, errors inside the answer are not looked at.
boost::asio::awaitable<Result<json::value>> WeaviateGraphQL(const Context& ctx,
                                                            const WeaviateTarget& t,
                                                            const std::string& gql) {
  std::string body = R"({"query":)";
  // The query contains quotes of its own, so it must go in as an escaped JSON string rather than
  // be pasted between quotes.
  platform::json::AppendString(body, gql);
  body += "}";
  Headers headers{{"Content-Type", "application/json"}};
  if (!t.key.empty()) headers.emplace_back("Authorization", "Bearer " + t.key);
  auto doer = vs::DoerOrDefault(nullptr);
  auto answer = co_await vs::SendHTTP(ctx, *doer, std::string("POST"), t.base_url + "/v1/graphql",
                                      std::move(headers), std::move(body));
  if (!answer) co_return Fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    co_return Fail("weaviate: status " + std::to_string(answer->status));
  }
  auto parsed = platform::json::Parse(answer->body);
  // An unreadable answer becomes JSON null. Neither WeaviateObjects nor ExtractWeaviateCount finds
  // its path in that, so the routine ends with no documents or a count of 0 instead of an error.
  if (!parsed) co_return json::value();
  co_return std::move(*parsed);
}

// The objects of data.Get.<class>; empty for any other shape.
std::vector<const json::object*> WeaviateObjects(const json::value& answer, const std::string& cls) {
  // The pointers refer into the answer and are valid only while the caller keeps that value alive
  // and unchanged. Each step down the path passes null along, so one check at the end covers every
  // missing level.
  std::vector<const json::object*> out;
  const json::object* root = answer.if_object();
  const json::value* data = root ? root->if_contains("data") : nullptr;
  const json::object* data_obj = data ? data->if_object() : nullptr;
  const json::value* get = data_obj ? data_obj->if_contains("Get") : nullptr;
  const json::object* get_obj = get ? get->if_object() : nullptr;
  const json::value* entry = get_obj ? get_obj->if_contains(cls) : nullptr;
  if (entry == nullptr || !entry->is_array()) return out;
  for (const json::value& item : entry->get_array()) {
    // Array items that are not objects are dropped, so the result can be shorter than the array.
    if (const json::object* o = item.if_object()) out.push_back(o);
  }
  return out;
}

// The class, namespace and address of a Weaviate datasource; `format_error`
// is the text for a name that is not "Class:Namespace".
Result<WeaviateTarget> WeaviateTargetOf(const models::Datasource& d, std::string_view format_error,
                                        std::string_view url_error, std::string_view client_error) {
  // The name must split into exactly two parts: "Docs:team" gives class Docs and namespace team,
  // while "Docs" and "Docs:team:x" are both refused.
  auto parts = platform::text::Split(d.db_name, ":");
  if (parts.size() != 2) return Fail(std::string(format_error));
  // This grammar also accepts relative references, so a successful parse does not yet prove that
  // there is a scheme or host; that is checked further down.
  auto url = boost::urls::parse_uri_reference(d.db_conn_string);
  if (!url) {
    return Fail(std::string(url_error) + ": parse " + platform::text::Quote(d.db_conn_string) + ": " +
                url.error().message());
  }
  WeaviateTarget t{std::string(parts[0]), std::string(parts[1]),
                   std::string(url->scheme()) + "://" + std::string(url->encoded_host_and_port()),
                   d.db_conn_api_key};
  // Catches addresses that parse but cannot be called. For example, "localhost:8080" is read as
  // the scheme "localhost" followed by a path, which leaves the host empty.
  if (url->scheme().empty() || url->encoded_host_and_port().empty()) {
    return Fail(std::string(client_error) + ": missing scheme or host");
  }
  // The class name becomes part of the GraphQL text itself, where no quoting or escaping is
  // possible, so anything but a plain GraphQL name must stop here.
  if (!vs::weaviate::IsGraphQLName(t.class_name)) {
    return Fail(std::string(client_error) + ": invalid class name " + platform::text::Quote(t.class_name) +
                ": names must match ^[_A-Za-z][_0-9A-Za-z]*$");
  }
  return t;
}

// Limits a Weaviate request to one namespace, since several can share a class and are told apart
// only by the nameSpace property. Both Weaviate routines add this condition.
vs::weaviate::Where NamespaceCondition(const std::string& ns) {
  vs::weaviate::Where w;
  w.Operator = "Equal";
  w.Path = {"nameSpace"};
  w.ValueString = ns;
  return w;
}

}  // namespace

// Applies the filter on the client side, for QueryPineconeByMetadata. A key hits only if the
// metadata holds a string exactly equal to the wanted one; a number 5 does not match "5".
bool MatchesFilter(const json::object& metadata, const Filter& filter, const std::string& mode) {
  const bool any = mode == "OR";
  for (const auto& [key, want] : filter) {
    const json::value* v = metadata.if_contains(key);
    const bool hit = v != nullptr && v->is_string() && v->get_string() == want;
    // One hit settles an OR and one miss settles an AND, so the loop stops at the first entry that
    // decides the answer.
    if (any && hit) return true;
    if (!any && !hit) return false;
  }
  // Reached when no entry decided: all hit for AND, none hit for OR. An empty filter therefore
  // matches under AND and not under OR.
  return !any;
}

std::string PineconeBaseURL(const std::string& conn_string) {
  if (conn_string.starts_with("http://")) return conn_string;
  if (conn_string.starts_with("https://")) return conn_string;
  return "https://" + conn_string;
}

// Each entry becomes a clause of its own in one array. Keys a and b with values x and y give
// {"$and":[{"a":{"$eq":"x"}},{"b":{"$eq":"y"}}]}, with "$or" in place of "$and" for mode "OR".
Result<std::string> BuildChromaWhereFilter(const Filter& filter, const std::string& mode) {
  if (filter.empty()) return Fail("filter cannot be empty");
  json::array clauses;
  for (const auto& [key, value] : filter) {
    json::object eq;
    eq["$eq"] = value;
    json::object clause;
    clause[key] = std::move(eq);
    clauses.push_back(std::move(clause));
  }
  json::object where;
  where[mode == "OR" ? "$or" : "$and"] = std::move(clauses);
  return platform::json::Write(where);
}

// Returns the condition text together with its values, where value n belongs to placeholder $n.
// Two keys give metadata->>'source' = $1 AND metadata->>'branch' = $2. The ->> operator yields
// text, so values are compared as text, and a row without the key does not match.
Result<std::pair<std::string, std::vector<std::string>>> BuildPGVectorWhereClause(
    const Filter& filter, const std::string& mode) {
  if (filter.empty()) return Fail("filter cannot be empty");
  std::vector<std::string> clauses;
  std::vector<std::string> params;
  int k = 0;
  for (const auto& [key, value] : filter) {
    // The key is written into the SQL inside a quoted literal and not bound like the value, so it
    // has to pass the check before it is used. One bad key fails the whole filter.
    if (Status s = ValidateMetadataFilterKey(key); !s) return Fail(s.error());
    ++k;
    clauses.push_back("metadata->>'" + key + "' = $" + std::to_string(k));
    params.push_back(value);
  }
  return std::pair(platform::text::Join(clauses, mode == "OR" ? " OR " : " AND "), std::move(params));
}

// The two modes have different shapes. For AND the keys sit side by side in one object, as in
// {"a":{"$eq":"x"},"b":{"$eq":"y"}}, which Pinecone reads as a conjunction; for OR each key gets
// its own object inside a "$or" array.
Result<std::string> BuildPineconeMetadataFilter(const Filter& filter, const std::string& mode) {
  if (filter.empty()) return Fail("filter cannot be empty");
  auto eq = [](const std::string& v) {
    json::object o;
    o["$eq"] = v;
    return o;
  };
  json::object out;
  if (mode == "OR") {
    json::array any;
    for (const auto& [key, value] : filter) {
      json::object one;
      one[key] = eq(value);
      any.push_back(std::move(one));
    }
    out["$or"] = std::move(any);
  } else {
    for (const auto& [key, value] : filter) out[key] = eq(value);
  }
  return platform::json::Write(out);
}

Result<vs::weaviate::Where> BuildWeaviateWhereFilter(const Filter& filter, const std::string& mode) {
  if (filter.empty()) return Fail("filter cannot be empty");
  std::vector<vs::weaviate::Where> conditions;
  for (const auto& [key, value] : filter) {
    vs::weaviate::Where w;
    w.Operator = "Equal";
    w.Path = {key};
    w.ValueString = value;
    conditions.push_back(std::move(w));
  }
  // A single condition is returned bare, since there is nothing to join and the mode makes no
  // difference. Two or more become the operands of one And or Or node.
  if (conditions.size() == 1) return conditions[0];
  vs::weaviate::Where all;
  all.Operator = mode == "OR" ? "Or" : "And";
  all.Operands = std::move(conditions);
  return all;
}

// Reads data.Aggregate.<class>[0].meta.count. A missing level, another shape or a count that is no
// number gives 0, so callers cannot tell an unreadable answer from an empty result.
int64_t ExtractWeaviateCount(const json::value& answer, const std::string& class_name) {
  const json::object* root = answer.if_object();
  const json::value* data = root ? root->if_contains("data") : nullptr;
  const json::object* data_obj = data ? data->if_object() : nullptr;
  const json::value* agg = data_obj ? data_obj->if_contains("Aggregate") : nullptr;
  const json::object* agg_obj = agg ? agg->if_object() : nullptr;
  const json::value* entry = agg_obj ? agg_obj->if_contains(class_name) : nullptr;
  if (entry == nullptr || !entry->is_array() || entry->get_array().empty()) return 0;
  const json::object* first = entry->get_array()[0].if_object();
  const json::value* meta = first ? first->if_contains("meta") : nullptr;
  const json::object* meta_obj = meta ? meta->if_object() : nullptr;
  const json::value* count = meta_obj ? meta_obj->if_contains("count") : nullptr;
  double d = 0;
  if (count == nullptr || !vs::AsDouble(*count, d)) return 0;
  return static_cast<int64_t>(d);
}

// ---- Vector search --------------------------------------------------------

boost::asio::awaitable<Result<Docs>> SearchChromaByVector(Context ctx, const models::Datasource& d,
                                                          std::vector<float> vector, int top_k) {
  auto client = vs::chroma::Client::New(d.db_conn_string);
  if (!client) co_return Fail(Wrap("failed to create chroma client", client.error()));
  // The not-found case below gives an empty result here, whereas QueryChromaByMetadata reports the
  // same case as an error.
  auto collection = co_await client->GetCollection(ctx, d.db_name, nullptr);
  if (!collection) {
    // A collection nobody made holds nothing; searching does not make it.
    if (ChainIsNotFound(collection.error())) co_return Docs{};
    co_return Fail(WrapQuoted("failed to get chroma collection ", d.db_name, " for query",
                              collection.error()));
  }
  std::vector<quillet::embeddings::Vector> queries{std::move(vector)};
  auto result = co_await collection->QueryEmbeddings(ctx, std::move(queries), top_k);
  if (!result) co_return Fail(Wrap("failed to query chroma", result.error()));
  logger::Stderr().Info()
      .Int("num_groups", static_cast<int64_t>(result->documents.size()))
      .Int("total_results", static_cast<int64_t>(result->ids.size()))
      .Msg("Chroma query results");
  // Only these keys are copied from a record into the document's metadata, and only when their
  // value is a string; a numeric chunk_index, for instance, is left out.
  static constexpr std::string_view kKeys[] = {
      "filename", "file_name", "title", "text", "start", "end", "source", "repo_id",
      "repo_name", "repo_owner", "repo_host", "branch", "commit_sha", "file_path", "file_type",
      "chunk_index", "total_chunks", "line_start", "line_end", "github_url",
      "ingestion_timestamp", "namespace", "encoding", "test_type"};
  // Asked once before the loops, so that the debug fields, including the metadata written out as
  // JSON, are not built for each document when debug logging is off.
  const bool debug = logger::Stderr().Enabled(logger::Level::kDebug);
  Docs out;
  for (size_t g = 0; g < result->documents.size(); ++g) {
    const auto& group = result->documents[g];
    logger::Stderr().Info()
        .Int("group_idx", static_cast<int64_t>(g))
        .Int("num_docs", static_cast<int64_t>(group.size()))
        .Msg("Processing result group");
    for (size_t i = 0; i < group.size(); ++i) {
      Document doc;
      // Metadata and distances are separate arrays matched to the documents by group and position.
      // Both are bounds-checked because the answer may carry fewer of them; the document is then
      // still returned, without metadata or with its score untouched.
      if (g < result->metadatas.size() && i < result->metadatas[g].size()) {
        const json::object& entry = result->metadatas[g][i];
        if (debug) {
          logger::Stderr().Debug()
              .Int("groupIdx", static_cast<int64_t>(g))
              .Int("docIdx", static_cast<int64_t>(i))
              .Bool("metadata_available", !entry.empty())
              .Msg("ChromaDB metadata extraction");
        }
        for (std::string_view key : kKeys) {
          const json::value* v = entry.if_contains(key);
          if (v == nullptr || !v->is_string()) continue;
          doc.Metadata[key] = v->get_string();
          if (debug && (key == "filename" || key == "file_name")) {
            logger::Stderr().Debug().Str("key", key).Str("value", v->get_string()).Msg("Extracted field");
          }
        }
      }
      if (g < result->distances.size() && i < result->distances[g].size()) {
        // Turns a distance, where smaller is closer, into a score, where larger is closer: 0.25
        // becomes 0.75. A distance above 1 gives a negative score.
        doc.Score = 1.0f - result->distances[g][i];
      }
      doc.PageContent = group[i];
      if (debug) {
        logger::Stderr().Debug()
            .Int("docIdx", static_cast<int64_t>(i))
            .Int("metadata_keys", static_cast<int64_t>(doc.Metadata.size()))
            .Str("metadata", platform::json::Write(doc.Metadata))
            .Msg("Final metadata for document");
      }
      // Documents of all groups go into one flat list, in group order.
      out.push_back(std::move(doc));
    }
  }
  co_return out;
}

boost::asio::awaitable<Result<Docs>> SearchPGVectorByVector(Context ctx, const models::Datasource& d,
                                                            std::vector<float> vector, int top_k) {
  // The job captures copies of everything it needs, with the vector already turned into text, so
  // it does not rely on references into the datasource while it runs elsewhere.
  auto job = [ctx, dsn = d.db_conn_string, table = d.db_name, v = VectorText(vector),
              top_k]() -> Result<Docs> {
    auto conn = ConnectPG(ctx, dsn);
    if (!conn) return Fail(conn.error());
    // A table name cannot be a bound parameter and is pasted into the statement, so this check
    // must come before the SQL is built.
    if (Status s = ValidatePGTableName(table); !s) return Fail(s.error());
    // The operator <=> is pgvector's cosine distance. The column named distance therefore holds 1
    // minus it, a similarity, while the ordering uses the plain distance so that the nearest rows
    // come first. The vector is bound twice, as $1 and $2.
    const std::string sql = "SELECT id, content, metadata, 1 - (embedding <=> $1) as distance FROM " +
                            table + " ORDER BY embedding <=> $2 LIMIT $3";
    auto rows = (*conn)->Exec(ctx, sql, {v, v, std::to_string(top_k)});
    if (!rows) return Fail(Wrap("failed to query pgvector", rows.error()));
    Docs out;
    for (const auto& row : *rows) {
      if (row.size() < 4) continue;
      Document doc;
      doc.PageContent = row[1].value_or("");
      doc.Metadata = ParseMetadataColumn(row[2], false);
      // A NULL similarity, as for a row without an embedding, leaves the score at its initial
      // value.
      if (row[3]) doc.Score = std::strtof(row[3]->c_str(), nullptr);
      out.push_back(std::move(doc));
    }
    return out;
  };
  co_return co_await platform::async::RunBlocking(std::move(job));
}

boost::asio::awaitable<Result<Docs>> SearchPineconeByVector(Context ctx, const models::Datasource& d,
                                                            std::vector<float> vector, int top_k) {
  if (Status s = CheckPinecone(d); !s) co_return Fail(s.error());
  // The body is put together as text. The namespace goes through AppendString because it may
  // contain characters that need escaping in JSON.
  std::string body = R"({"namespace":)";
  platform::json::AppendString(body, d.db_name);
  body += R"(,"topK":)" + std::to_string(static_cast<uint32_t>(top_k)) + R"(,"vector":)";
  vs::AppendVector(body, vector);
  body += R"(,"includeValues":false,"includeMetadata":true})";
  auto answer = co_await PineconeCall(ctx, "POST", PineconeBaseURL(d.db_conn_string) + "/query",
                                      d.db_conn_api_key, std::move(body));
  if (!answer) co_return Fail(Wrap("failed to query pinecone", answer.error()));
  Docs out;
  const json::object* root = answer->if_object();
  const json::value* matches = root ? root->if_contains("matches") : nullptr;
  // An answer without a matches array counts as no hits, not as a failure.
  if (matches == nullptr || !matches->is_array()) co_return out;
  for (const json::value& m : matches->get_array()) {
    const json::object* mo = m.if_object();
    if (mo == nullptr) continue;
    Document doc = PineconeDocument(mo->if_contains("metadata"));
    double score = 0;
    // A match whose score is missing or not a number is still returned, with the score left as it
    // was.
    if (const json::value* s = mo->if_contains("score"); s && vs::AsDouble(*s, score)) {
      doc.Score = static_cast<float>(score);
    }
    out.push_back(std::move(doc));
  }
  co_return out;
}

boost::asio::awaitable<Result<Docs>> SearchWeaviateByVector(Context ctx, const models::Datasource& d,
                                                            std::vector<float> vector, int top_k) {
  auto target = WeaviateTargetOf(d, "namespace must be in the form of indexName:namespace",
                                 "failed to create weaviate client", "failed to create weaviate client");
  if (!target) co_return Fail(target.error());
  // The finished query has the form {Get{Docs(nearVector:{vector:[...]},where:...,limit:5){content
  // _additional{certainty distance}}}}. The four closing braces at its end match the two opened
  // here and the two of the field list.
  std::string gql = "{Get{" + target->class_name + "(nearVector:{vector:";
  vs::AppendVector(gql, vector);
  gql += "},where:";
  if (Status s = vs::weaviate::AppendWhere(gql, NamespaceCondition(target->name_space)); !s) {
    co_return Fail(Wrap("failed to query weaviate", s.error()));
  }
  gql += ",limit:" + std::to_string(top_k) + "){content _additional{certainty distance}}}}";
  auto answer = co_await WeaviateGraphQL(ctx, *target, gql);
  if (!answer) co_return Fail(Wrap("failed to query weaviate", answer.error()));
  Docs out;
  for (const json::object* o : WeaviateObjects(*answer, target->class_name)) {
    Document doc;
    if (const json::value* c = o->if_contains("content"); c && c->is_string()) {
      doc.PageContent = std::string(c->get_string());
    }
    doc.Metadata = *o;
    // The _additional block holds only the ranking values read below, which go into the score and
    // are not metadata of the object.
    doc.Metadata.erase("_additional");
    if (const json::value* extra = o->if_contains("_additional")) {
      const json::object* eo = extra->if_object();
      double v = 0;
      const json::value* certainty = eo ? eo->if_contains("certainty") : nullptr;
      const json::value* distance = eo ? eo->if_contains("distance") : nullptr;
      // Certainty is used as it is when the server supplies a number. Otherwise the score comes
      // from the distance, so 0.2 gives 0.8; with neither, it stays at its initial value.
      if (certainty && vs::AsDouble(*certainty, v)) {
        doc.Score = static_cast<float>(v);
      } else if (distance && vs::AsDouble(*distance, v)) {
        doc.Score = static_cast<float>(1.0 - v);
      }
    }
    out.push_back(std::move(doc));
  }
  co_return out;
}

// ---- Metadata-only queries -------------------------------------------------

boost::asio::awaitable<Result<MetadataPage>> QueryChromaByMetadata(Context ctx,
                                                                   const models::Datasource& d,
                                                                   const Filter& filter,
                                                                   const std::string& mode,
                                                                   int limit, int offset) {
  auto client = vs::chroma::Client::New(d.db_conn_string);
  if (!client) co_return Fail(Wrap("failed to create chroma client", client.error()));
  auto collection = co_await client->GetCollection(ctx, d.db_name, nullptr);
  if (!collection) {
    co_return Fail(WrapQuoted("failed to get chroma collection ", d.db_name, "", collection.error()));
  }
  // The same filter text serves both Get calls below, so the total and the page describe the same
  // set of records.
  auto where = BuildChromaWhereFilter(filter, mode);
  if (!where) co_return Fail(Wrap("failed to build where filter", where.error()));
  auto all = co_await collection->Get(ctx, *where, 0, 0);
  if (!all) co_return Fail(Wrap("failed to get total count", all.error()));
  MetadataPage page;
  // The total is the number of ids returned by a first Get that passes 0 for both limit and
  // offset, so this step grows with the number of matches and not with the page size.
  page.total_count = static_cast<int64_t>(all->ids.size());
  auto got = co_await collection->Get(ctx, *where, limit, offset);
  if (!got) co_return Fail(Wrap("failed to get documents", got.error()));
  for (size_t i = 0; i < got->ids.size(); ++i) {
    Document doc;
    if (i < got->documents.size()) doc.PageContent = got->documents[i];
    const json::object* record = i < got->metadatas.size() ? &got->metadatas[i] : nullptr;
    if (record != nullptr && !record->empty()) {
      // The full record is kept under one key, so values that are not strings remain available.
      // The loop below only lifts four common string fields to the top level as well.
      doc.Metadata["_chroma_metadata"] = *record;
      for (std::string_view key : {"source", "file_path", "chunk_index", "test_type"}) {
        const json::value* v = record->if_contains(key);
        if (v != nullptr && v->is_string()) doc.Metadata[key] = v->get_string();
      }
      // The encoding mark sits in the record, one level down.
      if (const json::value* enc = record->if_contains("encoding");
          enc && enc->is_string() && enc->get_string() == "base64") {
        // If decoding fails, the document keeps its encoded text and the query goes on; only the
        // log shows it.
        Result<std::string> decoded = platform::encoding::Base64Decode(doc.PageContent);
        if (decoded) {
          doc.PageContent = std::move(*decoded);
        } else {
          logger::Stderr().Error().Str("err", decoded.error().message()).Msg("error decoding base64 content");
        }
      }
    } else {
      // An explicit null keeps the key present in each document, whether or not the record had
      // metadata.
      doc.Metadata["_chroma_metadata"] = nullptr;
    }
    page.documents.push_back(std::move(doc));
  }
  co_return page;
}

boost::asio::awaitable<Result<MetadataPage>> QueryPGVectorByMetadata(Context ctx,
                                                                     const models::Datasource& d,
                                                                     const Filter& filter,
                                                                     const std::string& mode,
                                                                     int limit, int offset) {
  auto job = [ctx, dsn = d.db_conn_string, table = d.db_name, filter, mode, limit,
              offset]() -> Result<MetadataPage> {
    auto conn = ConnectPG(ctx, dsn);
    if (!conn) return Fail(conn.error());
    if (Status s = ValidatePGTableName(table); !s) return Fail(s.error());
    auto where = BuildPGVectorWhereClause(filter, mode);
    if (!where) return Fail(where.error());
    // The params vector holds the filter values first, in placeholder order. The count uses it as
    // it is, and the page query extends it.
    std::vector<vs::pgvector::Param> params(where->second.begin(), where->second.end());
    auto count = (*conn)->Exec(ctx, "SELECT COUNT(*) FROM " + table + " WHERE " + where->first, params);
    if (!count) return Fail(Wrap("failed to count documents", count.error()));
    MetadataPage page;
    // An empty result, an empty row or a NULL leaves the total at its initial value.
    if (!count->empty() && !(*count)[0].empty() && (*count)[0][0]) {
      page.total_count = std::strtoll((*count)[0][0]->c_str(), nullptr, 10);
    }
    // Must be read before the two pushes, since it counts the filter values alone. With two filter
    // keys, k is 2, so the limit is bound as $3 and the offset as $4.
    const size_t k = params.size();
    params.push_back(std::to_string(limit));
    params.push_back(std::to_string(offset));
    auto rows = (*conn)->Exec(ctx,
                              "SELECT id, content, metadata FROM " + table + " WHERE " + where->first +
                                  " LIMIT $" + std::to_string(k + 1) + " OFFSET $" + std::to_string(k + 2),
                              params);
    if (!rows) return Fail(Wrap("failed to query documents", rows.error()));
    for (const auto& row : *rows) {
      if (row.size() < 3) continue;
      Document doc;
      doc.PageContent = row[1].value_or("");
      // Here a parse failure is logged, but the row still counts as a result, with empty metadata.
      doc.Metadata = ParseMetadataColumn(row[2], true);
      page.documents.push_back(std::move(doc));
    }
    return page;
  };
  co_return co_await platform::async::RunBlocking(std::move(job));
}

// Takes the total from the index statistics and the documents from a separate listing that is
// filtered on the client. The two can differ: when max_pages stops the listing early, the page may
// hold fewer documents than the limit although the total is larger.
boost::asio::awaitable<Result<MetadataPage>> QueryPineconeByMetadata(
    Context ctx, const models::Datasource& d, const Filter& filter, const std::string& mode,
    int limit, int offset, int max_pages) {
  if (Status s = CheckPinecone(d); !s) co_return Fail(s.error());
  auto built = BuildPineconeMetadataFilter(filter, mode);
  if (!built) co_return Fail(Wrap("failed to build metadata filter", built.error()));
  const std::string base = PineconeBaseURL(d.db_conn_string);
  // The builder already returns JSON text, so it is placed in the body unquoted; quoting it would
  // send a string instead of a filter object.
  auto stats = co_await PineconeCall(ctx, "POST", base + "/describe_index_stats", d.db_conn_api_key,
                                     R"({"filter":)" + *built + "}");
  if (!stats) co_return Fail(Wrap("failed to describe index stats", stats.error()));
  MetadataPage page;
  // Only the datasource's namespace counts: the index may hold others'.
  if (const json::object* so = stats->if_object()) {
    const json::value* nss = so->if_contains("namespaces");
    const json::object* nso = nss ? nss->if_object() : nullptr;
    const json::value* mine = nso ? nso->if_contains(d.db_name) : nullptr;
    const json::object* mo = mine ? mine->if_object() : nullptr;
    double n = 0;
    if (const json::value* c = mo ? mo->if_contains("vectorCount") : nullptr; c && vs::AsDouble(*c, n)) {
      page.total_count = static_cast<int64_t>(n);
    }
  }
  if (offset > 0) {
    logger::Stderr().Warn().Msg("Pinecone doesn't support offset-based pagination, returning first page only");
  }
  // The listing knows no filter: read pages of IDs, fetch them, keep the
  // matches, until the page is full, the namespace ends or the page bound.
  std::string token;
  // At most max_pages listings are read. With limit 10 and max_pages 3, that is three requests for
  // up to 10 ids each, so about 30 ids are examined even if few match. A limit of 0 or less skips
  // the loop and returns just the total.
  for (int pages = 0; pages < max_pages && static_cast<int>(page.documents.size()) < limit; ++pages) {
    std::string url = base + "/vectors/list?namespace=" + QueryEscape(d.db_name) +
                      "&limit=" + std::to_string(static_cast<uint32_t>(limit));
    if (!token.empty()) url += "&paginationToken=" + QueryEscape(token);
    auto listed = co_await PineconeCall(ctx, "GET", std::move(url), d.db_conn_api_key, "");
    if (!listed) co_return Fail(Wrap("failed to list vectors", listed.error()));
    std::vector<std::string> ids;
    // Cleared before each answer is read, so that an answer without a next token ends the loop. A
    // leftover token would request the same page again.
    token.clear();
    if (const json::object* lo = listed->if_object()) {
      if (const json::value* vs_list = lo->if_contains("vectors"); vs_list && vs_list->is_array()) {
        for (const json::value& v : vs_list->get_array()) {
          const json::object* vo = v.if_object();
          const json::value* id = vo ? vo->if_contains("id") : nullptr;
          // Listed entries without a string id cannot be fetched and are passed over.
          if (id && id->is_string()) ids.emplace_back(id->get_string());
        }
      }
      const json::value* pg = lo->if_contains("pagination");
      const json::object* pgo = pg ? pg->if_object() : nullptr;
      if (const json::value* next = pgo ? pgo->if_contains("next") : nullptr; next && next->is_string()) {
        token = std::string(next->get_string());
      }
    }
    // A page may carry no ids and still name a next one, so an empty page skips the fetch but does
    // not end the loop.
    if (!ids.empty()) {
      std::string fetch = base + "/vectors/fetch?namespace=" + QueryEscape(d.db_name);
      // All ids of the page go into one request, each as its own ids parameter, so the URL grows
      // with the limit.
      for (const std::string& id : ids) fetch += "&ids=" + QueryEscape(id);
      auto fetched = co_await PineconeCall(ctx, "GET", std::move(fetch), d.db_conn_api_key, "");
      if (!fetched) co_return Fail(Wrap("failed to fetch vectors", fetched.error()));
      const json::object* fo = fetched->if_object();
      const json::value* vectors = fo ? fo->if_contains("vectors") : nullptr;
      const json::object* vmap = vectors ? vectors->if_object() : nullptr;
      // In listing order, so pages come out the same each time.
      for (const std::string& id : ids) {
        // The last fetched page can hold more matches than there is room for; those beyond the
        // limit are dropped.
        if (static_cast<int>(page.documents.size()) >= limit) break;
        const json::value* v = vmap ? vmap->if_contains(id) : nullptr;
        const json::object* vo = v ? v->if_object() : nullptr;
        const json::value* metadata = vo ? vo->if_contains("metadata") : nullptr;
        const json::object* mo = metadata ? metadata->if_object() : nullptr;
        // Ids absent from the fetch answer and vectors without metadata are skipped here along
        // with those that do not match.
        if (mo == nullptr || !MatchesFilter(*mo, filter, mode)) continue;
        page.documents.push_back(PineconeDocument(metadata));
      }
    }
    if (token.empty()) break;
  }
  co_return page;
}

boost::asio::awaitable<Result<MetadataPage>> QueryWeaviateByMetadata(Context ctx,
                                                                     const models::Datasource& d,
                                                                     const Filter& filter,
                                                                     const std::string& mode,
                                                                     int limit, int offset) {
  auto target = WeaviateTargetOf(d, "invalid weaviate namespace format, expected ClassName:Namespace",
                                 "failed to parse weaviate URL", "failed to create weaviate client");
  if (!target) co_return Fail(target.error());
  // The builder refuses an empty filter, so this query cannot be used to list a whole namespace.
  auto user = BuildWeaviateWhereFilter(filter, mode);
  if (!user) co_return Fail(Wrap("failed to build where filter", user.error()));
  // The user's filter becomes one operand beside the namespace condition, giving namespace AND (a
  // OR b). Putting an Or filter's conditions on the same level would let objects of other
  // namespaces through.
  vs::weaviate::Where where;
  where.Operator = "And";
  where.Operands = {NamespaceCondition(target->name_space), std::move(*user)};
  std::string where_text;
  // The condition is written once and used in both queries, so the count and the page select by
  // the same rule.
  if (Status s = vs::weaviate::AppendWhere(where_text, where); !s) {
    co_return Fail(Wrap("failed to build where filter", s.error()));
  }
  const std::string count_gql = "{Aggregate{" + target->class_name + "(where:" + where_text + "){meta{count}}}}";
  auto counted = co_await WeaviateGraphQL(ctx, *target, count_gql);
  if (!counted) co_return Fail(Wrap("failed to count objects", counted.error()));
  MetadataPage page;
  page.total_count = ExtractWeaviateCount(*counted, target->class_name);
  // The filter keys passed the name check of AppendWhere above.
  std::string fields = "content _additional{id}";
  // GraphQL returns only the fields asked for, so the metadata of a result holds just the filtered
  // keys. The key "content" is left out because the list already begins with it.
  for (const auto& [key, value] : filter) {
    if (key != "content") fields += " " + key;
  }
  const std::string get_gql = "{Get{" + target->class_name + "(where:" + where_text +
                              ",limit:" + std::to_string(limit) + ",offset:" + std::to_string(offset) +
                              "){" + fields + "}}}";
  auto got = co_await WeaviateGraphQL(ctx, *target, get_gql);
  if (!got) co_return Fail(Wrap("failed to query weaviate objects", got.error()));
  for (const json::object* o : WeaviateObjects(*got, target->class_name)) {
    Document doc;
    if (const json::value* c = o->if_contains("content"); c && c->is_string()) {
      doc.PageContent = std::string(c->get_string());
    }
    // Copies the whole object, then removes content, which is already the page text, and the
    // _additional block, which is not a property of the object.
    doc.Metadata = *o;
    doc.Metadata.erase("content");
    doc.Metadata.erase("_additional");
    page.documents.push_back(std::move(doc));
  }
  co_return page;
}

}  // namespace pontrel::data_session::internal
