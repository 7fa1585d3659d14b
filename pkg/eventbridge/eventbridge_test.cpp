#include "pkg/eventbridge/eventbridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace pontrel::pkg::eventbridge {
namespace {

Event Ev(std::string topic, int32_t dir, std::string id = "e") {
  return Event{.id = std::move(id), .topic = std::move(topic), .origin = "n", .dir = dir,
               .payload = "p"};
}

TEST(StreamAdapterTest, HoldsAHundredFramesAndDropsTheNext) {
  StreamAdapter adapter([](const Event&) -> Status { return {}; });
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(adapter.Enqueue(Ev("t", kDown))) << i;
  EXPECT_FALSE(adapter.Enqueue(Ev("t", kDown))) << "the 101st frame is dropped";
  ASSERT_TRUE(adapter.RecvEvent());
  EXPECT_TRUE(adapter.Enqueue(Ev("t", kDown))) << "room again once one was taken";
  adapter.Close();
  adapter.Close();
  EXPECT_FALSE(adapter.Enqueue(Ev("t", kDown)));
  EXPECT_FALSE(adapter.RecvEvent());
}

TEST(BridgeTest, ForwardsItsDirectionAndPublishesWhatArrives) {
  auto bus = std::make_shared<PubSubBus>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent, seen;
  auto adapter = std::make_shared<StreamAdapter>([&](const Event& e) -> Status {
    std::lock_guard lock(mu);
    sent.push_back(e.id);
    return {};
  });
  bus->Subscribe("budget.sync", [&](const Event& e) {
    std::lock_guard lock(mu);
    seen.push_back(e.id);
    cv.notify_all();
  });

  struct Case {
    bool is_control;
    std::vector<std::string> topics;
    std::vector<std::string> want_sent;
  };
  const Case cases[] = {
      {false, {}, {"up-a", "up-b"}},
      {false, {"a"}, {"up-a"}},
      {false, {"*"}, {"up-a", "up-b"}},
      {true, {}, {"down-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.topics) + (c.is_control ? " control" : " edge"));
    sent.clear();
    auto a = std::make_shared<StreamAdapter>([&](const Event& e) -> Status {
      std::lock_guard lock(mu);
      sent.push_back(e.id);
      return {};
    });
    Bridge bridge("node", c.is_control, bus, a, c.topics);
    bridge.Start();
    bus->Publish(Ev("a", kUp, "up-a"));
    bus->Publish(Ev("b", kUp, "up-b"));
    bus->Publish(Ev("a", kDown, "down-a"));
    bus->Publish(Ev("a", kLocal, "local-a"));
    bridge.Stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(sent, c.want_sent);
  }

  Bridge bridge("edge-1", false, bus, adapter);
  bridge.Start();
  ASSERT_TRUE(adapter->Enqueue(Ev("budget.sync", kDown, "from-control")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<std::string>{"from-control"});
  }
  bridge.Stop();
  EXPECT_FALSE(adapter->Enqueue(Ev("budget.sync", kDown))) << "a stopped bridge's adapter is closed";
}

}  // namespace
}  // namespace pontrel::pkg::eventbridge
