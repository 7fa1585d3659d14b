#include "proxy/core/analysis_queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "logger/logger.h"

namespace pontrel::proxy::core {
namespace {

// How long a worker that ran jobs waits for more before it sleeps until
// woken: analyses of a steady stream of requests run in batches this far
// apart at most.
constexpr auto kLinger = std::chrono::milliseconds(5);
// Queued jobs at which a sleeping worker is woken although another is
// awake.
constexpr size_t kWakeAt = 64;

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

  // Runs jobs until the queue ends and nothing is left. A worker that ran
  // jobs lingers a while before it sleeps until woken: what is posted
  // meanwhile it finds at the end of the linger, so that a steady trickle
  // of requests wakes it once per linger instead of once per request.
  void Work() {
    std::deque<std::function<void()>> batch;
    std::unique_lock lock(mu);
    bool ran = false;
    for (;;) {
      if (jobs.empty() && !ending) {
        if (ran) {
          ran = false;
          ++lingering;
          ready.wait_for(lock, kLinger, [this] { return ending || jobs.size() >= kWakeAt; });
          --lingering;
          continue;
        }
        ++idle;
        ready.wait(lock, [this] { return !jobs.empty() || ending; });
        --idle;
      }
      if (jobs.empty()) return;
      batch.swap(jobs);
      lock.unlock();
      for (std::function<void()>& job : batch) Run(job);
      // The jobs go here, outside the lock: what they hold may be the last
      // reference to the queue's owner.
      batch.clear();
      lock.lock();
      ran = true;
    }
  }

  const size_t capacity;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;  // guarded by mu
  size_t idle = 0;       // workers asleep until woken; guarded by mu
  size_t lingering = 0;  // workers about to look again; guarded by mu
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
    state_->jobs.push_back(std::exchange(job, nullptr));
    // A worker is woken only when none lingers to find the job anyway, so a
    // job never waits behind a long one; and when jobs pile up.
    const size_t queued = state_->jobs.size();
    wake = (queued == 1 && state_->lingering == 0 && state_->idle > 0) || queued == kWakeAt;
  }
  if (wake) state_->ready.notify_one();
  return true;
}

}  // namespace pontrel::proxy::core
