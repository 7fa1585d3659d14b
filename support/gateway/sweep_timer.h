#pragma once
// SweepTimer: one background thread that runs every periodic sweep of the
// support libraries' caches. Each cache registers a schedule (an interval
// and a callback); the thread wakes at the earliest due time, runs what is
// due and sleeps again, so any number of schedules cost one thread.
//
// The thread, named "support-sweep", starts with the first schedule and
// runs until the process ends. It blocks every signal, so signals keep
// going to the threads that wait for them. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace pontrel::support::gateway {

class SweepTimer {
 public:
  // A registered schedule; destroying it removes the schedule and waits
  // for a run of its callback in progress, so the callback may use what
  // the owner of the handle owns. Never destroy it from its own callback.
  class Schedule {
   public:
    virtual ~Schedule() = default;
  };

  // The process's one timer.
  static SweepTimer& Process();

  // Runs `sweep` every `interval` (which must be positive) from now on,
  // until the returned handle goes.
  virtual std::unique_ptr<Schedule> Every(std::chrono::milliseconds interval,
                                          std::function<void()> sweep) = 0;

  // The intervals of the schedules registered now, in registration order.
  virtual std::vector<std::chrono::milliseconds> Intervals() const = 0;

 protected:
  SweepTimer() = default;
  ~SweepTimer() = default;
};

}  // namespace pontrel::support::gateway
