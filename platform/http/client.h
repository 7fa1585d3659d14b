#pragma once
// Client: the asynchronous HTTP client of the gateway. A plain-HTTP request
// that needs no proxy goes over connections of the client's own, driven by
// the awaiting coroutine on its own executor (direct_exchange.h); every
// other request goes over libcurl's multi-socket interface. A request opened on an event loop that hosts
// client loops (HostClientLoops: the server's I/O threads) is driven on
// that loop's own thread, so its answer reaches the coroutine without a
// hand-off between threads; any other request goes to loops on threads of
// the client's own.
//
// A coroutine opens a request and awaits the answer's headers, then pulls
// the body piece by piece; each piece is handed to the coroutine's own
// executor. When the caller stops pulling, the transfer pauses once a few
// pieces are waiting (back-pressure), so a stream is relayed with bounded
// memory. Destroying the stream (or cancelling the awaiting coroutine)
// cancels the transfer. Connections are pooled and reused per Client.
//
// TLS certificates are verified unless a request asks otherwise. Every
// address is shown to the client's connect check before a connection to it
// is opened, and the connection then goes to exactly that address, so a
// name that resolves differently the second time gains nothing. Redirects
// are followed only as far as each request allows, each hop passing the
// client's URL check.
//
// Thread-safe: one Client serves any number of coroutines on any threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/base/error.h"
#include "platform/http/connect_check.h"
#include "platform/http/headers.h"

namespace pontrel::platform::http {

// Refuses a URL (the first and each redirect target) by returning an error.
using UrlCheck = std::function<Status(std::string_view url)>;
// Reads an environment variable; nullopt when unset.
using EnvSource = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv); values are read at each call.
EnvSource ProcessEnvironment();

// The proxy for `url` as HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or their
// lower-case forms) say, or empty for a direct connection. Requests to
// localhost and loopback addresses never use a proxy.
std::string ProxyForURL(std::string_view url, const EnvSource& env);

struct ClientOptions {
  // Checked before every connection; none means every address is allowed.
  ConnectCheck connect_check;
  // Checked before every URL, redirect targets included.
  UrlCheck url_check;
  // Connect time-out per connection attempt.
  std::chrono::milliseconds connect_timeout{30'000};
  // Body pieces waiting for the caller before a libcurl transfer pauses
  // (the client's own connections read only when the caller asks).
  size_t max_buffered_pieces = 8;
  // Where proxy variables come from; the process environment when empty.
  EnvSource env;
  // Use HTTP(S)_PROXY / NO_PROXY; off means always connect directly.
  bool use_env_proxy = true;
  // Threads running curl loops for requests from event loops that host
  // none; 0 picks from the number of cores (at most 4). They start with
  // the first such request. Requests are spread over them in turn;
  // connections are pooled per loop (up to 256 kept for reuse on each).
  int threads = 0;
  // Plain-HTTP requests without a proxy use the client's own connections;
  // off sends them through libcurl as well.
  bool direct_http = true;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Limit on the whole exchange, body included; 0 means none.
  std::chrono::milliseconds timeout{0};
  // Longest wait for the next bytes from the server while the caller is
  // ready for them (headers or body); 0 means none.
  std::chrono::milliseconds idle_timeout{0};
  // Redirects to follow; 0 hands a 3xx answer back as it is.
  int max_redirects = 0;
  // Skip TLS certificate and host name checks (the loopback client of a
  // listener with its own certificate).
  bool insecure_skip_verify = false;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the URL that answered (after redirects)
};

class ClientTransfer;
class ClientChannel;
class ClientCore;
class DirectExchange;

// The answer of an opened request: status and headers, then the body.
class ResponseStream {
 public:
  ~ResponseStream();  // cancels the transfer when it has not ended
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  const std::string& url() const { return url_; }

  // The next piece of the body, empty at its end. The view stays valid
  // until the next call. An error ends the stream.
  boost::asio::awaitable<Result<std::string_view>> Next();
  // The rest of the body; fails when it passes `max_bytes`.
  boost::asio::awaitable<Result<std::string>> ReadAll(size_t max_bytes = SIZE_MAX);
  // What the next Next() returns without waiting: a piece, the body's end,
  // or nothing yet (also while an error waits to be reported). A relay
  // that finds more waiting can send what it holds together with it, one
  // write instead of two, and still sends every piece before a break.
  enum class Ready { kNothing, kPiece, kEnd };
  Ready WhatIsReady();

 private:
  friend class Client;
  ResponseStream() = default;
  std::shared_ptr<ClientCore> client_;
  std::shared_ptr<ClientTransfer> transfer_;
  std::unique_ptr<ClientChannel> channel_;
  std::unique_ptr<DirectExchange> direct_;  // instead of the three above
  int status_ = 0;
  Headers headers_;
  std::string url_;
  std::string piece_;
  bool done_ = false;
};

// Lets every Client drive the requests opened from coroutines on `ioc` on
// `ioc` itself. `ioc` must be run by one thread only, and this is called
// before anything else uses it. The loops are closed when `ioc` is
// destroyed; requests still in progress then end with an error.
void HostClientLoops(boost::asio::io_context& ioc);

class Client {
 public:
  static std::shared_ptr<Client> New(ClientOptions options = {});
  ~Client();

  // Sends the request and returns once the answer's headers are in.
  boost::asio::awaitable<Result<std::unique_ptr<ResponseStream>>> Open(ClientRequest request);
  // Sends the request and reads the whole answer.
  boost::asio::awaitable<Result<ClientResponse>> Do(ClientRequest request);
  // Do() for callers outside any event loop (start-up, tools); blocks the
  // calling thread, so never call it on an I/O thread. The requests run on
  // a thread of the client's own, where their connections are kept.
  Result<ClientResponse> DoBlocking(ClientRequest request);


 private:
  explicit Client(ClientOptions options);
  // The loop that drives a request opened on `executor`.
  std::shared_ptr<ClientCore> CoreFor(const boost::asio::any_io_executor& executor);

  const ClientOptions options_;
  // A copy the coroutines of Open() hold, so that a request outlives the
  // Client that began it.
  const std::shared_ptr<const ClientOptions> shared_options_;
  const uint64_t id_;
  // Loops on threads of their own, started on first use; requests are
  // spread over them in turn.
  std::once_flag own_once_;
  std::vector<std::shared_ptr<ClientCore>> cores_;
  std::atomic<size_t> next_{0};
  // Loops on hosting event loops, told to close when the client goes.
  std::mutex hosted_mu_;
  std::vector<std::weak_ptr<ClientCore>> hosted_;  // guarded by hosted_mu_
  // The loop DoBlocking() runs requests on, started on first use.
  struct BlockingLoop;
  std::once_flag blocking_once_;
  std::unique_ptr<BlockingLoop> blocking_;
};

}  // namespace pontrel::platform::http
