/*
 * Keeps routes in a tree with one level per path segment and answers requests by walking it.
 * Registration runs from a group, which joins the paths and wraps the handler in its middleware,
 * down to Add, which grows the tree. For a request, BodyPolicyFor matches first and leaves the
 * result in the request's route hint; Serve takes that hint or matches again, then falls back to a
 * slash redirect, a 405 or a 404. Matches are raw pointers into the tree, so it must stay
 * unchanged while requests are served.
 */
#include "platform/http/engine.h"

#include <algorithm>
#include <map>

#include "platform/http/path.h"

namespace pontrel::platform::http {
namespace {

// Serve also probes these for the Allow header, so their order is the order in that header, and a
// route for a method outside this list does not lead to a 405.
constexpr std::string_view kAnyMethods[] = {"GET",     "POST",    "PUT",     "PATCH", "HEAD",
                                            "OPTIONS", "DELETE",  "CONNECT", "TRACE"};

// The returned views point into `path`, which must outlive them. A trailing slash gives a last
// empty segment: "/a/" becomes "a" and "", while "/a" is just "a", which keeps the two apart in
// the tree. Both "/" and "" give one empty segment.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Sized once: it runs twice on every request.
  out.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  size_t i = 0;
  for (;;) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
}

// An empty `relative` returns the base as it stands, without cleaning. Otherwise a doubled slash
// at the seam is left to CleanPath: "/" and "/x" join to "//x" and come out as "/x".
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string joined = std::string(base);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += relative;
  std::string out = CleanPath(joined);
  // CleanPath keeps the trailing slash of its input; a group base ending in
  // '/' must not leave one unless the relative path asked for it.
  if (out.size() > 1 && out.back() == '/' && relative.back() != '/') out.pop_back();
  return out;
}

}  // namespace

namespace {

// One position in the tree. The variable and catch-all names sit on the parent, so all routes
// passing through a position share one name for it. The transparent std::less<> lets `statics` be
// searched by string_view without building a string.
struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Node> catch_all;
    std::string catch_all_name;
    struct Route {
      std::string method;
      Handler handler;               // with its middleware
      BodyPolicyFn body_policy;      // empty: the engine's default
      std::vector<Middleware> middleware;  // for the policy's too_large answer
    };
    std::vector<Route> handlers;  // by method

    // The result points into `handlers`, so adding another route to this node can invalidate it.
    const Route* RouteFor(std::string_view method) const {
      for (const Route& r : handlers) {
        if (r.method == method) return &r;
      }
      return nullptr;
    }
    const Handler* For(std::string_view method) const {
      const Route* r = RouteFor(method);
      return r == nullptr ? nullptr : &r->handler;
    }
};

// Depth-first match of `segs[i..]` below `node` for `method` (any method
// when `method` is empty). On success fills `params` and returns the node.
const Node* Match(const Node& node, const std::vector<std::string_view>& segs, size_t i,
                  std::string_view method, std::vector<PathParam>& params) {
  // A node that is merely a prefix of longer routes, or lacks this method, is no match; returning
  // null makes the caller try its next kind of child.
  if (i == segs.size()) {
    if (method.empty() ? !node.handlers.empty() : node.For(method) != nullptr) return &node;
    return nullptr;
  }
  std::string_view seg = segs[i];
  // A static hit is not final. With routes "/a/b/c" and "/a/:x/d", the path "/a/b/d" enters "b",
  // finds no "d" there, and comes back to match ":x" as "b".
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    if (const Node* n = Match(*it->second, segs, i + 1, method, params)) return n;
  }
  // An empty segment does not bind, so "/users/" is no match for "/users/:id". The value is pushed
  // before descending, which keeps `params` in path order, and must be popped when the branch
  // fails or it would show up in another route's parameters.
  if (node.param && !seg.empty()) {
    params.push_back({node.param_name, std::string(seg)});
    if (const Node* n = Match(*node.param, segs, i + 1, method, params)) return n;
    params.pop_back();
  }
  if (node.catch_all &&
      (method.empty() ? !node.catch_all->handlers.empty() : node.catch_all->For(method) != nullptr)) {
    std::string rest;
    for (size_t k = i; k < segs.size(); ++k) {
      rest += '/';
      rest += segs[k];
    }
    params.push_back({node.catch_all_name, std::move(rest)});
    return node.catch_all.get();
  }
  return nullptr;
}

}  // namespace

struct Engine::Tree {
  Node root;
};

