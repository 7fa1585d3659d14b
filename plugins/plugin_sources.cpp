/*
 * Turns a plugin command into something that can be started or connected to. For a local
 * executable, the path is checked as text, made absolute, matched against the allowed directories
 * and then checked on disk, ending in an open descriptor tied to the checked file. For a gRPC
 * address, host and port are split, validated and resolved to a numeric address in a reattach
 * configuration. Both routes report a problem as an error result, and no state is kept between
 * calls.
 */
#include "plugins/plugin_sources.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "logger/logger.h"
#include "platform/text/format.h"

namespace pontrel::plugins {
namespace {

using platform::text::Errorf;

// The relative entries are resolved against the working directory on each check, so what they
// allow moves with it.
constexpr std::string_view kAllowedDirectories[] = {"/opt/pontrel/plugins", "./plugins",
                                                    "plugins/"};
constexpr std::string_view kShellMetacharacters = ";&|$(){}[]<>?*!~`\\";

// Lexical clean of an absolute path: no ".", "..", repeated or trailing
// slashes (".." at the root stays at the root).
std::string Clean(std::string_view path) {
  // Parts act as a stack: "/a/./b//../c/" pushes a and b, pops b at "..", pushes c, and gives
  // "/a/c".
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// A relative path is joined to the working directory before cleaning: with "/srv" as that
// directory, "plugins/" becomes "/srv/plugins".
Result<std::string> Absolute(std::string_view path) {
  if (path.starts_with('/')) return Clean(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(std::strerror(errno));
  return Clean(std::string(buf) + "/" + std::string(path));
}

// Only the exact value "1" counts; "true" or an empty value leaves the directory check on.
bool AllowAll() {
  const char* v = std::getenv("PONTREL_ALLOW_ALL_PLUGIN_PATHS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

bool IsPathInAllowedDirectories(std::string_view absolute_path) {
  if (AllowAll()) {
    logger::Warn().Msg(
        "⚠️ WARNING: PONTREL_ALLOW_ALL_PLUGIN_PATHS is set - all plugin paths are allowed, "
        "disabling security checks");
    return true;
  }
  std::string target = Clean(absolute_path);
  for (std::string_view dir : kAllowedDirectories) {
    Result<std::string> base = Absolute(dir);
    // An entry that cannot be resolved is skipped, which can only narrow what is allowed.
    if (!base) continue;
    std::string rel;
    if (target == *base) {
      rel = ".";
    } else if (*base == "/") {
      // A root base needs its own case, because the prefix test below would look for "//" and
      // match no cleaned path.
      rel = target.substr(1);
    } else if (target.starts_with(*base + "/")) {
      // The added slash makes the match end at a whole component, so "/opt/pontrel/plugins-old/x"
      // does not pass as part of "/opt/pontrel/plugins".
      rel = target.substr(base->size() + 1);
    } else {
      continue;  // the relative path would climb out with ".."
    }
    if (!rel.starts_with("..")) return true;
  }
  return false;
}

// Runs the text checks before touching the file. On success the descriptor is still open and
// passes to the caller inside the result; on failure none is left open.
Result<ValidatedExecutable> ValidatePluginPath(std::string_view path) {
  if (path.find_first_of(kShellMetacharacters) != std::string_view::npos) {
    return Fail(Errorf("🔒 SECURITY: Plugin command contains shell metacharacters: %s", path));
  }
  Result<std::string> abs = Absolute(path);
  if (!abs) return Fail(Wrap("🔒 SECURITY: Cannot resolve plugin path", abs.error()));
  if (!IsPathInAllowedDirectories(*abs)) {
    return Fail(Errorf(
        "🔒 SECURITY: Plugin path '%s' is not in allowed directories. Use oci:// or grpc:// "
        "schemes for external plugins",
        *abs));
  }
  struct stat st;
  // lstat describes the link itself where stat would follow it, and without that the symbolic link
  // test below could not fire.
  if (::lstat(abs->c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(Errorf("🔒 SECURITY: Plugin executable not found: %s", *abs));
    return Fail(Errorf("🔒 SECURITY: Cannot stat plugin file: %s", std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return Fail(
        Errorf("🔒 SECURITY: Plugin cannot be a symbolic link for security reasons: %s", *abs));
  }
  // One execute bit of the three is enough; this does not tell whether the current process may run
  // the file.
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return Fail(Errorf("🔒 SECURITY: Plugin file is not executable: %s", *abs));
  }
  // What runs is this descriptor (fexecve), so the file checked above must
  // be the file opened here: O_NOFOLLOW refuses a link put in its place,
  // and the identity check a file renamed over it.
  int fd = ::open(abs->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // Device and inode together identify the file. The regular-file test also turns away
  // directories, which usually carry execute bits and so get past the mode check. The order
  // matters: fstat needs a valid descriptor, and opened is filled only once fstat has succeeded.
  struct stat opened;
  if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode)) {
    if (fd >= 0) ::close(fd);
    return Fail(Errorf("🔒 SECURITY: Plugin executable changed during validation: %s", *abs));
  }
  logger::Debug().Str("plugin_path", *abs).Msg("✅ Plugin path security validation passed");
  return ValidatedExecutable{fd, *abs};
}

Result<platform::procplugin::ReattachConfig> ParseGRPCReattachConfig(std::string_view command) {
  std::string_view address = command;
  if (address.starts_with("grpc://")) address.remove_prefix(7);
  std::string host, port;
  auto format_error = [&](std::string_view why) {
    return Fail(Errorf("invalid gRPC address format '%s': address %s: %s", address, address, why));
  };
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return format_error("missing ']' in address");
    // In "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    host = std::string(address.substr(1, close - 1));
    std::string_view rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return format_error("missing port in address");
    port = std::string(rest.substr(1));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return format_error("missing port in address");
    // First and last colon must be the same one; a bare "::1:80" is refused because host and port
    // cannot be told apart without brackets.
    if (address.find(':') != colon) return format_error("too many colons in address");
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
  }
  int port_number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  // from_chars stops at the first character it cannot use, so the end test is what rejects "80x".
  // A number too large for int also lands here through ec, while "-1" parses and is left to the
  // range check.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) {
    return Fail(Errorf("invalid port in gRPC address '%s': strconv.Atoi: parsing %q: invalid syntax",
                       address, port));
  }
  if (port_number < 0 || port_number > 65535) {
    return Fail(Errorf("failed to resolve gRPC address '%s': address %d: invalid port", address,
                       port_number));
  }
  // An IP literal is used as it stands; any other host is looked up.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  // The numeric-only flag makes this call fail for a host name without asking a name server. An
  // empty host, as in ":50051", is passed as null, which getaddrinfo resolves to the loopback
  // address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // Clearing the flag permits a real lookup, which may block while the name is resolved.
    hints.ai_flags = 0;
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  }
  if (rc != 0 || found == nullptr) {
    return Fail(Errorf("failed to resolve gRPC address '%s': lookup %s: %s", address, host,
                       ::gai_strerror(rc)));
  }
  char ip[INET6_ADDRSTRLEN] = {0};
  std::string resolved;
  // Only the first result is used. An IPv6 address gets its brackets back so that the port stays
  // separable.
  if (found->ai_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, ip,
                sizeof ip);
    resolved = platform::text::Sprintf("[%s]:%d", ip, port_number);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, ip, sizeof ip);
    resolved = platform::text::Sprintf("%s:%d", ip, port_number);
  }
  ::freeaddrinfo(found);
  // The address stored is the resolved number and not the host name, so a later change in name
  // resolution does not affect this configuration.
  platform::procplugin::ReattachConfig config;
  config.protocol = "grpc";
  config.network = "tcp";
  config.address = resolved;
  config.pid = 0;
  return config;
}

}  // namespace pontrel::plugins
