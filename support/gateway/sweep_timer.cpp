#include "support/gateway/sweep_timer.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace pontrel::support::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// As it shows in /proc/<pid>/task/<tid>/comm (at most 15 characters).
constexpr const char* kThreadName = "support-sweep";

class TimerThread final : public SweepTimer {
 public:
  ~TimerThread() {
    if (thread_.joinable()) {
      thread_.request_stop();
      wake_.notify_all();
      thread_.join();
    }
  }

  std::unique_ptr<Schedule> Every(std::chrono::milliseconds interval,
                                  std::function<void()> sweep) override {
    std::lock_guard lock(mu_);
    const uint64_t id = next_id_++;
    entries_.push_back({id, interval, Clock::now() + interval, std::move(sweep)});
    if (!thread_.joinable()) StartLocked();
    ++generation_;
    wake_.notify_all();
    return std::make_unique<Handle>(*this, id);
  }

  std::vector<std::chrono::milliseconds> Intervals() const override {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::milliseconds> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.interval);
    return out;
  }

 private:
  struct Entry {
    uint64_t id;
    std::chrono::milliseconds interval;
    Clock::time_point due;
    std::function<void()> sweep;
  };

  class Handle final : public Schedule {
   public:
    Handle(TimerThread& timer, uint64_t id) : timer_(timer), id_(id) {}
    ~Handle() override { timer_.Remove(id_); }

   private:
    TimerThread& timer_;
    uint64_t id_;
  };

  void Remove(uint64_t id) {
    std::unique_lock lock(mu_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
    ++generation_;
    // The callback runs outside mu_; wait until no run of this one is left.
    idle_.wait(lock, [&] { return running_ != id; });
  }

  void StartLocked() {
    // A thread inherits the mask of its creator: with every signal blocked
    // here, SIGINT and SIGTERM still reach the thread that waits for them,
    // whatever the caller had blocked when it created the first cache.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    pthread_setname_np(thread_.native_handle(), kThreadName);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      Entry* next = nullptr;
      for (Entry& e : entries_) {
        if (next == nullptr || e.due < next->due) next = &e;
      }
      if (next == nullptr) {
        wake_.wait(lock, stop, [&] { return !entries_.empty(); });
        continue;
      }
      const Clock::time_point due = next->due;
      const Clock::time_point now = Clock::now();
      if (now < due) {
        // A new schedule or a removal changes what is next: look again.
        const uint64_t seen = generation_;
        wake_.wait_until(lock, stop, due, [&] { return generation_ != seen; });
        continue;
      }
      // Missed runs (a suspended process) are dropped, not caught up.
      next->due = due + next->interval;
      if (next->due <= now) next->due = now + next->interval;
      running_ = next->id;
      std::function<void()> sweep = next->sweep;
      lock.unlock();
      sweep();
      lock.lock();
      running_ = 0;
      idle_.notify_all();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable_any wake_;  // new schedules, and the stop request
  std::condition_variable idle_;      // a callback run ended
  std::vector<Entry> entries_;        // guarded by mu_
  uint64_t next_id_ = 1;              // guarded by mu_
  uint64_t generation_ = 0;           // guarded by mu_; counts changes to entries_
  uint64_t running_ = 0;              // guarded by mu_; the callback running now, 0 for none
  std::jthread thread_;               // started under mu_
};

}  // namespace

SweepTimer& SweepTimer::Process() {
  static TimerThread timer;
  return timer;
}

}  // namespace pontrel::support::gateway
