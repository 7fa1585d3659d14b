#pragma once
// What the plugin runtime does with plugins from OCI registries beside
// loading them: pre-fetching their executables into the cache (one command,
// or every active gateway plugin with an "oci://" command at start-up) and
// reporting the cache's statistics. Each works over the OCI plugin client,
// which may be null (no OCI support): then pre-warming does nothing,
// pre-fetching fails and the statistics say "enabled": false.
//
// The calls block (registry traffic, `cosign`); keep them off I/O threads.

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/services/plugin_service_adapter.h"
#include "platform/base/error.h"
#include "plugins/plugin_health.h"

namespace pontrel::pkg::ociplugins {
class OCIPluginClient;
struct LocalPlugin;
}

namespace pontrel::plugins {

// Told of each pre-warmed plugin: "loading" before its fetch, then "ready"
// (its executable is cached) or "failed" with the error, with the time the
// fetch took.
using OCIPrewarmRecorder = std::function<void(const internal::services::PluginData& plugin,
                                              PluginStatus status, const Error* error,
                                              std::chrono::nanoseconds took)>;

// Fetches the command's executable into the cache. "OCI client not
// available", "failed to parse OCI command: %w", "failed to pre-fetch OCI
// plugin: %w".
Status PreFetchOCIPlugin(pkg::ociplugins::OCIPluginClient* client, std::string_view command);

// Pre-fetches, one after another, every active plugin of `source` whose
// command begins with "oci://" and that has a gateway hook kind. "failed to
// get plugins for pre-warming: %w"; "failed to pre-warm %d out of %d OCI
// plugins" when any fetch failed (the others are still fetched).
Status PreWarmOCIPlugins(pkg::ociplugins::OCIPluginClient* client,
                         internal::services::PluginSource& source,
                         const OCIPrewarmRecorder& record = {});

// {"enabled": bool} and, with a client, "cache_size_bytes" (when it can be
// measured), "cached_plugins_count", "plugins_by_registry" and
// "plugins_by_architecture" (when the cache can be listed).
boost::json::object GetOCIStats(pkg::ociplugins::OCIPluginClient* client);

// The cached plugins, or "OCI client not available".
Result<std::vector<pkg::ociplugins::LocalPlugin>> ListCachedOCIPlugins(
    pkg::ociplugins::OCIPluginClient* client);

}  // namespace pontrel::plugins
