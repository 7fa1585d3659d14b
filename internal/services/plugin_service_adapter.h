#pragma once
// The plugin manager's view of the stored plugins: PluginServiceAdapter
// answers the manager's questions (one plugin, an LLM's plugins, all
// plugins, the plugins the gateway must keep loaded, the active LLM IDs)
// over the plugin service and the management service, and turns Plugin rows
// into the manager's PluginData records.
//
// Every call reads the database afresh through the services, so answers
// reflect the tables at that moment. Safe for concurrent use.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/database/rows.h"
#include "internal/services/management_service.h"
#include "internal/services/plugin_service.h"
#include "platform/base/error.h"

namespace pontrel::internal::services {

// The plugin manager's record of one stored plugin.
struct PluginData {
  uint64_t id = 0;
  std::string name;
  std::string hook_type;
  std::vector<std::string> hook_types;
  std::string command;  // a path, an "oci://" reference or a "grpc://" address
  // The configuration as compact JSON bytes. The manager reloads a plugin
  // whose bytes change, so equal configurations must give equal bytes.
  std::string config;
  std::string checksum;
  bool is_active = false;

  friend bool operator==(const PluginData&, const PluginData&) = default;
};

// Where the plugin manager reads plugins from. Errors of the underlying
// services come back unchanged unless an operation says otherwise.
class PluginSource {
 public:
  virtual ~PluginSource() = default;

  virtual Result<PluginData> GetPlugin(uint64_t id) = 0;
  // The LLM's active plugins in order, each with its merged configuration.
  virtual Result<std::vector<PluginData>> GetPluginsForLLM(uint64_t llm_id) = 0;
  virtual Result<std::vector<PluginData>> GetPluginsByLLMID(uint64_t llm_id) = 0;
  // The 1000 most recently created active plugins, newest first.
  virtual Result<std::vector<PluginData>> GetAllPlugins() = 0;
  // The plugins that must stay loaded: active plugins on an LLM with a
  // gateway hook type, then unattached active "custom_endpoint" plugins,
  // each once, with its own configuration. Errors:
  // "failed to get LLM-associated plugins: %w", "failed to get all plugins: %w".
  virtual Result<std::vector<PluginData>> GetAllActiveGatewayPlugins() = 0;
  // The IDs of at most 10000 active LLMs; empty without a management service.
  virtual Result<std::vector<uint64_t>> GetAllLLMIDs() = 0;
};

// The six hook types for which the gateway loads plugins.
bool IsGatewayHookType(std::string_view hook_type);

// Converts a stored plugin: the configuration rewritten compactly in its
// stored member order with <, > and & escaped ("null" for a NULL column, ""
// for text that is no JSON); hook_types decoded from its JSON list (empty
// when it is none).
PluginData ToPluginData(const database::Plugin& plugin);

class PluginServiceAdapter final : public PluginSource {
 public:
  // `management` may be null; then GetAllLLMIDs answers an empty list.
  PluginServiceAdapter(std::shared_ptr<PluginServiceInterface> plugins,
                       std::shared_ptr<ManagementServiceInterface> management);

  Result<PluginData> GetPlugin(uint64_t id) override;
  Result<std::vector<PluginData>> GetPluginsForLLM(uint64_t llm_id) override;
  Result<std::vector<PluginData>> GetPluginsByLLMID(uint64_t llm_id) override;
  Result<std::vector<PluginData>> GetAllPlugins() override;
  Result<std::vector<PluginData>> GetAllActiveGatewayPlugins() override;
  Result<std::vector<uint64_t>> GetAllLLMIDs() override;

  void SetManagementService(std::shared_ptr<ManagementServiceInterface> management);

 private:
  std::shared_ptr<ManagementServiceInterface> Management() const;

  const std::shared_ptr<PluginServiceInterface> plugins_;
  mutable std::mutex mu_;
  std::shared_ptr<ManagementServiceInterface> management_;  // guarded by mu_
};

std::shared_ptr<PluginServiceAdapter> NewPluginServiceAdapter(
    std::shared_ptr<PluginServiceInterface> plugins,
    std::shared_ptr<ManagementServiceInterface> management);

}  // namespace pontrel::internal::services
