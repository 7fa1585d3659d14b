/*
 * Tests the cache's expiry and sweep, then the timer thread beneath them. They run on the real
 * clock, so conditions are polled through WaitFor instead of being checked after a fixed sleep.
 * The timer is shared by the whole process, which is why the tests compare with its earlier state.
 */
#include "support/gateway/repository.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "support/gateway/sweep_timer.h"

namespace pontrel::support::gateway {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms and returns true as soon as `pred` holds. The limit is looked at only after a
// failed try, so `pred` runs at least once.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(TtlRepository, KeepsValuesUntilTheyExpire) {
  // An interval of 0 means no sweep, so Count changes below only through the calls made here.
  auto cache = New(300, 0);
  cache->Set("a", std::string("one"), 0);
  cache->Set("n", 7, 0);
  cache->Set("short", 1, 1);
  ASSERT_TRUE(cache->Get("a").has_value());
  EXPECT_EQ(std::any_cast<std::string>(*cache->Get("a")), "one");
  EXPECT_EQ(std::any_cast<int>(*cache->Get("n")), 7);
  EXPECT_EQ(cache->Count(), 3u);

  cache->Set("a", std::string("two"), 0);
  EXPECT_EQ(std::any_cast<std::string>(*cache->Get("a")), "two");
  cache->Delete("n");
  EXPECT_FALSE(cache->Get("n").has_value());

  // Expired entries are no longer found, but stay counted until a sweep.
  ASSERT_TRUE(WaitFor([&] { return !cache->Get("short").has_value(); }));
  // These are "a" and the expired "short"; "n" was deleted.
  EXPECT_EQ(cache->Count(), 2u);
  EXPECT_TRUE(cache->Get("a").has_value());

  cache->Flush();
  EXPECT_EQ(cache->Count(), 0u);
}

TEST(TtlRepository, SweepRemovesExpiredEntries) {
  // "gone" takes the default of one second while "kept" brings its own hour. Count ignores expiry,
  // so it can fall to 1 only through the sweep.
  auto cache = New(1, 1);
  cache->Set("gone", 1, 0);
  cache->Set("kept", 2, 3600);
  ASSERT_TRUE(WaitFor([&] { return cache->Count() == 1; }));
  EXPECT_TRUE(cache->Get("kept").has_value());
}

TEST(SweepTimer, RunsEveryScheduleOnOneThread) {
  SweepTimer& timer = SweepTimer::Process();
  const size_t before = timer.Intervals().size();
  std::atomic<int> fast{0}, slow{0};
  std::atomic<std::thread::id> fast_thread, slow_thread;
  // The handles are declared after the atomics their callbacks capture, so they are destroyed
  // first and no callback outlives what it writes to.
  auto a = timer.Every(20ms, [&] {
    fast_thread = std::this_thread::get_id();
    ++fast;
  });
  auto b = timer.Every(50ms, [&] {
    slow_thread = std::this_thread::get_id();
    ++slow;
  });
  EXPECT_EQ(timer.Intervals().size(), before + 2);
  ASSERT_TRUE(WaitFor([&] { return fast >= 5 && slow >= 2; }));
  EXPECT_EQ(fast_thread.load(), slow_thread.load());
  EXPECT_NE(fast_thread.load(), std::this_thread::get_id());

  // Once its handle is gone a callback never runs again, so it may use
  // what the handle's owner frees next.
  a.reset();
  // reset waits for a run in progress, so this count is final.
  const int stopped_at = fast;
  const int slow_at = slow;
  // Three more slow runs leave time for several fast ones, so a callback that had survived its
  // handle would show in the count.
  ASSERT_TRUE(WaitFor([&] { return slow >= slow_at + 3; }));
  EXPECT_EQ(fast, stopped_at);
  EXPECT_EQ(timer.Intervals().size(), before + 1);
}

// A schedule added while the thread sleeps towards a later one is still
// served on time.
TEST(SweepTimer, NewEarlierScheduleWakesTheThread) {
  SweepTimer& timer = SweepTimer::Process();
  // With only this schedule the thread would sleep for an hour; three runs of the next one within
  // 5 seconds show that it was woken.
  auto late = timer.Every(1h, [] {});
  std::this_thread::sleep_for(20ms);  // let the thread go to sleep on it
  std::atomic<int> runs{0};
  auto soon = timer.Every(10ms, [&] { ++runs; });
  EXPECT_TRUE(WaitFor([&] { return runs >= 3; }, 5s));
}

TEST(SweepTimer, TheThreadBlocksEverySignal) {
  std::atomic<bool> checked{false}, blocked{false};
  auto probe = SweepTimer::Process().Every(10ms, [&] {
    sigset_t mask;
    // With a null set the call changes nothing and only reads the mask. The mask belongs to the
    // calling thread, so it has to be read inside the callback.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
    // Set last, so once the test sees `checked`, `blocked` holds a real result.
    checked = true;
  });
  ASSERT_TRUE(WaitFor([&] { return checked.load(); }));
  EXPECT_TRUE(blocked);
}

}  // namespace
}  // namespace pontrel::support::gateway
