/*
 * Checks the reconnect delay and the error categories as tables of inputs and expected results.
 * Passing fixed values of u makes the jitter repeatable, so the delays can be compared with worked
 * numbers.
 */
#include "internal/grpc/edge/backoff.h"

#include <gtest/gtest.h>

namespace pontrel::internal::grpc::edge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BackoffTest, DelaysGrowAreCappedBeforeJitterAndNeverFallBelowTheBase) {
  struct Case {
    int attempt;
    double u;
    milliseconds want;
  };
  // All cases use base 5 s, cap 300 s, multiplier 2 and jitter 0.1. Attempt 6 is 5 × 32 = 160 s,
  // so its ends are 144 s and 176 s; u = 0.5 means no jitter at all.
  const Case cases[] = {
      {1, 0.0, milliseconds(5000)},   // −10 % lifted to the base
      {1, 0.5, milliseconds(5000)},
      {1, 0.9999999, milliseconds(5500)},
      {2, 0.0, milliseconds(9000)},
      {2, 0.9999999, milliseconds(11000)},
      {3, 0.5, milliseconds(20000)},
      {6, 0.0, milliseconds(144000)},
      {6, 0.9999999, milliseconds(176000)},
      {7, 0.0, milliseconds(270000)},  // 320 s capped to 300 s, then −10 %
      {7, 0.9999999, milliseconds(330000)},
      {40, 0.5, milliseconds(300000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "attempt " << c.attempt << " u " << c.u);
    auto got = CalculateBackoffDelay(seconds(5), seconds(300), c.attempt, 2, 0.1, c.u);
    const double got_ms = std::chrono::duration<double, std::milli>(got).count();
    // The tolerance is needed because u stays below 1: 0.9999999 gives 5499.9999 ms, not 5500.
    EXPECT_NEAR(got_ms, static_cast<double>(c.want.count()), 1.0);
  }
}

TEST(BackoffTest, StreamErrorsAreNamedByTextFirstThenByCode) {
  struct Case {
    int code;
    const char* text;
    const char* want;
  };
  // Codes 0, 2 and 5 have no category of their own, so their rows can be named by text alone.
  // "Socket closed", "Deadline Exceeded" and "Cancelled" match no text rule and show the fallback
  // to the code.
  const Case cases[] = {
      {14, "dial tcp: connection refused", "CONNECTION_REFUSED"},
      {0, "context deadline exceeded", "TIMEOUT"},
      {0, "context canceled", "CONTEXT_CANCELED"},
      {14, "transport is closing", "TRANSPORT_CLOSING"},
      {14, "read: connection reset by peer", "CONNECTION_RESET"},
      {14, "code = Unavailable desc = EOF", "EOF"},  // EOF is tested before Unavailable
      {0, "keepalive watchdog timeout", "KEEPALIVE_TIMEOUT"},
      {2, "code = Unavailable", "SERVICE_UNAVAILABLE"},
      {14, "Socket closed", "SERVICE_UNAVAILABLE"},
      {4, "Deadline Exceeded", "TIMEOUT"},
      {1, "Cancelled", "CONTEXT_CANCELED"},
      {5, "edge not registered", "UNKNOWN"},
      {0, "eof", "UNKNOWN"},  // case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CategorizeStreamError(c.code, c.text), c.want);
  }
}

}  // namespace
}  // namespace pontrel::internal::grpc::edge
