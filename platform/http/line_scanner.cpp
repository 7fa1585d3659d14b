/*
 * Feed cuts a growing buffer into lines and carries the unfinished tail over to the next chunk;
 * Finish hands out that tail at the end of the stream and empties the buffer.
 */
#include "platform/http/line_scanner.h"

namespace pontrel::platform::http {

Result<std::span<const std::string_view>> LineScanner::Feed(std::string_view chunk) {
  lines_.clear();
  buffer_.erase(0, consumed_);
  consumed_ = 0;
  // After a successful Feed the carried tail holds no newline, so only new bytes are searched:
  // "ab" then "c\nd" scans from 2, yields "abc" and keeps "d".
  const size_t scan_from = buffer_.size();
  buffer_.append(chunk);
  size_t start = 0;
  size_t pos = scan_from;
  for (;;) {
    size_t nl = buffer_.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string_view line(buffer_.data() + start, nl - start);
    // The '\r' still counts here: with a cap of 4, "abcd\r\n" fails.
    if (line.size() > max_) return Fail("bufio.Scanner: token too long", ErrorKind::kResourceExhausted);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines_.push_back(line);
    start = nl + 1;
    pos = start;
  }
  consumed_ = start;
  if (buffer_.size() - start > max_) {
    return Fail("bufio.Scanner: token too long", ErrorKind::kResourceExhausted);
  }
  return std::span<const std::string_view>(lines_);
}

std::optional<std::string> LineScanner::Finish() {
  std::string rest = buffer_.substr(consumed_);
  buffer_.clear();
  consumed_ = 0;
  if (rest.empty()) return std::nullopt;
  if (rest.back() == '\r') rest.pop_back();
  return rest;
}

}  // namespace pontrel::platform::http
