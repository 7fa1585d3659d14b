#pragma once
// The rules a Plugin record carries: its declared hook types and their
// category, its kind (local executable, OCI reference or gRPC address), the
// permission key and access section its manifest declares, and the service
// access an operator grants it. Pure functions over the record; no storage.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "platform/base/error.h"

namespace pontrel::models {

// One resource of a manifest's access section.
struct ManifestPermissionResource {
  std::string key;
  std::string label;
  std::string description;
  std::vector<std::string> actions;
  bool sensitive = false;
};

// The "rbac" entry of a plugin manifest.
struct ManifestRBAC {
  bool sensitive = false;
  std::vector<ManifestPermissionResource> resources;
  std::map<std::string, std::string> rpc_methods;  // method name -> permission
};

// True when hook_type is "pending" or a valid hook type (hook_types is not
// looked at).
bool IsValidHookType(const Plugin& plugin);
// Exact match against hook_type or any entry of hook_types.
bool SupportsHookType(const Plugin& plugin, std::string_view hook_type);
// The declared hook types that are valid, each once, in the order of
// kValidHookTypes.
std::vector<std::string> GetAllHookTypes(const Plugin& plugin);
// "Full-Stack Plugin", "Gateway + UI", "Gateway + Agent", "Agent + UI",
// "Gateway Plugin", "UI Extension", "Agent Plugin" or "Uncategorized".
std::string GetCapabilityCategory(const Plugin& plugin);
// False for a missing plugin; else whether it supports "loomdesk_ui",
// "portal_ui" or "resource_provider".
bool HasAdminSurface(const Plugin* plugin);
bool IsOCIPlugin(const Plugin& plugin);   // command begins with "oci://"
bool IsGRPCPlugin(const Plugin& plugin);  // command begins with "grpc://"
bool IsLocalPlugin(const Plugin& plugin);
bool HasServiceAccess(const Plugin& plugin);
bool HasServiceScope(const Plugin& plugin, std::string_view scope);
// Errors: "plugin must declare at least one hook type", "invalid hook type
// '%s' - must be one of: [pre_auth auth ...]".
Status ValidateHookTypes(const Plugin& plugin);
// "plugin:<manifest id>" for a usable manifest id, else "plugin:id-<ID>";
// "" for a missing plugin.
std::string PermissionKey(const Plugin* plugin);
// The manifest's "rbac" entry, or nothing when it is absent, null or not of
// the expected shape.
std::optional<ManifestRBAC> GetManifestRBAC(const Plugin* plugin);
// The permission the manifest gives the method, trimmed, or "".
std::string RPCMethodPermission(const Plugin* plugin, std::string_view method);
// The first problem of an access section (resources in order, then the RPC
// methods in name order), or success.
Status Validate(const ManifestRBAC* rbac);

// In memory: sets the access flag and scopes (the caller saves).
void AuthorizeServiceAccess(Plugin& plugin, std::vector<std::string> scopes);
void RevokeServiceAccess(Plugin& plugin);
// Without authorized access fails with "service access not authorized for
// plugin" and leaves the scopes alone.
Status UpdateServiceScopes(Plugin& plugin, std::vector<std::string> scopes);

}  // namespace pontrel::models
