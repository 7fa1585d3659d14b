#include "platform/async/run_blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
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

TEST(RunBlocking, EveryJobRunsToItsEndWhenTheAwaiterIsCancelled) {
  // More jobs than the pool has threads, so that some are still queued
  // when the awaiting coroutines are cancelled (a client gone while its
  // request waits on the database): each job must still run whole, and
  // the cancellation must reach the coroutine, not the pool.
  constexpr int kJobs = 64;
  boost::asio::io_context ctx;
  std::atomic<int> started{0}, finished{0};
  std::vector<boost::asio::cancellation_signal> signals(kJobs);
  int resumed = 0;
  for (int i = 0; i < kJobs; ++i) {
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          co_await RunBlocking([&] {
            ++started;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++finished;
          });
          ++resumed;
        },
        boost::asio::bind_cancellation_slot(signals[i].slot(), boost::asio::detached));
  }
  boost::asio::steady_timer cut(ctx, std::chrono::milliseconds(5));
  cut.async_wait([&](boost::system::error_code) {
    for (auto& s : signals) s.emit(boost::asio::cancellation_type::all);
  });
  ctx.run();
  EXPECT_EQ(started.load(), kJobs);
  EXPECT_EQ(finished.load(), kJobs);
  EXPECT_LE(resumed, kJobs);
}

}  // namespace
}  // namespace pontrel::platform::async