void RouterGroup::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

// The parent's chain is copied, so a later Use on the parent does not reach this group. The group
// holds a plain pointer to the engine, which must outlive it.
RouterGroup RouterGroup::Group(std::string_view relative, std::vector<Middleware> middleware) {
  std::vector<Middleware> chain = middleware_;
  for (Middleware& m : middleware) chain.push_back(std::move(m));
  return RouterGroup(engine_, JoinPaths(base_, relative), std::move(chain));
}

Status RouterGroup::Handle(std::string_view method, std::string_view relative, Handler handler,
                           BodyPolicyFn body_policy) {
  std::string path = JoinPaths(base_, relative);
  if (path.empty() || path.front() != '/') {
    return Fail("path must begin with '/' in path '" + path + "'", ErrorKind::kInvalidArgument);
  }
  // The middleware goes in twice: folded into the handler, and as a list from which a body
  // refusal's chain can be built.
  return engine_->Add(method, path, Chain(std::move(handler), middleware_), std::move(body_policy),
                      middleware_);
}

Status RouterGroup::Any(std::string_view relative, Handler handler, BodyPolicyFn body_policy) {
  for (std::string_view m : kAnyMethods) {
    // Handler and policy are copied for each method. The first failure ends the loop, and methods
    // registered before it stay: if PUT is taken, GET and POST remain.
    if (Status s = Handle(m, relative, handler, body_policy); !s) return s;
  }
  return {};
}

// The base just stores `this`. Since that pointer names this very object, an engine cannot be
// copied or moved.
Engine::Engine(EngineOptions options)
    : RouterGroup(this, "/", {}), options_(options), tree_(std::make_unique<Tree>()) {
  RebuildFallbacks();
}

// Defined here because destroying the unique_ptr needs the complete Tree, which the header only
// declares.
Engine::~Engine() = default;

// The fallback handlers have their middleware folded in, so they must be rebuilt to pick up the
// new one.
void Engine::Use(Middleware middleware) {
  RouterGroup::Use(std::move(middleware));
  RebuildFallbacks();
}

// Starts from the bare handlers each time; wrapping the previous fallbacks again would run the
// earlier middleware twice.
void Engine::RebuildFallbacks() {
  not_found_ = Chain(
      [](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
        // A response already begun by a middleware is left alone.
        if (!w.written()) {
          w.header().Set("Content-Type", "text/plain");
          w.WriteHeader(404);
          w.Write("404 page not found");
        }
        co_return;
      },
      middleware_);
  method_not_allowed_ = Chain(
      [](Request&, ResponseWriter& w) -> boost::asio::awaitable<void> {
        if (!w.written()) {
          w.header().Set("Content-Type", "text/plain");
          w.WriteHeader(405);
          w.Write("405 method not allowed");
        }
        co_return;
      },
      middleware_);
}

Status Engine::Add(std::string_view method, const std::string& path, Handler handler,
                   BodyPolicyFn body_policy, std::vector<Middleware> middleware) {
  std::vector<std::string_view> segs = SplitSegments(path);
  Node* node = &tree_->root;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty()) {
        return Fail("wildcards must be named with a non-empty name in path '" + path + "'",
                    ErrorKind::kInvalidArgument);
      }
      // Names belong to the position, not the route: after "/u/:id", adding "/u/:name/x" is
      // refused, while "/u/:id/x" shares the node.
      if (node->param && node->param_name != name) {
        return Fail("'" + std::string(seg) + "' in new path '" + path +
                        "' conflicts with existing wildcard ':" + node->param_name + "'",
                    ErrorKind::kAlreadyExists);
      }
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      }
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      std::string_view name = seg.substr(1);
      if (name.empty()) {
        return Fail("wildcards must be named with a non-empty name in path '" + path + "'",
                    ErrorKind::kInvalidArgument);
      }
      if (i + 1 != segs.size()) {
        return Fail("catch-all routes are only allowed at the end of the path in path '" + path +
                        "'",
                    ErrorKind::kInvalidArgument);
      }
      if (node->catch_all && node->catch_all_name != name) {
        return Fail("catch-all wildcard '" + std::string(seg) + "' in new path '" + path +
                        "' conflicts with existing wildcard '*" + node->catch_all_name + "'",
                    ErrorKind::kAlreadyExists);
      }
      if (!node->catch_all) {
        node->catch_all = std::make_unique<Node>();
        node->catch_all_name = std::string(name);
      }
      node = node->catch_all.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) {
        it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
  }
  // The clash is per method; the same path may hold a GET and a POST route side by side.
  if (node->For(method) != nullptr) {
    return Fail("handlers are already registered for path '" + path + "'",
                ErrorKind::kAlreadyExists);
  }
  node->handlers.push_back(
      {std::string(method), std::move(handler), std::move(body_policy), std::move(middleware)});
  return {};
}

