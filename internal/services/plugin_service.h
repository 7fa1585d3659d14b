#pragma once
// The plugin service: plugins as stored records, the ordered list of plugins
// attached to each LLM with a per-LLM configuration override, and the two
// questions the gateway asks of them: which active plugins run for an LLM
// (in order, with merged configuration), and which active plugins are
// attached to any LLM at all. It also screens plugin commands before they
// are stored, compares an executable with its stored checksum and writes a
// static test report. It never starts a plugin process.
//
// Stateless; every call blocks on the database and is safe from any number
// of threads (run it on the blocking pool). Error texts are part of the
// management API: a text containing "not found" answers 404.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include "internal/database/repository.h"
#include "internal/database/rows.h"
#include "models/json_map.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::services {
class RecordGeneration;
}

namespace pontrel::internal::services {

// The hook types a plugin may be stored with.
inline constexpr std::string_view kPluginHookTypes[] = {
    "pre_auth", "auth", "post_auth", "on_response", "data_collection", "custom_endpoint"};
bool IsValidHookType(std::string_view hook_type);

struct CreatePluginRequest {
  std::string name;  // required
  std::string description;
  std::string command;  // required; screened by ValidatePluginCommand
  std::string checksum;  // SHA-256 of the executable, lower-case hex
  models::JSONMap config;  // absent: no configuration (NULL)
  std::string hook_type;   // required; one of kPluginHookTypes
  bool is_active = false;
};
BOOST_DESCRIBE_STRUCT(CreatePluginRequest, (),
                      (name, description, command, checksum, config, hook_type, is_active))

// Absent members leave the stored values alone.
struct UpdatePluginRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> command;  // screened as on create
  std::optional<std::string> checksum;
  models::JSONMap config;  // replaces the stored configuration whole
  std::optional<std::string> hook_type;
  std::optional<bool> is_active;
};
BOOST_DESCRIBE_STRUCT(UpdatePluginRequest, (),
                      (name, description, command, checksum, config, hook_type, is_active))

// The static report of TestPlugin; members in the order the JSON answer
// lists them. status is "unknown", "failed", "passed" or "warning"; details
// may hold "config_parsed", "config_keys", "has_checksum", "checksum",
// "hook_type_valid" and "tests_run".
struct PluginTestReport {
  boost::json::object details;
  std::string hook_type;
  std::string message;
  uint64_t plugin_id = 0;
  std::string plugin_name;
  std::string status = "unknown";
};
BOOST_DESCRIBE_STRUCT(PluginTestReport, (),
                      (details, hook_type, message, plugin_id, plugin_name, status))

class PluginServiceInterface {
 public:
  virtual ~PluginServiceInterface() = default;

  // Checks, first failure wins: "plugin name cannot be empty",
  // "plugin command cannot be empty" (both after trimming),
  // "invalid hook type: %s", the command check, "invalid config format: %w".
  // Error: "failed to create plugin: %w".
  virtual Result<database::Plugin> CreatePlugin(const CreatePluginRequest& request) = 0;
  // With its LLMs. Errors: "plugin not found: %d", "failed to get plugin: %w".
  virtual Result<database::Plugin> GetPlugin(uint64_t id) = 0;
  // Plugins whose is_active equals `active` (and of `hook_type` when not
  // empty), newest first, with their LLMs; page 0 acts as 1. Errors:
  // "failed to count plugins: %w", "failed to list plugins: %w".
  virtual Result<database::Page<database::Plugin>> ListPlugins(int page, int limit,
                                                               std::string_view hook_type,
                                                               bool active) = 0;
  // Errors: those of GetPlugin, "plugin command cannot be empty" and the
  // command check when a command is given, "invalid config format: %w",
  // "invalid hook type: %s", "failed to update plugin: %w". Nothing is saved
  // on an error.
  virtual Result<database::Plugin> UpdatePlugin(uint64_t id,
                                                const UpdatePluginRequest& request) = 0;
  // Marks the plugin deleted; its links stay. Errors:
  // "failed to delete plugin: %w", "plugin not found: %d".
  virtual Status DeletePlugin(uint64_t id) = 0;
  // The active, undeleted plugins on active links of the LLM, in the links'
  // order, each config holding its own configuration merged with the
  // link's override (compact, keys sorted; {} when both are empty). A merge
  // that fails is logged and the plugin keeps its own configuration.
  // Errors: "failed to get LLM plugin associations: %w".
  virtual Result<std::vector<database::Plugin>> GetPluginsForLLM(uint64_t llm_id) = 0;
  // Each active, undeleted plugin on at least one active link, once, with
  // its own configuration. Error: "failed to get all LLM-associated plugins: %w".
  virtual Result<std::vector<database::Plugin>> GetAllLLMAssociatedPlugins() = 0;
  // Replaces the LLM's plugin list in one transaction (overrides of the old
  // links are dropped); a failure leaves the former list whole. Plugin IDs
  // are not looked up. Errors:
  // "failed to remove existing plugin associations: %w",
  // "failed to create LLM-plugin association: %w" (a repeated ID included).
  virtual Status UpdateLLMPlugins(uint64_t llm_id, const std::vector<uint64_t>& plugin_ids) = 0;
  // The link's override ({} when none), whatever the link's active flag.
  // Errors: "plugin-LLM association not found",
  // "failed to get plugin-LLM config: %w", "failed to parse config override: %w".
  virtual Result<boost::json::object> GetLLMPluginConfig(uint64_t llm_id, uint64_t plugin_id) = 0;
  // Success when no checksum is stored. Errors: those of GetPlugin,
  // "failed to open plugin file: %w", "failed to calculate file checksum: %w",
  // "checksum mismatch: expected %s, got %s" (compared exactly, case included).
  virtual Status ValidatePluginChecksum(uint64_t id, std::string_view path) = 0;
  // A static report; never starts the plugin. Errors: those of GetPlugin,
  // "plugin is not active".
  virtual Result<PluginTestReport> TestPlugin(uint64_t id, const boost::json::object& test_data) = 0;
};

