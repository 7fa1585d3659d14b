#include "proxy/core/analysis_queue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "logger/logger.h"

namespace pontrel::proxy::core {
namespace {

void Run(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logger::Error().Str("error", e.what()).Msg("analysis of an answered request failed");
  } catch (...) {
    logger::Error().Msg("analysis of an answered request failed");
  }
}

}  // namespace

struct AnalysisQueue::State {
  explicit State(size_t capacity) : capacity(capacity) {}

  // Runs jobs until the queue ends and nothing is left.
  void Work() {
    std::deque<std::function<void()>> batch;
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      ready.wait(lock, [this] { return !jobs.empty() || ending; });
      --idle;
      if (jobs.empty()) return;
      batch.swap(jobs);
      lock.unlock();
      for (std::function<void()>& job : batch) Run(job);
      // The jobs go here, outside the lock: what they hold may be the last
      // reference to the queue's owner.
      batch.clear();
      lock.lock();
    }
  }

  const size_t capacity;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  size_t idle = 0;                         // workers waiting; guarded by mu
  bool ending = false;                     // guarded by mu
};

AnalysisQueue::AnalysisQueue(size_t workers, size_t capacity)
    : state_(std::make_shared<State>(capacity)) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([state = state_] { state->Work(); });
  }
}

AnalysisQueue::~AnalysisQueue() {
  {
    std::lock_guard lock(state_->mu);
    state_->ending = true;
  }
  state_->ready.notify_all();
  bool on_worker = false;
  for (const std::thread& w : workers_) on_worker = on_worker || w.get_id() == std::this_thread::get_id();
  for (std::thread& w : workers_) {
    if (on_worker) {
      w.detach();
    } else {
      w.join();
    }
  }
}

bool AnalysisQueue::TryPost(std::function<void()>& job) {
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->ending || state_->jobs.size() >= state_->capacity || workers_.empty()) {
      return false;
    }
    // A worker is woken only when none is awake to find the job anyway.
    wake = state_->jobs.empty() && state_->idle > 0;
    state_->jobs.push_back(std::exchange(job, nullptr));
  }
  if (wake) state_->ready.notify_one();
  return true;
}

}  // namespace pontrel::proxy::core
