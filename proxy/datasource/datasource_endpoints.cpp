/*
 * Answers the four datasource routes, each handler turning a JSON request into one call on a data
 * session and the result into compact JSON. Every handler runs Prepare first, then parses the body
 * with BodyObject, reads members through the Read functions gathered by AllRead, and makes its own
 * checks before it awaits the session. A helper that fails has already written the error answer,
 * so its caller only returns kAnswered and must not write again. Success bodies are built whole in
 * a string before Reply sends them, which leaves room for a 500 if a value can't be written as
 * JSON. No state is kept here between requests.
 */
#include "proxy/datasource/datasource_endpoints.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "data_session/data_session.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/state.h"

namespace pontrel::proxy::datasource {
namespace {

namespace http = platform::http;
namespace json = boost::json;
using core::Next;
using quillet::schema::Document;

// The first three stand in for Config limits that are unset. kDefaultResults is different: it is
// the count for a search that names none, and the results limit still caps it.
constexpr int64_t kDefaultMaxBodyBytes = 1 << 20;
constexpr int kDefaultMaxResults = 100;
constexpr int kDefaultMaxEmbedTexts = 100;
constexpr int kDefaultResults = 10;

// A datasource request that passed the common checks.
struct Prepared {
  // Shared ownership keeps the record valid across the handler's co_await, even if a Reload swaps
  // the loaded datasources meanwhile.
  std::shared_ptr<const models::Datasource> datasource;
  // A view into the request's own body, not a copy: use it only while the request lives and its
  // body is unchanged.
  std::string_view body;
};

// The common start of the four routes: the datasource, the app's right to
// it, and the body within its limit. Null after an error answer.
std::optional<Prepared> Prepare(core::State& state, core::RequestContext& rc, http::Request& r,
                                http::ResponseWriter& w) {
  const std::string_view slug = r.Param("dsSlug");
  std::shared_ptr<const models::Datasource> ds = state.GetDatasource(slug);
  if (ds == nullptr) {
    core::RespondWithError(w, 404, "datasource not found: " + std::string(slug));
    return std::nullopt;
  }
  if (rc.app == nullptr) {
    core::RespondWithError(w, 401, "app authentication required for datasource access");
    return std::nullopt;
  }
  // Entitlement is matched by ID, not by slug. An app with no datasources leaves this false and
  // gets the 403.
  bool entitled = false;
  for (const models::Datasource& d : rc.app->datasources) entitled = entitled || d.id == ds->id;
  if (!entitled) {
    core::RespondWithError(w, 403, "app does not have access to this datasource");
    return std::nullopt;
  }
  const int64_t limit = EffectiveMaxBodyBytes(state.config());
  // A body of exactly the limit passes. The size is cast so that both sides of the comparison are
  // signed.
  if (static_cast<int64_t>(r.body.size()) > limit) {
    RespondBodyTooLarge(w, limit);
    return std::nullopt;
  }
  return Prepared{std::move(ds), r.body};
}

// The body as a JSON object; an error answered otherwise.
std::optional<json::object> BodyObject(std::string_view body, http::ResponseWriter& w) {
  auto parsed = platform::json::Parse(body);
  if (!parsed) {
    core::RespondWithError(w, 400, "failed to unmarshal request body", parsed.error());
    return std::nullopt;
  }
  // Valid JSON that isn't an object, such as [1] or null, parses without error and is refused
  // here, so the readers can count on having members to look up.
  if (!parsed->is_object()) {
    core::RespondWithError(w, 400, "failed to unmarshal request body",
                           "json: cannot unmarshal non-object into request record");
    return std::nullopt;
  }
  return std::move(parsed->as_object());
}

// The message carries the member and the wanted type: key "n" and want "int" give: json: cannot
// unmarshal value of field "n" into int.
Error TypeError(std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal value of field \"" + std::string(key) + "\" into " +
               std::string(want));
}

// Readers of one member each: absent and null leave the default; another
// type is an error, as the record's decoding would give.
Status ReadInt(const json::object& o, std::string_view key, int& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  // Range is checked before the cast, so nothing is cut to fit: 3000000000 is above INT32_MAX and
  // falls through to the type error. A value held as a double is refused too, even when it is
  // whole.
  if (v->is_int64() && v->get_int64() >= INT32_MIN && v->get_int64() <= INT32_MAX) {
    out = static_cast<int>(v->get_int64());
    return {};
  }
  if (v->is_uint64() && v->get_uint64() <= INT32_MAX) {
    out = static_cast<int>(v->get_uint64());
    return {};
  }
  return Fail(TypeError(key, "int"));
}

Status ReadDouble(const json::object& o, std::string_view key, double& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  // Integers are accepted as well, because a client may write a threshold of 1 rather than 1.0 and
  // JSON values keep the two kinds apart.
  if (v->is_double()) out = v->get_double();
  else if (v->is_int64()) out = static_cast<double>(v->get_int64());
  else if (v->is_uint64()) out = static_cast<double>(v->get_uint64());
  else return Fail(TypeError(key, "float64"));
  return {};
}

Status ReadString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  // An explicit empty string succeeds and looks the same to the handler as an absent member.
  if (!v->is_string()) return Fail(TypeError(key, "string"));
  out = std::string(v->get_string());
  return {};
}

