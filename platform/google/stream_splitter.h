#pragma once
// Splitters for the two forms of a streamed generateContent answer.
//
// SseDataSplitter takes a "text/event-stream" body (alt=sse) and yields the
// data of each event (its "data:" lines joined by "\n"). JsonArraySplitter
// takes the default form, one JSON array whose elements arrive over time
// ("[{...},\r\n{...}]"), and yields the text of each top-level element.
// Both take bytes cut anywhere, and refuse a pending event or element
// longer than their limit. One per stream; not thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::platform::google {

class SseDataSplitter {
 public:
  explicit SseDataSplitter(size_t max_event_bytes = 16u << 20) : max_(max_event_bytes) {}
  Status Feed(std::string_view bytes, std::vector<std::string>& out);
  // Ends the stream: an event not closed by a blank line still counts.
  void Finish(std::vector<std::string>& out);

 private:
  void Line(std::string_view line, std::vector<std::string>& out);
  size_t max_;
  std::string line_;
  std::string data_;
  bool has_data_ = false;
};

class JsonArraySplitter {
 public:
  explicit JsonArraySplitter(size_t max_element_bytes = 16u << 20) : max_(max_element_bytes) {}
  Status Feed(std::string_view bytes, std::vector<std::string>& out);
  // Fails when the array was not closed.
  Status Finish() const;

 private:
  enum class State { kBeforeArray, kBetween, kInElement, kDone };
  size_t max_;
  State state_ = State::kBeforeArray;
  std::string element_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

}  // namespace pontrel::platform::google
