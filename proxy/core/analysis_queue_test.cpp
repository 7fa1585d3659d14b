#include "proxy/core/analysis_queue.h"

#include <gtest/gtest.h>

#include <chrono>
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
    AnalysisQueue queue(1, 2);
    std::function<void()> blocker = [&started, released] {
      started.set_value();
      released.wait();
    };
    ASSERT_TRUE(queue.TryPost(blocker));
    EXPECT_FALSE(blocker) << "a queued job is taken";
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
    for (int i = 0; i < 200 && !queue.TryPost(second); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_FALSE(second);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST(AnalysisQueue, EndsWhenAJobHeldTheLastReferenceToItsOwner) {
  struct Owner {
    std::unique_ptr<AnalysisQueue> queue = std::make_unique<AnalysisQueue>(2, 4);
    std::promise<void> gone;
    ~Owner() {
      queue.reset();
      gone.set_value();
    }
  };
  auto owner = std::make_shared<Owner>();
  std::future<void> gone = owner->gone.get_future();
  std::function<void()> job = [keep = owner] {};
  ASSERT_TRUE(owner->queue->TryPost(job));
  owner.reset();
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace pontrel::proxy::core
