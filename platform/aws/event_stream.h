#pragma once
// The AWS event-stream framing ("application/vnd.amazon.eventstream"), as
// Bedrock's streaming operations use it.
//
// A message is: total length (4 bytes), headers length (4), CRC-32 of those
// eight bytes (4), the headers, the payload, CRC-32 of everything before it
// (4). Integers are big-endian; the CRC is the IEEE one of zlib. A header is
// a one-byte name length, the name, a one-byte value type and the value.
//
// EventStreamDecoder takes bytes cut anywhere and hands back whole messages;
// it checks both CRCs and the lengths before trusting them, and refuses a
// message larger than its limit. One decoder per stream; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::platform::aws {

enum class HeaderType : uint8_t {
  kBoolTrue = 0,
  kBoolFalse = 1,
  kByte = 2,
  kInt16 = 3,
  kInt32 = 4,
  kInt64 = 5,
  kByteArray = 6,
  kString = 7,
  kTimestamp = 8,  // milliseconds since the Unix epoch
  kUuid = 9,       // 16 bytes
};

struct HeaderValue {
  HeaderType type = HeaderType::kString;
  int64_t integer = 0;  // bool (0/1), byte, int16, int32, int64, timestamp
  std::string bytes;    // byte array, string, UUID (16 bytes)

  static HeaderValue String(std::string s) { return {HeaderType::kString, 0, std::move(s)}; }
  static HeaderValue Bool(bool b) { return {b ? HeaderType::kBoolTrue : HeaderType::kBoolFalse, b, {}}; }
  friend bool operator==(const HeaderValue&, const HeaderValue&) = default;
};

struct EventHeader {
  std::string name;
  HeaderValue value;
  friend bool operator==(const EventHeader&, const EventHeader&) = default;
};

struct EventMessage {
  std::vector<EventHeader> headers;
  std::string payload;

  // The value of a string header, or empty when absent or not a string.
  std::string_view StringHeader(std::string_view name) const;
  const EventHeader* Find(std::string_view name) const;
  friend bool operator==(const EventMessage&, const EventMessage&) = default;
};

// Appends the encoded message. Fails when a header name passes 255 bytes, a
// string or byte array passes 65535, a UUID is not 16 bytes, or the message
// passes 4 GiB.
Status AppendEventMessage(std::string& out, const EventMessage& message);
Result<std::string> EncodeEventMessage(const EventMessage& message);

// CRC-32 (IEEE) of `data`, continuing from `crc`.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

class EventStreamDecoder {
 public:
  // Messages above `max_message_bytes` are refused.
  explicit EventStreamDecoder(size_t max_message_bytes = 16u << 20);

  // Adds bytes and appends every message they complete to `out`. After an
  // error the decoder refuses everything that follows.
  Status Feed(std::string_view bytes, std::vector<EventMessage>& out);
  // True when no partial message is buffered (a clean end of stream).
  bool Idle() const { return buffer_.empty() && !failed_; }

 private:
  size_t max_message_bytes_;
  std::string buffer_;
  bool failed_ = false;
};

// Decodes exactly one whole message.
Result<EventMessage> DecodeEventMessage(std::string_view bytes);

}  // namespace pontrel::platform::aws
