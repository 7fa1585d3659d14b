#pragma once
// PluginEventServer: the plugin event service (plugin_events.
// PluginEventService) over a node's event bus. A plugin publishes events on
// the bus and receives the bus's events as a server stream, so that the
// plugins of one node, gateway components and, through the bridge, the
// control side talk by topic.
//
// The plugin manager registers, on each plugin's brokered connection, the
// instance BindToPlugin returns for that plugin: a request whose plugin_id
// is set and is not that plugin's ID (decimal) is refused with
// PermissionDenied and nothing is published, subscribed or recorded. The
// server itself, registered without a binding, answers Unimplemented.
//
// Published events carry the origin "plugin:<id>@<node>" when the request
// names the plugin, else the node ID. Each subscription has a queue of
// kSubscriptionQueueSize events between the bus and its stream; an event
// that does not fit is dropped for that subscription alone (a slow plugin
// never slows a publisher). Thread-safe.

#include <cstddef>
#include <memory>
#include <string>

#include "pkg/eventbridge/eventbridge.h"
#include "plugins/interfaces/plugin_bound_service.h"
#include "proto/services/plugin_event_server.h"

namespace pontrel::plugins {

inline constexpr size_t kSubscriptionQueueSize = 100;

class PluginEventServer : public proto::services::UnimplementedPluginEventServiceServer,
                          public interfaces::PluginBoundService {
 public:
  // Subscriptions recorded now (ended streams and unsubscribed ones are not).
  virtual size_t GetActiveSubscriptionCount() = 0;
  // Removes every subscription from the bus and forgets it; open streams
  // stay open until their plugins end them, receiving nothing more.
  virtual void CleanupAllSubscriptions() = 0;
};

std::shared_ptr<PluginEventServer> NewPluginEventServer(std::shared_ptr<pkg::eventbridge::Bus> bus,
                                                        std::string node_id);

}  // namespace pontrel::plugins
