#pragma once
// The plugin manager's record of a plugin process it created and connected
// (or attached to), shared by its files; not part of its contract.

#include <memory>

#include "platform/procplugin/plugin_client.h"
#include "plugins/plugin_manager.h"

namespace pontrel::plugins {

struct PluginManager::Handle {
  platform::procplugin::ClientConfig config;
  std::shared_ptr<platform::procplugin::PluginClient> client;
  bool external = false;
  std::shared_ptr<const void> executable_pin;  // an OCI plugin's cached executable
};

}  // namespace pontrel::plugins
