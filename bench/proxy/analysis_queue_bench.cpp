// The analysis queue's post-and-run (proxy/core/analysis_queue.h) beside a
// plain mutex and condition variable queue that wakes a worker per job
// (the baseline), in the same run, with the same number of workers. Jobs
// come at a trickle (one, then a pause shorter than the linger) and in
// bursts (64 at once, then waiting until all ran). Counters: jobs/s, and
// the process's context switches per job (voluntary ones are mostly
// wake-ups of a sleeping thread).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "proxy/core/analysis_queue.h"

namespace pontrel::proxy::core {
namespace {

constexpr size_t kWorkers = 2;
constexpr int kBurst = 64;
constexpr auto kTricklePause = std::chrono::microseconds(200);

// Woken per job: what the analysis ran on before the linger.
class PlainQueue {
 public:
  explicit PlainQueue(size_t workers) {
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Run(); });
  }
  ~PlainQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  bool TryPost(std::function<void()>& job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  std::vector<std::thread> workers_;
};

long ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// A small job, about the size of handing a record on.
std::function<void()> Job(std::atomic<int64_t>& done) {
  return [&done] {
    std::vector<int> v(16, 1);
    benchmark::DoNotOptimize(v.data());
    done.fetch_add(1, std::memory_order_release);
  };
}

void WaitFor(const std::atomic<int64_t>& done, int64_t want) {
  while (done.load(std::memory_order_acquire) < want) std::this_thread::yield();
}

template <typename Queue>
void RunTrickle(benchmark::State& state) {
  Queue queue(kWorkers, 4096);
  std::atomic<int64_t> done{0};
  int64_t posted = 0;
  const long switches_before = ContextSwitches();
  for (auto _ : state) {
    std::function<void()> job = Job(done);
    if (!queue.TryPost(job)) state.SkipWithError("queue full");
    ++posted;
    std::this_thread::sleep_for(kTricklePause);
  }
  WaitFor(done, posted);
  const long switches = ContextSwitches() - switches_before;
  state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(posted), benchmark::Counter::kIsRate);
  // The pause's own sleep costs the posting thread one switch per job.
  state.counters["switches/job"] = static_cast<double>(switches) / static_cast<double>(posted);
}

template <typename Queue>
void RunBurst(benchmark::State& state) {
  Queue queue(kWorkers, 4096);
  std::atomic<int64_t> done{0};
  int64_t posted = 0;
  const long switches_before = ContextSwitches();
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      std::function<void()> job = Job(done);
      if (!queue.TryPost(job)) state.SkipWithError("queue full");
    }
    posted += kBurst;
    WaitFor(done, posted);
  }
  const long switches = ContextSwitches() - switches_before;
  state.counters["jobs/s"] = benchmark::Counter(static_cast<double>(posted), benchmark::Counter::kIsRate);
  state.counters["switches/job"] = static_cast<double>(switches) / static_cast<double>(posted);
}

struct PlainQueueOf : PlainQueue {
  PlainQueueOf(size_t workers, size_t) : PlainQueue(workers) {}
};

void BM_TricklePlainBaseline(benchmark::State& state) { RunTrickle<PlainQueueOf>(state); }
void BM_TrickleAnalysisQueue(benchmark::State& state) { RunTrickle<AnalysisQueue>(state); }
void BM_BurstPlainBaseline(benchmark::State& state) { RunBurst<PlainQueueOf>(state); }
void BM_BurstAnalysisQueue(benchmark::State& state) { RunBurst<AnalysisQueue>(state); }
BENCHMARK(BM_TricklePlainBaseline)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_TrickleAnalysisQueue)->UseRealTime()->Iterations(2000);
BENCHMARK(BM_BurstPlainBaseline)->UseRealTime();
BENCHMARK(BM_BurstAnalysisQueue)->UseRealTime();

}  // namespace
}  // namespace pontrel::proxy::core
