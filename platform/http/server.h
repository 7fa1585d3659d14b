#pragma once
// Server: the HTTP/1.1 listener every request of the gateway arrives on.
//
// `io_threads` threads, each running an io_context of its own; each
// connection is a coroutine on the context that accepted it (in turn), from
// the first byte of a request to the last byte of its answer. Everything of
// one connection runs on that one thread, never at the same time, as on a
// strand. Keep-alive, optional TLS, and three time-outs:
//  - read: from the first byte of a request to the end of its body;
//  - write: from the end of the request headers to the end of the answer,
//    so it also ends long streams (the handler is cancelled when it passes);
//  - idle: a kept-alive connection waiting for its next request.
// The body is read before the handler runs, bounded by the handler's body
// policy (body_policy.h), which the server asks at the request's headers;
// a safety cap far above any route's limit bounds every policy. Memory for
// the body grows as its bytes arrive, never from what Content-Length
// announces. Headers may take up to 1 MiB.
//
// Framing follows HTTP/1.1 strictly, since a front proxy may read it
// differently otherwise: a Transfer-Encoding other than a final "chunked",
// a malformed chunk, or an HTTP/1.1 request without exactly one Host is
// answered 400 and the connection closed. Header values the handler sets
// that hold a control byte are dropped from the answer.
//
// A handler cut by the write deadline before its answer went out gets no
// answer: the connection is dropped, as when the deadline passes while
// writing. A handler cut because the client went away, or by a forced
// shutdown, is answered 500 (503 while stopping) when nothing was sent.
//
// The handler can be replaced while serving (SetHandler); each request is
// served wholly by the handler (and policy) current when its headers
// arrived.
// All methods are thread-safe. Shutdown and the destructor must not be
// called from one of the server's own I/O threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/body_policy.h"
#include "platform/http/handler.h"

namespace pontrel::platform::http {

struct ServerOptions {
  // Address to listen on; "0.0.0.0" for every IPv4 interface.
  std::string host = "0.0.0.0";
  // Port to listen on; 0 picks a free one (see Server::port()).
  uint16_t port = 8080;
  // Threads running the io_context; 0 means one per core the process may
  // run on (its affinity mask, see platform/base/cpus.h).
  int io_threads = 0;
  std::chrono::milliseconds read_timeout{300'000};
  std::chrono::milliseconds write_timeout{300'000};
  std::chrono::milliseconds idle_timeout{120'000};
  // Serve TLS with this PEM certificate chain and key.
  bool tls_enabled = false;
  std::string tls_cert_path;
  std::string tls_key_path;
  // Safety cap on a request body, whatever the body policy says; a larger
  // body is answered 413 and the connection closed. Keep it far above every
  // route's own limit.
  uint64_t max_body_bytes = 256ull << 20;
  // Cap on the request line and headers together; larger gets 431.
  uint32_t max_header_bytes = 1u << 20;
};

class Server {
 public:
  // Checks the options (and loads the TLS files); does not listen yet.
  // Without a body policy every body up to the safety cap is read.
  static Result<std::unique_ptr<Server>> New(ServerOptions options, Handler handler,
                                             BodyPolicyFn body_policy = {});
  ~Server();

  // Binds, listens and starts the I/O threads; returns once listening.
  Status Start();
  // The bound port (after Start).
  uint16_t port() const;
  // Replaces the handler and its body policy atomically for every request
  // that starts later.
  void SetHandler(Handler handler, BodyPolicyFn body_policy = {});
  // Stops listening, closes idle connections, lets requests in progress
  // end for up to `grace`, then cuts what is left and stops the threads.
  // Fails with "context deadline exceeded" when requests had to be cut.
  Status Shutdown(std::chrono::milliseconds grace);
  // Blocks until Shutdown has stopped the server; then gives
  // "http: Server closed".
  Status Wait();

  // Requests in progress right now; for tests and metrics.
  int active_requests() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontrel::platform::http
