/*
 * Serves the reload and edge status routes: it starts reloads, reports on their operations and
 * shows the stored edges. A reload body goes through DecodeReloadRequest, which checks it and
 * fills in defaults, then to the coordinator through RunBlocking, and the operation that comes
 * back is written as JSON. Operation lookups ask the same coordinator directly, while edge views
 * read rows from the database through RunBlocking. IDs taken from a path are validated before they
 * are looked up. The JSON is put together as text, so the order of the appends is the order of the
 * keys.
 */
#include "internal/api/reload.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/api/envelope.h"
#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "internal/services/reload_coordinator.h"
#include "platform/async/run_blocking.h"
#include "platform/http/request.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/time/time.h"

namespace pontrel::internal::api {
namespace {

namespace http = platform::http;
namespace json = platform::json;
namespace db = database;
using services::ReloadCoordinator;

// Counted in bytes. The ID rules admit ASCII characters only, so for a valid ID bytes and
// characters are the same.
constexpr size_t kMaxIDLength = 64;
constexpr int64_t kDefaultTimeoutSeconds = 300;

// Spelled out as ASCII ranges, so the answer does not depend on the locale and bytes of multi-byte
// characters are refused.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first and last characters are letters or digits and differ in
// position, so an ID needs two at least; `inner` allows the rest.
bool FollowsIDRule(std::string_view id, std::string_view inner_extra) {
  // The size test comes first because front() and back() need a non-empty view. "a" fails here,
  // "ab" passes with nothing left for the loop, and "a-" fails on its last character.
  if (id.size() < 2 || !IsAlnum(id.front()) || !IsAlnum(id.back())) return false;
  for (char c : id.substr(1, id.size() - 2)) {
    if (!IsAlnum(c) && inner_extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A reload request body, read member by member so that "absent", "null"
// and "empty" stay apart.
struct ReloadRequest {
  std::string target_namespace;
  // Empty optional means the member was absent or null; a given [] is a present, empty list and
  // passes the required check.
  std::optional<std::vector<std::string>> target_edges;
  int64_t timeout_seconds = 0;
  std::string initiated_by;
};

std::string TypeError(std::string_view field, const boost::json::value& v, std::string_view want,
                      std::string_view type) {
  return "json: cannot unmarshal " + std::string(json::KindName(v)) + " into Go struct field " +
         std::string(type) + "." + std::string(field) + " of type " + std::string(want);
}

// Turns a body into a request with the defaults filled in, or the text of the first error found.
// edges selects the kind of reload: it sets the type name used in messages, whether target_edges
// is read, and which member is required. Type errors come up while the members are walked, so they
// win over a missing required member. Unknown keys are skipped, and so is target_edges in a
// namespace request, whatever its type.
Result<ReloadRequest> DecodeReloadRequest(std::string_view body, bool edges) {
  const std::string_view type = edges ? "EdgeReloadRequest" : "NamespaceReloadRequest";
  Result<boost::json::value> parsed = json::Parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  ReloadRequest out;
  if (parsed->is_object()) {
    const boost::json::object& o = parsed->as_object();
    for (const auto& [key, v] : o) {
      // A null member counts as absent: it raises no type error and leaves the default in place,
      // so a null target_edges fails the required check further down.
      if (v.is_null()) continue;
      if (key == "target_namespace" || key == "initiated_by") {
        if (!v.is_string()) return Fail(TypeError(key, v, "string", type));
        (key == "target_namespace" ? out.target_namespace : out.initiated_by) = std::string(v.as_string());
      } else if (key == "timeout_seconds") {
        // Whole numbers that fit only; "1.5" and "300.0" are refused.
        if (!v.is_int64()) return Fail(TypeError(key, v, "int64", type));
        // Zero and negative values are accepted here and replaced by the default after the loop.
        out.timeout_seconds = v.as_int64();
      } else if (key == "target_edges" && edges) {
        if (!v.is_array()) return Fail(TypeError(key, v, "[]string", type));
        std::vector<std::string> list;
        for (const auto& item : v.as_array()) {
          // Unlike a null member, a null inside the list is refused, as is any other item that is
          // not a string.
          if (!item.is_string()) return Fail(TypeError(key, item, "string", type));
          list.emplace_back(item.as_string());
        }
        // Set only after the whole list has been read; an empty array gets here too and makes the
        // optional present.
        out.target_edges = std::move(list);
      }
    }
  } else if (!parsed->is_null()) {
    return Fail("json: cannot unmarshal " + std::string(json::KindName(*parsed)) + " into Go value of type " +
                std::string(type));
  }
  if (edges && !out.target_edges) {
    return Fail("Key: 'EdgeReloadRequest.TargetEdges' Error:Field validation for 'TargetEdges' failed on the "
                "'required' tag");
  }
  // An empty target_namespace and an absent one are the same here, so "" is refused as missing.
  if (!edges && out.target_namespace.empty()) {
    return Fail("Key: 'NamespaceReloadRequest.TargetNamespace' Error:Field validation for 'TargetNamespace' "
                "failed on the 'required' tag");
  }
  // A timeout that is absent, 0 or negative becomes 300 seconds, so the coordinator gets a
  // positive number from here: -5 gives 300, 20 stays 20.
  if (out.timeout_seconds <= 0) out.timeout_seconds = kDefaultTimeoutSeconds;
  if (out.initiated_by.empty()) out.initiated_by = "api-user";
  return out;
}

void AppendStringArray(std::string& out, const std::vector<std::string>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, list[i]);
  }
  out += ']';
}

// The answer to a started reload; keys in the sorted order of a JSON map.
std::string InitiatedAnswer(const services::ReloadOperation& op, bool with_namespace,
                            std::string_view message) {
  std::string body = "{\"data\":{\"initiated_by\":";
  json::AppendString(body, op.InitiatedBy);
  body += ",\"operation_id\":";
  json::AppendString(body, op.OperationID);
  body += ",\"target_edges\":";
  AppendStringArray(body, op.TargetEdges);
  // Set for namespace reloads only; the answer to an edge reload leaves the key out.
  if (with_namespace) {
    body += ",\"target_namespace\":";
    json::AppendString(body, op.TargetNamespace);
  }
  body += ",\"timeout_at\":";
  json::AppendString(body, platform::time::FormatRFC3339(op.TimeoutAt, /*utc=*/false));
  body += "},\"message\":";
  json::AppendString(body, message);
  body += '}';
  return body;
}

// One handler for both kinds of reload, with edges fixed at registration. The same flag drives the
// decoding, the coordinator call and the wording of the answer, so the three cannot disagree. A
// bad body is a 400, a failed start a 500.
http::Handler Initiate(std::shared_ptr<ReloadCoordinator> coordinator, bool edges) {
  return [coordinator = std::move(coordinator), edges](http::Request& r,
                                                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    Result<ReloadRequest> req = DecodeReloadRequest(r.body, edges);
    if (!req) {
      WriteError(w, 400, "Invalid request format", req.error().message());
      co_return;
    }
    // The coordinator sends to the edges, each send bounded by the control
    // server's deadline: work for the blocking pool.
    auto job = [&]() -> Result<services::ReloadOperation> {
      // target_edges may be dereferenced because DecodeReloadRequest returns an edge request only
      // when the list is present. The job borrows req and the captured coordinator by reference,
      // so it has to be awaited before this coroutine ends.
      return edges ? coordinator->InitiateEdgeReload(*req->target_edges, req->initiated_by, req->timeout_seconds)
                   : coordinator->InitiateNamespaceReload(req->target_namespace, req->initiated_by,
                                                          req->timeout_seconds);
    };
    Result<services::ReloadOperation> op = co_await platform::async::RunBlocking(job);
    if (!op) {
      WriteError(w, 500, edges ? "Failed to initiate edge reload" : "Failed to initiate namespace reload",
                 op.error().message());
      co_return;
    }
    WriteJSON(w, 200,
              InitiatedAnswer(*op, !edges,
                              edges ? "Edge reload initiated successfully" : "Namespace reload initiated successfully"));
  };
}

// Looks an operation up by its ID alone and serves both the namespace and the edge status routes,
// so either route can show an operation of either kind.
http::Handler OperationStatus(std::shared_ptr<ReloadCoordinator> coordinator) {
  return [coordinator = std::move(coordinator)](http::Request& r,
                                                http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    const std::string id(r.Param("operation_id"));
    if (Status valid = ValidateOperationID(id); !valid) {
      WriteError(w, 400, "Invalid operation ID", valid.error().message());
      co_return;
    }
    Result<services::ReloadOperation> op = coordinator->GetOperationStatus(id);
    if (!op) {
      WriteError(w, 404, "Operation not found", op.error().message());
      co_return;
    }
    WriteJSON(w, 200, "{\"data\":" + services::ReloadOperationJson(*op) + "}");
  };
}

http::Handler ListOperations(std::shared_ptr<ReloadCoordinator> coordinator) {
  return [coordinator = std::move(coordinator)](http::Request&,
                                                http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    // count and data both come from this one returned list, so they agree even if operations start
    // or finish meanwhile.
    const std::vector<services::ReloadOperation> ops = coordinator->ListActiveOperations();
    std::string body = "{\"count\":" + std::to_string(ops.size()) + ",\"data\":[";
    for (size_t i = 0; i < ops.size(); ++i) {
      if (i > 0) body += ',';
      body += services::ReloadOperationJson(ops[i]);
    }
    body += "]}";
    WriteJSON(w, 200, body);
    co_return;
  };
}

// "connected" under 300 s, "stale" under 900 s, else (or never)
// "disconnected".
std::string_view Connection(const std::optional<db::Time>& heartbeat, db::Time now) {
  if (!heartbeat) return "disconnected";
  const auto age = now - *heartbeat;
  // The limits are exclusive: an age of exactly 300 s is already stale and 900 s disconnected. A
  // heartbeat later than now gives a negative age and reads as connected.
  if (age < std::chrono::seconds(300)) return "connected";
  if (age < std::chrono::seconds(900)) return "stale";
  return "disconnected";
}

// One stored edge as the routes show it; keys in the sorted order of a
// JSON map.
void AppendEdgeView(std::string& out, const db::EdgeInstance& e, bool with_metadata, db::Time now) {
  out += "{\"build_hash\":";
  json::AppendString(out, e.build_hash);
  out += ",\"connection\":";
  json::AppendString(out, Connection(e.last_heartbeat, now));
  out += ",\"created_at\":";
  json::AppendString(out, platform::time::FormatRFC3339(e.created_at));
  out += ",\"edge_id\":";
  json::AppendString(out, e.edge_id);
  out += ",\"last_heartbeat\":";
  if (e.last_heartbeat) {
    json::AppendString(out, platform::time::FormatRFC3339(*e.last_heartbeat));
  } else {
    out += "null";
  }
  if (with_metadata) {
    out += ",\"metadata\":";
    // Empty metadata is made a failure without being parsed, so that empty text, broken JSON and
    // JSON that is not an object all end up as {} below. The "none" text is not shown to the
    // client.
    Result<boost::json::value> md = e.metadata.empty() ? Result<boost::json::value>(Fail("none"))
                                                       : json::Parse(e.metadata.text);
    if (md && md->is_object()) {
      json::WriteTo(out, *md);
    } else {
      out += "{}";
    }
  }
  out += ",\"namespace\":";
  json::AppendString(out, e.namespace_);
  out += ",\"session_id\":";
  json::AppendString(out, e.session_id);
  out += ",\"status\":";
  json::AppendString(out, e.status);
  out += ",\"updated_at\":";
  json::AppendString(out, platform::time::FormatRFC3339(e.updated_at));
  out += ",\"version\":";
  json::AppendString(out, e.version);
  out += '}';
}

// Lists the stored edges, latest heartbeat first, and leaves out their metadata, which only the
// single edge view shows.
http::Handler EdgeInstances(std::shared_ptr<platform::sql::Database> database) {
  return [database = std::move(database)](http::Request& r,
                                          http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    const std::string ns = http::QueryValue(r.raw_query, "namespace");
    auto job = [&]() -> Result<std::vector<db::EdgeInstance>> {
      // The two statements are built once, on first use, and then shared by all requests; C++
      // makes that first initialization of a local static thread-safe. Only the namespace varies,
      // and it is passed as a bound value, not put into the text.
      static const std::string kAll = db::SelectSql<db::EdgeInstance>("", "ORDER BY \"last_heartbeat\" DESC");
      static const std::string kIn =
          db::SelectSql<db::EdgeInstance>("\"namespace\" = ?", "ORDER BY \"last_heartbeat\" DESC");
      // An empty namespace means no filter, so edges stored with an empty namespace cannot be
      // asked for that way. The word "global" stands for them: ?namespace=global searches for "",
      // ?namespace=prod for "prod".
      if (ns.empty()) return db::Find<db::EdgeInstance>(*database, kAll);
      return db::Find<db::EdgeInstance>(*database, kIn, ns == "global" ? std::string() : ns);
    };
    Result<std::vector<db::EdgeInstance>> rows = co_await platform::async::RunBlocking(job);
    if (!rows) {
      WriteError(w, 500, "Failed to query edge instances", rows.error().message());
      co_return;
    }
    // Read once for the whole list, so the edges are judged against the same moment and two equal
    // heartbeats cannot get different connection states.
    const db::Time now = platform::time::Now();
    std::string body = "{\"data\":[";
    for (size_t i = 0; i < rows->size(); ++i) {
      if (i > 0) body += ',';
      AppendEdgeView(body, (*rows)[i], false, now);
    }
    body += "],\"total\":" + std::to_string(rows->size()) + "}";
    WriteJSON(w, 200, body);
  };
}

http::Handler SingleEdge(std::shared_ptr<platform::sql::Database> database) {
  return [database = std::move(database)](http::Request& r,
                                          http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    const std::string id(r.Param("edge_id"));
    if (Status valid = ValidateEdgeID(id); !valid) {
      WriteError(w, 400, "Invalid edge ID", valid.error().message());
      co_return;
    }
    auto job = [&]() -> Result<db::EdgeInstance> {
      // If several rows carried the same edge_id, the one with the lowest id would be taken.
      static const std::string kSql = db::SelectSql<db::EdgeInstance>("\"edge_id\" = ?", "ORDER BY \"id\" LIMIT 1");
      return db::First<db::EdgeInstance>(*database, kSql, id);
    };
    Result<db::EdgeInstance> row = co_await platform::async::RunBlocking(job);
    if (!row) {
      // A missing row is a 404 and other errors are a 500. The ID repeated in the message has
      // passed ValidateEdgeID, so it holds only letters, digits, hyphens, underscores and dots.
      if (IsNotFound(row.error())) {
        WriteError(w, 404, "Edge instance not found", "No edge instance found with ID: " + id);
      } else {
        WriteError(w, 500, "Failed to query edge instance", row.error().message());
      }
      co_return;
    }
    std::string body = "{\"data\":";
    AppendEdgeView(body, *row, true, platform::time::Now());
    body += '}';
    WriteJSON(w, 200, body);
  };
}

}  // namespace

// Tests emptiness, then length, then characters, so the message names the first rule broken.
// "edge-1.eu" passes; "-edge" fails on its first character.
Status ValidateEdgeID(std::string_view id) {
  if (id.empty()) return Fail("🔒 SECURITY: edge_id cannot be empty");
  if (id.size() > kMaxIDLength) {
    return Fail("🔒 SECURITY: edge_id exceeds maximum length of " + std::to_string(kMaxIDLength) + " characters");
  }
  if (!FollowsIDRule(id, "-_.")) {
    return Fail(
        "🔒 SECURITY: edge_id contains invalid characters. Must be alphanumeric with hyphens, underscores, or dots");
  }
  return {};
}

// The same steps as ValidateEdgeID with a narrower set: only hyphens may stand between letters and
// digits, so "op_1" is refused here though it would pass as an edge ID.
Status ValidateOperationID(std::string_view id) {
  if (id.empty()) return Fail("🔒 SECURITY: operation_id cannot be empty");
  if (id.size() > kMaxIDLength) {
    return Fail("🔒 SECURITY: operation_id exceeds maximum length of " + std::to_string(kMaxIDLength) +
                " characters");
  }
  if (!FollowsIDRule(id, "-")) {
    return Fail("🔒 SECURITY: operation_id contains invalid characters. Must be alphanumeric with hyphens");
  }
  return {};
}

// Both reload kinds share one coordinator and both edge views one database, each handler holding
// its own shared pointer. Registration stops at the first failure, with the earlier routes left in
// place.
Status RegisterReloadRoutes(http::RouterGroup& group, std::shared_ptr<ReloadCoordinator> coordinator,
                            std::shared_ptr<platform::sql::Database> db) {
  if (Status s = group.POST("/namespace/reload", Initiate(coordinator, false)); !s) return s;
  if (Status s = group.GET("/namespace/reload/operations", ListOperations(coordinator)); !s) return s;
  if (Status s = group.GET("/namespace/reload/:operation_id/status", OperationStatus(coordinator)); !s) return s;
  if (Status s = group.POST("/edge/reload", Initiate(coordinator, true)); !s) return s;
  if (Status s = group.GET("/edge/status", EdgeInstances(db)); !s) return s;
  if (Status s = group.GET("/edge/:edge_id/status", SingleEdge(db)); !s) return s;
  return group.GET("/edge/reload/:operation_id/status", OperationStatus(coordinator));
}

}  // namespace pontrel::internal::api
