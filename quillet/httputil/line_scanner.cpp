/*
 * Pulls body pieces into a buffer until it holds a full line, then hands out a view of a copy of
 * that line. Unread bytes stay buffered between calls.
 */
#include "quillet/httputil/line_scanner.h"

namespace pontrel::quillet::httputil {

boost::asio::awaitable<Result<std::optional<std::string_view>>> LineScanner::Next() {
  for (;;) {
    size_t nl = buffer_.find('\n', start_);
    if (nl != std::string::npos) {
      // The line feed counts towards the limit, while a dropped "\r" does too.
      if (nl + 1 - start_ > max_) co_return Fail("bufio.Scanner: token too long");
      line_.assign(buffer_, start_, nl - start_);
      start_ = nl + 1;
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      co_return std::optional<std::string_view>(line_);
    }
    // With max_ bytes and no line feed yet, the finished line could only be longer.
    if (buffer_.size() - start_ >= max_) co_return Fail("bufio.Scanner: token too long");
    if (eof_) {
      // A body ending in a line feed yields no extra empty line.
      if (start_ == buffer_.size()) co_return std::optional<std::string_view>();
      line_.assign(buffer_, start_);
      start_ = buffer_.size();
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      co_return std::optional<std::string_view>(line_);
    }
    // Keep the unread tail only, so the buffer stays within about one line.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    Result<std::string_view> piece = co_await body_.Next();
    if (!piece) co_return Fail(piece.error());
    if (piece->empty()) {
      eof_ = true;
    } else {
      buffer_.append(*piece);
    }
  }
}

}  // namespace pontrel::quillet::httputil
