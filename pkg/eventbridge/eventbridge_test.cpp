/*
 * Checks the queue, the bus and the bridge, first apart and then together. Outgoing events are
 * recorded by the adapter's send function, incoming ones by a handler on the bus. Sends happen
 * inside Publish on the test's thread, so their results can be compared at once. Incoming frames
 * are published by the bridge's thread, so those tests wait on a condition variable or let Stop
 * join the thread before they look.
 */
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

// Uses the default queue size, so a change of kDefaultQueueSize shows here.
TEST(StreamAdapterTest, HoldsAHundredFramesAndDropsTheNext) {
  StreamAdapter adapter([](const Event&) -> Status { return {}; });
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(adapter.Enqueue(Ev("t", kDown))) << i;
  EXPECT_FALSE(adapter.Enqueue(Ev("t", kDown))) << "the 101st frame is dropped";
  ASSERT_TRUE(adapter.RecvEvent());
  EXPECT_TRUE(adapter.Enqueue(Ev("t", kDown))) << "room again once one was taken";
  adapter.Close();
  adapter.Close();
  EXPECT_TRUE(adapter.IsClosed());
  EXPECT_FALSE(adapter.Enqueue(Ev("t", kDown)));
  // What was queued before the close is still handed out, then the end.
  int remaining = 0;
  while (adapter.RecvEvent()) ++remaining;
  // 100 frames were queued, one was taken and one added: 100 - 1 + 1 = 100. The frames refused
  // when full and after the close do not count.
  EXPECT_EQ(remaining, 100);
  auto end = adapter.RecvEvent();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "context canceled");
}

TEST(PubSubBusTest, TopicSubscribersFirstThenWildcardOnceEach) {
  PubSubBus bus;
  std::vector<std::string> seen;
  // The wildcard handler is subscribed first and still runs second, so the order comes from
  // Publish and not from the order of subscribing.
  bus.SubscribeAll([&](const Event& e) { seen.push_back("all:" + e.topic); });
  bus.Subscribe("a", [&](const Event& e) { seen.push_back("a:" + e.id); });
  bus.Publish(Ev("a", kLocal, "1"));
  bus.Publish(Ev("b", kUp, "2"));
  // The wildcard topic's own name reaches the wildcard handlers twice.
  bus.Publish(Ev(kWildcardTopic, kLocal, "3"));
  // Event 1 gives two entries, event 2 one because b has no subscriber of its own, and event 3
  // two.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "all:a", "all:b", "all:" + std::string(kWildcardTopic),
                                            "all:" + std::string(kWildcardTopic)}));
}

TEST(PubSubBusTest, UnsubscribeEndsDeliveryAndHandlersMayReenterTheBus) {
  PubSubBus bus;
  std::vector<std::string> seen;
  uint64_t all = bus.SubscribeAll([&](const Event& e) { seen.push_back("all:" + e.id); });
  // A handler that publishes on the bus in turn (as the bridge's inbound
  // relay and the plugins' own handlers do).
  bus.Subscribe("ping", [&](const Event& e) { bus.Publish(Ev("pong", kLocal, e.id + "'")); });
  bus.Subscribe("pong", [&](const Event& e) { seen.push_back("pong:" + e.id); });
  bus.Publish(Ev("ping", kLocal, "x"));
  bus.Unsubscribe(all);
  // Repeating an id, or passing one that was not handed out here, must have no effect on the other
  // subscriptions.
  bus.Unsubscribe(all);
  bus.Unsubscribe(987654);
  bus.Publish(Ev("ping", kLocal, "y"));
  // Publishing x runs the ping handler first, which publishes x' to the end, to pong and then to
  // the wildcard, before the outer call reaches the wildcard with x. After the unsubscribe, y
  // leaves just its pong entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"pong:x'", "all:x'", "all:x", "pong:y'"}));
}

// The adapter's sends, recorded.
struct Sent {
  std::mutex mu;
  std::vector<Event> events;
  // The send function holds a bare pointer to this object, so a Sent must outlive each use of its
  // adapter. The tests declare it before the bridge, which is therefore destroyed first.
  std::shared_ptr<StreamAdapter> Adapter() {
    return std::make_shared<StreamAdapter>([this](const Event& e) -> Status {
      std::lock_guard lock(mu);
      events.push_back(e);
      return {};
    });
  }
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu);
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.id);
    return ids;
  }
};