BodyPolicy Engine::BodyPolicyFor(const Request& head) const {
  std::vector<std::string_view> segs = SplitSegments(head.path);
  std::vector<PathParam> params;
  const Node* node = Match(tree_->root, segs, 0, head.method, params);
  if (node == nullptr) return BodyPolicy{.read = false};
  // Serve takes the match from here, as long as nothing changed the
  // request's method or path in between.
  RouteHint& hint = head.route_hint;
  // The hint is filled in although `head` is const. It holds copies of the method and path so that
  // Serve can tell whether either was changed afterwards.
  hint.router = this;
  hint.route = node;
  hint.method = head.method;
  hint.path = head.path;
  hint.params = std::move(params);
  const Node::Route& route = *node->RouteFor(head.method);
  BodyPolicy policy = route.body_policy ? route.body_policy(head) : options_.body;
  // Refusals are rare: the server builds their chain when one happens.
  if (policy.too_large && !route.middleware.empty()) {
    // Points into the tree, so the policy must not be used after the engine is gone.
    policy.too_large_middleware = &route.middleware;
  }
  return policy;
}

boost::asio::awaitable<void> Engine::Serve(Request& request, ResponseWriter& w) const {
  RouteHint& hint = request.route_hint;
  // A hint left by another engine is ignored, as its route points into that engine's tree.
  // Clearing `router` makes the hint good for one use, since its parameters are moved out below.
  if (hint.router == this) {
    hint.router = nullptr;
    if (hint.method == request.method && hint.path == request.path) {
      request.params = std::move(hint.params);
      co_await (*static_cast<const Node*>(hint.route)->For(request.method))(request, w);
      co_return;
    }
  }
  std::vector<std::string_view> segs = SplitSegments(request.path);
  std::vector<PathParam> params;
  if (const Node* node = Match(tree_->root, segs, 0, request.method, params)) {
    request.params = std::move(params);
    co_await (*node->For(request.method))(request, w);
    co_return;
  }
  // "/a/" is tried as "/a" and "/a" as "/a/", under the same method, so a redirect leads to an
  // existing route. "/" is left out because nothing remains without its slash.
  if (options_.redirect_trailing_slash && request.method != "CONNECT" && request.path != "/") {
    std::string other = request.path;
    if (other.back() == '/') {
      other.pop_back();
    } else {
      other += '/';
    }
    std::vector<std::string_view> other_segs = SplitSegments(other);
    params.clear();
    if (Match(tree_->root, other_segs, 0, request.method, params) != nullptr) {
      std::string location = EscapePath(other);
      if (!request.raw_query.empty()) location += "?" + request.raw_query;
      // A 307 obliges the client to repeat the method and body, whereas many clients turn a
      // redirected POST into a GET on a 301.
      Redirect(request, w, location, request.method == "GET" ? 301 : 307);
      co_return;
    }
  }
  if (options_.handle_method_not_allowed) {
    std::string allow;
    for (std::string_view m : kAnyMethods) {
      params.clear();
      // Each method needs its own full match, because backtracking may end at a different node for
      // each. A path with GET and POST routes, asked for with DELETE, yields "GET, POST". The
      // parameters found here are discarded.
      if (m != request.method && Match(tree_->root, segs, 0, m, params) != nullptr) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
    }
    if (!allow.empty()) {
      w.header().Set("Allow", allow);
      co_await method_not_allowed_(request, w);
      co_return;
    }
  }
  co_await not_found_(request, w);
}

Handler Engine::AsHandler(std::shared_ptr<const Engine> engine) {
  // The handler owns the engine, but the coroutine it returns holds just a plain `this`, so the
  // handler must stay alive until that coroutine finishes.
  return [engine = std::move(engine)](Request& r, ResponseWriter& w) { return engine->Serve(r, w); };
}

BodyPolicyFn Engine::AsBodyPolicy(std::shared_ptr<const Engine> engine) {
  return [engine = std::move(engine)](const Request& head) { return engine->BodyPolicyFor(head); };
}

}  // namespace pontrel::platform::http
