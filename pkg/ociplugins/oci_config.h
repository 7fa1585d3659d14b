#pragma once
// The settings of the OCI plugin component and the two loaders that read
// registry credentials and public-key references from the process
// environment.
//
// Registry credentials: OCI_PLUGINS_REGISTRY_<ENTRY>_<FIELD>, where the
// entry is a registry host written in upper case with "_" for "." (or a name
// of one's own, given by a command's auth parameter) and the field one of
// USERNAME, PASSWORD (the token member), TOKEN, TOKENENV, PASSWORDENV,
// ENTITLEMENT, ENTITLEMENTENV, ENTITLEMENTUSERNAME.
//
// Public keys: "embedded:default" first, then OCI_PLUGINS_PUBKEY_1..20 as
// "env:<name>", other named OCI_PLUGINS_PUBKEY_<NAME> variables as
// "env:<name>", and OCI_PLUGINS_PUBKEY_FILE_<NAME> as "file:<path>".

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pontrel::pkg::ociplugins {

struct RegistryAuth {
  std::string username;
  std::string password_env;  // variable that holds the password
  std::string token;
  std::string token_env;     // variable that holds the token
  std::string entitlement;
  std::string entitlement_env;
  std::string entitlement_username;  // "token" when empty
};

struct OCIConfig {
  // Root of the cache.
  std::string cache_dir = "/var/lib/pontrel/plugins";
  // The cache evicts least recently used versions past this size, never
  // the executables of loaded plugins.
  int64_t max_cache_size = 1073741824;
  // Largest plugin layer accepted; below 1 counts as 536870912.
  int64_t max_plugin_size = 536870912;
  // The first entry verifies a reference that names no key.
  std::vector<std::string> default_public_keys;
  // When non-empty, the only registries used (exact match).
  std::vector<std::string> allowed_registries;
  std::map<std::string, RegistryAuth> registry_auth;
  // Deadline of every registry exchange and `cosign` run; a blob download's
  // idle time.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Carried for the settings' sake; nothing retries.
  int retry_attempts = 3;
  // Verify every pulled plugin before it is stored, and run cached ones
  // only when a verification of them passed.
  bool require_signature = true;
  // Registries spoken to over plain HTTP (also any "localhost:" or
  // "127.0.0.1:" with a port). No credentials go to them.
  std::vector<std::string> insecure_registries;
  // Period of the background cache collection; zero or less: none.
  std::chrono::milliseconds gc_interval = std::chrono::hours(24);
  // Entries kept per group by the collection.
  int keep_versions = 3;
};

// The defaults above, with both loaders run on the process environment.
OCIConfig DefaultOCIConfig();

// `environment` holds "NAME=value" entries in the environment's order; the
// overloads without it read the process environment.
std::map<std::string, RegistryAuth> LoadRegistryAuthFromEnv(const std::vector<std::string>& environment);
std::map<std::string, RegistryAuth> LoadRegistryAuthFromEnv();
std::vector<std::string> LoadPublicKeysFromEnv(const std::vector<std::string>& environment);
std::vector<std::string> LoadPublicKeysFromEnv();

// The process environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

}  // namespace pontrel::pkg::ociplugins
