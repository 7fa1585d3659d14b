#pragma once
// The edge client's reconnection rules: how long to wait before an attempt,
// and how a lost stream is named in the log.

#include <chrono>
#include <string_view>

namespace pontrel::internal::grpc::edge {

// base × multiplier^(attempt − 1), capped at `max`, then spread by ±jitter
// of itself with `u` (uniform in [0, 1)); never below `base`. The cap comes
// before the jitter, so a capped delay may exceed `max` by the jitter.
std::chrono::nanoseconds CalculateBackoffDelay(std::chrono::nanoseconds base,
                                               std::chrono::nanoseconds max, int attempt,
                                               double multiplier, double jitter, double u);

// The category of a stream's end for the log: by the error's text first
// ("connection refused", "deadline exceeded", ... in a fixed order, first
// hit wins, case-sensitive), then by its gRPC status code; "UNKNOWN" when
// neither says.
std::string_view CategorizeStreamError(int grpc_code, std::string_view text);

}  // namespace pontrel::internal::grpc::edge
