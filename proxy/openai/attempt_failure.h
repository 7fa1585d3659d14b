#pragma once
// How a failed attempt of the OpenAI-compatible chat route is described
// (AttemptFailure), and whether the route moves on to the plan's next
// attempt (ShouldFailover).
//
// Errors are told apart by their kind anywhere in the cause chain: a
// deadline (kDeadlineExceeded) is a time-out, a cancellation (kCanceled)
// never moves on, a failed HTTP exchange (kUnavailable: refused, reset or
// closed connections, unreachable hosts) is a connection error. An
// upstream status is read from the error's text (upstream_status.h).

#include <optional>
#include <string>
#include <string_view>

#include "models/failover.h"
#include "platform/base/error.h"

namespace pontrel::proxy::openai {

inline constexpr std::string_view kDriverSetupFailed = "driver setup failed";

// "driver setup failed: failed to create LLM client: <cause>", recognised
// by IsDriverSetupError however it is wrapped later. The cause's text is
// kept, its kind is not: a client that cannot be built is no time-out or
// connection error, whatever made it fail.
Error DriverSetupError(const Error& cause);
bool IsDriverSetupError(const Error& error);

struct AttemptFailure {
  std::optional<Error> err;  // the cause; absent: no failure
  // The status that describes the failure, answered when it is the last.
  int status = 0;
  // The status came from the upstream's answer, not from a fallback.
  bool has_status = false;
  bool timed_out = false;     // the attempt's own deadline expired
  bool driver_error = false;  // no client for the attempt's LLM could be built
};

// A failed loopback attempt: a driver setup error is 500; an expired
// attempt deadline is 504 (timed out); else the upstream status found in
// the error (has_status), or 502.
AttemptFailure ClassifyDriverError(const Error& error, bool attempt_deadline_expired);
// A failed Bedrock attempt: the same first two rules, then the HTTP status
// the AWS error carried (`aws_http_status`, 0 when none) when it lies in
// 400..599 (has_status), else 502.
AttemptFailure ClassifyBedrockError(const Error& error, bool attempt_deadline_expired,
                                    int aws_http_status);

// The error is, or wraps, a deadline expiry (the platform client reports
// its network time-outs as one).
bool IsTimeoutErr(const Error& error);
// The error is, or wraps, a failed HTTP exchange.
bool IsConnectionErr(const Error& error);

struct FailoverDecision {
  bool move_on = false;
  std::string reason;  // "driver_error", "timeout", "status_503", "connection_error"
};

// In this order: no error stays; a driver error moves on; an expired
// attempt deadline moves on when on_timeout is set; a cancellation stays;
// an upstream status moves on when it is 408, 429 or 5xx and in the
// triggers' set (and otherwise stays); other time-outs move on with
// on_timeout, connection errors with on_connection_error; anything else
// stays.
FailoverDecision ShouldFailover(const AttemptFailure& failure,
                                const models::ResolvedFailoverTriggers& triggers);

}  // namespace pontrel::proxy::openai
