/*
 * Turns the bytes of an event stream into events, and formats events for sending. Feed cuts each
 * chunk into lines, keeps an unfinished tail in partial_ and passes whole lines to Line, which
 * fills current_ and moves it to ready_ at a blank line. Finish is called once the input has ended
 * and hands out the event still open. When sending, StartSse comes before the first SendSseEvent.
 */
#include "platform/http/sse.h"

#include <charconv>

namespace pontrel::platform::http {

Status SseReader::Line(std::string_view line) {
  if (line.empty()) {
    // An event with no data line is dropped here, while a single empty data line still yields an
    // event with empty data.
    if (has_data_) {
      if (!current_.data.empty() && current_.data.back() == '\n') current_.data.pop_back();
      ready_.push_back(std::move(current_));
    }
    current_ = SseEvent{};
    has_data_ = false;
    return {};
  }
  if (line.front() == ':') return {};
  std::string_view field = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The extra 1 counts the newline appended below, so the cap covers separators too.
    if (current_.data.size() + value.size() + 1 > options_.max_event_bytes) {
      return Fail("sse: event data exceeds " + std::to_string(options_.max_event_bytes) + " bytes",
                  ErrorKind::kResourceExhausted);
    }
    current_.data.append(value);
    current_.data.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    current_.event.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) current_.id.assign(value);
  } else if (field == "retry") {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Digits must fill the whole value: "1500ms", "-5" and numbers past int64_t leave retry as it
    // was.
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty() &&
        value.front() != '-') {
      current_.retry = n;
    }
  }
  return {};
}

Result<std::span<const SseEvent>> SseReader::Feed(std::string_view chunk) {
  ready_.clear();
  size_t i = 0;
  // An empty chunk leaves the flag set, as the LF may still come.
  if (skip_lf_ && !chunk.empty()) {
    if (chunk.front() == '\n') i = 1;
    skip_lf_ = false;
  }
  while (i < chunk.size()) {
    size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      // Checked before appending, so partial_ never outgrows the line cap.
      if (partial_.size() + (chunk.size() - i) > options_.max_line_bytes) {
        return Fail("sse: line exceeds " + std::to_string(options_.max_line_bytes) + " bytes",
                    ErrorKind::kResourceExhausted);
      }
      partial_.append(chunk.substr(i));
      break;
    }
    std::string_view piece = chunk.substr(i, end - i);
    if (partial_.size() + piece.size() > options_.max_line_bytes) {
      return Fail("sse: line exceeds " + std::to_string(options_.max_line_bytes) + " bytes",
                  ErrorKind::kResourceExhausted);
    }
    Status ok;
    if (partial_.empty()) {
      ok = Line(piece);
    } else {
      partial_.append(piece);
      ok = Line(partial_);
      partial_.clear();
    }
    if (!ok) return std::unexpected(ok.error());
    if (chunk[end] == '\r') {
      if (end + 1 < chunk.size()) {
        i = chunk[end + 1] == '\n' ? end + 2 : end + 1;
      } else {
        // The CR already ended the line; without this flag an LF opening the next chunk would look
        // like a blank line and end the event too early.
        skip_lf_ = true;
        i = end + 1;
      }
    } else {
      i = end + 1;
    }
  }
  return std::span<const SseEvent>(ready_);
}

std::optional<SseEvent> SseReader::Finish() {
  if (!partial_.empty()) {
    (void)Line(partial_);
    partial_.clear();
  }
  if (!has_data_) return std::nullopt;
  SseEvent out = std::move(current_);
  if (!out.data.empty() && out.data.back() == '\n') out.data.pop_back();
  current_ = SseEvent{};
  has_data_ = false;
  return out;
}

std::string FormatSseEvent(std::string_view data, std::string_view event, std::string_view id) {
  std::string out;
  out.reserve(data.size() + event.size() + 16);
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  if (!id.empty()) {
    out += "id: ";
    out += id;
    out += '\n';
  }
  size_t i = 0;
  // Runs at least once, so empty data gives one empty data line; "a\n" gives two, which the reader
  // joins back to "a\n".
  for (;;) {
    size_t nl = data.find('\n', i);
    out += "data: ";
    out += data.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    out += '\n';
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  out += '\n';
  return out;
}

void StartSse(ResponseWriter& w) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("X-Accel-Buffering", "no");
}

boost::asio::awaitable<Status> SendSseEvent(ResponseWriter& w, std::string_view data,
                                            std::string_view event) {
  // An Asio awaitable starts suspended, so the memory behind data and event must live until it
  // runs; both are copied into the wire string before the flush.
  w.Write(FormatSseEvent(data, event));
  co_return co_await w.Flush();
}

}  // namespace pontrel::platform::http
