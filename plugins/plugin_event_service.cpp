/*
 * Carries events between plugins and a node's event bus over gRPC. Calls enter through a
 * BoundEventServer made for one plugin, which passes them to the shared Server. A publish goes
 * straight onto the bus. A subscribe keeps its gRPC thread for the life of the stream: the bus
 * handler fills a SubscriptionQueue and that thread empties it towards the plugin. The
 * subscription table and the bus calls that change it share one lock, so whoever erases a record
 * also releases its bus handle.
 */
#include "plugins/plugin_event_service.h"

#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "logger/logger.h"
#include "plugins/plugin_manager.h"

namespace pontrel::plugins {
namespace {

namespace pe = ::plugin_events;
namespace eb = pkg::eventbridge;

// A random (version 4) UUID: subscription IDs name what Unsubscribe ends,
// so they come from the secure source.
std::string NewUUID() {
  unsigned char b[16];
  // Going on after a failure would build an ID from uninitialised bytes, so the process stops
  // instead.
  if (RAND_bytes(b, sizeof b) != 1) {
    logger::Error().Msg("failed to read random bytes for an event ID");
    std::abort();
  }
  // The high four bits of byte 6 become the version and the top two bits of byte 8 the variant:
  // 0xff turns into 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero make 37.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// The events waiting for one subscription's stream. The bus handler only
// offers; the stream's thread takes.
class SubscriptionQueue {
 public:
  // False when full or ended: the event is dropped.
  bool Offer(const eb::Event& e) {
    {
      std::lock_guard lock(mu_);
      // When full, the new event is refused and the 100 older ones keep their place. The ended_
      // test stops a handler call that comes after End from filling a queue nobody reads.
      if (ended_ || events_.size() >= kSubscriptionQueueSize) return false;
      events_.push_back(e);
    }
    // Notifying after the lock is released lets the woken thread take mu_ without first waiting
    // for this one.
    cv_.notify_one();
    return true;
  }
  // The next event, or nothing after `wait` (or once ended).
  std::optional<eb::Event> Take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // The predicate is checked under mu_ before sleeping and after each wake-up, so an event
    // offered earlier is not missed and a spurious wake-up does not end the wait.
    cv_.wait_for(lock, wait, [&] { return ended_ || !events_.empty(); });
    // Decides by the queue's content, not by why the wait ended: a timeout and End both leave it
    // empty.
    if (events_.empty()) return std::nullopt;
    eb::Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      // Events still waiting are discarded, so a Take after this returns nothing.
      events_.clear();
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<eb::Event> events_;  // guarded by mu_
  bool ended_ = false;            // guarded by mu_
};

struct ActiveSubscription {
  // Returned by the bus when subscribing; the bus's Unsubscribe takes this number, not the
  // subscription's UUID.
  uint64_t bus_handle = 0;
  std::string plugin_id;
  std::string topic;  // empty for an all-topics subscription
  bool all = false;
};

// Declared ahead because BoundEventServer keeps a reference to it; the methods that call into it
// are defined after the full class.
class Server;

// The service on one plugin's brokered connection.
class BoundEventServer final : public proto::services::UnimplementedPluginEventServiceServer {
 public:
  BoundEventServer(Server& server, std::string plugin_id)
      : server_(server), plugin_id_(std::move(plugin_id)) {}

  grpc::Status Publish(grpc::ServerContext* context, const pe::PublishRequest* request,
                       pe::PublishResponse* response) override;
  grpc::Status Subscribe(grpc::ServerContext* context, const pe::SubscribeRequest* request,
                         grpc::ServerWriter<pe::EventMessage>* writer) override;
  grpc::Status Unsubscribe(grpc::ServerContext* context, const pe::UnsubscribeRequest* request,
                           pe::UnsubscribeResponse* response) override;

 private:
  // A named plugin must be the one whose connection carries the call.
  bool SpeaksForAnother(const std::string& named) const {
    // An empty name is not a mismatch. The comparison is between decimal texts, so "012" does not
    // match plugin 12.
    return !named.empty() && named != plugin_id_;
  }

  // Stays valid because Server itself owns the bound objects through bound_.
  Server& server_;
  const std::string plugin_id_;
};

// How long a stream's thread waits for an event before it looks whether
// the plugin went away (the synchronous API only tells when asked).
constexpr std::chrono::milliseconds kCancelPoll{200};

class Server final : public PluginEventServer {
 public:
  Server(std::shared_ptr<eb::Bus> bus, std::string node_id)
      : bus_(std::move(bus)), node_id_(std::move(node_id)) {}

  grpc::Service* BindToPlugin(uint32_t plugin_id) override {
    std::lock_guard lock(bound_mu_);
    auto& bound = bound_[plugin_id];
    // Made on the first request for an ID and reused afterwards. Entries are never erased, so the
    // raw pointer handed out stays good as long as this Server lives.
    if (!bound) bound = std::make_unique<BoundEventServer>(*this, std::to_string(plugin_id));
    return bound.get();
  }

  size_t GetActiveSubscriptionCount() override {
    std::shared_lock lock(mu_);
    return subscriptions_.size();
  }

  void CleanupAllSubscriptions() override {
    // Holding the lock throughout keeps a stream that is ending from releasing a handle already
    // released here; it finds its record gone and skips the bus.
    std::lock_guard lock(mu_);
    for (const auto& [id, sub] : subscriptions_) {
      bus_->Unsubscribe(sub.bus_handle);
      logger::Info().Str("subscription_id", id).Str("plugin_id", sub.plugin_id).Msg(
          "Cleaned up plugin subscription during shutdown");
    }
    subscriptions_.clear();
  }

  grpc::Status Publish(const pe::PublishRequest& req, pe::PublishResponse* resp) {
    if (req.topic().empty()) {
      // A missing topic is reported in the response while the gRPC status stays OK, so callers
      // have to look at success as well.
      resp->set_success(false);
      resp->set_error_message("topic is required");
      return grpc::Status::OK;
    }
    eb::Event event;
    event.id = NewUUID();
    event.topic = req.topic();
    // For node e1, a request naming plugin 12 gives "plugin:12@e1"; one naming no plugin gives
    // "e1".
    event.origin = req.plugin_id().empty() ? node_id_ : "plugin:" + req.plugin_id() + "@" + node_id_;
    // Any value other than up or down, such as 7 or -1, falls back to local.
    event.dir = req.direction() == eb::kUp     ? eb::kUp
                : req.direction() == eb::kDown ? eb::kDown
                                               : eb::kLocal;
    event.payload = req.payload();
    // Called without mu_, so publishing does not wait for subscriptions being added or removed
    // here.
    bus_->Publish(event);
    logger::Debug()
        .Str("event_id", event.id)
        .Str("topic", event.topic)
        .Str("origin", event.origin)
        .Int("direction", event.dir)
        .Msg("Plugin published event to bus");
    resp->set_success(true);
    resp->set_event_id(event.id);
    return grpc::Status::OK;
  }

  grpc::Status Subscribe(grpc::ServerContext* context, const pe::SubscribeRequest& req,
                         grpc::ServerWriter<pe::EventMessage>* writer) {
    logger::Debug()
        .Str("plugin_id", req.plugin_id())
        .Str("topic", req.topic())
        .Bool("subscribe_all", req.subscribe_all())
        .Msg("Plugin subscribing to events");
    if (!req.subscribe_all() && req.topic().empty()) {
      logger::Warn().Str("plugin_id", req.plugin_id()).Msg(
          "Subscribe failed: no topic or subscribe_all specified");
      return grpc::Status(grpc::StatusCode::UNKNOWN, "either topic or subscribe_all must be specified");
    }
    const std::string id = NewUUID();
    // Shared between this call and the bus handler, so the queue outlives whichever of them lets
    // go first.
    auto queue = std::make_shared<SubscriptionQueue>();
    // Captures copies rather than references: the bus may keep the handler, and this stack frame
    // must not be needed by it.
    auto handler = [queue, id](const eb::Event& e) {
      if (!queue->Offer(e)) {
        logger::Warn().Str("subscription_id", id).Str("topic", e.topic).Msg(
            "Plugin event channel full, dropping event");
      }
    };
    {
      // Held while subscribing on the bus, so that Unsubscribe and the
      // clean-up never see a recorded subscription without its handle.
      std::lock_guard lock(mu_);
      ActiveSubscription sub;
      sub.plugin_id = req.plugin_id();
      sub.all = req.subscribe_all();
      // subscribe_all wins when a topic is given too; the topic is then neither recorded nor used.
      sub.topic = sub.all ? "" : req.topic();
      sub.bus_handle = sub.all ? bus_->SubscribeAll(handler) : bus_->Subscribe(req.topic(), handler);
      subscriptions_.emplace(id, std::move(sub));
    }
    logger::Debug().Str("subscription_id", id).Str("plugin_id", req.plugin_id()).Msg(
        "Plugin subscribed to events - subscription active on bus");

    grpc::Status result = grpc::Status::OK;
    // Ends on cancellation or a failed write. Unsubscribe and CleanupAllSubscriptions do not stop
    // it; the stream then merely finds its queue empty until the plugin goes away.
    for (;;) {
      if (context->IsCancelled()) {
        result = grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
        break;
      }
      std::optional<eb::Event> e = queue->Take(kCancelPoll);
      // A timeout is no error: going round again is what gets IsCancelled checked, about every 200
      // ms on an idle stream.
      if (!e) continue;
      pe::EventMessage msg;
      msg.set_id(e->id);
      msg.set_topic(e->topic);
      msg.set_origin(e->origin);
      msg.set_direction(e->dir);
      msg.set_payload(e->payload);
      if (!writer->Write(msg)) {
        logger::Debug().Str("subscription_id", id).Msg("Failed to send event to plugin");
        result = grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send event to plugin");
        break;
      }
    }
    {
      std::lock_guard lock(mu_);
      // Unsubscribe or the clean-up may have removed the record already, and then the bus handle
      // has been released as well.
      if (auto it = subscriptions_.find(id); it != subscriptions_.end()) {
        bus_->Unsubscribe(it->second.bus_handle);
        subscriptions_.erase(it);
      }
    }
    // Comes after the bus removal, so leftover events are freed and a late handler call is
    // refused.
    queue->End();
    logger::Debug().Str("subscription_id", id).Msg("Plugin subscription cleaned up");
    return result;
  }

  grpc::Status Unsubscribe(const pe::UnsubscribeRequest& req, pe::UnsubscribeResponse* resp) {
    std::lock_guard lock(mu_);
    auto it = subscriptions_.find(req.subscription_id());
    if (it == subscriptions_.end()) {
      resp->set_success(false);
      resp->set_error_message("subscription " + req.subscription_id() + " not found");
      return grpc::Status::OK;
    }
    // Released on the bus before the record goes, since the handle is kept nowhere else.
    bus_->Unsubscribe(it->second.bus_handle);
    subscriptions_.erase(it);
    logger::Debug().Str("subscription_id", req.subscription_id()).Msg("Plugin subscription unsubscribed");
    resp->set_success(true);
    return grpc::Status::OK;
  }

 private:
  const std::shared_ptr<eb::Bus> bus_;
  const std::string node_id_;

  // Bus calls that subscribe and unsubscribe are made with it held.
  std::shared_mutex mu_;
  std::map<std::string, ActiveSubscription> subscriptions_;  // guarded by mu_

  std::mutex bound_mu_;
  std::map<uint32_t, std::unique_ptr<BoundEventServer>> bound_;  // guarded by bound_mu_
};

grpc::Status Foreign() {
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                      "plugin_id does not match the calling plugin");
}

grpc::Status BoundEventServer::Publish(grpc::ServerContext*, const pe::PublishRequest* request,
                                       pe::PublishResponse* response) {
  // Checked before the shared server is reached, so a refused call leaves no event and no record.
  if (SpeaksForAnother(request->plugin_id())) return Foreign();
  return server_.Publish(*request, response);
}

grpc::Status BoundEventServer::Subscribe(grpc::ServerContext* context,
                                         const pe::SubscribeRequest* request,
                                         grpc::ServerWriter<pe::EventMessage>* writer) {
  if (SpeaksForAnother(request->plugin_id())) return Foreign();
  return server_.Subscribe(context, *request, writer);
}

grpc::Status BoundEventServer::Unsubscribe(grpc::ServerContext*,
                                           const pe::UnsubscribeRequest* request,
                                           pe::UnsubscribeResponse* response) {
  return server_.Unsubscribe(*request, response);
}

}  // namespace

std::shared_ptr<PluginEventServer> NewPluginEventServer(std::shared_ptr<pkg::eventbridge::Bus> bus,
                                                        std::string node_id) {
  return std::make_shared<Server>(std::move(bus), std::move(node_id));
}

void PluginManager::SetEventBus(std::shared_ptr<pkg::eventbridge::Bus> bus, std::string node_id) {
  // Returns before SetEventServer, so a null bus replaces nothing the manager already has.
  if (!bus) {
    logger::Warn().Msg("SetEventBus: bus is nil");
    return;
  }
  logger::Debug().Str("node_id", node_id).Msg("Plugin event server created from event bus");
  SetEventServer(NewPluginEventServer(std::move(bus), std::move(node_id)));
}

}  // namespace pontrel::plugins
