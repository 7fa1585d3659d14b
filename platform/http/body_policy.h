#pragma once
// BodyPolicy: what a route takes as a request body, decided from the
// request's head before the server reads a byte of the body.
//
// The server asks the policy of the current handler once per request, with
// the request as its head made it (method, target, path, query, headers;
// no body, no params). The answer bounds the body the server buffers, so a
// route's limit holds at the headers instead of after a whole upload:
//  - a Content-Length above `max_bytes` is refused at once, without a
//    "100 Continue" and without reading the body;
//  - a chunked body is refused as soon as it passes `max_bytes`;
//  - with `read` false the handler answers without the body.
// A refused or unread body is not read further: the connection closes after
// the answer. The server's own safety cap (ServerOptions::max_body_bytes)
// still bounds every policy.

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "platform/http/handler.h"

namespace pontrel::platform::http {

struct BodyPolicy {
  // The largest body the route takes, in bytes.
  uint64_t max_bytes = std::numeric_limits<uint64_t>::max();
  // Answers a request whose body is over `max_bytes`; it sees the request's
  // head and an empty body. Empty: the server's plain-text
  // "413 Request Entity Too Large".
  Handler too_large;
  // The middleware `too_large` runs through, outermost first; the server
  // chains it only when it refuses a body, so a request that is not
  // refused builds no chain. Points into the router, which outlives the
  // request.
  const std::vector<Middleware>* too_large_middleware = nullptr;
  // False when the handler's answer does not depend on the body (no route
  // matched the request): the handler runs at once, with an empty body.
  bool read = true;
};

// Chooses the policy of a request from its head. Called on the
// connection's thread before the body is read; must not block.
using BodyPolicyFn = std::function<BodyPolicy(const Request& head)>;

}  // namespace pontrel::platform::http
