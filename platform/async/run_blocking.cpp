#include "platform/async/run_blocking.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <exception>
#include <thread>

#include <boost/asio/post.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/cpus.h"

namespace pontrel::platform::async {
namespace {

std::atomic<size_t> g_threads{0};

boost::asio::thread_pool& Pool() {
  static boost::asio::thread_pool pool([] {
    size_t n = g_threads.load();
    if (n == 0) n = std::max<size_t>(4, 2 * platform::base::UsableCpus());
    return n;
  }());
  return pool;
}

}  // namespace

void SetBlockingPoolThreads(size_t threads) { g_threads.store(threads); }

boost::asio::awaitable<void> RunBlockingJob(std::function<void()> job) {
  // The job is on the coroutine frame, which stays alive until the pool
  // reports back; co_spawn delivers that report on the caller's executor.
  // The pool's coroutine gets a slot of its own, not the caller's: a
  // cancelled caller (a client gone) would otherwise cancel it before the
  // job starts, skipping the job and throwing on a pool thread, which ends
  // the process. The caller sees its cancellation at its next wait.
  co_await boost::asio::co_spawn(
      Pool().get_executor(),
      [&job]() -> boost::asio::awaitable<void> {
        job();
        co_return;
      },
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                          boost::asio::use_awaitable));
}

void PostBlocking(std::function<void()> job) {
  boost::asio::post(Pool(), [job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "background job failed: %s\n", e.what());
    }
  });
}

}  // namespace pontrel::platform::async
