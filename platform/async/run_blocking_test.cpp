#include "platform/async/run_blocking.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

namespace pontrel::platform::async {
namespace {

TEST(RunBlocking, RunsOffTheLoopAndResumesOnIt) {
  boost::asio::io_context ctx;
  std::thread::id loop_id, job_id, resumed_id;
  int value = 0;
  bool threw = false;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        loop_id = std::this_thread::get_id();
        value = co_await RunBlocking([&] {
          job_id = std::this_thread::get_id();
          return 41 + 1;
        });
        resumed_id = std::this_thread::get_id();
        try {
          co_await RunBlocking([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          threw = true;
        }
      },
      boost::asio::detached);
  ctx.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(job_id, loop_id);
  EXPECT_EQ(resumed_id, loop_id);
  EXPECT_TRUE(threw);
}

}  // namespace
}  // namespace pontrel::platform::async
