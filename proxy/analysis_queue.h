#pragma once
// AnalysisQueue: the analyses of answered requests (usage, cost, the
// analytics records), run by a few threads of its own in the order they
// came.
//
// They neither wait behind nor hold up the blocking pool the requests
// need, and a busy gateway wakes no thread per request: a worker that is
// still busy takes the next jobs without being woken. A full queue takes
// nothing: the caller runs the job elsewhere. TryPost is safe from any
// thread; destroying the queue runs what is queued and joins the workers.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace pontrel::proxy {

class AnalysisQueue {
 public:
  // `workers` threads; at most `capacity` jobs wait.
  AnalysisQueue(size_t workers, size_t capacity);
  ~AnalysisQueue();
  AnalysisQueue(const AnalysisQueue&) = delete;
  AnalysisQueue& operator=(const AnalysisQueue&) = delete;

  // Queues `job` and empties it, or leaves it as it is and returns false
  // when the queue is full. The job owns what it needs; an exception it
  // throws is logged and dropped.
  bool TryPost(std::function<void()>& job);

 private:
  void Work(std::stop_token stop);

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t idle_ = 0;                         // workers waiting; guarded by mu_
  std::vector<std::jthread> workers_;       // last: joined before the rest goes
};

}  // namespace pontrel::proxy
