/*
 * Records attributes and status on a span until End() stamps the end time and hands the data to
 * the processor. The ended_ flag guards both setters and End() itself, so nothing changes the data
 * after the hand-over.
 */
#include "platform/otel/span.h"

#include <algorithm>

namespace pontrel::platform::otel {

Span::Span(SpanData data, std::shared_ptr<SpanProcessor> processor)
    : data_(std::move(data)), processor_(std::move(processor)) {}

void Span::SetAttribute(std::string_view key, AttributeValue value) {
  if (ended_) return;
  auto same = std::find_if(data_.attributes.begin(), data_.attributes.end(),
                           [key](const Attribute& a) { return a.key == key; });
  if (same != data_.attributes.end()) {
    // Overwriting in place keeps the attribute's position and adds no second entry for the key.
    same->value = std::move(value);
    return;
  }
  data_.attributes.push_back({std::string(key), std::move(value)});
}

void Span::SetStatus(StatusCode code, std::string_view description) {
  if (ended_ || code == StatusCode::kUnset || data_.status == StatusCode::kOk) return;
  data_.status = code;
  data_.status_description = code == StatusCode::kError ? std::string(description) : std::string();
}

void Span::End() {
  if (ended_) return;
  // Set before the move below, so a second End() or a late setter does not touch moved-from data.
  ended_ = true;
  data_.end_unix_nano = UnixNanoNow();
  if (processor_) processor_->OnEnd(std::move(data_));
}

uint64_t UnixNanoNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace pontrel::platform::otel
