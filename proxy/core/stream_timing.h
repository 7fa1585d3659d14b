#pragma once
// The timing of one streamed answer: when it began and when its first
// piece arrived. The streaming handler marks it; the analysis of the
// answer, on another thread, reads it (from the request snapshot) for the
// time-per-output-token metric.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/time/time.h"

namespace pontrel::proxy::core {

class StreamTiming {
 public:
  explicit StreamTiming(platform::time::Time start) : start_(start) {}

  // Only the first call counts.
  void MarkFirstChunk(platform::time::Time at) {
    int64_t expected = 0;
    first_chunk_at_.compare_exchange_strong(expected, platform::time::ToUnixNanos(at));
  }
  // First piece minus start, once a first piece arrived.
  std::optional<std::chrono::nanoseconds> TimeToFirstToken() const {
    int64_t first = first_chunk_at_.load();
    if (first == 0) return std::nullopt;
    return platform::time::FromUnixNanos(first) - start_;
  }
  // `end` minus the first piece, once a first piece arrived.
  std::optional<std::chrono::nanoseconds> SinceFirstToken(platform::time::Time end) const {
    int64_t first = first_chunk_at_.load();
    if (first == 0) return std::nullopt;
    return end - platform::time::FromUnixNanos(first);
  }

 private:
  platform::time::Time start_;
  std::atomic<int64_t> first_chunk_at_{0};
};

}  // namespace pontrel::proxy::core
