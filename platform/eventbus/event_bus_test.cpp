#include "platform/eventbus/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace pontrel::platform::eventbus {
namespace {

TEST(EventBusTest, DeliversByExactTopicAndStopsAfterUnsubscribe) {
  EventBus<std::string> bus;
  std::vector<std::string> seen;
  uint64_t a = bus.Subscribe("a", [&](const std::string& m) { seen.push_back("a:" + m); });
  bus.Subscribe("ab", [&](const std::string& m) { seen.push_back("ab:" + m); });
  EXPECT_EQ(bus.Publish("a", "1"), 1u);
  EXPECT_EQ(bus.Publish("A", "2"), 0u);
  EXPECT_EQ(bus.Publish("", "3"), 0u);
  EXPECT_TRUE(bus.Unsubscribe(a));
  EXPECT_FALSE(bus.Unsubscribe(a));
  EXPECT_FALSE(bus.Unsubscribe(12345));
  EXPECT_EQ(bus.Publish("a", "4"), 0u);
  EXPECT_EQ(bus.Publish("ab", "5"), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "ab:5"}));
  EXPECT_EQ(bus.SubscriberCount("a"), 0u);
}

// A handler that publishes, subscribes and unsubscribes itself runs outside
// the bus's lock: with the lock held this would deadlock.
TEST(EventBusTest, HandlersMayPublishSubscribeAndUnsubscribeInTurn) {
  EventBus<int> bus;
  std::vector<std::string> seen;
  uint64_t self = 0;
  self = bus.Subscribe("ping", [&](const int& n) {
    seen.push_back("ping" + std::to_string(n));
    bus.Subscribe("late", [&](const int& m) { seen.push_back("late" + std::to_string(m)); });
    bus.Publish("pong", n + 1);
    bus.Unsubscribe(self);
  });
  bus.Subscribe("pong", [&](const int& n) {
    seen.push_back("pong" + std::to_string(n));
    bus.Publish("late", n + 1);
  });
  EXPECT_EQ(bus.Publish("ping", 1), 1u);
  EXPECT_EQ(bus.Publish("ping", 10), 0u) << "the handler unsubscribed itself";
  EXPECT_EQ(seen, (std::vector<std::string>{"ping1", "pong2", "late3"}));
}

TEST(EventBusTest, ConcurrentPublishersAndSubscribersLoseNothingSubscribed) {
  EventBus<int> bus;
  std::atomic<int> total{0};
  bus.Subscribe("t", [&](const int& n) { total += n; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        bus.Publish("t", 1);
        uint64_t id = bus.Subscribe("other", [](const int&) {});
        bus.Unsubscribe(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total.load(), 4000);
  EXPECT_EQ(bus.SubscriberCount("other"), 0u);
}

}  // namespace
}  // namespace pontrel::platform::eventbus
