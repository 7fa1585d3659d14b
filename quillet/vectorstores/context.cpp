/*
 * Turns a timeout into a fixed deadline, so that successive steps of one call share a single
 * budget.
 */
#include "quillet/vectorstores/context.h"

namespace pontrel::quillet::vectorstores {

Context Context::WithTimeout(std::chrono::milliseconds timeout, std::stop_token stop) {
  Context ctx;
  ctx.deadline = Clock::now() + timeout;
  ctx.stop = std::move(stop);
  return ctx;
}

Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}
Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }

Status Context::Err() const {
  // The stop is tested first, so it wins when the deadline has passed too.
  if (stop.stop_requested()) return Fail(CanceledError());
  if (deadline && Clock::now() >= *deadline) return Fail(DeadlineExceededError());
  return {};
}

Result<std::optional<std::chrono::milliseconds>> Context::Remaining() const {
  if (Status s = Err(); !s) return Fail(s.error());
  if (!deadline) return std::optional<std::chrono::milliseconds>();
  // Rounding up turns 0.4 ms into 1 ms. The clock is read again after Err(), so `left` may be zero
  // or negative here, hence the minimum.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::optional<std::chrono::milliseconds>(std::max(left, std::chrono::milliseconds(1)));
}

}  // namespace pontrel::quillet::vectorstores
