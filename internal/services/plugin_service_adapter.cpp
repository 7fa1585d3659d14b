/*
 * Answers the plugin manager's queries by asking the plugin and management services and passing
 * plugin rows through one converter, so a plugin reached by different calls is decoded by the same
 * rules. A service error ends the call at once, but a stored hook list or configuration that fails
 * to decode just leaves an empty field in its record. The management service can be swapped while
 * calls run and is read through a locked accessor, whereas the plugin service is fixed at
 * construction.
 */
#include "internal/services/plugin_service_adapter.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::internal::services {
namespace {

constexpr std::string_view kGatewayHookTypes[] = {"auth",        "pre_auth",        "post_auth",
                                                  "on_response", "data_collection", "custom_endpoint"};

// A column that does not decode as a list of strings gives the same empty result as an empty
// column, so one bad row cannot fail a whole listing.
std::vector<std::string> HookTypesOf(const database::Plugin& plugin) {
  if (plugin.hook_types.empty()) return {};
  auto decoded = platform::json::FromJson<std::vector<std::string>>(plugin.hook_types.text);
  return decoded ? std::move(*decoded) : std::vector<std::string>{};
}

// The primary type and the list count equally: hook_type "other" with the list ["custom_endpoint"]
// serves "custom_endpoint".
bool Serves(const PluginData& plugin, std::string_view hook_type) {
  return plugin.hook_type == hook_type ||
         std::ranges::find(plugin.hook_types, hook_type) != plugin.hook_types.end();
}

std::vector<PluginData> Convert(const std::vector<database::Plugin>& plugins) {
  std::vector<PluginData> out;
  out.reserve(plugins.size());
  for (const auto& plugin : plugins) out.push_back(ToPluginData(plugin));
  return out;
}

}  // namespace

bool IsGatewayHookType(std::string_view hook_type) {
  return std::ranges::find(kGatewayHookTypes, hook_type) != std::end(kGatewayHookTypes);
}

PluginData ToPluginData(const database::Plugin& plugin) {
  PluginData data;
  data.id = plugin.id;
  data.name = plugin.name;
  data.hook_type = plugin.hook_type;
  data.hook_types = HookTypesOf(plugin);
  data.command = plugin.command;
  data.checksum = plugin.checksum;
  data.is_active = plugin.is_active;
  // Text that does not parse matches neither branch and leaves config as "", which keeps it
  // distinct from the "null" of an empty column.
  if (plugin.config.empty()) {
    data.config = "null";
  } else if (platform::json::Parse(plugin.config.text)) {
    data.config = platform::json::Compact(plugin.config.text);
  }
  return data;
}

PluginServiceAdapter::PluginServiceAdapter(std::shared_ptr<PluginServiceInterface> plugins,
                                           std::shared_ptr<ManagementServiceInterface> management)
    : plugins_(std::move(plugins)), management_(std::move(management)) {}

std::shared_ptr<PluginServiceAdapter> NewPluginServiceAdapter(
    std::shared_ptr<PluginServiceInterface> plugins,
    std::shared_ptr<ManagementServiceInterface> management) {
  return std::make_shared<PluginServiceAdapter>(std::move(plugins), std::move(management));
}

void PluginServiceAdapter::SetManagementService(
    std::shared_ptr<ManagementServiceInterface> management) {
  std::lock_guard lock(mu_);
  management_ = std::move(management);
}

std::shared_ptr<ManagementServiceInterface> PluginServiceAdapter::Management() const {
  // The caller gets its own shared_ptr, so the service stays alive after the lock is released even
  // if SetManagementService replaces it meanwhile.
  std::lock_guard lock(mu_);
  return management_;
}

Result<PluginData> PluginServiceAdapter::GetPlugin(uint64_t id) {
  auto plugin = plugins_->GetPlugin(id);
  if (!plugin) return Fail(plugin.error());
  return ToPluginData(*plugin);
}

Result<std::vector<PluginData>> PluginServiceAdapter::GetPluginsForLLM(uint64_t llm_id) {
  auto plugins = plugins_->GetPluginsForLLM(llm_id);
  if (!plugins) return Fail(plugins.error());
  return Convert(*plugins);
}

Result<std::vector<PluginData>> PluginServiceAdapter::GetPluginsByLLMID(uint64_t llm_id) {
  return GetPluginsForLLM(llm_id);
}

Result<std::vector<PluginData>> PluginServiceAdapter::GetAllPlugins() {
  // The plugin service treats page 0 as page 1; "" filters on no hook type and true asks for
  // active rows.
  auto page = plugins_->ListPlugins(0, 1000, "", true);
  if (!page) return Fail(page.error());
  return Convert(page->rows);
}

Result<std::vector<PluginData>> PluginServiceAdapter::GetAllActiveGatewayPlugins() {
  auto associated = plugins_->GetAllLLMAssociatedPlugins();
  if (!associated) {
    return Fail(Wrap("failed to get LLM-associated plugins", associated.error()));
  }
  std::vector<PluginData> out;
  std::unordered_set<uint64_t> included;
  for (const auto& row : *associated) {
    PluginData plugin = ToPluginData(row);
    const bool gateway = IsGatewayHookType(plugin.hook_type) ||
                         std::ranges::any_of(plugin.hook_types, IsGatewayHookType);
    // The ID is inserted before the record is moved from, and a plugin linked to several LLMs
    // fails the second insert.
    if (gateway && included.insert(plugin.id).second) out.push_back(std::move(plugin));
  }
  auto all = GetAllPlugins();
  if (!all) return Fail(Wrap("failed to get all plugins", all.error()));
  for (PluginData& plugin : *all) {
    // An endpoint already added through an LLM fails the insert and keeps its earlier place. The
    // candidates come from GetAllPlugins, so its row limit applies here too.
    if (plugin.is_active && Serves(plugin, "custom_endpoint") && included.insert(plugin.id).second) {
      out.push_back(std::move(plugin));
    }
  }
  return out;
}

Result<std::vector<uint64_t>> PluginServiceAdapter::GetAllLLMIDs() {
  // One local copy serves both the null check and the call, so a concurrent swap cannot come
  // between them.
  auto management = Management();
  if (!management) return std::vector<uint64_t>{};
  auto page = management->ListLLMs(0, 10000, "", true);
  if (!page) return Fail(page.error());
  std::vector<uint64_t> ids;
  ids.reserve(page->rows.size());
  for (const auto& llm : page->rows) ids.push_back(llm.id);
  return ids;
}

}  // namespace pontrel::internal::services
