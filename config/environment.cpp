#include "config/environment.h"

#include <cstdlib>

namespace pontrel::config {

std::optional<std::string> GetProcessEnv(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

EnvLookup ProcessEnvLookup() { return &GetProcessEnv; }

}  // namespace pontrel::config
