/*
 * Builds the default settings from one snapshot of the process environment, which both loaders
 * then scan. The loaders work on a plain list of entries, so they can also be run on a list made
 * by hand. They select variables by name prefix and pass over those that do not fit without
 * reporting them; neither can return an error.
 */
#include "pkg/ociplugins/oci_config.h"

#include <cctype>
#include <cstdlib>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace pontrel::pkg::ociplugins {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One leading sign is allowed, so "7", "+7" and "007" count as integers while "" and "+" do not.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Lookup(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& entry : env) {
    // The size test keeps the index of the "=" check in range, and that check demands the whole
    // name: looking up a name ending in "_1" does not match one ending in "_10".
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);  // the last one wins, as getenv sees it
    }
  }
  return value;
}

}  // namespace

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// OCI_PLUGINS_REGISTRY_REG_LOCAL_TOKENENV=MY_VAR splits at "_" into six parts. The first three are
// the prefix, the last is the field, and REG and LOCAL between them become the entry "reg.local",
// whose token_env is set to "MY_VAR".
std::map<std::string, RegistryAuth> LoadRegistryAuthFromEnv(const std::vector<std::string>& environment) {
  constexpr std::string_view kPrefix = "OCI_PLUGINS_REGISTRY_";
  std::map<std::string, RegistryAuth> out;
  for (const std::string& entry : environment) {
    if (!entry.starts_with(kPrefix)) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string value = entry.substr(eq + 1);
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t at = name.find('_', start);
      parts.push_back(name.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    // Five parts are the least that hold the prefix, an entry and a field.
    // OCI_PLUGINS_REGISTRY_TOKEN has four and is skipped.
    if (parts.size() < 5) continue;
    std::string field = Lower(parts.back());
    std::string entry_name;
    for (size_t i = 3; i + 1 < parts.size(); ++i) {
      if (!entry_name.empty()) entry_name += '.';
      entry_name += Lower(parts[i]);
    }
    std::string RegistryAuth::*member = nullptr;
    if (field == "username") member = &RegistryAuth::username;
    else if (field == "password" || field == "token") member = &RegistryAuth::token;
    else if (field == "tokenenv") member = &RegistryAuth::token_env;
    else if (field == "passwordenv") member = &RegistryAuth::password_env;
    else if (field == "entitlement") member = &RegistryAuth::entitlement;
    else if (field == "entitlementenv") member = &RegistryAuth::entitlement_env;
    else if (field == "entitlementusername") member = &RegistryAuth::entitlement_username;
    // Checked before the map is touched, so an unknown field does not create an empty entry.
    if (member == nullptr) continue;
    // The first field seen creates the entry and later ones add to it. PASSWORD and TOKEN share a
    // member, so whichever comes later in the environment stays.
    out[entry_name].*member = value;
  }
  return out;
}

std::map<std::string, RegistryAuth> LoadRegistryAuthFromEnv() {
  return LoadRegistryAuthFromEnv(ProcessEnvironment());
}

// Three separate passes fix the order of the result, whatever the order of the environment. That
// matters because the first entry is the default key.
std::vector<std::string> LoadPublicKeysFromEnv(const std::vector<std::string>& environment) {
  constexpr std::string_view kPrefix = "OCI_PLUGINS_PUBKEY_";
  constexpr std::string_view kFilePrefix = "OCI_PLUGINS_PUBKEY_FILE_";
  std::vector<std::string> keys = {"embedded:default"};
  // Probing by number yields the keys in numeric order. A variable numbered 21 is not reached
  // here, and the next loop drops it as a decimal integer.
  for (int n = 1; n <= 20; ++n) {
    std::string name = std::string(kPrefix) + std::to_string(n);
    if (!Lookup(environment, name).empty()) keys.push_back("env:" + name);
  }
  for (const std::string& entry : environment) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || !entry.starts_with(kPrefix)) continue;
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view rest = name.substr(kPrefix.size());
    if (eq + 1 == entry.size() || name.find("_FILE_") != std::string_view::npos) continue;
    if (rest.empty() || IsDecimalInteger(rest)) continue;
    keys.push_back("env:" + std::string(name));
  }
  for (const std::string& entry : environment) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || !entry.starts_with(kFilePrefix) || eq + 1 == entry.size()) continue;
    // Unlike the "env:" entries, which carry a variable's name, this one carries its value, the
    // path.
    keys.push_back("file:" + entry.substr(eq + 1));
  }
  return keys;
}

std::vector<std::string> LoadPublicKeysFromEnv() { return LoadPublicKeysFromEnv(ProcessEnvironment()); }

OCIConfig DefaultOCIConfig() {
  OCIConfig c;
  std::vector<std::string> env = ProcessEnvironment();
  c.default_public_keys = LoadPublicKeysFromEnv(env);
  c.registry_auth = LoadRegistryAuthFromEnv(env);
  return c;
}

}  // namespace pontrel::pkg::ociplugins
