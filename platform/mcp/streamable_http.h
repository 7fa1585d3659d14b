#pragma once
// StreamableHttpTransport: the MCP streamable HTTP transport over one
// Server, as one HTTP handler for the transport's single endpoint.
//
//  - POST carries one JSON-RPC message or a batch. An initialize opens a
//    session: its answer carries the "Mcp-Session-Id" header, which every
//    later POST must repeat (missing: 400; unknown, expired or opened by
//    another owner: 404). A
//    message without requests is answered 202 with no body; one with
//    requests gets its responses as one JSON body, or, when the options ask
//    for streams, as an event stream holding one "message" event.
//  - A POST must accept both "application/json" and "text/event-stream"
//    (406 otherwise) and send "application/json" (415 otherwise). An
//    "MCP-Protocol-Version" header naming a revision this server does not
//    speak is refused with 400.
//  - GET and DELETE are answered 405 (no server-initiated stream, and
//    sessions end by expiry): clients take that as "not offered".
// Refusals carry a JSON-RPC error body with a null id. Thread-safe; the
// server must outlive the transport.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/mcp/server.h"
#include "platform/mcp/session_store.h"

namespace pontrel::platform::mcp {

// Who a request comes from, for binding sessions to their owner; an empty
// text for anyone.
using SessionOwnerFn = std::function<std::string(const http::Request&)>;

struct StreamableHttpOptions {
  // Answer requests as an event stream even when the client takes JSON.
  bool stream_responses = false;
  // The owner of the sessions a request opens or uses; none binds nothing.
  SessionOwnerFn session_owner;
  SessionLimits sessions;
};

class StreamableHttpTransport {
 public:
  StreamableHttpTransport(std::shared_ptr<const Server> server, StreamableHttpOptions options = {});

  boost::asio::awaitable<void> Serve(http::Request& r, http::ResponseWriter& w) const;

 private:
  std::shared_ptr<const Server> server_;
  StreamableHttpOptions options_;
  mutable SessionStore sessions_;
};

}  // namespace pontrel::platform::mcp