Status ReadFloats(const json::object& o, std::string_view key, std::vector<float>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Fail(TypeError(key, "[]float32"));
  // Each element must be a number; a null inside the array is an error, unlike a null for the
  // whole member. On failure the elements read so far stay in out, which does no harm as the
  // handler then stops.
  for (const json::value& e : v->get_array()) {
    double d = 0;
    if (e.is_double()) d = e.get_double();
    else if (e.is_int64()) d = static_cast<double>(e.get_int64());
    else if (e.is_uint64()) d = static_cast<double>(e.get_uint64());
    else return Fail(TypeError(key, "[]float32"));
    out.push_back(static_cast<float>(d));
  }
  return {};
}

Status ReadStrings(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Fail(TypeError(key, "[]string"));
  for (const json::value& e : v->get_array()) {
    // One element of another type fails the whole list; none is skipped or converted.
    if (!e.is_string()) return Fail(TypeError(key, "[]string"));
    out.emplace_back(e.get_string());
  }
  return {};
}

Status ReadStringMap(const json::object& o, std::string_view key,
                     std::map<std::string, std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return Fail(TypeError(key, "map[string]string"));
  // An empty object succeeds and leaves the map empty, so a handler that needs entries has to
  // check for that itself.
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_string()) return Fail(TypeError(key, "map[string]string"));
    out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return {};
}

// The first failing reader answers.
bool AllRead(std::initializer_list<Status> reads, http::ResponseWriter& w) {
  // The readers have all run by now, in the order listed, since the braces evaluate left to right
  // before the call. If both "query" and "n" are wrong, only the error for "query" is answered. On
  // false the answer is written and the values read must not be used.
  for (const Status& s : reads) {
    if (!s) {
      core::RespondWithError(w, 400, "failed to unmarshal request body", s.error());
      return false;
    }
  }
  return true;
}

// Zero documents give "[]", never null. One document that can't be written fails the whole list,
// so a caller never gets a partial one.
Result<std::string> DocumentsJSON(const std::vector<Document>& docs) {
  std::string out = "[";
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i) out.push_back(',');
    out += R"({"PageContent":)";
    platform::json::AppendString(out, docs[i].PageContent);
    out += R"(,"Metadata":)";
    auto metadata = platform::json::TryWrite(docs[i].Metadata);
    if (!metadata) return Fail(metadata.error());
    out += *metadata;
    out += R"(,"Score":)";
    // JSON has no form for NaN or infinity, so the check must come before the number is appended
    // or the output would not parse.
    if (!std::isfinite(docs[i].Score)) return Fail("json: unsupported value: NaN or Inf score");
    platform::json::AppendFloat(out, docs[i].Score);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

void Reply(http::ResponseWriter& w, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

Next ReplyDocuments(http::ResponseWriter& w, const std::vector<Document>& docs,
                    const int64_t* total_count) {
  // Serialized before anything is written to w, so that a failure can still be answered as a 500.
  auto list = DocumentsJSON(docs);
  if (!list) {
    core::RespondWithError(w, 500, "failed to marshal response", list.error());
    return Next::kAnswered;
  }
  std::string body = R"({"documents":)" + *list;
  // A pointer rather than a number, so that a count of 0 is still written, while the searches pass
  // null and leave the member out.
  if (total_count != nullptr) {
    body += R"(,"total_count":)";
    platform::json::AppendInt(body, *total_count);
  }
  body.push_back('}');
  Reply(w, body);
  return Next::kAnswered;
}

int ResultCount(int n, int max_results) {
  // The default is applied before the cap. With a limit of 100, n of 0 or -3 gives 10 and n of 500
  // gives 100; with a limit of 5, n of 0 gives 5.
  if (n <= 0) n = kDefaultResults;
  return std::min(n, max_results);
}

data_session::DataSession SessionOver(const std::shared_ptr<const models::Datasource>& d) {
  // The session's only source is this datasource under its own ID, so the calls that take an ID
  // must pass that same one.
  return data_session::DataSession(data_session::Sources{{d->id, d}});
}

}  // namespace

