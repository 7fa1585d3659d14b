/*
 * Reads ptl's settings from a file into a CLIConfig. LoadConfigFile reads the whole file, Decode
 * parses the text as YAML whatever the extension, and ParseErrorPrefix uses the extension only to
 * word a parse failure.
 */
#include "ptl/config_file.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pontrel::ptl {
namespace {

// Looks at the file name alone, so a dot in a directory name does not count, and ignores ASCII
// case: "ptl.JSON" is reported as JSON.
std::string ParseErrorPrefix(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == ".yml" || extension == ".yaml") return "failed to parse YAML config: ";
  if (extension == ".json") return "failed to parse JSON config: ";
  return "failed to parse config (unknown format, tried YAML): ";
}

Result<CLIConfig> Decode(const std::string& text) {
  CLIConfig config;
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsDefined() || root.IsNull()) return config;
    if (!root.IsMap()) return Fail("the document is not a mapping of settings");
    const std::pair<const char*, std::string*> keys[] = {
        {"url", &config.url}, {"token", &config.token}, {"format", &config.format}};
    for (const auto& [key, field] : keys) {
      const YAML::Node value = root[key];
      if (!value.IsDefined() || value.IsNull()) continue;
      // Scalar gives the text as written, so an unquoted number such as 8080 is accepted as the
      // string "8080".
      if (!value.IsScalar()) return Fail(std::string("the value of \"") + key + "\" is not a string");
      *field = value.Scalar();
    }
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  return config;
}

}  // namespace

Result<CLIConfig> LoadConfigFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return Fail("config file does not exist");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // Opening a directory as a stream can succeed, so that case is tested separately. An empty file
  // passes: inserting nothing marks text as failed, not in, and Decode then returns an empty
  // config.
  if (!in || in.bad() || std::filesystem::is_directory(path, ec)) {
    const int error = errno;
    return Fail("failed to read config file: " + path + ": " +
                (std::filesystem::is_directory(path, ec) ? "is a directory" : std::strerror(error)));
  }
  auto config = Decode(text.str());
  if (!config) return Fail(ParseErrorPrefix(path) + config.error().message);
  return config;
}

}  // namespace pontrel::ptl
