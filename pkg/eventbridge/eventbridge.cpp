/*
 * Carries events between the node's bus and a remote stream. Outbound, a wildcard subscription
 * filters each event by direction and topic and sends it on the publishing thread. Inbound, frames
 * wait in the adapter's queue until the bridge's own thread takes them, marks them local and
 * publishes them. Stop first ends the subscription, then closes the adapter and joins that thread.
 */
#include "pkg/eventbridge/eventbridge.h"

#include <algorithm>

#include "logger/logger.h"

namespace pontrel::pkg::eventbridge {

void PubSubBus::Publish(const Event& event) {
  bus_.Publish(event.topic, event);
  // The event keeps its own topic here; only the key under which subscribers are looked up
  // changes.
  bus_.Publish(kWildcardTopic, event);
}

uint64_t PubSubBus::Subscribe(const std::string& topic, Handler handler) {
  return bus_.Subscribe(topic, std::move(handler));
}

uint64_t PubSubBus::SubscribeAll(Handler handler) {
  return bus_.Subscribe(kWildcardTopic, std::move(handler));
}

void PubSubBus::Unsubscribe(uint64_t id) { bus_.Unsubscribe(id); }

StreamAdapter::StreamAdapter(SendFn send, size_t queue_size)
    : send_(std::move(send)), capacity_(queue_size) {}

Status StreamAdapter::SendEvent(const Event& event) { return send_(event); }

Result<Event> StreamAdapter::RecvEvent() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Testing the queue and not closed_ lets frames queued before Close drain first. The wait ended,
  // so an empty queue means closed.
  if (queue_.empty()) return Fail("context canceled");
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

bool StreamAdapter::Enqueue(Event event) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken receiver need not wait for mu_ again.
  cv_.notify_one();
  return true;
}

void StreamAdapter::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
}

bool StreamAdapter::IsClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

Bridge::Bridge(std::string node_id, bool is_control, std::shared_ptr<Bus> bus,
               std::shared_ptr<StreamAdapter> adapter, std::vector<std::string> topics)
    : node_id_(std::move(node_id)),
      is_control_(is_control),
      bus_(std::move(bus)),
      adapter_(std::move(adapter)),
      topics_(std::move(topics)) {}

Bridge::~Bridge() { Stop(); }

namespace {

bool Passes(const Event& event, bool is_control, const std::vector<std::string>& topics) {
  // A direction other than up or down matches neither kind of node, so local events stop here.
  if (event.dir != (is_control ? kDown : kUp)) return false;
  if (topics.empty()) return true;
  return std::any_of(topics.begin(), topics.end(),
                     [&](const std::string& t) { return t == "*" || t == event.topic; });
}

}  // namespace

void Bridge::Start() {
  std::lock_guard lock(mu_);
  // Assigning to a std::thread that is still joinable terminates the program, hence the second
  // test.
  if (running_ || inbound_.joinable()) return;
  running_ = true;
  // The handler holds what it needs by value: the bus may still be running
  // it when Stop has unsubscribed it and the bridge is gone.
  subscription_ = bus_->SubscribeAll([adapter = adapter_, is_control = is_control_,
                                      topics = topics_, node = node_id_](const Event& event) {
    if (!Passes(event, is_control, topics)) return;
    if (Status s = adapter->SendEvent(event); !s) {
      logger::Error().Err(s.error()).Str("node", node).Str("topic", event.topic).Str("event_id", event.id)
          .Msg("Bridge failed to send event to remote");
    }
  });
  inbound_ = std::thread([bus = bus_, adapter = adapter_] {
    for (;;) {
      Result<Event> e = adapter->RecvEvent();
      if (!e) return;
      // What came from the remote side stays on this node: published as
      // local, the outbound relay never sends it back.
      e->dir = kLocal;
      bus->Publish(*e);
    }
  });
  logger::Debug().Str("node_id", node_id_).Bool("is_control", is_control_).Msg("Event bridge started");
}

void Bridge::Stop() {
  std::thread inbound;
  {
    std::lock_guard lock(mu_);
    if (subscription_ != 0) {
      bus_->Unsubscribe(subscription_);
      subscription_ = 0;
    }
    // Moving the thread out lets the join happen without mu_. A handler on the inbound thread may
    // call IsRunning, which needs mu_, and joining under the lock would then deadlock. It also
    // leaves nothing for a later Stop to join.
    inbound = std::move(inbound_);
    if (running_) logger::Debug().Str("node_id", node_id_).Msg("Event bridge stopped");
    running_ = false;
  }
  if (inbound.joinable()) {
    // The inbound task waits on the adapter; closing it is what ends it.
    adapter_->Close();
    // A thread cannot join itself, so Stop must not be called from a handler running on the
    // inbound thread.
    inbound.join();
  }
}

bool Bridge::IsRunning() {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace pontrel::pkg::eventbridge
