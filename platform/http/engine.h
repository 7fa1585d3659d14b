#pragma once
// Engine: the management router. Route groups with middleware chains,
// ":name" path variables (one non-empty segment) and "*name" catch-alls
// (the rest of the path, with its leading slash).
//
// Matching, per method: a static segment is tried before a variable, a
// variable before a catch-all, backing up when a branch has no route for the
// method. When nothing matches:
//  - a path that differs from a route of the method only by a trailing
//    slash is redirected to it: 301 for GET, 307 otherwise (CONNECT and "/"
//    excepted);
//  - with handle_method_not_allowed, a path served for other methods gets
//    405 and an "Allow" header;
//  - otherwise 404 with the plain-text body "404 page not found", through
//    the engine's global middleware.
// A route runs the middleware of its groups as they were when it was
// registered, then its handler. Registration is not thread-safe and must
// end before serving; serving is read-only and safe from any thread.
//
// Body policies (body_policy.h): a route has its own or the engine's
// default. A request no route matches (404, 405, redirects) is answered
// without its body. A route's `too_large` answer runs through the route's
// middleware, as its handler would, so authentication still comes first.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/body_policy.h"
#include "platform/http/handler.h"

namespace pontrel::platform::http {

class Engine;

class RouterGroup {
 public:
  // Adds middleware for routes registered on this group from now on.
  void Use(Middleware middleware);
  // A sub-group under `relative`, inheriting this group's middleware.
  RouterGroup Group(std::string_view relative, std::vector<Middleware> middleware = {});

  // Registers a route. Fails when the method and path are taken or the
  // path is malformed (a variable without a name, a catch-all that is not
  // last, two variable names at one position). Without a body policy the
  // route takes the engine's default.
  Status Handle(std::string_view method, std::string_view relative, Handler handler,
                BodyPolicyFn body_policy = {});
  Status GET(std::string_view relative, Handler h) { return Handle("GET", relative, std::move(h)); }
  Status POST(std::string_view relative, Handler h) { return Handle("POST", relative, std::move(h)); }
  Status PUT(std::string_view relative, Handler h) { return Handle("PUT", relative, std::move(h)); }
  Status PATCH(std::string_view relative, Handler h) { return Handle("PATCH", relative, std::move(h)); }
  Status DELETE(std::string_view relative, Handler h) { return Handle("DELETE", relative, std::move(h)); }
  Status OPTIONS(std::string_view relative, Handler h) { return Handle("OPTIONS", relative, std::move(h)); }
  Status HEAD(std::string_view relative, Handler h) { return Handle("HEAD", relative, std::move(h)); }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  Status Any(std::string_view relative, Handler handler, BodyPolicyFn body_policy = {});

  const std::string& base_path() const { return base_; }

 protected:
  RouterGroup(Engine* engine, std::string base, std::vector<Middleware> middleware)
      : engine_(engine), base_(std::move(base)), middleware_(std::move(middleware)) {}

  Engine* engine_;
  std::string base_;
  std::vector<Middleware> middleware_;
};

struct EngineOptions {
  // Redirect a path that matches a route only with or without a trailing
  // slash. On by default.
  bool redirect_trailing_slash = true;
  // Answer 405 for a path served only for other methods; off by default,
  // so such a request gets the 404 answer.
  bool handle_method_not_allowed = false;
  // The body policy of routes registered without one; by default every
  // body up to the server's safety cap.
  BodyPolicy body;
};

class Engine : public RouterGroup {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Global middleware: for routes registered afterwards and for the 404 and
  // 405 answers.
  void Use(Middleware middleware);

  // Serves one request. Sets request.params on a match.
  boost::asio::awaitable<void> Serve(Request& request, ResponseWriter& w) const;

  // The body policy of the route that will serve `head` (see above).
  BodyPolicy BodyPolicyFor(const Request& head) const;

  // A handler serving through the engine, keeping it alive.
  static Handler AsHandler(std::shared_ptr<const Engine> engine);
  // The engine's BodyPolicyFor, keeping it alive; for Server::New.
  static BodyPolicyFn AsBodyPolicy(std::shared_ptr<const Engine> engine);

 private:
  friend class RouterGroup;
  struct Tree;
  Status Add(std::string_view method, const std::string& path, Handler handler,
             BodyPolicyFn body_policy, std::vector<Middleware> middleware);
  void RebuildFallbacks();

  EngineOptions options_;
  std::unique_ptr<Tree> tree_;
  Handler not_found_;
  Handler method_not_allowed_;
};

}  // namespace pontrel::platform::http
