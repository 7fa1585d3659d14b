#pragma once
// ResponseWriter: how a handler answers.
//
// Two ways to answer:
//  - Whole: set the status and headers, Write() the body (buffered, no I/O)
//    and return. The server sends it with a Content-Length.
//  - Streamed: Write() a piece and co_await Flush(). The first Flush sends
//    the status line and headers (chunked, unless a Content-Length header
//    was set); each Flush sends what was written since the last one and
//    resumes only once the socket took it, so a slow client slows the
//    handler (back-pressure). A failed Flush means the client is gone or the
//    write time-out passed: stop producing.
// Headers set after the first Flush are ignored. One writer per request,
// used only from the request's coroutine.
//
// A stream that breaks (the upstream failed mid-body) is ended with Abort:
// the connection then closes without the end of the body, so the client
// can tell a cut stream from a finished one.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/headers.h"

namespace pontrel::platform::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; change them before the status goes out.
  virtual Headers& header() = 0;
  // Sets the status (200 unless called). Only the first call counts, as
  // with the status line once it is on the wire.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. No I/O happens until Flush or the handler's end.
  virtual void Write(std::string_view data) = 0;
  // Sends the headers (when not sent yet) and the buffered body piece.
  virtual boost::asio::awaitable<Status> Flush() = 0;
  // Marks the answer as broken. Nothing more is sent: a streamed body is
  // left without its end and the connection closes; an answer whose
  // headers were not sent yet is dropped with the connection.
  virtual void Abort() = 0;

  // The status set so far (200 when none was set).
  virtual int status() const = 0;
  // True once WriteHeader was called or any body was written.
  virtual bool written() const = 0;
  // True once the headers are on the wire.
  virtual bool headers_sent() const = 0;
  // Body bytes written so far (buffered or sent).
  virtual size_t bytes_written() const = 0;
  // True once Abort was called.
  virtual bool aborted() const = 0;
};

}  // namespace pontrel::platform::http
