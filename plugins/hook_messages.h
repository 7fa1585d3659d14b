#pragma once
// Conversions between the in-process hook records (interfaces/hook_records.h)
// and the plugin protocol's messages of the same names.

#include "plugins/interfaces/hook_records.h"
#include "proto/plugin.pb.h"

namespace pontrel::plugins {

// Metadata values that are not text travel as empty text under their key.
plugin::PluginContext ToMessage(const interfaces::PluginContext& context);
plugin::PluginRequest ToMessage(const interfaces::PluginRequest& request);
plugin::AuthRequest ToMessage(const interfaces::AuthRequest& request);
plugin::EnrichedRequest ToMessage(const interfaces::EnrichedRequest& request);

interfaces::PluginResponse FromMessage(const plugin::PluginResponse& response);
interfaces::AuthResponse FromMessage(const plugin::AuthResponse& response);

// Merges a post_auth plugin's context updates into the context's metadata
// as text values (an empty map simply gains them).
void ApplyContextUpdates(interfaces::PluginContext& context,
                         const std::map<std::string, std::string>& updates);

}  // namespace pontrel::plugins
