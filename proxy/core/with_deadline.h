#pragma once
// Bounding a call that may never answer (a plugin hook, an end-of-stream
// task): the call is cancelled when the limit passes.

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/error.h"

namespace pontrel::proxy::core {

// The call's result, or "context deadline exceeded" once `limit` passed.
template <class T>
boost::asio::awaitable<Result<T>> WithDeadline(boost::asio::awaitable<Result<T>> call,
                                               std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto raced = co_await (std::move(call) ||
                         timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return Fail("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

}  // namespace pontrel::proxy::core
