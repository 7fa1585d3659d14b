/*
 * Holds the rules for plugins: which hooks they declare, what category they fall in, which
 * permissions their manifest describes and which service scopes they hold. Hook queries work on
 * the primary hook_type together with the hook_types list. Manifest permissions are decoded from
 * free-form JSON on each request and kept nowhere; Validate then checks the decoded form
 * separately. Service access is a flag plus a scope list on the plugin, changed together when
 * access is granted or revoked.
 */
#include "models/plugin_rules.h"

#include <algorithm>
#include <set>

#include "models/tables.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace pontrel::models {
namespace {

using platform::text::Errorf;
using platform::text::TrimSpace;

// The declared hook types, each once, primary first; empty strings do not
// count.
std::vector<std::string> Declared(const Plugin& p) {
  std::vector<std::string> out;
  auto add = [&](const std::string& h) {
    // A linear search keeps the order of first appearance, which a set would lose.
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  };
  add(p.hook_type);
  for (const std::string& h : p.hook_types) add(h);
  return out;
}

bool IsHookType(std::string_view h) {
  return std::find(kValidHookTypes.begin(), kValidHookTypes.end(), h) != kValidHookTypes.end();
}

bool IsAction(std::string_view a) {
  return std::find(kValidPermissionActions.begin(), kValidPermissionActions.end(), a) !=
         kValidPermissionActions.end();
}

// ^[a-z0-9]+(?:[-_][a-z0-9]+)*$
bool IsPermissionKey(std::string_view key) {
  // True at the start and after a separator, when a letter or digit must follow. "a-b" passes;
  // "a--b" fails at the second dash, because the first has just set this again.
  bool need_alnum = true;
  for (char c : key) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) {
      need_alnum = false;
    } else if ((c == '-' || c == '_') && !need_alnum) {
      need_alnum = true;
    } else {
      return false;
    }
  }
  // Rejects the empty key and one ending in a separator, such as "a-".
  return !need_alnum;
}

// Decodes like a JSON record decoder: a null member keeps the zero value,
// a member of the wrong type fails, unknown members are ignored.
bool ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}
bool ReadBool(const boost::json::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_bool()) return false;
  out = it->value().as_bool();
  return true;
}

