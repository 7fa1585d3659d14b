/*
 * Reads and writes the header texts that carry a span's identity between processes. Parsing checks
 * the length first, then version, separators and hex fields, and the IDs last; only then is the
 * tracestate list looked at, and a bad list costs the state but not the context. The hex reader
 * and the list checks report failure through their return values, so a caller has to test those
 * before using the output.
 */
#include "platform/otel/span_context.h"

#include <algorithm>

namespace pontrel::platform::otel {
namespace {

// Digit values of lower-case hex (upper case is not allowed in
// traceparent); 0xff for any other byte. A table: a caller's traceparent
// is read on every proxied request, tracing on or off.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  // Filled first, so that only the sixteen digits get a value below 0x10.
  t.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  return t;
}();

// Needs exactly two digits per byte. With a bad digit it still writes to `out`, so the bytes count
// only when the result is true.
bool ReadHex(std::string_view text, uint8_t* out, size_t bytes) {
  if (text.size() != bytes * 2) return false;
  uint8_t bad = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const uint8_t hi = kHexValue[static_cast<unsigned char>(text[2 * i])];
    const uint8_t lo = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    // Digit values 0 to 15 leave the high four bits clear and 0xff sets them, so one test after
    // the loop covers the whole text. For "4b", hi is 4 and lo is 11: bad stays 0 and the byte
    // becomes 0x4b.
    bad |= (hi | lo) & 0xf0;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 0x0f));
  }
  return bad == 0;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns the position after the last digit, so that calls can be chained; it writes no
// terminator.
char* WriteHex(char* out, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    *out++ = kHexDigits[data[i] >> 4];
    *out++ = kHexDigits[data[i] & 0x0f];
  }
  return out;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
         c == '/';
}

// key = simple-key / multi-tenant-key ("tenant@system"), lower case.
bool ValidKey(std::string_view key) {
  const size_t at = key.find('@');
  auto simple = [](std::string_view part, size_t max, bool first_may_be_digit) {
    if (part.empty() || part.size() > max) return false;
    const char first = part.front();
    if (!((first >= 'a' && first <= 'z') || (first_may_be_digit && first >= '0' && first <= '9'))) {
      return false;
    }
    return std::all_of(part.begin(), part.end(), IsKeyChar);
  };
  if (at == std::string_view::npos) return simple(key, 256, false);
  // 241 + 1 + 14 gives the same limit of 256 as a simple key. A second "@" falls into the system
  // part, where IsKeyChar refuses it.
  return simple(key.substr(0, at), 241, true) && simple(key.substr(at + 1), 14, false);
}

// value: 1 to 256 printable ASCII characters but "," and "=", not ending
// in a blank.
bool ValidValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return c >= 0x20 && c <= 0x7e && c != ',' && c != '=';
  });
}

}  // namespace

bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }

std::optional<SpanContext> ParseTraceparent(std::string_view traceparent,
                                            std::string_view tracestate) {
  traceparent = TrimBlanks(traceparent);
  // version "-" trace-id "-" parent-id "-" flags: 2+1+32+1+16+1+2.
  constexpr size_t kLength = 55;
  // Must come first: the fixed offsets used below lie inside the text only from here on.
  if (traceparent.size() < kLength) return std::nullopt;
  uint8_t version = 0;
  if (!ReadHex(traceparent.substr(0, 2), &version, 1) || version == 0xff) return std::nullopt;
  // Version 00 has exactly four fields; a later version may append more
  // after a dash, which this reader does not know.
  if (version == 0 && traceparent.size() != kLength) return std::nullopt;
  if (traceparent.size() > kLength && traceparent[kLength] != '-') return std::nullopt;
  // The offsets follow from the field widths: 3 + 32 = 35 and 36 + 16 = 52.
  if (traceparent[2] != '-' || traceparent[35] != '-' || traceparent[52] != '-') {
    return std::nullopt;
  }
  SpanContext out;
  if (!ReadHex(traceparent.substr(3, 32), out.trace_id.data(), 16) ||
      !ReadHex(traceparent.substr(36, 16), out.span_id.data(), 8) ||
      !ReadHex(traceparent.substr(53, 2), &out.flags, 1)) {
    return std::nullopt;
  }
  if (!out.IsValid()) return std::nullopt;
  // Only the sampled bit is defined; others are not passed on.
  if (version == 0) out.flags &= 0x01;
  out.remote = true;
  if (!tracestate.empty()) {
    if (std::optional<std::string> state = NormalizeTracestate(tracestate)) {
      out.trace_state = std::move(*state);
    }
  }
  return out;
}

std::string FormatTraceparent(const SpanContext& context) {
  // Pre-filled with dashes: each p + 1 below steps over a separator already in place, at offsets
  // 2, 35 and 52.
  std::string out(55, '-');
  char* p = out.data();
  *p++ = '0';
  *p++ = '0';
  p = WriteHex(p + 1, context.trace_id.data(), 16);
  p = WriteHex(p + 1, context.span_id.data(), 8);
  WriteHex(p + 1, &context.flags, 1);
  return out;
}

std::optional<std::string> NormalizeTracestate(std::string_view tracestate) {
  std::string out;
  out.reserve(tracestate.size());
  // At most 32 members: the keys seen so far fit on the stack.
  std::array<std::string_view, 33> seen;
  size_t count = 0;
  size_t start = 0;
  // A trailing comma leaves start equal to size(), which gives one more empty member to skip;
  // after the last member start is size() + 1 and the loop ends. An empty text therefore yields an
  // empty string, not a failure.
  while (start <= tracestate.size()) {
    size_t end = tracestate.find(',', start);
    if (end == std::string_view::npos) end = tracestate.size();
    const std::string_view member = TrimBlanks(tracestate.substr(start, end - start));
    start = end + 1;
    if (member.empty()) continue;
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = member.substr(0, eq);
    if (!ValidKey(key) || !ValidValue(member.substr(eq + 1))) return std::nullopt;
    if (std::find(seen.begin(), seen.begin() + count, key) != seen.begin() + count) {
      return std::nullopt;
    }
    // Empty members were skipped above, so it is the 33rd real member that fails the list.
    if (count == 32) return std::nullopt;
    seen[count++] = key;
    if (!out.empty()) out += ',';
    out += member;
  }
  return out;
}

std::string HexOf(const uint8_t* data, size_t size) {
  std::string out(size * 2, '0');
  WriteHex(out.data(), data, size);
  return out;
}

}  // namespace pontrel::platform::otel