int64_t EffectiveMaxBodyBytes(const core::Config& config) {
  // Zero and negative settings both mean the default, so the limit can't be switched off through
  // the Config.
  return config.DatasourceMaxBodyBytes > 0 ? config.DatasourceMaxBodyBytes : kDefaultMaxBodyBytes;
}
int EffectiveMaxResults(const core::Config& config) {
  return config.DatasourceMaxResults > 0 ? config.DatasourceMaxResults : kDefaultMaxResults;
}
int EffectiveMaxEmbedTexts(const core::Config& config) {
  return config.DatasourceMaxEmbedTexts > 0 ? config.DatasourceMaxEmbedTexts : kDefaultMaxEmbedTexts;
}

void RespondBodyTooLarge(http::ResponseWriter& w, int64_t max_bytes) {
  core::RespondWithError(w, 400, "request body too large",
                         platform::text::Sprintf("http: request body too large (limit %d bytes)", max_bytes));
}

boost::asio::awaitable<Next> HandleDatasourceRequest(core::State& state, core::RequestContext& rc,
                                                     http::Request& r, http::ResponseWriter& w) {
  // Held in the coroutine's frame until the handler returns, and with it the datasource that the
  // session works on.
  auto prepared = Prepare(state, rc, r, w);
  if (!prepared) co_return Next::kAnswered;
  auto body = BodyObject(prepared->body, w);
  if (!body) co_return Next::kAnswered;
  std::string query;
  // Zero marks an absent or null "n"; ResultCount turns it into the default.
  int n = 0;
  if (!AllRead({ReadString(*body, "query", query), ReadInt(*body, "n", n)}, w)) {
    co_return Next::kAnswered;
  }
  // Clamped as vector search is: the stores would otherwise be asked for
  // any number a client names.
  n = ResultCount(n, EffectiveMaxResults(state.config()));
  data_session::DataSession session = SessionOver(prepared->datasource);
  auto docs = co_await session.Search(std::move(query), n);
  if (!docs) {
    core::RespondWithError(w, 500, "failed to search", docs.error());
    co_return Next::kAnswered;
  }
  co_return ReplyDocuments(w, *docs, nullptr);
}

boost::asio::awaitable<Next> HandleDatasourceVectorSearch(core::State& state,
                                                          core::RequestContext& rc,
                                                          http::Request& r,
                                                          http::ResponseWriter& w) {
  auto prepared = Prepare(state, rc, r, w);
  if (!prepared) co_return Next::kAnswered;
  auto body = BodyObject(prepared->body, w);
  if (!body) co_return Next::kAnswered;
  std::vector<float> embedding;
  int n = 0;
  double threshold = 0;
  if (!AllRead({ReadFloats(*body, "embedding", embedding), ReadInt(*body, "n", n),
                ReadDouble(*body, "similarity_threshold", threshold)},
               w)) {
    co_return Next::kAnswered;
  }
  // An absent member, null and [] all arrive here as an empty vector and get the same answer.
  if (embedding.empty()) {
    core::RespondWithError(w, 400, "embedding vector is required");
    co_return Next::kAnswered;
  }
  n = ResultCount(n, EffectiveMaxResults(state.config()));
  data_session::DataSession session = SessionOver(prepared->datasource);
  auto docs = co_await session.SearchByVector(prepared->datasource->id, std::move(embedding), n);
  if (!docs) {
    core::RespondWithError(w, 500, "failed to search by vector", docs.error());
    co_return Next::kAnswered;
  }
  // Applied after the search, so n bounds the candidates and the answer may hold fewer. With n of
  // 3, scores 0.9, 0.75 and 0.25 and a threshold of 0.5, two documents remain. An equal score is
  // kept, and a threshold of 0 or below filters nothing.
  if (threshold > 0) {
    std::erase_if(*docs, [threshold](const Document& d) { return static_cast<double>(d.Score) < threshold; });
  }
  co_return ReplyDocuments(w, *docs, nullptr);
}

