/*
 * Holds the permission catalogue and the rules its entries must meet. The table in
 * BuiltinResources is plain data; the first call of Default passes each entry through Register,
 * which calls Add, which calls Validate before storing. A bad table entry therefore shows up at
 * that first call and ends the process. Lookups share a reader lock, while additions take it
 * exclusively.
 */
#include "pkg/authz/catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/text/format.h"

namespace pontrel::pkg::authz {
namespace {

using platform::text::Errorf;

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

// Compares the exact spelling, case included, so "Read" and the empty string are refused.
bool Valid(std::string_view action) {
  for (const ActionLabel& a : kActionLabels) {
    if (a.action == action) return true;
  }
  return false;
}

// Rank 0 is a real group ("Analytics"), so callers must test for a negative result rather than for
// zero.
int GroupRank(std::string_view group) {
  for (size_t i = 0; i < std::size(kGroups); ++i) {
    if (kGroups[i] == group) return static_cast<int>(i);
  }
  return -1;
}

// Checks run from the basic fields to the plugin rules, and the first failure returns. Later
// checks lean on earlier ones, so keep the order when adding a rule.
Status Validate(const Resource& r) {
  if (r.key.empty() || r.label.empty()) {
    return Fail(Errorf("authz: resource %q needs a key and a label", r.key));
  }
  if (GroupRank(r.group) < 0) {
    return Fail(Errorf("authz: resource %q has unknown group %q", r.key, r.group));
  }
  if (r.actions.empty()) return Fail(Errorf("authz: resource %q has no actions", r.key));
  // front() needs a non-empty list, which the check above ensures. With this rule every valid
  // resource offers read.
  if (r.actions.front() != kActionRead) {
    return Fail(Errorf("authz: resource %q must offer read first", r.key));
  }
  // The set holds views into the strings of r.actions, which outlive it. With {"read", "read"} the
  // second insert reports that nothing was added, and the action is rejected as a duplicate.
  std::set<std::string_view> seen;
  for (const Action& a : r.actions) {
    if (!Valid(a) || !seen.insert(a).second) {
      return Fail(Errorf("authz: resource %q has invalid or duplicate action %q", r.key, a));
    }
  }
  const bool plugin_key = r.key.starts_with(kPluginPrefix);
  // One comparison covers both mismatches: a "plugin:" key not marked dynamic, and a dynamic
  // resource whose key lacks the prefix.
  if (r.dynamic != plugin_key) {
    return Fail(Errorf("authz: resource %q: only plugin resources (%q prefix) may be dynamic",
                       r.key, kPluginPrefix));
  }
  // The plugin field includes the "plugin:" prefix itself: for key "plugin:acme:reports",
  // "plugin:acme" passes, while "acme" or "plugin:other" fails. Emptiness needs its own test
  // because every string starts with the empty string.
  if (r.dynamic && (r.plugin.empty() || !r.key.starts_with(r.plugin))) {
    return Fail(Errorf("authz: plugin resource %q must name its plugin as the key prefix", r.key));
  }
  return {};
}

Status Registry::Add(Resource resource) {
  // Validation reads just the argument, so it runs before the lock is taken, and a rejected
  // resource leaves the map untouched.
  if (Status s = Validate(resource); !s) return s;
  std::unique_lock lock(mu_);
  // Lookup and insertion share one exclusive lock; otherwise two threads adding the same key could
  // both find it absent.
  if (resources_.contains(resource.key)) {
    return Fail(Errorf("authz: resource %q registered twice", resource.key));
  }
  // The map gets its own copy of the key, since the stored Resource keeps its key field too.
  std::string key = resource.key;
  resources_.emplace(std::move(key), std::move(resource));
  return {};
}

void Registry::Register(Resource resource) {
  Status s = Add(std::move(resource));
  if (!s) {
    // The message goes out before abort, which runs no destructors or exit handlers.
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::abort();
  }
}

const Resource* Registry::Find(std::string_view key) const {
  std::shared_lock lock(mu_);
  // The map's std::less<> comparator lets find take the string_view directly, without building a
  // std::string.
  auto it = resources_.find(key);
  // Entries are never removed and map nodes do not move, so the pointer
  // stays valid after the lock is released.
  return it == resources_.end() ? nullptr : &it->second;
}

size_t Registry::size() const {
  std::shared_lock lock(mu_);
  return resources_.size();
}

const std::vector<Resource>& BuiltinResources() {
  // Built on the first call; the language makes concurrent first callers wait for the
  // initialisation to finish. Later calls return the same vector.
  static const std::vector<Resource> resources = [] {
    // Each action list here and in the table starts with "read", as Validate demands.
    const std::vector<Action> read_only = {"read"};
    const std::vector<Action> crud = {"read", "write", "delete"};
    const std::vector<Action> crudx = {"read", "write", "delete", "execute"};
    const std::vector<Action> crudp = {"read", "write", "delete", "publish"};
    const std::vector<Action> crudxp = {"read", "write", "delete", "execute", "publish"};
    // The plugin fields and dynamic are left at their defaults, so a built-in key must not start
    // with "plugin:". The key "plugins" is fine, as it has no colon.
    auto r = [](std::string key, std::string label, std::string group, bool sensitive,
                bool privileged, std::vector<Action> actions, std::string description = "") {
      return Resource{.key = std::move(key),
                      .label = std::move(label),
                      .group = std::move(group),
                      .sensitive = sensitive,
                      .privileged = privileged,
                      .actions = std::move(actions),
                      .description = std::move(description)};
    };
    // The two flags are sensitive, then privileged. Group names must match kGroups to the letter:
    // "Catalogues" instead of "Catalogs" compiles, but stops the process when Default first
    // registers the table. Adding or removing an entry also changes the count of 35 that the test
    // expects.
    return std::vector<Resource>{
        r("analytics", "Analytics", "Analytics", false, false, read_only,
          "Usage, cost and token dashboards."),
        r("proxy-logs", "Proxy logs", "Analytics", true, false, read_only,
          "Raw gateway request and response logs, including prompt and completion bodies."),
        r("plugins", "Installed plugins", "Plugins", false, true, crudxp,
          "Install, configure, approve scopes for, and call plugins. Publish enables or "
          "disables an installed plugin. Plugins run code with the scopes they are granted."),
        r("marketplace", "Marketplace", "Plugins", false, false, crudx,
          "Browse the marketplace and manage marketplace sources."),
        r("llms", "LLM providers", "LLM management", false, false, crudp,
          "Publish sets a provider active; only active providers are served by the gateway and "
          "offered in the portal."),
        r("model-prices", "Model prices", "LLM management", false, false, crud),
        r("model-routers", "Model routers", "LLM management", false, false, crudp,
          "Publish sets a router active; only active routers are served."),
        r("datasources", "Data sources", "Context management", false, false, crudxp,
          "Publish sets a data source active; only active data sources are served."),
        r("tools", "Tools", "Context management", false, false, crudxp,
          "Publish sets a tool active; only active tools are served."),
        r("filters", "Filters", "Context management", false, false, crudx),
        r("filestores", "File stores", "Context management", false, false, crud),
        r("tags", "Tags", "Context management", false, false, crud),
        r("submissions", "Submission queue", "Community", false, false,
          {"read", "write", "execute"}, "Review, approve and reject community submissions."),
        r("attestation-templates", "Attestation templates", "Community", false, false, crud),
        r("users", "Users", "Access", false, true, crud, "Manage user accounts and roll API keys."),
        r("groups", "Teams", "Access", false, true, crud,
          "Manage teams and their membership. Roles bound to a team apply to all of its "
          "members."),
        r("roles", "Roles", "Access", false, true, crud,
          "Define roles and assign them to users and teams."),
        r("sso-profiles", "Identity providers", "Access", true, true, crud,
          "Single sign-on profiles, including identity provider secrets and group mappings."),
        r("audit", "Audit trail", "Governance", true, false, read_only),
        r("compliance", "Compliance", "Governance", false, false, read_only),
        r("metadata", "Metadata schemas", "Governance", false, false, crudp,
          "Governed metadata schemas and vocabularies. Publish activates a schema. Metadata on "
          "an object is governed by that object's permission."),
        r("exports", "Log exports", "Governance", true, false, {"read", "write"},
          "Bulk proxy log export jobs."),
        r("webhooks", "Webhooks", "Governance", true, true, crudx,
          "Outbound webhook targets and the delivery log. Execute approves, revokes, tests and "
          "replays: it sends platform data to an external URL."),
        r("secrets", "Secrets", "Settings", false, false, crud,
          "Secret references. Values are never returned by the API."),
        r("branding", "Branding", "Settings", false, false, {"read", "write"}),
        r("apps", "Apps", "Orvane", false, false, crudp,
          "Publish sets an app active; inactive apps cannot authenticate against the gateway."),
        r("credentials", "Credentials", "Orvane", true, false, crud,
          "App credentials. Reading a credential reveals its secret."),
        r("edges", "Edge gateways", "Orvane", false, false, crudx,
          "Edge gateway instances, namespaces and configuration sync."),
        r("chats", "Chats", "Chat", false, false, crud),
        r("agents", "Agents", "Chat", false, false, crudxp,
          "Publish sets an agent active so it can be used in chat."),
        r("llm-settings", "Model call settings", "Chat", false, false, crud),
        r("chat-history", "Chat history", "Chat", true, false, crud, "Conversation transcripts."),
        r("catalogues", "LLM catalogues", "Catalogs", false, false, crud),
        r("data-catalogues", "Data catalogues", "Catalogs", false, false, crud),
        r("tool-catalogues", "Tool catalogues", "Catalogs", false, false, crud),
    };
  }();
  return resources;
}

Registry& Default() {
  // The registry is not destroyed at exit, so pointers obtained from Find stay usable even while
  // other statics are torn down. The initialiser fills r directly, because calling Default() from
  // inside it would re-enter an initialisation still in progress, which is undefined behaviour.
  static Registry* registry = [] {
    auto* r = new Registry();  // lives as long as the process
    for (const Resource& resource : BuiltinResources()) r->Register(resource);
    return r;
  }();
  return *registry;
}

}  // namespace pontrel::pkg::authz
