#pragma once
// Where a plugin's executable comes from, and the checks a local executable
// passes before it runs.
//
// Commands, tested in this order (prefixes are case-sensitive): "oci://"
// (an OCI reference), "grpc://host:port" (a plugin that already runs; it is
// attached to, never started), "file://" followed by a path, or a plain path.
// A local path must sit below one of the allowed directories
// ("/opt/pontrel/plugins", "./plugins", "plugins/", relative ones taken
// against the working directory at each check) unless
// PONTREL_ALLOW_ALL_PLUGIN_PATHS is exactly "1".

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/procplugin/plugin_client.h"

namespace pontrel::plugins {

// A local executable that passed every check, opened without following a
// symbolic link. `fd` is owned by the holder; the file it refers to is the
// very file that was checked, so a file swapped in at the path after the
// check never runs.
struct ValidatedExecutable {
  int fd = -1;
  std::string path;  // absolute and clean
};

// Checks in order: shell metacharacters, making the path absolute, the
// allowed directories, the file's own status without following links, a
// symbolic link, the execute bits. Texts (each with its emoji prefix):
//   "🔒 SECURITY: Plugin command contains shell metacharacters: %s"
//   "🔒 SECURITY: Cannot resolve plugin path: %w"
//   "🔒 SECURITY: Plugin path '%s' is not in allowed directories. Use oci:// or grpc:// schemes for external plugins"
//   "🔒 SECURITY: Plugin executable not found: %s", "🔒 SECURITY: Cannot stat plugin file: %w"
//   "🔒 SECURITY: Plugin cannot be a symbolic link for security reasons: %s"
//   "🔒 SECURITY: Plugin file is not executable: %s"
// and, when the file at the path changed between the check and the open,
// "🔒 SECURITY: Plugin executable changed during validation: %s".
Result<ValidatedExecutable> ValidatePluginPath(std::string_view path);

// True when the absolute path lies below an allowed directory (its relative
// path from the directory does not begin with ".."), or when all paths are
// allowed (then with a warning on every call).
bool IsPathInAllowedDirectories(std::string_view absolute_path);

// "grpc://host:port" → a TCP reattach configuration with pid 0. A host that
// is no IP literal is looked up. Errors: "invalid gRPC address format '%s':
// %w", "invalid port in gRPC address '%s': %w", "failed to resolve gRPC
// address '%s': %w" (the address without the prefix).
Result<platform::procplugin::ReattachConfig> ParseGRPCReattachConfig(std::string_view command);

}  // namespace pontrel::plugins
