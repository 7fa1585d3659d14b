#pragma once
// The optional configuration file of ptl: a YAML (or JSON) mapping with the
// string keys "url", "token" and "format". Other keys are ignored; an absent
// or empty key is returned empty, so it changes no setting.

#include <string>

#include "ptl/error.h"

namespace pontrel::ptl {

struct CLIConfig {
  std::string url;
  std::string token;
  std::string format;
};

// Errors: "config file does not exist", "failed to read config file: ...",
// and a parse failure named after the file's extension (".yml"/".yaml",
// ".json", anything else).
Result<CLIConfig> LoadConfigFile(const std::string& path);

}  // namespace pontrel::ptl
