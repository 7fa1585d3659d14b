#include "internal/api/handlers/plugin_command.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "pkg/netguard/netguard.h"

namespace pontrel::internal::api::handlers {
namespace {

constexpr size_t kMaxCommandBytes = 1024;
constexpr std::string_view kLock = "🔒 SECURITY: ";

// The command as an error text may show it: line breaks and tabs escaped,
// at most 256 bytes.
std::string ForLog(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  // The cut comes after the escaping, so the limit holds for the text shown: 200 line feeds become
  // 400 bytes, of which 256 stay.
  if (out.size() > 256) out.resize(256);
  return out;
}

Status Refuse(std::string_view what, std::string_view command = {}, bool with_command = false) {
  std::string text(kLock);
  text += what;
  if (with_command) text += ForLog(command);
  return std::unexpected(Error(text));
}

// Lexical clean: repeated slashes collapsed, "." elements dropped, no
// trailing slash; an empty path is ".".
std::string CleanPath(std::string_view path) {
  // Keeps ".." elements as they are; the caller refuses those before it cleans.
  // "/usr//local/./bin/x" gives the parts usr, local, bin and x, and so "/usr/local/bin/x".
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// With PLUGIN_BLOCK_INTERNAL_URLS "true", a host any of whose addresses is
// internal is refused; a name that does not resolve is refused too, since
// what it will resolve to later cannot be known.
bool HostAllowed(const std::string& host) {
  const char* block = std::getenv("PLUGIN_BLOCK_INTERNAL_URLS");
  // Any value but exactly "true" leaves the test off, and then no name is looked up.
  if (block == nullptr || std::string_view(block) != "true") return true;
  std::string bare = host;
  // A URL writes an IPv6 host in brackets, which getaddrinfo does not take: "[::1]" becomes "::1".
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(bare.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool allowed = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {0};
    if (a->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, ip, sizeof ip);
    } else if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, ip, sizeof ip);
    } else {
      continue;
    }
    if (pkg::netguard::IsInternalAddress(ip)) allowed = false;
  }
  ::freeaddrinfo(found);
  return allowed;
}

}  // namespace

Status ValidatePluginCommandForAPI(std::string_view command) {
  if (command.empty()) return Refuse("plugin command cannot be empty");
  if (command.size() > kMaxCommandBytes) {
    return Refuse("plugin command exceeds maximum length of 1024 characters");
  }
  if (command.find("../") != std::string_view::npos || command.find("..\\") != std::string_view::npos) {
    return Refuse("plugin command contains path traversal attempt: ", command, true);
  }
  // The NUL entry needs its length given: built from the bare literal it would be an empty view,
  // which find() locates in any command, and every command would be refused.
  constexpr std::string_view kDangerous[] = {";", "|", "&", "&&", "||", "`", "$(", "\n", "\r",
                                             std::string_view("\0", 1)};
  for (std::string_view seq : kDangerous) {
    if (command.find(seq) != std::string_view::npos) {
      return Refuse("plugin command contains potentially dangerous character sequence: ", command,
                    true);
    }
  }
  if (command.starts_with("file://")) {
    std::string_view path = command.substr(7);
    // Stricter than the test above, which needs a slash after the dots: "/opt/plugins/.." has none
    // there but is refused here.
    if (path.find("..") != std::string_view::npos) {
      return Refuse("file:// command contains path traversal: ", command, true);
    }
    const std::string clean = CleanPath(path);
    constexpr std::string_view kAllowed[] = {"/usr/bin/",  "/bin/",   "/usr/local/bin/",
                                             "./plugins/", "plugins/", "/opt/plugins/"};
    // The cleaned path has lost its trailing slash, so a directory itself does not match:
    // "/opt/plugins/" becomes "/opt/plugins" and is refused.
    for (std::string_view dir : kAllowed) {
      if (clean.starts_with(dir)) return {};
    }
    return Refuse("file:// command path not in allowed directories: ", command, true);
  }
  if (command.find("://") == std::string_view::npos) return {};
  std::string_view rest = command;
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t\v\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\v\f");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (field.find("://") == std::string_view::npos) continue;
    auto url = boost::urls::parse_uri_reference(field);
    if (!url || !url->has_scheme()) {
      return Refuse("plugin command contains invalid URL: ", command, true);
    }
    std::string host(url->encoded_host());
    if (!host.empty() && !HostAllowed(host)) {
      return Refuse("plugin command targets internal network address: ", command, true);
    }
    std::string scheme(url->scheme());
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "grpc" && scheme != "oci" && scheme != "http" && scheme != "https") {
      return Refuse("plugin command uses disallowed URL scheme: ", command, true);
    }
  }
  return {};
}

}  // namespace pontrel::internal::api::handlers
