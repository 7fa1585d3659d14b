/*
 * Carries MCP over two kinds of HTTP request: a long-lived event stream and separate posts that
 * refer to it by identifier. ServeStream registers a stream, tells the client where to post, then
 * forwards whatever arrives in the stream's channel. ServeMessage finds that stream, answers 202
 * and leaves the call to a spawned task, which puts the reply into the channel. The mutex guards
 * only the table of streams and is never held across an await.
 */
#include "platform/mcp/sse_transport.h"

#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "platform/http/sse.h"
#include "platform/json/reader.h"
#include "platform/mcp/session_store.h"

namespace pontrel::platform::mcp {
namespace {

namespace asio = boost::asio;
using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

void Refuse(http::ResponseWriter& w, int status, int code, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(ErrorResponse(code, message));
}

}  // namespace

// Shared by the table, the serving coroutine and running calls, so a call that ends after the
// client has left still has a channel to try.
struct SseTransport::Stream {
  Stream(asio::any_io_executor ex, size_t capacity, std::string owner)
      : channel(std::move(ex), capacity), owner(std::move(owner)) {}
  // Responses on their way to the stream's coroutine; sent to from any
  // thread, received on the stream's own.
  Channel channel;
  const std::string owner;
};

SseTransport::SseTransport(std::shared_ptr<const Server> server, SseTransportOptions options)
    : server_(std::move(server)), options_(std::move(options)) {}

SseTransport::~SseTransport() = default;

std::shared_ptr<SseTransport> SseTransport::New(std::shared_ptr<const Server> server,
                                                SseTransportOptions options) {
  // ServeStream calls shared_from_this, which needs the transport to be owned by a shared_ptr.
  return std::shared_ptr<SseTransport>(new SseTransport(std::move(server), std::move(options)));
}

size_t SseTransport::open_streams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

std::shared_ptr<SseTransport::Stream> SseTransport::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

asio::awaitable<void> SseTransport::ServeStream(http::Request& r, http::ResponseWriter& w) {
  // Keeps the transport alive while the stream is open, as the table and mutex are used again at
  // the end.
  std::shared_ptr<SseTransport> self = shared_from_this();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto stream = std::make_shared<Stream>(
      executor, options_.max_queued_messages,
      options_.session_owner ? options_.session_owner(r) : std::string());
  const std::string id = NewSessionID();
  {
    std::lock_guard lock(mu_);
    if (streams_.size() >= options_.max_sessions) {
      Refuse(w, 503, kInternalError, "Too many open sessions");
      co_return;
    }
    // Registered before the endpoint is announced, so a client that posts at once finds its
    // stream.
    streams_.emplace(id, stream);
  }
  std::string endpoint = options_.message_url ? options_.message_url(r) : std::string("/message");
  // /message becomes /message?sessionId=..., while a URL that already has a query gets
  // &sessionId=... instead.
  endpoint += endpoint.find('?') == std::string::npos ? "?sessionId=" : "&sessionId=";
  endpoint += id;

  http::StartSse(w);
  w.WriteHeader(200);
  if (co_await http::SendSseEvent(w, endpoint, "endpoint")) {
    for (;;) {
      auto [ec, message] = co_await stream->channel.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;  // closed (fell behind) or cancelled (the client left)
      if (!co_await http::SendSseEvent(w, message, "message")) break;
    }
  }
  {
    std::lock_guard lock(mu_);
    // Once erased, the stream is not found by new posts; closing the channel then makes late
    // replies from running calls fail to send.
    streams_.erase(id);
  }
  stream->channel.close();
}

asio::awaitable<void> SseTransport::ServeMessage(http::Request& r, http::ResponseWriter& w) {
  const std::string id = http::QueryValue(r.raw_query, "sessionId");
  if (id.empty()) {
    Refuse(w, 400, kInvalidRequest, "Missing sessionId");
    co_return;
  }
  // The returned pointer keeps the stream alive even if it leaves the table meanwhile.
  std::shared_ptr<Stream> stream = Find(id);
  if (stream != nullptr &&
      stream->owner != (options_.session_owner ? options_.session_owner(r) : std::string())) {
    // Another owner's stream is answered exactly like an unknown one, so the reply does not reveal
    // that the identifier exists.
    stream = nullptr;
  }
  if (stream == nullptr) {
    Refuse(w, 404, kInvalidRequest, "Session not found");
    co_return;
  }
  Result<boost::json::value> message = json::Parse(r.body);
  if (!message) {
    Refuse(w, 400, kParseError, "Parse error");
    co_return;
  }
  const MessageShape shape = InspectMessage(*message);
  if (!shape.valid) {
    Refuse(w, 400, kInvalidRequest, "Invalid Request");
    co_return;
  }
  // Messages with only notifications or responses are not dispatched at all; they just get the
  // 202.
  if (shape.has_requests) {
    // The answer goes out now; the call runs on in a task that owns what it
    // needs, the request's context values included.
    // No co_await in the spawning expression: g++ 12 destroys temporaries
    // of such an expression twice.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto task = [server = server_, stream, message = std::move(*message),
                 context = r.context]() -> asio::awaitable<void> {
      DispatchResult result = co_await server->Dispatch(message, context);
      if (result.reply.empty()) co_return;
      // try_send does not wait, so a slow client cannot hold up the task. Closing on failure ends
      // the stream instead of silently losing one reply.
      if (!stream->channel.try_send(boost::system::error_code(), std::move(result.reply))) {
        // Full: the client stopped reading. Closed already: it left.
        stream->channel.close();
      }
    };
    // co_spawn keeps the closure until its coroutine ends, which the captures read after each
    // await depend on.
    asio::co_spawn(executor, std::move(task), asio::detached);
  }
  w.WriteHeader(202);
  w.Write("Accepted");
}

}  // namespace pontrel::platform::mcp
