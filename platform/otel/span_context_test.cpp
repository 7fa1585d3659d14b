/*
 * Runs header texts through the traceparent, tracestate and baggage readers and compares the
 * results with tables of expected outcomes. The valid traceparent rows share one trace ID and one
 * span ID, so a single pair of constants checks them all. Lists are compared as normalized text,
 * where nullopt means the whole list was refused.
 */
#include "platform/otel/span_context.h"

#include <gtest/gtest.h>

#include "platform/otel/baggage.h"

namespace pontrel::platform::otel {
namespace {

constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

TEST(Traceparent, ReadsValidAndIgnoresInvalidHeaders) {
  struct Case {
    std::string_view name;
    std::string header;
    bool valid;
    uint8_t flags = 0;
  };
  const std::string ok = "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01";
  // Flags depend on the version: under 00 only bit 0 survives, so ff reads as 1, while a later
  // version keeps the byte as sent, so 09 reads as 9. Text beyond the 55 characters is accepted
  // only for a later version and only behind a dash.
  const Case cases[] = {
      {"sampled", ok, true, 1},
      {"not sampled", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true, 0},
      {"blanks around", "  " + ok + " ", true, 1},
      {"unknown flag bits dropped", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-ff", true, 1},
      {"later version, extra field", "cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-09-what", true, 9},
      {"later version, exact length", "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true, 1},
      {"version ff", "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"version 00 with extra", ok + "-x", false},
      {"later version, extra without dash", "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false},
      {"zero trace id", "00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"zero span id", "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"upper-case hex", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"short trace id", "00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false},
      {"wrong separator", "00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"not hex", "00-4bf92f3577b34da6a3ce929d0e0e47zz-00f067aa0ba902b7-01", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SpanContext> got = ParseTraceparent(c.header);
    // Fatal on a mismatch, since the lines below dereference the result.
    ASSERT_EQ(got.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(HexOf(got->trace_id.data(), 16), kTrace);
    EXPECT_EQ(HexOf(got->span_id.data(), 8), kSpan);
    EXPECT_EQ(got->flags, c.flags);
    EXPECT_TRUE(got->remote);
  }
}

TEST(Traceparent, FormatsWhatItReads) {
  const std::string header = "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01";
  std::optional<SpanContext> got = ParseTraceparent(header);
  ASSERT_TRUE(got);
  // The round trip is exact because the header has version 00 and no flag but the sampled bit.
  EXPECT_EQ(FormatTraceparent(*got), header);
  // A later version is passed on as 00.
  got = ParseTraceparent("01-" + std::string(kTrace) + "-" + std::string(kSpan) + "-00");
  ASSERT_TRUE(got);
  EXPECT_EQ(FormatTraceparent(*got), "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-00");
}

TEST(Tracestate, KeepsValidListsAndDropsInvalidOnes) {
  struct Case {
    std::string_view name, header;
    std::optional<std::string> want;
  };
  std::string many;
  // Builds k0=v to k32=v, which is 33 members, one more than the list may hold.
  for (int i = 0; i < 33; ++i) many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  // Accepted rows come back without outer blanks and empty members. "a=b=c" is split at the first
  // "=", which leaves the value "b=c", and a value may not contain "=".
  const Case cases[] = {
      {"one", "congo=t61rcWkgMzE", "congo=t61rcWkgMzE"},
      {"two with blanks", " rojo=00f067aa0ba902b7 ,congo=t61rcWkgMzE ", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
      {"empty members skipped", "a=1,,b=2", "a=1,b=2"},
      {"tenant key", "fw529a3039@dt=abc", "fw529a3039@dt=abc"},
      {"upper-case key", "Congo=1", std::nullopt},
      {"no equals", "congo", std::nullopt},
      {"key twice", "a=1,a=2", std::nullopt},
      {"value with equals", "a=b=c", std::nullopt},
      {"too many members", many, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeTracestate(c.header), c.want);
  }
  // A traceparent whose tracestate is invalid keeps its context, without
  // the state.
  std::optional<SpanContext> got = ParseTraceparent(
      "00-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01", "a=1,a=2");
  ASSERT_TRUE(got);
  // Empty because the repeated key "a" fails the list, while the traceparent was already accepted.
  EXPECT_EQ(got->trace_state, "");
}

TEST(Baggage, ReadsAndWritesCanonicalForm) {
  struct Case {
    std::string_view name, header;
    std::optional<std::string> want;
  };
  std::string too_many;
  // Builds k0=v to k64=v, 65 members, for the row that expects too long a list to be refused.
  for (int i = 0; i < 65; ++i) too_many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  // Gaps are treated more strictly than in tracestate: an empty member or an empty text gives
  // nullopt here, while NormalizeTracestate skips the one and returns an empty string for the
  // other. A repeated key is no error here; the later value replaces the earlier.
  const Case cases[] = {
      {"plain", "userId=alice", "userId=alice"},
      {"blanks trimmed", " userId = alice , serverNode=DF%2028 ", "userId=alice,serverNode=DF%2028"},
      {"escape decoded and re-encoded", "k=a%2Cb", "k=a%2Cb"},
      {"properties kept", "k=v;prop1;p2=x", "k=v;prop1;p2=x"},
      {"later value wins", "k=1,k=2", "k=2"},
      {"no equals", "userId", std::nullopt},
      {"bad escape", "k=%zz", std::nullopt},
      {"truncated escape", "k=%2", std::nullopt},
      {"key not a token", "us er=1", std::nullopt},
      {"empty member", "a=1,,b=2", std::nullopt},
      {"too many members", too_many, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeBaggage(c.header), c.want);
  }
  // %20 is a blank and %3B a semicolon; an escaped semicolon belongs to the value and does not
  // start a property.
  std::optional<std::vector<BaggageMember>> members = ParseBaggage("k=a%20b%3B");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].value, "a b;");
}

}  // namespace
}  // namespace pontrel::platform::otel
