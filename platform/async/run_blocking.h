#pragma once
// RunBlocking: runs blocking work (a database query, a script, a
// synchronous RPC) on a bounded thread pool and resumes the awaiting
// coroutine on its own executor with the result, so an I/O thread never
// waits on a disk or a peer.
//
//   Result<Row> row = co_await RunBlocking([db, id] { return db->Load(id); });
//
// The job runs to its end even when the awaiting coroutine is cancelled, so
// what it borrows must outlive it: give it copies or shared pointers. An
// exception thrown by the job is rethrown in the coroutine. The pool has a
// fixed number of threads; jobs beyond that wait in its queue.

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace pontrel::platform::async {

// Sets the pool size; only before the first RunBlocking. The default is
// twice the number of cores the process may run on, at least 4.
void SetBlockingPoolThreads(size_t threads);

// Runs `job` on the pool; the awaiting coroutine resumes on its executor.
boost::asio::awaitable<void> RunBlockingJob(std::function<void()> job);

// Queues `job` on the pool and returns at once (work after an answer, such
// as analytics). The job owns what it needs; an exception it throws is
// logged on standard error and dropped.
void PostBlocking(std::function<void()> job);

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F fn) {
  using T = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<T>) {
    co_await RunBlockingJob([&fn] { fn(); });
  } else {
    std::optional<T> out;
    co_await RunBlockingJob([&fn, &out] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

}  // namespace pontrel::platform::async