class PluginService final : public PluginServiceInterface {
 public:
  PluginService(std::shared_ptr<platform::sql::Database> db, database::Repository repo);

  Result<database::Plugin> CreatePlugin(const CreatePluginRequest& request) override;
  Result<database::Plugin> GetPlugin(uint64_t id) override;
  Result<database::Page<database::Plugin>> ListPlugins(int page, int limit,
                                                       std::string_view hook_type,
                                                       bool active) override;
  Result<database::Plugin> UpdatePlugin(uint64_t id, const UpdatePluginRequest& request) override;
  Status DeletePlugin(uint64_t id) override;
  Result<std::vector<database::Plugin>> GetPluginsForLLM(uint64_t llm_id) override;
  Result<std::vector<database::Plugin>> GetAllLLMAssociatedPlugins() override;
  Status UpdateLLMPlugins(uint64_t llm_id, const std::vector<uint64_t>& plugin_ids) override;
  Result<boost::json::object> GetLLMPluginConfig(uint64_t llm_id, uint64_t plugin_id) override;
  Status ValidatePluginChecksum(uint64_t id, std::string_view path) override;
  Result<PluginTestReport> TestPlugin(uint64_t id, const boost::json::object& test_data) override;

  // Counts every change this service stores (plugins and their LLM
  // links) in `changes` from now on; before the service is shared.
  void CountChangesIn(std::shared_ptr<pontrel::services::RecordGeneration> changes) {
    changes_ = std::move(changes);
  }

 private:
  std::shared_ptr<platform::sql::Database> db_;
  database::Repository repo_;  // kept for the container's wiring; no call needs it
  std::shared_ptr<pontrel::services::RecordGeneration> changes_;  // may be null
};

std::shared_ptr<PluginService> NewPluginService(std::shared_ptr<platform::sql::Database> db,
                                                database::Repository repo);

// Screens a plugin command, reading PLUGIN_COMMAND_ALLOWLIST and
// PLUGIN_BLOCK_INTERNAL_URLS at every call:
// - "../" anywhere is refused:
//   "plugin command contains path traversal attempt (../): %s";
// - an absolute path outside /usr/bin/, /bin/ and /usr/local/bin/ is
//   allowed with a warning;
// - a "grpc://" address, or any command holding ":", that names a loopback
//   or private address (a substring test) is refused with
//   "plugin command targets internal network address: %s" when
//   PLUGIN_BLOCK_INTERNAL_URLS is exactly "true", else allowed with a warning;
// - a command matching no entry of the comma-separated allow-list is still
//   allowed, with a warning.
// This is a first screen only; what a plugin may start is enforced where
// plugins are started.
Status ValidatePluginCommand(std::string_view command);

}  // namespace pontrel::internal::services
