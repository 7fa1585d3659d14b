#pragma once
// FakeServer: a small HTTP/1.1 server on loopback for tests and benchmarks.
//
// It speaks real HTTP (keep-alive, Content-Length or chunked answers) and
// can be told to answer fixed bodies, SSE streams at a pace, slow starts,
// stalls and resets in the middle of a body. It records every request it
// received. Vendor fakes build on it: they register handlers that look at
// the recorded request and return a FakeAnswer.
//
// It shares no code with the gateway's own server, so it tests that server
// and client from the outside. Thread-safe; routes may be added at any time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/headers.h"

namespace pontrel::tests::fakes {

struct FakeRequest {
  std::string method;
  std::string target;  // as received, query included
  std::string path;    // the target before '?'
  std::string query;
  platform::http::Headers headers;
  std::string body;
};

struct FakeAnswer {
  enum class End {
    kComplete,  // the whole answer, then keep-alive
    kStall,     // stop sending after `end_after` pieces; hold the connection
    kReset,     // after `end_after` pieces, reset the connection (RST)
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body in pieces; each is written (and, when chunked, framed) on its
  // own, `piece_interval` apart.
  std::vector<std::string> pieces;
  // Chunked transfer; otherwise a Content-Length of all pieces together.
  bool chunked = false;
  // Wait before the status line (a slow start).
  std::chrono::milliseconds first_byte_delay{0};
  std::chrono::milliseconds piece_interval{0};
  End end = End::kComplete;
  size_t end_after = 0;  // pieces sent before a stall or reset
  // Close the connection after the answer.
  bool close = false;

  static FakeAnswer Fixed(int status, std::string body,
                          std::string content_type = "application/json");
  // A text/event-stream answer with one "data: <event>" per piece.
  static FakeAnswer Sse(const std::vector<std::string>& data_events,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(0));
  static FakeAnswer Redirect(int status, std::string location);
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

class FakeServer {
 public:
  // Listens on 127.0.0.1 on `port` (0: a free one), served by `threads`
  // threads. A port that is taken throws boost::system::system_error.
  explicit FakeServer(int threads = 1, uint16_t port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Answers requests for this exact path (method "" for any method).
  void Route(std::string method, std::string path, FakeHandler handler);
  void Route(std::string method, std::string path, FakeAnswer answer);
  // Answers what no route takes; 404 with "not found" until set.
  void Default(FakeHandler handler);

  uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Requests received so far, in order of arrival.
  std::vector<FakeRequest> requests() const;
  size_t request_count() const;
  // Waits until `n` requests arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Answers whose connection the client closed before the answer ended.
  size_t aborted_answers() const;
  bool WaitForAbortedAnswers(size_t n, std::chrono::milliseconds timeout) const;
  // Body bytes written to clients so far (to see back-pressure).
  size_t bytes_sent() const;
  // Connections accepted so far (to see connection reuse).
  size_t connections_accepted() const;
  // Stop recording request bodies and headers (benchmarks).
  void SetRecording(bool on);

  // Stops listening and ends every connection (stalled ones too).
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pontrel::tests::fakes
