/*
 * Turns the error of a failed attempt into an AttemptFailure and decides from it whether another
 * attempt is made. The classifiers take the first case that fits, from setup failure through
 * expired deadline to upstream status, and set the matching flag. ShouldFailover reads those flags
 * before it looks at the error's kind, and its reason string goes on to the log, metric and span
 * of the move.
 */
#include "proxy/openai/attempt_failure.h"

#include "proxy/openai/upstream_status.h"

namespace pontrel::proxy::openai {
namespace {

// A gate in front of the configured set: a 404 stays even when the triggers list it.
bool CanTriggerFailover(int status) {
  return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

}  // namespace

Error DriverSetupError(const Error& cause) {
  std::string text(kDriverSetupFailed);
  text.append(": failed to create LLM client: ").append(cause.message());
  return WrapWithText(std::move(text), Error(std::string(kDriverSetupFailed)));
}

bool IsDriverSetupError(const Error& error) {
  // The marker is the innermost error of the chain, so later wrapping
  // (Wrap, Errorf with %w) keeps it visible.
  const Error& root = error.Root();
  return &root != &error && root.message() == kDriverSetupFailed &&
         root.kind() == ErrorKind::kOther;
}

AttemptFailure ClassifyDriverError(const Error& error, bool attempt_deadline_expired) {
  AttemptFailure failure;
  failure.err = error;
  // Tested before the deadline, so a client that could not be built gives 500 and moves on even
  // with on_timeout off.
  if (IsDriverSetupError(error)) {
    failure.status = 500;
    failure.driver_error = true;
  } else if (attempt_deadline_expired) {
    failure.status = 504;
    failure.timed_out = true;
  } else {
    // 502 is only the fallback here. Without has_status, ShouldFailover ignores it, so a 502 in
    // the triggers' set does not match.
    UpstreamStatus found = UpstreamStatusFromError(&error, 502);
    failure.status = found.status;
    failure.has_status = found.found;
  }
  return failure;
}

AttemptFailure ClassifyBedrockError(const Error& error, bool attempt_deadline_expired,
                                    int aws_http_status) {
  AttemptFailure failure;
  failure.err = error;
  if (IsDriverSetupError(error)) {
    failure.status = 500;
    failure.driver_error = true;
  } else if (attempt_deadline_expired) {
    failure.status = 504;
    failure.timed_out = true;
  } else if (int status = BedrockErrorStatus(aws_http_status, 0); status != 0) {
    failure.status = status;
    failure.has_status = true;
  } else {
    failure.status = 502;
  }
  return failure;
}

bool IsTimeoutErr(const Error& error) { return error.Is(ErrorKind::kDeadlineExceeded); }

bool IsConnectionErr(const Error& error) { return error.Is(ErrorKind::kUnavailable); }

FailoverDecision ShouldFailover(const AttemptFailure& failure,
                                const models::ResolvedFailoverTriggers& triggers) {
  if (!failure.err) return {};
  if (failure.driver_error) return {true, "driver_error"};
  if (failure.timed_out) {
    return triggers.on_timeout ? FailoverDecision{true, "timeout"} : FailoverDecision{};
  }
  const Error& error = *failure.err;
  if (error.Is(ErrorKind::kCanceled)) return {};
  // A status read from the upstream settles the matter: a 504 outside the set stays, even when the
  // error is also a deadline and on_timeout is set.
  if (failure.has_status) {
    if (CanTriggerFailover(failure.status) && triggers.status_codes.contains(failure.status)) {
      return {true, "status_" + std::to_string(failure.status)};
    }
    return {};
  }
  if (IsTimeoutErr(error)) {
    return triggers.on_timeout ? FailoverDecision{true, "timeout"} : FailoverDecision{};
  }
  if (IsConnectionErr(error)) {
    return triggers.on_connection_error ? FailoverDecision{true, "connection_error"}
                                        : FailoverDecision{};
  }
  return {};
}

}  // namespace pontrel::proxy::openai
