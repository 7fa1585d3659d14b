#pragma once
// SpanContext: the identity of a span as W3C Trace Context carries it
// between processes (trace ID, span ID, trace flags, trace state), and the
// "traceparent"/"tracestate" header texts.
//
// Parsing follows the W3C recommendation: a header that does not parse is
// ignored (the result is an invalid context), never an error; a version
// above 00 is read by its first four fields; the all-zero IDs and version
// ff are invalid. Formatting always writes version 00. Plain values,
// cheap to copy apart from the trace state's text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pontrel::platform::otel {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  // The "tracestate" list as received (blanks around members trimmed);
  // empty when none or when it did not validate.
  std::string trace_state;
  // Whether the context came from another process.
  bool remote = false;

  // Both IDs are set (not all zero).
  bool IsValid() const;
  bool IsSampled() const { return (flags & 0x01) != 0; }
};

// Reads a "traceparent" value and, when that is valid, a "tracestate"
// value (dropped when it breaks the list rules). Nothing when the
// traceparent is absent or invalid. The result is marked remote.
std::optional<SpanContext> ParseTraceparent(std::string_view traceparent,
                                            std::string_view tracestate = {});

// "00-<32 hex>-<16 hex>-<2 hex>" for a valid context.
std::string FormatTraceparent(const SpanContext& context);

// Whether `tracestate` is a valid list: at most 32 members of key=value,
// keys and values as W3C allows them, no key twice, empty members skipped.
// Gives the list with blanks around members removed, or nothing.
std::optional<std::string> NormalizeTracestate(std::string_view tracestate);

// Lower-case hex of the bytes.
std::string HexOf(const uint8_t* data, size_t size);

}  // namespace pontrel::platform::otel
