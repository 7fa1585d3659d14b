/*
 * Checks, tidies and joins URL paths as plain strings, keeping no state. The functions do not call
 * one another, so a caller that wants the traversal check must make it before JoinUpstreamPath,
 * whose cleaning resolves ".." segments.
 */
#include "proxy/core/path_rules.h"

#include "platform/http/path.h"

namespace pontrel::proxy::core {

bool HasTraversalSegment(std::string_view path) {
  while (true) {
    size_t slash = path.find('/');
    // With no slash left, substr takes the whole remainder, so "a/.." matches on its last segment
    // while "a/..b" does not.
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::string FixDoubleSlash(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

std::string JoinUpstreamPath(std::string_view upstream, std::string_view rest) {
  std::string u(upstream);
  if (!u.empty() && u.back() == '/') u.pop_back();
  if (u.empty()) return std::string(rest);
  if (u.front() != '/') u.insert(u.begin(), '/');

  // Each segment's leading slash, longest tail first.
  for (size_t start = 0; start < u.size(); ++start) {
    if (u[start] != '/') continue;
    std::string_view overlap = std::string_view(u).substr(start);
    // The match must end at a segment border: "/api/v1" loses its "/v1" before "/v1/chat", but not
    // before "/v10/chat".
    if (rest == overlap || (rest.starts_with(overlap) && rest.size() > overlap.size() &&
                            rest[overlap.size()] == '/')) {
      u.resize(start);
      break;
    }
  }

  std::string joined;
  if (u.empty()) {
    joined = std::string(rest);
  } else if (rest.empty()) {
    joined = u;
  } else {
    // A rest with its own slash gives "/api//v1/chat" here; CleanPath makes the slash single.
    joined = u + "/" + std::string(rest);
  }
  if (joined.empty()) return joined;
  const bool rooted = joined.front() == '/';
  std::string clean = platform::http::CleanPath(rooted ? joined : "/" + joined);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (!rooted) clean.erase(0, 1);
  return clean;
}

}  // namespace pontrel::proxy::core
