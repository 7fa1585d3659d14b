// Reconciliation of the loaded plugins with the stored ones, pre-warming,
// and the per-LLM plugin mapping (declared in plugin_manager.h).

#include <chrono>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "logger/logger.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "plugins/plugin_manager.h"

namespace pontrel::plugins {
namespace {


// One encoding for both sides of the comparison: the stored bytes and the
// bytes a plugin was loaded with may differ only in member order or
// spacing, which is no change of configuration.
std::string CanonicalConfig(std::string_view raw) {
  // Text that does not parse is returned byte for byte, so two broken configurations still compare
  // equal when they are identical, and a broken one differs from a valid one unless the raw text
  // happens to match the written form.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(raw, ec);
  if (ec) return std::string(raw);
  return platform::json::Write(v);
}

// Holds copies of the two values the diff compares, so that the comparison can run after mu_ has
// been released.
struct PluginState {
  std::string checksum;
  std::string config;  // canonical
};

}  // namespace

// Keys the active rows by id, so a repeated id collapses to its last row and callers iterate in
// ascending id order. A failed query must come back as an error and not as an empty map, because
// ReconcilePlugins would read an empty map as an order to unload everything it tracks.
Result<std::map<uint64_t, PluginData>> PluginManager::GetDesiredPluginState() {
  Result<std::vector<PluginData>> rows = source_->GetAllActiveGatewayPlugins();
  if (!rows) return std::unexpected(Wrap("failed to get desired plugin state", rows.error()));
  std::map<uint64_t, PluginData> desired;
  for (PluginData& row : *rows) desired[row.id] = std::move(row);
  return desired;
}

// Compares a snapshot of the loaded plugins with the stored rows, then unloads, reloads and loads
// in that order. reconcile_mu_ is held to the end, so a second pass waits and takes its snapshot
// only after the first has finished. Once the diff exists, failures are only logged: a success
// result means the pass ran through, not that each plugin was loaded.
Status PluginManager::ReconcilePlugins() {
  std::lock_guard reconcile(reconcile_mu_);
  logger::Info().Msg("Starting plugin reconciliation after configuration sync");

  std::map<uint64_t, PluginState> current;
  {
    // The shared lock covers just the copying; the query and the unload and reload calls below run
    // after this scope has released it.
    std::shared_lock lock(mu_);
    for (const auto& [id, plugin] : loaded_plugins_) {
      // Leaving global plugins out of the snapshot keeps them off the unload list even when no
      // stored row carries their id.
      if (plugin->IsGlobal) continue;
      current[id] = PluginState{plugin->Checksum, CanonicalConfig(plugin->RawConfig)};
    }
  }

  Result<std::map<uint64_t, PluginData>> desired = GetDesiredPluginState();
  // Returning here leaves the loaded plugins as they are, since nothing has been changed yet.
  if (!desired) return std::unexpected(Wrap("reconcile aborted", desired.error()));

  // With 1, 2 and 3 loaded and 2, 3 (new checksum) and 4 stored, 1 goes to to_unload, 3 to
  // to_reload, 2 is left alone, and 4 is in neither list because PrewarmAllPlugins picks it up
  // later.
  std::vector<uint64_t> to_unload, to_reload;
  for (const auto& [id, state] : current) {
    auto want = desired->find(id);
    if (want == desired->end()) {
      to_unload.push_back(id);
    } else if (want->second.checksum != state.checksum ||
               CanonicalConfig(want->second.config) != state.config) {
      to_reload.push_back(id);
    }
  }
  logger::Info()
      .Int("to_unload", static_cast<int64_t>(to_unload.size()))
      .Int("to_reload", static_cast<int64_t>(to_reload.size()))
      .Int("loaded", static_cast<int64_t>(current.size()))
      .Int("desired", static_cast<int64_t>(desired->size()))
      .Msg("Plugin reconciliation diff computed");

  for (uint64_t id : to_unload) {
    logger::Info().Uint("plugin_id", id).Msg("Unloading removed plugin");
    // One failure does not stop the loop, so the remaining ids still get their turn.
    if (Status s = UnloadPlugin(id); !s) {
      logger::Error().Uint("plugin_id", id).Err(s.error()).Msg("Failed to unload removed plugin");
    }
  }
  for (uint64_t id : to_reload) {
    logger::Info().Uint("plugin_id", id).Msg("Reloading changed plugin");
    if (Status s = ReloadPlugin(id); !s) {
      logger::Error().Uint("plugin_id", id).Err(s.error()).Msg("Failed to reload changed plugin");
    }
  }
  // This queries the stored rows again, so it works from the state at this moment and not from the
  // diff above.
  if (Status s = PrewarmAllPlugins(); !s) {
    logger::Warn().Err(s.error()).Msg("Some new plugins failed to load during reconciliation");
  }
  // The cache and the endpoints are refreshed last, after the set of loaded plugins has settled,
  // and also when some steps above have failed.
  InvalidatePluginCache();
  RefreshAllEndpoints();
  logger::Info().Msg("Plugin reconciliation completed");
  return {};
}

// Loads each stored plugin that is not loaded yet, and is therefore cheap to repeat. A failure is
// collected and the loop moves on; if there was at least one, the result is an error even though
// the other plugins stay loaded.
Status PluginManager::PrewarmAllPlugins() {
  logger::Info().Msg("Starting plugin pre-warming for event subscriptions");
  Result<std::map<uint64_t, PluginData>> desired = GetDesiredPluginState();
  if (!desired) {
    logger::Error().Err(desired.error()).Msg("Failed to get desired plugin state for pre-warming");
    return std::unexpected(
        Wrap("failed to get desired plugin state for pre-warming", desired.error()));
  }
  logger::Info()
      .Int("count", static_cast<int64_t>(desired->size()))
      .Msg("Found unique plugins to pre-warm");

  std::vector<std::string> failures;
  int loaded = 0;
  for (const auto& [id, plugin] : *desired) {
    if (IsPluginLoaded(id)) {
      logger::Debug().Uint("plugin_id", id).Msg("Plugin already loaded, skipping pre-warm");
      continue;
    }
    logger::Info()
        .Uint("plugin_id", id)
        .Str("plugin_name", plugin.name)
        .Str("command", plugin.command)
        .Msg("Pre-warming plugin for event subscriptions");
    auto start = std::chrono::steady_clock::now();
    // Only success or failure matters here; the returned pointer is dropped at the end of the
    // iteration.
    Result<std::shared_ptr<LoadedPlugin>> result = LoadPlugin(id);
    if (!result) {
      logger::Error().Uint("plugin_id", id).Err(result.error()).Msg("Failed to pre-warm plugin");
      failures.push_back(platform::text::Sprintf("plugin %d (%s): %s", id, plugin.name, result.error().message()));
      continue;
    }
    ++loaded;
    logger::Info()
        .Uint("plugin_id", id)
        .Dur("load_time", std::chrono::steady_clock::now() - start)
        .Msg("Plugin pre-warmed successfully");
  }
  if (!failures.empty()) {
    logger::Warn()
        .Int("plugins", static_cast<int64_t>(desired->size()))
        .Int("loaded", loaded)
        .Int("failures", static_cast<int64_t>(failures.size()))
        .Msg("Plugin pre-warming completed with some errors");
    // Folds the failures into a single error with one line per plugin.
    std::string joined;
    for (const std::string& f : failures) {
      if (!joined.empty()) joined += '\n';
      joined += f;
    }
    return std::unexpected(Error(joined));
  }
  logger::Info()
      .Int("prewarmed", loaded)
      .Int("desired", static_cast<int64_t>(desired->size()))
      .Msg("Plugin pre-warming completed successfully - event subscriptions should be active");
  return {};
}

// Replaces the list of plugin ids for one LLM. The query runs before the lock is taken, so a slow
// source does not block users of mu_, and a failed one leaves the old mapping in place.
Status PluginManager::RefreshLLMPluginMapping(uint64_t llm_id) {
  Result<std::vector<PluginData>> rows = source_->GetPluginsForLLM(llm_id);
  if (!rows) return std::unexpected(Wrap("failed to get plugins for LLM", rows.error()));
  std::unique_lock lock(mu_);
  // Erasing first prevents the new ids from being appended to the old ones, and leaves an LLM
  // without plugins with no entry at all instead of an empty list.
  llm_plugin_map_.erase(llm_id);
  if (!rows->empty()) {
    std::vector<uint64_t>& ids = llm_plugin_map_[llm_id];
    for (const PluginData& row : *rows) ids.push_back(row.id);
  }
  return {};
}

}  // namespace pontrel::plugins
