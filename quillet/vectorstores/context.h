#pragma once
// Context: what a vector-store call runs under, the caller's deadline and
// stop. Every store passes it into the requests it makes: HTTP requests get
// the time left as their limit, the PostgreSQL store cancels its statement
// on the server when the deadline passes or the stop is requested, the
// Redis store bounds each command's socket wait by the time left and shuts
// the socket down on a stop. A call whose deadline passed fails before it
// sends anything.
//
// A Context is a small value; copy it freely. Thread-safe to read.

#include <chrono>
#include <optional>
#include <stop_token>

#include "platform/base/error.h"

namespace pontrel::quillet::vectorstores {

struct Context {
  using Clock = std::chrono::steady_clock;

  // None means no limit.
  std::optional<Clock::time_point> deadline;
  // A stop request ends the call with "context canceled".
  std::stop_token stop;

  // No deadline, no stop.
  static Context Background() { return {}; }
  // A deadline `timeout` from now, and `stop`.
  static Context WithTimeout(std::chrono::milliseconds timeout, std::stop_token stop = {});

  // "context deadline exceeded" (kDeadlineExceeded) once the deadline
  // passed, "context canceled" (kCanceled) once a stop was requested.
  Status Err() const;
  // The time left, at least 1 ms, or nullopt without a deadline; Err()'s
  // error once the call may not go on.
  Result<std::optional<std::chrono::milliseconds>> Remaining() const;
};

Error DeadlineExceededError();
Error CanceledError();

}  // namespace pontrel::quillet::vectorstores
