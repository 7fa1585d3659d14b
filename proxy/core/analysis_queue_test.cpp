/*
 * Tests the queue's promises with real threads: order, refusal when full, survival of a throwing
 * job, prompt running beside a long job, and a clean end from any thread. Promises hold a worker
 * inside a job until the test lets it go, which makes the queue's fill level predictable. Counters
 * and lists shared with the jobs are guarded by a mutex.
 */
#include "proxy/core/analysis_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pontrel::proxy::core {
namespace {

using std::chrono::milliseconds;

TEST(AnalysisQueue, RunsJobsInOrderRefusesWhenFullAndRunsTheRestOnItsEnd) {
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    return std::function<void()>([&, what] {
      std::lock_guard lock(mu);
      ran.push_back(what);
    });
  };
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  {
    // One worker makes the order certain, and two waiting jobs fill the queue. The inner scope
    // ends the queue before the results are read, so they need no lock there.
    AnalysisQueue queue(1, 2);
    std::function<void()> blocker = [&started, released] {
      started.set_value();
      released.wait();
    };
    ASSERT_TRUE(queue.TryPost(blocker));
    EXPECT_FALSE(blocker) << "a queued job is taken";
    // Once the blocker runs it no longer counts as waiting, so both places are free for the next
    // two jobs.
    started.get_future().wait();
    std::function<void()> thrower = [] { throw std::runtime_error("analysis broke"); };
    std::function<void()> first = note("first");
    std::function<void()> second = note("second");
    ASSERT_TRUE(queue.TryPost(thrower));
    ASSERT_TRUE(queue.TryPost(first));
    std::function<void()> refused = note("refused");
    EXPECT_FALSE(queue.TryPost(refused));
    EXPECT_TRUE(refused) << "a refused job is left to the caller";
    release.set_value();
    // A place is free only after the worker takes the waiting jobs; this retries for about a
    // second. Success empties second.
    for (int i = 0; i < 200 && !queue.TryPost(second); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_FALSE(second);
  }
  // "first" came after the job that threw, so the exception did not end the worker.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

// A steady trickle of jobs and a job behind a long one: every job runs,
// none waits for the long one to end, and jobs that pile up while all
// workers are busy still run once one is free.
TEST(AnalysisQueue, RunsATrickleAndNeverLetsAJobWaitBehindALongOne) {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  auto count = [&] {
    return std::function<void()>([&] {
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    });
  };
  auto wait_for = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done >= n; });
  };
  // Declared after the mutex, condition and counter its jobs use, so that it is destroyed, and its
  // workers joined, before them.
  AnalysisQueue queue(2, 1000);
  // Spaced less and more than a worker lingers, and after it fell asleep.
  for (int i = 0; i < 20; ++i) {
    std::function<void()> job = count();
    ASSERT_TRUE(queue.TryPost(job));
    // Every fifth job is followed by 12 ms, more than the 5 ms linger; the others by 1 ms, well
    // within it.
    std::this_thread::sleep_for(milliseconds(i % 5 == 0 ? 12 : 1));
    if (i % 5 == 0) {
      ASSERT_TRUE(wait_for(i + 1)) << "job " << i << " after a pause";
    }
  }
  ASSERT_TRUE(wait_for(20));

  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::function<void()> blocker = [&started, released] {
    started.set_value();
    released.wait();
  };
  ASSERT_TRUE(queue.TryPost(blocker));
  started.get_future().wait();
  std::this_thread::sleep_for(milliseconds(20));  // the other worker sleeps
  std::function<void()> behind = count();
  ASSERT_TRUE(queue.TryPost(behind));
  EXPECT_TRUE(wait_for(21)) << "a job waited behind a long one";
  // Enough to pass the 64 waiting jobs at which a sleeping worker is woken; with the 21 before,
  // the count reaches 221.
  for (int i = 0; i < 200; ++i) {
    std::function<void()> job = count();
    ASSERT_TRUE(queue.TryPost(job));
  }
  EXPECT_TRUE(wait_for(221));
  // Must precede the end of the scope: the queue's destructor waits for the blocked worker.
  release.set_value();
}

// The queue's owner is kept alive by a job in that same queue, so the queue may be destroyed on
// its own worker, which cannot join itself.
TEST(AnalysisQueue, EndsWhenAJobHeldTheLastReferenceToItsOwner) {
  struct Owner {
    std::unique_ptr<AnalysisQueue> queue = std::make_unique<AnalysisQueue>(2, 4);
    std::promise<void> gone;
    ~Owner() {
      queue.reset();
      // Reached only once the queue's destructor has returned.
      gone.set_value();
    }
  };
  auto owner = std::make_shared<Owner>();
  std::future<void> gone = owner->gone.get_future();
  std::function<void()> job = [keep = owner] {};
  ASSERT_TRUE(owner->queue->TryPost(job));
  // TryPost emptied job, so this is the test's last reference. Whichever side lets go last, test
  // or worker, destroys the owner.
  owner.reset();
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace pontrel::proxy::core
