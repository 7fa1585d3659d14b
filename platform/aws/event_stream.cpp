/*
 * Encodes and decodes length-prefixed messages guarded by two CRCs. AppendEventMessage builds the
 * headers apart, then adds prelude, headers, payload and closing CRC to the caller's string. In
 * the other direction Feed buffers input until a prelude and then a whole message are there, and
 * hands that slice to DecodeEventMessage, which checks it again and has DecodeHeaders parse the
 * header block. Failures come back as kInvalidArgument errors, and a decoder that has failed stays
 * failed.
 */
#include "platform/aws/event_stream.h"

#include <zlib.h>

#include <utility>

namespace pontrel::platform::aws {
namespace {

constexpr size_t kPreludeBytes = 12;
constexpr size_t kOverheadBytes = 16;  // prelude and message CRC

void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Does no bounds check, so callers make sure that at + bytes lies within s. The cast to unsigned
// char keeps a byte of 0x80 or more from being sign-extended over the higher bits.
uint64_t GetBE(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

Error Malformed(std::string_view what) {
  return base::InvalidArgumentError("malformed event stream message: " + std::string(what));
}

Status DecodeHeaders(std::string_view h, std::vector<EventHeader>& out) {
  size_t at = 0;
  while (at < h.size()) {
    size_t name_len = static_cast<unsigned char>(h[at++]);
    // The extra 1 is the type byte, so both the name and the read of h[at++] after it stay inside
    // h.
    if (name_len == 0 || at + name_len + 1 > h.size()) return Fail(Malformed("header name"));
    EventHeader header;
    header.name.assign(h.substr(at, name_len));
    at += name_len;
    auto type = static_cast<uint8_t>(h[at++]);
    auto need = [&](size_t n) { return at + n <= h.size(); };
    // Moves the value's top bit up to bit 63, then shifts back arithmetically to copy it down: the
    // single byte 0xf9 comes out as -7. For 8 bytes the shift is 0.
    auto sign_extend = [](uint64_t v, int bytes) {
      const int shift = 64 - 8 * bytes;
      return static_cast<int64_t>(v << shift) >> shift;
    };
    HeaderValue& value = header.value;
    // HeaderType has a fixed uint8_t base, so any byte may be cast to it; values without an
    // enumerator end in the default case.
    value.type = static_cast<HeaderType>(type);
    switch (value.type) {
      case HeaderType::kBoolTrue: value.integer = 1; break;
      case HeaderType::kBoolFalse: value.integer = 0; break;
      case HeaderType::kByte:
      case HeaderType::kInt16:
      case HeaderType::kInt32:
      case HeaderType::kInt64:
      case HeaderType::kTimestamp: {
        const int bytes = value.type == HeaderType::kByte    ? 1
                          : value.type == HeaderType::kInt16 ? 2
                          : value.type == HeaderType::kInt32 ? 4
                                                             : 8;
        if (!need(bytes)) return Fail(Malformed("header value"));
        value.integer = sign_extend(GetBE(h, at, bytes), bytes);
        at += bytes;
        break;
      }
      case HeaderType::kByteArray:
      case HeaderType::kString: {
        if (!need(2)) return Fail(Malformed("header value length"));
        size_t len = GetBE(h, at, 2);
        at += 2;
        if (!need(len)) return Fail(Malformed("header value"));
        value.bytes.assign(h.substr(at, len));
        at += len;
        break;
      }
      case HeaderType::kUuid:
        if (!need(16)) return Fail(Malformed("header value"));
        value.bytes.assign(h.substr(at, 16));
        at += 16;
        break;
      default:
        return Fail(Malformed("unknown header value type " + std::to_string(type)));
    }
    out.push_back(std::move(header));
  }
  return {};
}

}  // namespace

// The result of one call can be passed as `crc` to the next to checksum data in pieces; a fresh
// checksum starts from 0.
uint32_t Crc32(std::string_view data, uint32_t crc) {
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// With duplicate names the first header wins. The pointer leads into `headers` and is good only
// until that vector changes.
const EventHeader* EventMessage::Find(std::string_view name) const {
  for (const EventHeader& h : headers) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

// The view points into the header's own bytes, so it must not outlive the message.
std::string_view EventMessage::StringHeader(std::string_view name) const {
  const EventHeader* h = Find(name);
  if (h == nullptr || h->value.type != HeaderType::kString) return {};
  return h->value.bytes;
}

Status AppendEventMessage(std::string& out, const EventMessage& message) {
  std::string headers;
  for (const EventHeader& h : message.headers) {
    if (h.name.empty() || h.name.size() > 255) {
      return Fail(base::InvalidArgumentError("event stream header name must be 1 to 255 bytes"));
    }
    headers.push_back(static_cast<char>(h.name.size()));
    headers += h.name;
    const HeaderValue& v = h.value;
    headers.push_back(static_cast<char>(v.type));
    switch (v.type) {
      case HeaderType::kBoolTrue:
      case HeaderType::kBoolFalse: break;
      // Only the low bytes are written, which suffices for negatives in two's complement: -7 goes
      // out as 0xf9 and DecodeHeaders extends the sign again.
      case HeaderType::kByte: PutBE(headers, static_cast<uint64_t>(v.integer), 1); break;
      case HeaderType::kInt16: PutBE(headers, static_cast<uint64_t>(v.integer), 2); break;
      case HeaderType::kInt32: PutBE(headers, static_cast<uint64_t>(v.integer), 4); break;
      case HeaderType::kInt64:
      case HeaderType::kTimestamp: PutBE(headers, static_cast<uint64_t>(v.integer), 8); break;
      case HeaderType::kByteArray:
      case HeaderType::kString:
        if (v.bytes.size() > 65535) {
          return Fail(base::InvalidArgumentError("event stream header value passes 65535 bytes"));
        }
        PutBE(headers, v.bytes.size(), 2);
        headers += v.bytes;
        break;
      case HeaderType::kUuid:
        if (v.bytes.size() != 16) {
          return Fail(base::InvalidArgumentError("event stream UUID header must be 16 bytes"));
        }
        headers += v.bytes;
        break;
      default:
        return Fail(base::InvalidArgumentError("unknown event stream header type"));
    }
  }
  const uint64_t total = kOverheadBytes + headers.size() + message.payload.size();
  // The total is sent in four bytes. Nothing has been written to `out` up to here, so a failed
  // call leaves it as it was.
  if (total > UINT32_MAX) return Fail(base::InvalidArgumentError("event stream message too large"));
  const size_t start = out.size();
  out.reserve(start + total);
  PutBE(out, total, 4);
  PutBE(out, headers.size(), 4);
  // The view covers only this message's first eight bytes, as `out` may already hold earlier
  // messages. The CRC is computed before PutBE grows the string, which could move the bytes under
  // the view.
  PutBE(out, Crc32(std::string_view(out).substr(start, 8)), 4);
  out += headers;
  out += message.payload;
  // Runs from `start`, so it covers the prelude CRC as well as the headers and payload.
  PutBE(out, Crc32(std::string_view(out).substr(start)), 4);
  return {};
}

Result<std::string> EncodeEventMessage(const EventMessage& message) {
  std::string out;
  if (auto st = AppendEventMessage(out, message); !st) return Fail(st.error());
  return out;
}

Result<EventMessage> DecodeEventMessage(std::string_view bytes) {
  if (bytes.size() < kOverheadBytes) return Fail(Malformed("shorter than its prelude"));
  const uint64_t total = GetBE(bytes, 0, 4);
  const uint64_t headers_len = GetBE(bytes, 4, 4);
  if (Crc32(bytes.substr(0, 8)) != GetBE(bytes, 8, 4)) return Fail(Malformed("prelude CRC mismatch"));
  // Order matters: once total equals bytes.size(), it is known to be at least 16 and the
  // subtraction cannot wrap below zero.
  if (total != bytes.size() || headers_len > total - kOverheadBytes) {
    return Fail(Malformed("lengths do not add up"));
  }
  if (Crc32(bytes.substr(0, total - 4)) != GetBE(bytes, total - 4, 4)) {
    return Fail(Malformed("message CRC mismatch"));
  }
  EventMessage message;
  if (auto st = DecodeHeaders(bytes.substr(kPreludeBytes, headers_len), message.headers); !st) {
    return Fail(st.error());
  }
  message.payload.assign(bytes.substr(kPreludeBytes + headers_len,
                                      total - kOverheadBytes - headers_len));
  return message;
}

EventStreamDecoder::EventStreamDecoder(size_t max_message_bytes)
    : max_message_bytes_(max_message_bytes) {}

// Messages completed before a bad one in the same call are still appended to `out`, so a caller
// may get both messages and an error.
Status EventStreamDecoder::Feed(std::string_view bytes, std::vector<EventMessage>& out) {
  if (failed_) return Fail(Malformed("stream already failed"));
  buffer_.append(bytes);
  size_t at = 0;
  Status status;
  // Twelve bytes are needed before the length can be checked. If a 16-byte message arrives as 10
  // and 6 bytes, the first call keeps 10 and the second completes it.
  while (buffer_.size() - at >= kPreludeBytes) {
    std::string_view rest = std::string_view(buffer_).substr(at);
    // The prelude CRC is checked before its length is trusted, so a
    // corrupt length never makes the decoder wait for bytes that will not
    // come.
    if (Crc32(rest.substr(0, 8)) != GetBE(rest, 8, 4)) {
      status = Fail(Malformed("prelude CRC mismatch"));
      break;
    }
    const uint64_t total = GetBE(rest, 0, 4);
    // The upper bound also limits memory: what stays buffered after a call is always shorter than
    // the largest allowed message.
    if (total < kOverheadBytes || total > max_message_bytes_) {
      status = Fail(Malformed("message length " + std::to_string(total) + " out of bounds"));
      break;
    }
    if (rest.size() < total) break;
    auto message = DecodeEventMessage(rest.substr(0, total));
    if (!message) {
      status = Fail(message.error());
      break;
    }
    out.push_back(std::move(*message));
    // Finished messages are only stepped over here; the single erase after the loop then moves the
    // remaining tail once, not once per message.
    at += total;
  }
  if (!status) {
    failed_ = true;
    buffer_.clear();
    return status;
  }
  buffer_.erase(0, at);
  return {};
}

}  // namespace pontrel::platform::aws
