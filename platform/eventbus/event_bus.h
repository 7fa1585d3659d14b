#pragma once
// EventBus: an in-process publish/subscribe channel by topic.
//
// Publish hands a message to every handler subscribed to exactly that topic,
// synchronously, in the publishing thread, before it returns; the order
// among the handlers of one topic is not defined. Handlers run outside the
// bus's lock, so a handler may publish, subscribe or unsubscribe in turn
// (also its own subscription). A handler unsubscribed while a Publish is
// under way may still receive that one message; none after Unsubscribe has
// returned and every Publish begun before it has returned.
//
// Thread-safe. Handlers are called concurrently when Publish is.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pontrel::platform::eventbus {

template <class Message>
class EventBus {
 public:
  using Handler = std::function<void(const Message&)>;

  // Returns the subscription's handle (never 0), for Unsubscribe.
  uint64_t Subscribe(std::string topic, Handler handler) {
    std::lock_guard lock(mu_);
    const uint64_t id = next_id_++;
    auto& list = topics_[topic];
    list.push_back({id, std::make_shared<const Handler>(std::move(handler))});
    topic_of_.emplace(id, std::move(topic));
    return id;
  }

  // False when the handle is unknown (never issued, or already removed).
  bool Unsubscribe(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = topic_of_.find(id);
    if (it == topic_of_.end()) return false;
    auto topic = topics_.find(it->second);
    auto& list = topic->second;
    for (auto s = list.begin(); s != list.end(); ++s) {
      if (s->id == id) {
        list.erase(s);
        break;
      }
    }
    if (list.empty()) topics_.erase(topic);
    topic_of_.erase(it);
    return true;
  }

  // The number of handlers called.
  size_t Publish(std::string_view topic, const Message& message) {
    std::vector<std::shared_ptr<const Handler>> handlers;
    {
      std::lock_guard lock(mu_);
      auto it = topics_.find(topic);
      if (it == topics_.end()) return 0;
      handlers.reserve(it->second.size());
      for (const auto& s : it->second) handlers.push_back(s.handler);
    }
    for (const auto& h : handlers) (*h)(message);
    return handlers.size();
  }

  size_t SubscriberCount(std::string_view topic) const {
    std::lock_guard lock(mu_);
    auto it = topics_.find(topic);
    return it == topics_.end() ? 0 : it->second.size();
  }

 private:
  struct Subscription {
    uint64_t id;
    std::shared_ptr<const Handler> handler;
  };
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;                                                  // guarded by mu_
  std::map<std::string, std::vector<Subscription>, std::less<>> topics_;  // guarded by mu_
  std::map<uint64_t, std::string> topic_of_;                              // guarded by mu_
};

}  // namespace pontrel::platform::eventbus
