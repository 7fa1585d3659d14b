#pragma once
// LineScanner: splits a byte stream into lines with a cap on line length,
// for line-delimited bodies (NDJSON streams and the like).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::platform::http {

// Lines end with '\n'; a '\r' before it is dropped. Chunks may be cut
// anywhere. Returned views stay valid until the next Feed(). Not
// thread-safe.
class LineScanner {
 public:
  // The default cap matches the usual 64 KiB token limit.
  explicit LineScanner(size_t max_line_bytes = 64 << 10) : max_(max_line_bytes) {}

  // The lines completed by this chunk; "bufio.Scanner: token too long"
  // when a line passes the cap.
  Result<std::span<const std::string_view>> Feed(std::string_view chunk);
  // The last line when the stream did not end with '\n'.
  std::optional<std::string> Finish();

 private:
  size_t max_;
  std::string buffer_;
  size_t consumed_ = 0;
  std::vector<std::string_view> lines_;
};

}  // namespace pontrel::platform::http
