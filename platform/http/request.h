#pragma once
// Request: one HTTP request as handlers, middleware and routers see it.
//
// The server reads the whole body before it calls the handler (bounded by
// the server's safety cap; routes enforce their own, smaller limits). The
// request is owned by the connection's coroutine and lives until the handler
// returns; handlers may change it (routers set `params`, middleware rewrite
// `path`). Not thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/context_values.h"
#include "platform/http/headers.h"

namespace pontrel::platform::http {

struct PathParam {
  std::string name;
  std::string value;
};

// What a router found at the request's head, before the body was read, so
// that serving the request takes no second match. Only that router reads
// it, and only while the request's method and path are the ones matched.
struct RouteHint {
  const void* router = nullptr;
  const void* route = nullptr;
  std::string method;
  std::string path;
  std::vector<PathParam> params;
};

struct Request {
  std::string method;      // "GET", "POST", ... as received (upper case by convention)
  std::string target;      // the request-target as received ("/a%20b?x=1")
  std::string path;        // the target's path, percent-decoded ("/a b")
  std::string raw_query;   // the text after '?', not decoded ("x=1")
  std::string host;        // the Host header
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer
  int proto_major = 1;
  int proto_minor = 1;
  bool tls = false;
  std::vector<PathParam> params;  // set by the router that matched
  // Values the request's stages hand on to each other: the request ID, and
  // what the proxy learned ("app", "model_name", ...). Empty on arrival.
  ContextValues context;
  // The management router's own per-request store ("auth_result",
  // "app_id", "scopes"), kept apart from `context`.
  ContextValues keys;
  // Set while the head is looked at (a body policy sees the request as
  // const); see RouteHint.
  mutable RouteHint route_hint;

  // The value of a path parameter, or empty when the route has none of
  // that name.
  std::string_view Param(std::string_view name) const {
    for (const PathParam& p : params) {
      if (p.name == name) return p.value;
    }
    return {};
  }
  // The request's URL as a client would write it relative to the host:
  // the escaped path plus "?query" when there is one.
  std::string RequestURI() const;
};

// The whole body of the request, leaving the request's body readable by the
// next reader. A request without a body gives empty bytes.
Result<std::string> CopyRequestBody(const Request& request);

// The first value of a query parameter in a raw query ("+" and %XX
// decoded); nullopt when absent or malformed, empty when present without a
// value ("a" or "a=").
std::optional<std::string> FindQueryValue(std::string_view raw_query, std::string_view key);
// FindQueryValue, with absent and empty alike.
std::string QueryValue(std::string_view raw_query, std::string_view key);

// Percent-escapes a decoded path the way URLs write it ('/' kept).
std::string EscapePath(std::string_view path);
// Decodes %XX escapes; fails on a malformed escape.
Result<std::string> UnescapePath(std::string_view path);
// Decodes a query's name or value as form text: '+' is a space, %XX its
// byte, and a broken escape stays as it is.
std::string UnescapeQueryLenient(std::string_view s);

}  // namespace pontrel::platform::http
