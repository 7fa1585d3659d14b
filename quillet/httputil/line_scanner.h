#pragma once
// LineScanner: reads a response body line by line, as vendor streams are
// framed. A line ends at "\n"; a "\r" before it is dropped. A line may be at
// most `max_line_bytes` long with its line feed; a longer one ends the scan
// with "bufio.Scanner: token too long" (the text operators know from the
// vendors' own tools). The last line needs no line feed.
//
// One scanner per body; not thread-safe. Returned views stay valid until the
// next call.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/client.h"

namespace pontrel::quillet::httputil {

inline constexpr size_t kMaxStreamLineBytes = 64 * 1024;

class LineScanner {
 public:
  explicit LineScanner(platform::http::ResponseStream& body,
                       size_t max_line_bytes = kMaxStreamLineBytes)
      : body_(body), max_(max_line_bytes) {}

  // The next line, nullopt at the end of the body, or the read error.
  boost::asio::awaitable<Result<std::optional<std::string_view>>> Next();

 private:
  platform::http::ResponseStream& body_;
  size_t max_;
  std::string buffer_;
  size_t start_ = 0;  // first unread byte of buffer_
  bool eof_ = false;
  std::string line_;
};

}  // namespace pontrel::quillet::httputil
