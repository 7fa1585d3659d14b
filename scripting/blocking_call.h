#pragma once
// RunToEnd: drives a coroutine to its end on the calling thread, for the
// module functions that call asynchronous code (HTTP, chat models) from
// inside a script run. Script runs are already off the I/O threads (on the
// blocking pool), so waiting here holds up no other request.
//
// The coroutine is cancelled when the run's deadline passes or its stop is
// requested; a coroutine that ignores the cancellation is abandoned a short
// grace period later (its frame is destroyed, which ends what it awaited).

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/tengo/value.h"

namespace pontrel::scripting {

// Runs `make()`'s coroutine to its end. No error when it ended on its own
// (it reports its own result through what it captured); "context deadline
// exceeded" (kDeadlineExceeded) or "context canceled" (kCanceled) when the
// run's deadline or stop ended it. An exception of the coroutine passes
// through, unless the coroutine was being cancelled.
Status RunToEnd(const std::function<boost::asio::awaitable<void>()>& make,
                const platform::tengo::CallEnv& env);

}  // namespace pontrel::scripting
