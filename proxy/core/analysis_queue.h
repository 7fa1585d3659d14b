#pragma once
// AnalysisQueue: the analyses of answered requests (usage, cost, the
// analytics records), run by a few threads of its own in the order they
// came.
//
// They neither wait behind nor hold up the blocking pool the requests
// need, and a gateway under load wakes no thread per request: a worker
// that is still busy, or ran jobs a few milliseconds ago, takes the next
// jobs without being woken, so a job may wait that long before it runs
// (jobs that pile up wake a sleeping worker at once). A full queue takes
// nothing: the caller runs the job elsewhere. TryPost is safe from any
// thread. Destroying the queue lets the workers run what is queued and
// then end; it waits for them, unless it runs on one of them (a job that
// held the last reference to the queue's owner), which then ends on its
// own.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace pontrel::proxy::core {

class AnalysisQueue {
 public:
  // `workers` threads; at most `capacity` jobs wait.
  AnalysisQueue(size_t workers, size_t capacity);
  ~AnalysisQueue();
  AnalysisQueue(const AnalysisQueue&) = delete;
  AnalysisQueue& operator=(const AnalysisQueue&) = delete;

  // Queues `job` and empties it, or leaves it as it is and returns false
  // when the queue is full or ending. The job owns what it needs; an
  // exception it throws is logged and dropped.
  bool TryPost(std::function<void()>& job);

 private:
  struct State;  // shared with the workers, so that it outlives the queue
  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;
};

}  // namespace pontrel::proxy::core
