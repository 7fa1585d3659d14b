#pragma once
// The permission catalogue: the resource kinds on which permissions of the
// access model are granted, each with its label, display group, warning
// flags and the actions it offers.
//
// The built-in entries are registered the first time Default() is called
// and never change afterwards. Every entry is validated as it is
// registered; since all entries are the catalogue's own, a failure is a
// programming error and Register ends the process with the message.
// Thread-safe.

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::pkg::authz {

using Action = std::string;

inline constexpr std::string_view kActionRead = "read";

struct ActionLabel {
  std::string_view action;
  std::string_view label;
};
// The five actions with their labels, in order.
inline constexpr ActionLabel kActionLabels[] = {{"read", "Read"},
                                                {"write", "Write"},
                                                {"delete", "Delete"},
                                                {"execute", "Execute"},
                                                {"publish", "Publish"}};
bool Valid(std::string_view action);

// The display groups, in order; a group's rank is its position.
inline constexpr std::string_view kGroups[] = {
    "Analytics", "Plugins", "LLM management", "Context management", "Community", "Access",
    "Governance", "Settings", "Orvane", "Chat", "Catalogs"};
// The rank of a group, or -1 for an unknown one.
int GroupRank(std::string_view group);

struct Resource {
  std::string key;
  std::string label;
  std::string group;
  bool sensitive = false;   // its contents are sensitive
  bool privileged = false;  // changes reach other people's access or run code
  std::vector<Action> actions;
  std::string description;
  std::string plugin;        // the plugin of a dynamic resource
  std::string plugin_label;
  bool dynamic = false;      // set exactly for "plugin:" keys
};

// The first rule a resource breaks, as "authz: ..." text, or success.
Status Validate(const Resource& resource);

class Registry {
 public:
  // Validates and stores; a key already present fails with "authz:
  // resource %q registered twice".
  Status Add(Resource resource);
  // Add, ending the process with the error's text on failure.
  void Register(Resource resource);
  // The resource with that key, if registered.
  const Resource* Find(std::string_view key) const;
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Resource, std::less<>> resources_;  // guarded by mu_
};

// The built-in entries, in registration order.
const std::vector<Resource>& BuiltinResources();

// The process-wide catalogue, holding the built-in entries.
Registry& Default();

}  // namespace pontrel::pkg::authz
