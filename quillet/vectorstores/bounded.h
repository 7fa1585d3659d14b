#pragma once
// Bounded: runs an awaitable under a Context, so that a call which knows
// nothing of contexts (an embedder) still ends at the deadline or on a stop.
// Included by the stores' sources only (it brings Asio's operators).

#include <chrono>
#include <memory>
#include <stop_token>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/error.h"
#include "quillet/vectorstores/context.h"

namespace pontrel::quillet::vectorstores {

// The call's own result; Err()'s error when the context ends first (the
// call is then cancelled). Without deadline and stop the call runs as is.
template <class T>
boost::asio::awaitable<Result<T>> Bounded(Context ctx, boost::asio::awaitable<Result<T>> call) {
  if (Status s = ctx.Err(); !s) co_return Fail(s.error());
  if (!ctx.deadline && !ctx.stop.stop_possible()) co_return co_await std::move(call);
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor);
  if (ctx.deadline) {
    timer->expires_at(*ctx.deadline);
  } else {
    timer->expires_at(boost::asio::steady_timer::time_point::max());
  }
  // A stop request fires the timer early, on the timer's own executor.
  std::stop_callback on_stop(ctx.stop, [timer, executor] {
    boost::asio::post(executor, [timer] { timer->cancel(); });
  });
  auto raced = co_await (std::move(call) ||
                         timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  if (ctx.stop.stop_requested()) co_return Fail(CanceledError());
  co_return Fail(DeadlineExceededError());
}

}  // namespace pontrel::quillet::vectorstores