boost::asio::awaitable<Next> HandleDatasourceMetadataQuery(core::State& state,
                                                           core::RequestContext& rc,
                                                           http::Request& r,
                                                           http::ResponseWriter& w) {
  auto prepared = Prepare(state, rc, r, w);
  if (!prepared) co_return Next::kAnswered;
  auto body = BodyObject(prepared->body, w);
  if (!body) co_return Next::kAnswered;
  std::map<std::string, std::string> filter;
  std::string mode;
  int limit = 0;
  int offset = 0;
  if (!AllRead({ReadStringMap(*body, "filter", filter), ReadString(*body, "filter_mode", mode),
                ReadInt(*body, "limit", limit), ReadInt(*body, "offset", offset)},
               w)) {
    co_return Next::kAnswered;
  }
  if (filter.empty()) {
    core::RespondWithError(w, 400, "filter is required");
    co_return Next::kAnswered;
  }
  // The comparison is case-sensitive, so "and" is refused. An absent mode goes on to the session
  // as an empty string.
  if (!mode.empty() && mode != "AND" && mode != "OR") {
    core::RespondWithError(w, 400, "filter_mode must be 'AND' or 'OR'");
    co_return Next::kAnswered;
  }
  const int max_results = EffectiveMaxResults(state.config());
  // Refused rather than clamped, unlike "n" in the searches: with a maximum of 100, a limit of 101
  // is a 400 here, while an n of 101 becomes 100 there.
  if (limit > max_results) {
    core::RespondWithError(w, 400, platform::text::Sprintf("limit must not exceed %d", max_results));
    co_return Next::kAnswered;
  }
  // One oversized pair refuses the whole filter before the session is called. Keys of exactly 256
  // and values of exactly 1024 pass.
  for (const auto& [key, value] : filter) {
    if (key.size() > 256 || value.size() > 1024) {
      core::RespondWithError(
          w, 400,
          "filter keys must not exceed 256 characters and values must not exceed 1024 characters");
      co_return Next::kAnswered;
    }
  }
  data_session::DataSession session = SessionOver(prepared->datasource);
  auto page = co_await session.QueryByMetadataOnly(prepared->datasource->id, std::move(filter),
                                                   std::move(mode), limit, offset);
  if (!page) {
    core::RespondWithError(w, 500, "failed to query by metadata", page.error());
    co_return Next::kAnswered;
  }
  // The count's address points into page, which outlives the call because ReplyDocuments finishes
  // without suspending.
  co_return ReplyDocuments(w, page->documents, &page->total_count);
}

boost::asio::awaitable<Next> HandleDatasourceGenerateEmbedding(core::State& state,
                                                               core::RequestContext& rc,
                                                               http::Request& r,
                                                               http::ResponseWriter& w) {
  auto prepared = Prepare(state, rc, r, w);
  if (!prepared) co_return Next::kAnswered;
  const models::Datasource& d = *prepared->datasource;
  // Both names are needed. This comes before the body is parsed, so a datasource without an
  // embedder gives this answer even to malformed JSON.
  if (d.embed_vendor.empty() || d.embed_model.empty()) {
    core::RespondWithError(w, 400, "datasource does not have an embedder configured");
    co_return Next::kAnswered;
  }
  auto body = BodyObject(prepared->body, w);
  if (!body) co_return Next::kAnswered;
  std::vector<std::string> texts;
  if (!AllRead({ReadStrings(*body, "texts", texts)}, w)) co_return Next::kAnswered;
  if (texts.empty()) {
    core::RespondWithError(w, 400, "texts array is required and must not be empty");
    co_return Next::kAnswered;
  }
  const int max_texts = EffectiveMaxEmbedTexts(state.config());
  // The whole batch is refused when it is too long; no texts are dropped to make it fit.
  if (static_cast<int64_t>(texts.size()) > max_texts) {
    core::RespondWithError(w, 400,
                           platform::text::Sprintf("texts array must not exceed %d items", max_texts));
    co_return Next::kAnswered;
  }
  data_session::DataSession session = SessionOver(prepared->datasource);
  auto vectors = co_await session.CreateEmbedding(d.id, std::move(texts));
  if (!vectors) {
    core::RespondWithError(w, 500, "failed to generate embeddings", vectors.error());
    co_return Next::kAnswered;
  }
  // Vectors are written in the order the session returned them, as an array of arrays; none at all
  // gives {"vectors":[]}.
  std::string out = R"({"vectors":[)";
  for (size_t i = 0; i < vectors->size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    const auto& v = (*vectors)[i];
    for (size_t j = 0; j < v.size(); ++j) {
      if (j) out.push_back(',');
      // A bad number in even the last vector discards all the text built so far. This works
      // because w is still untouched until Reply below.
      if (!std::isfinite(v[j])) {
        core::RespondWithError(w, 500, "failed to marshal response", "json: unsupported value: NaN or Inf");
        co_return Next::kAnswered;
      }
      platform::json::AppendFloat(out, v[j]);
    }
    out.push_back(']');
  }
  out += "]}";
  Reply(w, out);
  co_return Next::kAnswered;
}

}  // namespace pontrel::proxy::datasource