// One member of the wrong type discards the whole result; a half-filled ManifestRBAC never gets
// out.
std::optional<ManifestRBAC> DecodeRBAC(const boost::json::value& v) {
  if (!v.is_object()) return std::nullopt;
  const boost::json::object& o = v.as_object();
  ManifestRBAC rbac;
  if (!ReadBool(o, "sensitive", rbac.sensitive)) return std::nullopt;
  if (auto it = o.find("resources"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return std::nullopt;
    for (const boost::json::value& item : it->value().as_array()) {
      ManifestPermissionResource r;
      if (item.is_null()) {
        // A null entry becomes a blank resource. It survives decoding, but Validate refuses its
        // empty key.
        rbac.resources.push_back(r);
        continue;
      }
      if (!item.is_object()) return std::nullopt;
      const boost::json::object& ro = item.as_object();
      if (!ReadString(ro, "key", r.key) || !ReadString(ro, "label", r.label) ||
          !ReadString(ro, "description", r.description) ||
          !ReadBool(ro, "sensitive", r.sensitive)) {
        return std::nullopt;
      }
      if (auto a = ro.find("actions"); a != ro.end() && !a->value().is_null()) {
        if (!a->value().is_array()) return std::nullopt;
        for (const boost::json::value& action : a->value().as_array()) {
          if (!action.is_string()) return std::nullopt;
          r.actions.emplace_back(action.as_string());
        }
      }
      rbac.resources.push_back(std::move(r));
    }
  }
  if (auto it = o.find("rpc_methods"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return std::nullopt;
    for (const auto& m : it->value().as_object()) {
      if (!m.value().is_string()) return std::nullopt;
      rbac.rpc_methods[std::string(m.key())] = std::string(m.value().as_string());
    }
  }
  return rbac;
}

}  // namespace

// Looks at the primary type only; ValidateHookTypes covers the list as well. "pending" is accepted
// here in addition to the table.
bool IsValidHookType(const Plugin& p) { return p.hook_type == "pending" || IsHookType(p.hook_type); }

// Compares the raw strings, so it also answers true for a declared type that is not in the table
// of valid ones.
bool SupportsHookType(const Plugin& p, std::string_view h) {
  if (p.hook_type == h) return true;
  return std::find(p.hook_types.begin(), p.hook_types.end(), h) != p.hook_types.end();
}

std::vector<std::string> GetAllHookTypes(const Plugin& p) {
  const std::vector<std::string> declared = Declared(p);
  std::vector<std::string> out;
  // Walking the table rather than the declarations gives its fixed order and drops unknown types.
  // With hook_type "agent" and hook_types {"agent", "bogus"}, only "agent" comes out, provided the
  // table lacks "bogus".
  for (std::string_view h : kValidHookTypes) {
    if (std::find(declared.begin(), declared.end(), h) != declared.end()) out.emplace_back(h);
  }
  return out;
}

std::string GetCapabilityCategory(const Plugin& p) {
  bool gateway = false, ui = false, agent = false;
  // Hook types matching none of the tests below set no flag and so do not affect the category.
  for (const std::string& h : GetAllHookTypes(p)) {
    if (h == "pre_auth" || h == "auth" || h == "post_auth" || h == "on_response" ||
        h == "custom_endpoint" || h == "data_collection") {
      gateway = true;
    }
    if (h == "loomdesk_ui") ui = true;
    if (h == "agent") agent = true;
  }
  // The widest combination is tested first, then pairs, then single flags. In another order a
  // plugin with all three would stop at a narrower label.
  if (gateway && ui && agent) return "Full-Stack Plugin";
  if (gateway && ui) return "Gateway + UI";
  if (gateway && agent) return "Gateway + Agent";
  if (ui && agent) return "Agent + UI";
  if (gateway) return "Gateway Plugin";
  if (ui) return "UI Extension";
  if (agent) return "Agent Plugin";
  return "Uncategorized";
}

// Takes a pointer so that callers without a plugin get false. Any one of the three hooks is
// enough.
bool HasAdminSurface(const Plugin* p) {
  if (p == nullptr) return false;
  return SupportsHookType(*p, "loomdesk_ui") || SupportsHookType(*p, "portal_ui") ||
         SupportsHookType(*p, "resource_provider");
}

bool IsOCIPlugin(const Plugin& p) { return p.command.starts_with("oci://"); }
bool IsGRPCPlugin(const Plugin& p) { return p.command.starts_with("grpc://"); }
// Whatever lacks the two prefixes counts as local, an empty command included.
bool IsLocalPlugin(const Plugin& p) { return !IsOCIPlugin(p) && !IsGRPCPlugin(p); }
bool HasServiceAccess(const Plugin& p) { return p.service_access_authorized; }
// Reads the scope list alone, without looking at the authorization flag; RevokeServiceAccess
// therefore has to empty the list.
bool HasServiceScope(const Plugin& p, std::string_view scope) {
  return std::find(p.service_scopes.begin(), p.service_scopes.end(), scope) !=
         p.service_scopes.end();
}

Status ValidateHookTypes(const Plugin& p) {
  const std::vector<std::string> declared = Declared(p);
  // Declared skips empty strings, so a blank hook_type with hook_types {""} ends here too.
  if (declared.empty()) return Fail("plugin must declare at least one hook type");
  for (const std::string& h : declared) {
    if (h != "pending" && !IsHookType(h)) {
      std::vector<std::string_view> valid(kValidHookTypes.begin(), kValidHookTypes.end());
      // Stops at the first bad type, so a plugin with several reports just one of them.
      return Fail(Errorf("invalid hook type '%s' - must be one of: %v", h, valid));
    }
  }
  return {};
}

// Builds the plugin's permission prefix from the manifest id when that is usable, else from the
// row ID. An id of " acme " gives "plugin:acme"; with ID 7, an id of "a:b" is passed over and
// gives "plugin:id-7".
std::string PermissionKey(const Plugin* p) {
  if (p == nullptr) return "";
  if (p->manifest) {
    if (auto it = p->manifest->find("id"); it != p->manifest->end() && it->value().is_string()) {
      std::string_view id = TrimSpace(std::string_view(it->value().as_string()));
      // A colon inside the id would add a part to permission strings, which are split on colons.
      // Outer blanks are already trimmed, so only inner ones are caught here.
      if (!id.empty() && id.find_first_of(": \t\n") == std::string_view::npos) {
        return "plugin:" + std::string(id);
      }
    }
  }
  return platform::text::Sprintf("%sid-%d", "plugin:", p->ID);
}

// A missing manifest, a missing or null "rbac" member and one that does not decode all give
// nullopt.
std::optional<ManifestRBAC> GetManifestRBAC(const Plugin* p) {
  if (p == nullptr || !p->manifest) return std::nullopt;
  auto it = p->manifest->find("rbac");
  if (it == p->manifest->end() || it->value().is_null()) return std::nullopt;
  return DecodeRBAC(it->value());
}

// An empty result means that the manifest names no permission for the method, or a blank one. The
// method name must match exactly, while blanks around the permission are removed.
std::string RPCMethodPermission(const Plugin* p, std::string_view method) {
  std::optional<ManifestRBAC> rbac = GetManifestRBAC(p);
  if (!rbac) return "";
  auto it = rbac->rpc_methods.find(std::string(method));
  if (it == rbac->rpc_methods.end()) return "";
  return std::string(TrimSpace(it->second));
}

// No rbac section is valid. Otherwise resources are checked before methods, and the first problem
// found is the one returned.
Status Validate(const ManifestRBAC* rbac) {
  if (rbac == nullptr) return {};
  std::set<std::string> declared;
  for (const ManifestPermissionResource& r : rbac->resources) {
    if (!IsPermissionKey(r.key)) {
      return Fail(
          Errorf("rbac.resources key %q must be lowercase letters, digits, '-' or '_'", r.key));
    }
    // insert reports false in second when the key is already there, so one call both records and
    // checks it.
    if (!declared.insert(r.key).second) {
      return Fail(Errorf("rbac.resources key %q declared twice", r.key));
    }
    if (TrimSpace(r.label).empty()) {
      return Fail(Errorf("rbac.resources entry %q needs a label", r.key));
    }
    // The empty test must come first, since front() on an empty vector is undefined.
    if (r.actions.empty() || r.actions.front() != "read") {
      return Fail(Errorf("rbac.resources entry %q must list \"read\" as its first action", r.key));
    }
    // Starts afresh for each resource, so two resources may share an action but one may not list
    // it twice. The views point into r.actions, which does not change during the loop.
    std::set<std::string_view> seen;
    for (const std::string& a : r.actions) {
      if (!IsAction(a) || !seen.insert(a).second) {
        return Fail(
            Errorf("rbac.resources entry %q has invalid or duplicate action %q", r.key, a));
      }
    }
  }
  for (const auto& [method, permission] : rbac->rpc_methods) {
    if (TrimSpace(method).empty() || TrimSpace(permission).empty()) {
      return Fail("rbac.rpc_methods entries need a method name and a permission");
    }
    // The last part is the action: "reports:read" splits into "reports" and "read". The parts are
    // views into permission, which outlives them here.
    std::vector<std::string_view> parts = platform::text::Split(permission, ":");
    if (!IsAction(parts.back())) {
      return Fail(Errorf("rbac.rpc_methods[%q] %q must end in a known action", method, permission));
    }
    if (parts.size() == 2 && !permission.starts_with("plugin:")) {
      std::string resource(parts[0]);
      if (!declared.contains(resource) && !IsPermissionKey(resource)) {
        return Fail(
            Errorf("rbac.rpc_methods[%q] refers to undeclared resource %q", method, resource));
      }
    }
  }
  return {};
}

// The new scopes replace earlier ones rather than adding to them.
void AuthorizeServiceAccess(Plugin& p, std::vector<std::string> scopes) {
  p.service_access_authorized = true;
  p.service_scopes = std::move(scopes);
}

void RevokeServiceAccess(Plugin& p) {
  p.service_access_authorized = false;
  // The scopes go along with the flag, so a later authorization starts from its own list alone.
  p.service_scopes.clear();
}

Status UpdateServiceScopes(Plugin& p, std::vector<std::string> scopes) {
  // Checked before the assignment, so a refused update leaves the plugin unchanged.
  if (!p.service_access_authorized) return Fail("service access not authorized for plugin");
  p.service_scopes = std::move(scopes);
  return {};
}

}  // namespace pontrel::models
