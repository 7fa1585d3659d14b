#include "plugins/oci_plugins.h"

#include "logger/logger.h"
#include "pkg/ociplugins/oci_plugin_client.h"
#include "platform/text/format.h"
#include "plugins/plugin_manager.h"

namespace pontrel::plugins {
namespace {

using platform::text::Errorf;
using Clock = std::chrono::steady_clock;

}  // namespace

Status PreFetchOCIPlugin(pkg::ociplugins::OCIPluginClient* client, std::string_view command) {
  if (client == nullptr) return Fail("OCI client not available");
  auto parsed = pkg::ociplugins::ParseOCICommand(command);
  if (!parsed) return Fail(Wrap("failed to parse OCI command", parsed.error()));
  // The bindings refer into `parsed`, which has to live until the fetch and the log line are done.
  auto& [ref, params] = *parsed;
  Result<pkg::ociplugins::LocalPlugin> fetched = client->FetchPlugin(ref, params);
  if (!fetched) return Fail(Wrap("failed to pre-fetch OCI plugin", fetched.error()));
  logger::Debug().Str("reference", ref.FullReference()).Msg("OCI plugin pre-fetched successfully");
  return {};
}

Status PreWarmOCIPlugins(pkg::ociplugins::OCIPluginClient* client,
                         internal::services::PluginSource& source, const OCIPrewarmRecorder& record) {
  logger::Info().Msg("Starting OCI plugin pre-warming");
  // A missing client counts as success here, while PreFetchOCIPlugin and ListCachedOCIPlugins
  // answer it with an error.
  if (client == nullptr) {
    logger::Info().Msg("OCI client not available, skipping OCI plugin pre-warming");
    return {};
  }
  Result<std::vector<internal::services::PluginData>> all = source.GetAllPlugins();
  if (!all) {
    logger::Error().Err(all.error()).Msg("Failed to get plugins for pre-warming");
    return Fail(Wrap("failed to get plugins for pre-warming", all.error()));
  }
  int considered = 0;
  std::vector<std::string> failures;
  for (const internal::services::PluginData& p : *all) {
    if (!p.command.starts_with("oci://")) continue;
    if (!HasAnySupportedGatewayHook(p)) {
      logger::Debug().Int("plugin_id", static_cast<int64_t>(p.id)).Msg("Skipping OCI pre-warm for non-gateway plugin");
      continue;
    }
    // Counted after both filters, so the closing "%d out of %d" speaks of attempted fetches: of
    // four plugins, one with a local command and one without a gateway hook, two are considered.
    ++considered;
    logger::Info().Int("plugin_id", static_cast<int64_t>(p.id)).Str("name", p.name).Msg("Pre-warming OCI plugin");
    if (record) record(p, PluginStatus::kLoading, nullptr, std::chrono::nanoseconds(0));
    Clock::time_point start = Clock::now();
    Status s = PreFetchOCIPlugin(client, p.command);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    if (!s) {
      logger::Error().Err(s.error()).Int("plugin_id", static_cast<int64_t>(p.id)).Msg("Failed to pre-warm OCI plugin");
      // The error pointer leads into `s`, which ends with this round of the loop; a recorder that
      // wants the error later has to copy it.
      if (record) record(p, PluginStatus::kFailed, &s.error(), took);
      failures.push_back(Errorf("plugin %d (%s): %w", p.id, p.name, s.error()).message());
      continue;
    }
    logger::Info()
        .Int("plugin_id", static_cast<int64_t>(p.id))
        .Int("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count())
        .Msg("OCI plugin pre-warmed successfully");
    if (record) record(p, PluginStatus::kReady, nullptr, took);
  }
  if (!failures.empty()) {
    logger::Error()
        .Int("failed", static_cast<int64_t>(failures.size()))
        .Int("total", considered)
        .Msg("OCI plugin pre-warming completed with errors");
    return Fail(Errorf("failed to pre-warm %d out of %d OCI plugins", failures.size(), considered));
  }
  logger::Info().Int("total", considered).Msg("OCI plugin pre-warming completed successfully");
  return {};
}

boost::json::object GetOCIStats(pkg::ociplugins::OCIPluginClient* client) {
  boost::json::object stats;
  stats["enabled"] = client != nullptr;
  if (client == nullptr) return stats;
  // A size that can't be measured or a cache that can't be listed only leaves its keys out; the
  // other statistics are still returned.
  if (Result<int64_t> size = client->GetCacheSize()) stats["cache_size_bytes"] = *size;
  if (auto cached = client->ListCached()) {
    boost::json::object by_registry, by_arch;
    for (const pkg::ociplugins::LocalPlugin& p : *cached) {
      // operator[] inserts null for a new key, which is no int64 and so counts as 0: a registry's
      // first plugin gives 1, its second 2.
      auto bump = [](boost::json::object& o, const std::string& key) {
        boost::json::value& v = o[key];
        v = (v.is_int64() ? v.as_int64() : 0) + 1;
      };
      bump(by_registry, p.reference.registry);
      bump(by_arch, p.params.architecture);
    }
    stats["cached_plugins_count"] = static_cast<int64_t>(cached->size());
    stats["plugins_by_registry"] = std::move(by_registry);
    stats["plugins_by_architecture"] = std::move(by_arch);
  }
  return stats;
}

Result<std::vector<pkg::ociplugins::LocalPlugin>> ListCachedOCIPlugins(pkg::ociplugins::OCIPluginClient* client) {
  if (client == nullptr) return Fail("OCI client not available");
  return client->ListCached();
}

}  // namespace pontrel::plugins
