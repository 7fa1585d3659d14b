#pragma once
// Server-sent events: a reader that splits a byte stream into events, and
// the writer side for handlers that stream events to a client.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/response_writer.h"

namespace pontrel::platform::http {

struct SseEvent {
  std::string event;  // the "event:" field; empty when the event had none
  std::string data;   // "data:" lines joined by '\n'
  std::string id;
  std::optional<int64_t> retry;
};

struct SseReaderOptions {
  // Longest line accepted; a longer one fails the stream.
  size_t max_line_bytes = 1 << 20;
  // Largest data of one event.
  size_t max_event_bytes = 16 << 20;
};

// SseReader splits a stream into events. Chunks may be cut anywhere, even
// inside a line or between CR and LF. Lines end with LF, CRLF or CR; a
// blank line ends an event; lines starting with ':' are comments. Returned
// events stay valid until the next Feed(). One reader per stream; not
// thread-safe.
class SseReader {
 public:
  explicit SseReader(SseReaderOptions options = {}) : options_(options) {}

  // The events completed by this chunk, or an error when a cap was passed
  // (the reader is then unusable).
  Result<std::span<const SseEvent>> Feed(std::string_view chunk);
  // At the end of the stream: the event that was still open (data seen but
  // no blank line yet), if any.
  std::optional<SseEvent> Finish();

 private:
  Status Line(std::string_view line);

  SseReaderOptions options_;
  std::string partial_;  // an unterminated line
  bool skip_lf_ = false;  // the last chunk ended in CR
  SseEvent current_;
  bool has_data_ = false;
  std::vector<SseEvent> ready_;
};

// One event in wire form: "event: <event>\n" when given, "id: <id>\n" when
// given, then one "data: " line per line of `data`, then a blank line.
std::string FormatSseEvent(std::string_view data, std::string_view event = {},
                           std::string_view id = {});

// Sets the headers of an event stream on `w` (Content-Type
// "text/event-stream", Cache-Control "no-cache", X-Accel-Buffering "no").
void StartSse(ResponseWriter& w);
// Writes one event and flushes it; fails when the client is gone.
boost::asio::awaitable<Status> SendSseEvent(ResponseWriter& w, std::string_view data,
                                            std::string_view event = {});

}  // namespace pontrel::platform::http