TEST(BridgeTest, AnEdgeSendsOnlyUpwardEventsOnceWithTheirDirection) {
  auto bus = std::make_shared<PubSubBus>();
  Sent sent;
  Bridge bridge("edge-1", false, bus, sent.Adapter());
  bridge.Start();
  bridge.Start();  // no second relay
  EXPECT_TRUE(bridge.IsRunning());
  // 3 and -1 are no named directions; an edge must drop them just like local and downward events.
  // The id repeats the number, so d1 is the upward event.
  for (int32_t dir : std::initializer_list<int32_t>{kLocal, kUp, kDown, 3, -1}) bus->Publish(Ev("t", dir, "d" + std::to_string(dir)));
  bridge.Stop();
  EXPECT_FALSE(bridge.IsRunning());
  // A single d1 also proves that the second Start added no second subscription, which would have
  // sent the event twice.
  EXPECT_EQ(sent.Ids(), std::vector<std::string>{"d1"});
  // Read without the lock: the sends ran on this thread, inside Publish.
  ASSERT_EQ(sent.events.size(), 1u);
  EXPECT_EQ(sent.events[0].dir, kUp);
  EXPECT_EQ(sent.events[0].origin, "n");
  EXPECT_EQ(sent.events[0].payload, "p");
  // A stopped bridge sends nothing more.
  bus->Publish(Ev("t", kUp, "late"));
  EXPECT_EQ(sent.Ids(), std::vector<std::string>{"d1"});
}

// Every frame from the remote side enters the bus as local, whatever
// direction it carried, so it is never sent back: an upward frame that
// came in (another edge's, relayed) does not loop.
TEST(BridgeTest, WhatArrivesIsPublishedLocallyOnceAndNeverSentBack) {
  auto bus = std::make_shared<PubSubBus>();
  Sent sent;
  auto adapter = sent.Adapter();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, int32_t>> seen;
  bus->Subscribe("budget.sync", [&](const Event& e) {
    std::lock_guard lock(mu);
    seen.emplace_back(e.id, e.dir);
    cv.notify_all();
  });
  Bridge bridge("edge-1", false, bus, adapter);
  bridge.Start();
  ASSERT_TRUE(adapter->Enqueue(Ev("budget.sync", kDown, "down")));
  ASSERT_TRUE(adapter->Enqueue(Ev("budget.sync", kUp, "up")));
  {
    std::unique_lock lock(mu);
    // The time limit turns a frame that does not arrive into a failed test instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= 2; }));
  }
  // Frames still queued when the bridge stops are published before it ends.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(adapter->Enqueue(Ev("budget.sync", kDown, "q" + std::to_string(i))));
  // Stop joins the inbound thread, which first drains the queue, so no further wait is needed for
  // the five frames.
  bridge.Stop();
  // Taken after Stop and not before: the inbound thread needs mu in the handler, and Stop waits
  // for that thread.
  std::lock_guard lock(mu);
  // Two frames before the wait and five after it. One thread takes them from a first-in, first-out
  // queue, so the positions checked next are fixed.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0], (std::pair<std::string, int32_t>{"down", kLocal}));
  EXPECT_EQ(seen[1], (std::pair<std::string, int32_t>{"up", kLocal}));
  EXPECT_TRUE(sent.Ids().empty());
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
  // Each case publishes the same four events. An edge without a filter sends both upward ones, the
  // filter "a" leaves one, and a control node sends just the downward one.
  const Case cases[] = {
      {false, {}, {"up-a", "up-b"}},
      {false, {"a"}, {"up-a"}},
      {false, {"*"}, {"up-a", "up-b"}},
      {true, {}, {"down-a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.topics) + (c.is_control ? " control" : " edge"));
    sent.clear();
    // Each case needs its own adapter because Stop closes the one it was given.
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

  // The outer adapter has not been closed, since no bridge has used it yet. The cases above
  // publish under a and b, so seen is still empty when this bridge starts.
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
