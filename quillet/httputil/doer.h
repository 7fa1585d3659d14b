#pragma once
// The library's HTTP plumbing shared by every vendor client.
//
// Doer is what a vendor client sends through: open one request, get the
// answer's headers and a body stream back. DefaultClient() is the one the
// clients use when they were given none: a process-wide pooled HTTP client
// whose every request carries the library's User-Agent. A caller that brings
// its own client (the gateway's loopback route) wraps it with NewClientDoer
// or NewUserAgentTransport. All Doers are thread-safe.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/client.h"

namespace pontrel::quillet::httputil {

class Doer {
 public:
  virtual ~Doer() = default;
  // Sends the request; returns once the answer's headers are in.
  virtual boost::asio::awaitable<Result<std::unique_ptr<platform::http::ResponseStream>>> Open(
      platform::http::ClientRequest request) = 0;
};

// Sends through `client` unchanged.
std::shared_ptr<Doer> NewClientDoer(std::shared_ptr<platform::http::Client> client);
// Sends through `client` (a new default client when null) with the
// User-Agent set: the request's own value, a blank and UserAgent(), or
// UserAgent() alone. The request is taken by value, so the caller's copy
// keeps its own headers.
std::shared_ptr<Doer> NewUserAgentTransport(std::shared_ptr<platform::http::Client> client);

// The shared default: a User-Agent transport over one pooled client, with no
// time-out of its own (callers bound their calls).
std::shared_ptr<Doer> DefaultClient();

// "pontrel/devel quillet/devel gcc/12.2.0 (linux amd64)": the program, the
// library, the compiler that built it, and the build's system and
// processor. Computed once.
const std::string& UserAgent();

// The fixed texts that replace transport failures, so that no URL, address
// or key detail of the transport reaches a client: deadline, cancellation,
// network failure; any other error comes back unchanged.
Error SanitizeHTTPError(const Error& error);

}  // namespace pontrel::quillet::httputil
