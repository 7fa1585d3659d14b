#pragma once
// Runs a test's coroutine to its end on an event loop of its own.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace pontrel::tests::fakes {

// Runs `make()`'s coroutine on a fresh event loop and returns its result.
// The lambda is kept alive until the coroutine ends.
template <class Make>
auto RunAsync(Make make) {
  boost::asio::io_context ioc;
  auto future = boost::asio::co_spawn(ioc, make(), boost::asio::use_future);
  ioc.run();
  return future.get();
}

}  // namespace pontrel::tests::fakes
