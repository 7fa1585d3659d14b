#include "internal/config/env_file.h"

#include <cstdlib>

#include "config/dotenv.h"

namespace pontrel::internal::config {

Status LoadEnvFile(const std::string& path) {
  Result<pontrel::config::EnvEntries> entries = pontrel::config::ReadDotEnvFile(path);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& [key, value] : *entries) {
    // overwrite = 0: a variable already present wins, even when empty.
    if (::setenv(key.c_str(), value.c_str(), 0) != 0) {
      return Fail("failed to set " + key);
    }
  }
  return {};
}

}  // namespace pontrel::internal::config
