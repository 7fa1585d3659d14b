/*
 * Turns a reconnect attempt number into a wait and a stream error into a category for the log.
 * Both functions are pure: the caller passes in the random number, the status code and the text,
 * so they share no state and need no order of calls.
 */
#include "internal/grpc/edge/backoff.h"

#include <algorithm>
#include <cmath>

namespace pontrel::internal::grpc::edge {

std::chrono::nanoseconds CalculateBackoffDelay(std::chrono::nanoseconds base,
                                               std::chrono::nanoseconds max, int attempt,
                                               double multiplier, double jitter, double u) {
  const double b = static_cast<double>(base.count());
  // Attempts of 1 and below get exponent 0 and so start from the base. With a base of 5 s and
  // multiplier 2, attempt 3 gives 5 × 2² = 20 s. The product stays a double until the cap is
  // applied, so a high attempt cannot overflow an integer.
  const double raw = b * std::pow(multiplier, std::max(attempt, 1) - 1);
  double delay = std::min(raw, static_cast<double>(max.count()));
  if (jitter > 0) {
    delay = delay + (2 * u - 1) * jitter * delay;
    // A base of 5 s with jitter 0.1 and u = 0 gives 4.5 s, which is lifted back to 5 s.
    if (delay < b) delay = b;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(delay));
}

std::string_view CategorizeStreamError(int grpc_code, std::string_view text) {
  struct Rule {
    std::string_view needle, category;
  };
  static constexpr Rule kRules[] = {
      {"connection refused", "CONNECTION_REFUSED"},
      {"deadline exceeded", "TIMEOUT"},
      {"context canceled", "CONTEXT_CANCELED"},
      {"transport is closing", "TRANSPORT_CLOSING"},
      {"connection reset", "CONNECTION_RESET"},
      {"EOF", "EOF"},
      {"keepalive watchdog timeout", "KEEPALIVE_TIMEOUT"},
      {"Unavailable", "SERVICE_UNAVAILABLE"},
  };
  for (const Rule& r : kRules) {
    // The returned views point at string literals, so they outlive the call.
    if (text.find(r.needle) != std::string_view::npos) return r.category;
  }
  // gRPC's own texts differ from the ones above ("Connection refused",
  // "Socket closed"); its status code still tells the kind.
  switch (grpc_code) {
    case 1:  // CANCELLED
      return "CONTEXT_CANCELED";
    case 4:  // DEADLINE_EXCEEDED
      return "TIMEOUT";
    case 14:  // UNAVAILABLE
      return "SERVICE_UNAVAILABLE";
    default:
      return "UNKNOWN";
  }
}

}  // namespace pontrel::internal::grpc::edge
