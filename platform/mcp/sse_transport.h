#pragma once
// SseTransport: the MCP HTTP+SSE transport over one Server.
//
// A client opens the event stream (ServeStream, a GET); the first event,
// "endpoint", tells it where to post its messages: the message URL the
// options compute for that very request, with "?sessionId=<id>" added. It
// posts each JSON-RPC message there (ServeMessage), which is answered 202
// "Accepted" at once; the responses come as "message" events on the
// stream. Calls run in tasks of their own on the posting request's
// executor, with a copy of that request's context values. The session
// lives as long as its stream: a message for an unknown or ended session,
// or from another owner than the stream's, gets 404; one without
// "sessionId" 400.
//
// A stream whose client does not read falls behind; past
// `max_queued_messages` undelivered responses it is closed. Thread-safe;
// the transport is shared (New) because posted calls outlive the request
// that posted them.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/mcp/server.h"

namespace pontrel::platform::mcp {

struct SseTransportOptions {
  // The URL clients are told to post to, for the request that opens a
  // stream: absolute ("https://host/base/message") or a path alone.
  std::function<std::string(const http::Request&)> message_url;
  // The owner of the stream a request opens or posts to: a message from
  // another owner than the stream's finds no session. None binds nothing.
  std::function<std::string(const http::Request&)> session_owner;
  // Streams open at once; further ones are refused with 503.
  size_t max_sessions = 10000;
  // Responses waiting for a slow stream before it is closed.
  size_t max_queued_messages = 256;
};

class SseTransport : public std::enable_shared_from_this<SseTransport> {
 public:
  static std::shared_ptr<SseTransport> New(std::shared_ptr<const Server> server,
                                           SseTransportOptions options);
  ~SseTransport();

  // Holds the event stream open until the client leaves (or the server's
  // write time-out ends it).
  boost::asio::awaitable<void> ServeStream(http::Request& r, http::ResponseWriter& w);
  boost::asio::awaitable<void> ServeMessage(http::Request& r, http::ResponseWriter& w);

  // Streams open now.
  size_t open_streams() const;

 private:
  struct Stream;
  SseTransport(std::shared_ptr<const Server> server, SseTransportOptions options);
  std::shared_ptr<Stream> Find(const std::string& id) const;

  std::shared_ptr<const Server> server_;
  SseTransportOptions options_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Stream>> streams_;  // guarded by mu_
};

}  // namespace pontrel::platform::mcp
