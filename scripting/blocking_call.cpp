#include "scripting/blocking_call.h"

#include <chrono>
#include <exception>
#include <stop_token>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pontrel::scripting {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// How long a cancelled coroutine may take to unwind before it is abandoned.
constexpr std::chrono::milliseconds kCancelGrace{1000};

enum class End { kRunning, kDone, kDeadline, kStopped };

}  // namespace

Status RunToEnd(const std::function<asio::awaitable<void>()>& make,
                const platform::tengo::CallEnv& env) {
  // Touched only by handlers of `ctx`, which all run on this thread.
  End end = End::kRunning;
  Clock::time_point cancelled_at{};
  std::exception_ptr failure;
  // The signal outlives the context: an abandoned coroutine's frame, which
  // the context destroys, still holds a slot of it.
  asio::cancellation_signal cancel;
  asio::io_context ctx;

  auto cancel_with = [&](End why) {
    if (end != End::kRunning) return;
    end = why;
    cancelled_at = Clock::now();
    cancel.emit(asio::cancellation_type::terminal);
  };

  asio::steady_timer deadline(ctx);
  if (env.deadline != Clock::time_point::max()) {
    deadline.expires_at(env.deadline);
    deadline.async_wait([&](boost::system::error_code ec) {
      if (!ec) cancel_with(End::kDeadline);
    });
  }
  asio::co_spawn(ctx, make(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   if (end == End::kRunning) end = End::kDone;
                   failure = e;
                   deadline.cancel();
                 }));
  // Declared after `ctx`, so it is gone before the context is.
  std::stop_callback on_stop(env.stop, [&] {
    asio::post(ctx, [&] { cancel_with(End::kStopped); });
  });

  for (;;) {
    ctx.run_for(std::chrono::milliseconds(100));
    if (ctx.stopped()) break;
    if ((end == End::kDeadline || end == End::kStopped) &&
        Clock::now() - cancelled_at > kCancelGrace) {
      ctx.stop();
      break;
    }
  }

  if (end == End::kDeadline) {
    return Fail("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  }
  if (end == End::kStopped) return Fail("context canceled", ErrorKind::kCanceled);
  if (failure) std::rethrow_exception(failure);
  return {};
}

}  // namespace pontrel::scripting
