#pragma once
// Plugin records in the record store, with their LLM links (llm_plugins)
// and the service access an operator grants. The classification rules of
// a plugin are in models/plugin_rules.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::models::store {

using platform::sql::Executor;

Status Create(Executor& db, Plugin& plugin);
// Saves every field.
Status Update(Executor& db, Plugin& plugin);
Status Delete(Executor& db, Plugin& plugin);
// Loads the plugin with its LLMs.
Status Get(Executor& db, uint64_t id, Plugin& plugin);

Result<int64_t> CountPlugins(Executor& db);
Result<int64_t> CountActivePlugins(Executor& db);
// Active plugins whose primary hook type is the one given (hook_types is
// not looked at).
Result<int64_t> CountPluginsByHookType(Executor& db, std::string_view hook_type);

// Grants the scopes and saves.
Status AuthorizeServiceAccess(Executor& db, Plugin& plugin, std::vector<std::string> scopes);
// Withdraws access, leaves no scopes ("[]") and saves.
Status RevokeServiceAccess(Executor& db, Plugin& plugin);
// Saves new scopes of a plugin whose access is authorized; otherwise fails
// with "service access not authorized for plugin" and saves nothing.
Status UpdateServiceScopes(Executor& db, Plugin& plugin, std::vector<std::string> scopes);

Status AddPluginToLLM(Executor& db, const LLM& llm, const Plugin& plugin);

namespace internal {
// The live plugins linked to an LLM, in key order.
Result<std::vector<Plugin>> PluginsOfLLM(Executor& db, uint64_t llm_id);
}  // namespace internal

}  // namespace pontrel::models::store
