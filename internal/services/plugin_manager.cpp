/*
 * Provides a plugin manager that has no plugins, so callers can hold a working object instead of
 * testing for null. Records offered to it succeed without effect, buffered events are dropped, and
 * readiness is reported at once. The class is local to this unit and reached through
 * NewNullPluginManager; Shutdown keeps the interface's default, which succeeds immediately.
 */
#include "internal/services/plugin_manager.h"

namespace pontrel::internal::services {
namespace {

class NullPluginManager final : public PluginManagerInterface {
 public:
  Status ExecuteDataCollection(const ProxyLogData&) override { return {}; }
  Status ExecuteDataCollection(const AnalyticsData&) override { return {}; }
  Status ExecuteDataCollection(const BudgetUsageData&) override { return {}; }
  bool CollectsData() override { return false; }
  bool ShouldReplaceDatabaseStorage(std::string_view) override { return false; }
  void BufferToolCalls(std::vector<ToolCallBuffer>) override {}
  void BufferComplianceEvents(std::vector<ComplianceEventBuffer>) override {}
  bool IsAllPluginsReady() override { return true; }
  // Lists each key with a zero rather than returning an empty map, so lookups by key still work.
  std::map<std::string, int64_t> GetPluginHealthSummary() override {
    return {{"total_plugins", 0},     {"ready_plugins", 0},   {"loading_plugins", 0},
            {"failed_plugins", 0},    {"unknown_plugins", 0}, {"oci_plugins", 0},
            {"cached_oci_plugins", 0}};
  }
  bool HasOCIClient() override { return false; }
};

}  // namespace

std::shared_ptr<PluginManagerInterface> NewNullPluginManager() {
  return std::make_shared<NullPluginManager>();
}

}  // namespace pontrel::internal::services
