#include "pkg/eventbridge/eventbridge.h"

#include <algorithm>

#include "logger/logger.h"

namespace pontrel::pkg::eventbridge {

void PubSubBus::Publish(const Event& event) {
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, sub] : subs_) {
      if (sub.topic == event.topic || sub.topic == kWildcardTopic) handlers.push_back(sub.handler);
    }
  }
  // Outside the lock: a handler may publish or subscribe in turn.
  for (const auto& h : handlers) (*h)(event);
}

uint64_t PubSubBus::Subscribe(const std::string& topic, Handler handler) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  subs_[id] = {topic, std::make_shared<Handler>(std::move(handler))};
  return id;
}

uint64_t PubSubBus::SubscribeAll(Handler handler) {
  return Subscribe(kWildcardTopic, std::move(handler));
}

void PubSubBus::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  subs_.erase(id);
}

StreamAdapter::StreamAdapter(SendFn send, size_t queue_size)
    : send_(std::move(send)), capacity_(queue_size) {}

Status StreamAdapter::SendEvent(const Event& event) { return send_(event); }

Result<Event> StreamAdapter::RecvEvent() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return Fail("stream adapter closed");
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
  cv_.notify_one();
  return true;
}

void StreamAdapter::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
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
  if (event.dir != (is_control ? kDown : kUp)) return false;
  if (topics.empty()) return true;
  return std::any_of(topics.begin(), topics.end(),
                     [&](const std::string& t) { return t == "*" || t == event.topic; });
}

}  // namespace

void Bridge::Start() {
  // The handler holds what it needs by value: the bus may still be running
  // it when Stop has unsubscribed it and the bridge is gone.
  subscription_ = bus_->SubscribeAll([adapter = adapter_, is_control = is_control_,
                                      topics = topics_](const Event& event) {
    if (!Passes(event, is_control, topics)) return;
    if (Status s = adapter->SendEvent(event); !s) {
      logger::Error().Err(s.error()).Str("topic", event.topic)
          .Msg("Bridge failed to send event to remote");
    }
  });
  inbound_ = std::thread([this] {
    for (;;) {
      Result<Event> e = adapter_->RecvEvent();
      if (!e) return;
      bus_->Publish(*e);
    }
  });
  logger::Debug().Str("node_id", node_id_).Msg("Event bridge started");
}

void Bridge::Stop() {
  if (subscription_ != 0) {
    bus_->Unsubscribe(subscription_);
    subscription_ = 0;
  }
  if (inbound_.joinable()) {
    // The inbound task waits on the adapter; closing it is what ends it.
    adapter_->Close();
    inbound_.join();
  }
}

}  // namespace pontrel::pkg::eventbridge
