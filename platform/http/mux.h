#pragma once
// Mux: the proxy's path router. Routes are tried in the order they were
// added; the first whose path template and method both match serves.
//
// Templates: literal text with "{name}" variables, each matching one
// non-empty path segment, or "{name:pattern}" with an RE2 pattern (".*"
// takes the rest of the path, slashes and emptiness included).
//
// Before matching, a path that is not in clean form ("." or ".." segments,
// doubled slashes) is redirected with 301 to the cleaned path, query kept,
// and nothing else is served. When no route matches: 405 with an empty body
// when some route matched the path but not the method, otherwise 404 with
// "404 page not found". Router middleware (Use) wraps only matched routes.
// Registration is not thread-safe and ends before serving; serving is
// read-only and safe from any thread.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/mux_internal.h"

namespace pontrel::platform::http {

class MuxRoute {
 public:
  ~MuxRoute();
  // Restricts the route to these methods (any method when never called).
  MuxRoute& Methods(std::initializer_list<std::string_view> methods);
  // The error of a malformed template, if any.
  const Status& error() const { return path_.error(); }

 private:
  friend class Mux;
  MuxRoute() = default;
  bool MatchMethod(std::string_view method) const;

  internal::PathTemplate path_;
  std::vector<std::string> methods_;
  Handler handler_;
  Handler chained_;
};

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Adds a route; check error() on it (or Mux::error()) for a bad template.
  MuxRoute& Handle(std::string_view path_template, Handler handler);
  // Middleware for every matched route, the first added running first.
  void Use(Middleware middleware);
  // The first route error, or success.
  Status error() const;

  // Serves one request; sets request.params on a match. Build() first.
  boost::asio::awaitable<void> Serve(Request& request, ResponseWriter& w) const;
  // Joins the middleware to the routes; call after the last registration.
  void Build();
  // Builds and returns a handler that keeps the mux alive.
  static Handler AsHandler(std::shared_ptr<Mux> mux);

 private:
  std::vector<std::unique_ptr<MuxRoute>> routes_;
  std::vector<Middleware> middleware_;
};

}  // namespace pontrel::platform::http
