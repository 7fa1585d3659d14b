#pragma once
// The node's in-process event bus and its bridge to the hub-spoke stream.
//
// PubSubBus delivers each published event, on the publishing thread and
// before Publish returns, first to the subscribers of its topic, then to the
// wildcard subscribers (an event published under kWildcardTopic itself thus
// reaches them twice). Handlers run outside the bus's lock: they may publish
// and subscribe in turn. StreamAdapter sits between a bridge and one
// stream: outgoing frames go through its send function, incoming ones wait
// in a bounded queue (a full queue drops the frame; the receive side never
// blocks on a slow bridge). Bridge forwards the bus's events of one
// direction to the adapter and publishes the adapter's incoming frames on
// the bus as local events, so that nothing that came from the remote side
// is sent back. All three are thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/eventbus/event_bus.h"

namespace pontrel::pkg::eventbridge {

enum Direction : int32_t { kLocal = 0, kUp = 1, kDown = 2 };

struct Event {
  std::string id;
  std::string topic;
  std::string origin;
  int32_t dir = kLocal;
  std::string payload;
};

using Handler = std::function<void(const Event&)>;

class Bus {
 public:
  virtual ~Bus() = default;
  virtual void Publish(const Event& event) = 0;
  // Returns the subscription's id, for Unsubscribe.
  virtual uint64_t Subscribe(const std::string& topic, Handler handler) = 0;
  virtual uint64_t SubscribeAll(Handler handler) = 0;
  virtual void Unsubscribe(uint64_t id) = 0;
};

inline constexpr const char* kWildcardTopic = "__eventbridge_wildcard__";

class PubSubBus : public Bus {
 public:
  void Publish(const Event& event) override;
  uint64_t Subscribe(const std::string& topic, Handler handler) override;
  uint64_t SubscribeAll(Handler handler) override;
  void Unsubscribe(uint64_t id) override;

 private:
  // Wildcard subscriptions are subscriptions to kWildcardTopic.
  platform::eventbus::EventBus<Event> bus_;
};

class StreamAdapter {
 public:
  using SendFn = std::function<Status(const Event&)>;
  static constexpr size_t kDefaultQueueSize = 100;

  explicit StreamAdapter(SendFn send, size_t queue_size = kDefaultQueueSize);

  Status SendEvent(const Event& event);
  // Waits for the next incoming frame. Frames queued before Close are still
  // returned; once closed and empty, "context canceled".
  Result<Event> RecvEvent();
  // Queues an incoming frame without waiting; false when the adapter is
  // closed or the queue is full (the frame is dropped).
  bool Enqueue(Event event);
  // Once (later calls do nothing); wakes RecvEvent.
  void Close();
  bool IsClosed();

 private:
  SendFn send_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

class Bridge {
 public:
  // An edge (is_control false) forwards events going up; a control node
  // events going down. An empty topic list, or one holding "*", passes
  // every topic.
  Bridge(std::string node_id, bool is_control, std::shared_ptr<Bus> bus,
         std::shared_ptr<StreamAdapter> adapter, std::vector<std::string> topics = {});
  ~Bridge();

  // Starts the two relays; a second Start while running does nothing.
  void Start();
  // Unsubscribes from the bus and closes the adapter, which ends the
  // inbound task once it has published the frames still queued; waits for
  // that task. Once; later calls do nothing.
  void Stop();
  bool IsRunning();

 private:
  std::string node_id_;
  bool is_control_;
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<StreamAdapter> adapter_;
  std::vector<std::string> topics_;
  std::mutex mu_;
  bool running_ = false;      // guarded by mu_
  uint64_t subscription_ = 0;  // guarded by mu_
  std::thread inbound_;        // guarded by mu_
};

}  // namespace pontrel::pkg::eventbridge
