#pragma once
// DirectExchange: one HTTP/1.1 exchange over a plain TCP connection of the
// client's own, driven by the coroutine that awaits it on that coroutine's
// executor. Client uses it for plain-HTTP requests that need no proxy; the
// rest goes to libcurl (client.cpp).
//
// There is no loop of its own and no hand-over between threads: the
// request is written with one gathered write, the answer read into a
// buffer of the connection and parsed where it lies. The body is read
// only when the caller asks for it, so a slow reader holds back the
// upstream through TCP itself. A finished connection goes back to a pool
// of its execution context, per client and host; a request that finds its
// pooled connection closed by the server before any answer came is sent
// once more on a new one.
//
// Internal to the client; not for other callers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/connect_check.h"
#include "platform/http/headers.h"

namespace pontrel::platform::http {

struct DirectRequest {
  uint64_t client_id = 0;  // connections are pooled per client
  std::shared_ptr<const ConnectCheck> connect_check;  // may be null or empty
  std::chrono::milliseconds connect_timeout{30'000};
  // The executor's context runs until its owner stops it (a server's I/O
  // loop), never merely until its work is done.
  bool long_lived_loop = false;

  std::string method;
  std::string url;          // for error texts
  std::string host;         // lower case, no brackets
  uint16_t port = 80;
  std::string host_header;  // host[:port] as the URL gives it
  std::string target;       // path and query
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{0};       // whole exchange; 0: none
  std::chrono::milliseconds idle_timeout{0};  // next bytes while reading; 0: none
};

struct DirectConnection;
class DirectParser;
class DirectPool;

class DirectExchange {
 public:
  enum class Ready { kNothing, kPiece, kEnd };

  // Sends the request and returns once the answer's headers are in.
  static boost::asio::awaitable<Result<std::unique_ptr<DirectExchange>>> Open(DirectRequest request);
  ~DirectExchange();  // a connection in the middle of an answer is closed
  DirectExchange(const DirectExchange&) = delete;
  DirectExchange& operator=(const DirectExchange&) = delete;

  int status() const { return status_; }
  Headers& headers() { return headers_; }

  // The next piece of the body, empty at its end; the view stays valid
  // until the next call.
  boost::asio::awaitable<Result<std::string_view>> Next();
  // What Next() would return without waiting (see ResponseStream).
  Ready WhatIsReady();

 private:
  explicit DirectExchange(DirectRequest request);

  boost::asio::awaitable<Status> Connect();
  boost::asio::awaitable<boost::system::error_code> Write();
  boost::asio::awaitable<boost::system::error_code> ReadMore();
  boost::asio::awaitable<Status> ReadHeaders();
  // Parses what the buffer holds into piece_; sets finished_ at the end.
  Status ParseBody();
  void Finish();
  void Drop();
  Error Failure(std::string_view detail, ErrorKind kind) const;
  Error ReadFailure(boost::system::error_code ec, bool in_body) const;

  DirectRequest request_;
  std::chrono::steady_clock::time_point started_;
  DirectPool* pool_ = nullptr;  // of the executor's context, which outlives the exchange
  std::shared_ptr<DirectConnection> conn_;
  std::unique_ptr<DirectParser> parser_;
  bool reused_ = false;     // conn_ came from the pool
  bool got_bytes_ = false;  // any byte of the answer came in
  bool drained_ = false;    // the last read emptied the socket
  bool awaits_answer_ = false;  // the request is out and nothing read since
  bool chunk_ended_ = false;  // piece_ holds a whole chunk: parsing waits
  bool finished_ = false;   // the whole answer is parsed
  bool done_ = false;       // Next() returned the end or an error
  std::optional<Error> pending_error_;  // found by WhatIsReady, told by Next
  int status_ = 0;
  Headers headers_;
  std::string piece_;  // parsed and not yet handed out
  std::string last_;   // what the last Next() returned
  std::string head_;  // the request line and header fields
};

}  // namespace pontrel::platform::http
