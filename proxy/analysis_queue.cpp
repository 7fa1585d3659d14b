/*
 * Passes jobs from posting threads to the workers through one deque guarded by mu_. A worker swaps
 * out the whole deque and runs that batch unlocked, so posters are not held up by running jobs,
 * and capacity_ does not count jobs already taken. Run stops exceptions for both the workers and
 * the destructor.
 */
#include "proxy/analysis_queue.h"

#include <exception>
#include <utility>

#include "logger/logger.h"

namespace pontrel::proxy {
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

AnalysisQueue::AnalysisQueue(size_t workers, size_t capacity) : capacity_(capacity) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }
}

AnalysisQueue::~AnalysisQueue() {
  // All workers are told to stop before the first join, so they wind down together.
  for (std::jthread& w : workers_) w.request_stop();
  for (std::jthread& w : workers_) w.join();
  // Jobs queued after the workers saw the stop still run.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(jobs_);
  }
  for (std::function<void()>& job : left) Run(job);
}

bool AnalysisQueue::TryPost(std::function<void()>& job) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // With no workers a job would sit until destruction, so it is refused like one too many.
    if (jobs_.size() >= capacity_ || workers_.empty()) return false;
    // A worker is woken only when none is awake to find the job anyway.
    wake = jobs_.empty() && idle_ > 0;
    // A plain move may leave the source in an unspecified state; the exchange makes it surely
    // empty.
    jobs_.push_back(std::exchange(job, nullptr));
  }
  if (wake) ready_.notify_one();
  return true;
}

void AnalysisQueue::Work(std::stop_token stop) {
  std::deque<std::function<void()>> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    // Returns false only when a stop was requested and jobs_ is empty, so a stopping worker still
    // takes what is queued.
    const bool any = ready_.wait(lock, stop, [this] { return !jobs_.empty(); });
    --idle_;
    if (!any) return;
    batch.swap(jobs_);
    // Unlocked while jobs run, so a job may itself call TryPost without deadlock.
    lock.unlock();
    for (std::function<void()>& job : batch) Run(job);
    batch.clear();
    lock.lock();
  }
}

}  // namespace pontrel::proxy
