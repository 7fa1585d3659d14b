#include "pkg/ociplugins/oci_reference.h"

#include <re2/re2.h>

#include "platform/text/format.h"

namespace pontrel::pkg::ociplugins {
namespace {

using platform::text::Errorf;

// Captures registry, repository, digest, tag and query in the order ParseOCICommand lists its
// outputs. The registry runs to the first slash, so "localhost:5000" keeps its port. Digest and
// tag are alternatives, so at most one is filled.
const RE2& RefPattern() {
  static const RE2 re(R"(^oci://([^/]+)/([^@:?]+)(?:@([^?]+)|:([^?]+))?(?:\?(.+))?$)");
  return re;
}

// Keeps empty pieces and returns at least one element: "a//b" gives three parts and "" gives one
// empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

bool ValidArchitecture(std::string_view arch) {
  std::vector<std::string> parts = Split(arch, '/');
  if (parts.size() != 2) return false;
  const bool os_ok = parts[0] == "linux" || parts[0] == "darwin" || parts[0] == "windows";
  const bool cpu_ok = parts[1] == "amd64" || parts[1] == "arm64" || parts[1] == "386" || parts[1] == "arm";
  return os_ok && cpu_ok;
}

// Decodes a query as key=value pairs joined by "&", with percent-escapes and
// "+"; a bad escape or a ";" separator is refused.
Result<std::map<std::string, std::string>> DecodeQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view s) -> Result<std::string> {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '+') {
        r += ' ';
      } else if (c == '%') {
        auto hex = [](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          return -1;
        };
        // A missing digit counts as a bad one, so a trailing "%2" fails instead of reading past
        // the end. For "%2F", hi is 2 and lo is 15, giving 47, the slash.
        int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return Fail(Errorf("invalid URL escape %q", s.substr(i, 3)));
        r += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        r += c;
      }
    }
    return r;
  };
  for (const std::string& pair : Split(query, '&')) {
    if (pair.empty()) continue;
    // Tested before decoding, so an escaped semicolon, "%3B", is still accepted in a key or value.
    if (pair.find(';') != std::string::npos) return Fail("invalid semicolon separator in query");
    size_t eq = pair.find('=');
    // Without "=", eq is npos: the whole pair becomes the key and the value is empty.
    Result<std::string> key = decode(std::string_view(pair).substr(0, eq));
    if (!key) return Fail(key.error());
    Result<std::string> value = decode(eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1));
    if (!value) return Fail(value.error());
    // try_emplace leaves an existing entry alone, so the first value of a repeated key wins.
    out.try_emplace(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace

std::string OCIReference::FullReference() const {
  if (!digest.empty()) return registry + "/" + repository + "@" + digest;
  if (!tag.empty()) return registry + "/" + repository + ":" + tag;
  return registry + "/" + repository + ":latest";
}

std::string OCIReference::FullRepo() const { return registry + "/" + repository; }

Result<std::pair<OCIReference, OCIPluginParams>> ParseOCICommand(std::string_view command) {
  if (!command.starts_with("oci://")) return Fail(InvalidOCIReference(command, "must start with 'oci://'"));
  std::string registry, repository, digest, tag, query;
  // Optional groups that took no part in the match leave their strings empty, which the code below
  // reads as absent.
  if (!RE2::FullMatch(command, RefPattern(), &registry, &repository, &digest, &tag, &query)) {
    return Fail(InvalidOCIReference(
        command, "invalid format, expected oci://registry/repository[@digest|:tag][?params]"));
  }
  OCIReference ref{std::move(registry), std::move(repository), std::move(digest), std::move(tag), {}};
  if (ref.digest.empty() && ref.tag.empty()) ref.tag = "latest";
  if (!query.empty()) {
    Result<std::map<std::string, std::string>> params = DecodeQuery(query);
    if (!params) {
      return Fail(InvalidOCIReference(command, "invalid query parameters: " + params.error().message()));
    }
    ref.params = std::move(*params);
  }
  OCIPluginParams params;
  // Reads ref.params, so every lookup must come before ref is moved into the result. A missing key
  // and an empty value look the same here, so "?arch=" also gets the runtime platform.
  auto param = [&](const char* key) {
    auto it = ref.params.find(key);
    return it == ref.params.end() ? std::string() : it->second;
  };
  params.architecture = param("arch");
  if (params.architecture.empty()) params.architecture = RuntimePlatform();
  params.public_key = param("pubkey");
  params.auth_config = param("auth");
  if (!ValidArchitecture(params.architecture)) {
    return Fail(InvalidOCIReference(command, "invalid architecture format: " + params.architecture));
  }
  return std::pair{std::move(ref), std::move(params)};
}

std::string RuntimePlatform() {
#if defined(__aarch64__)
  constexpr const char* cpu = "arm64";
#elif defined(__x86_64__)
  constexpr const char* cpu = "amd64";
#elif defined(__i386__)
  constexpr const char* cpu = "386";
#elif defined(__arm__)
  constexpr const char* cpu = "arm";
#else
  // ValidArchitecture refuses "linux/unknown", so on such a processor ParseOCICommand succeeds
  // only when the command names an arch itself.
  constexpr const char* cpu = "unknown";
#endif
  return std::string("linux/") + cpu;
}

// Equality is tested first, so a platform outside the known lists, such as "linux/mips", still
// matches itself. Otherwise both sides need exactly two parts and the same os. The arm64 rule is
// one-way: an amd64 runtime refuses an arm64 plugin.
bool IsCompatibleArchitecture(std::string_view plugin, std::string_view runtime) {
  if (plugin == runtime) return true;
  std::vector<std::string> p = Split(plugin, '/');
  std::vector<std::string> r = Split(runtime, '/');
  if (p.size() != 2 || r.size() != 2 || p[0] != r[0]) return false;
  if (r[1] == "arm64") return p[1] == "amd64" || p[1] == "arm64";
  return p[1] == r[1];
}

// Errorf only formats the text here; its message goes into a new Error so that the kind the
// predicates test can be set.
Error InvalidOCIReference(std::string_view reference, std::string_view reason) {
  return Error(Errorf("invalid OCI reference %q: %s", reference, reason).message(),
               ErrorKind::kInvalidArgument);
}

Error RegistryNotAllowed(std::string_view registry, const std::vector<std::string>& allowed) {
  return Error(Errorf("registry %q is not allowed (allowed: %v)", registry, allowed).message(),
               ErrorKind::kPermissionDenied);
}

Error SignatureVerificationFailed(std::string_view reference, std::string_view reason) {
  return Error(Errorf("signature verification failed for %q: %s", reference, reason).message(),
               ErrorKind::kUnauthenticated);
}

Error PluginNotFound(std::string_view reference) {
  return Error(Errorf("plugin not found: %q", reference).message(), ErrorKind::kNotFound);
}

Error IncompatibleArchitecture(std::string_view plugin_arch, std::string_view runtime_arch) {
  return Error(Errorf("plugin architecture %q is incompatible with runtime architecture %q",
                      plugin_arch, runtime_arch)
                   .message(),
               ErrorKind::kNotImplemented);
}

bool IsInvalidOCIReference(const Error& e) { return e.Is(ErrorKind::kInvalidArgument); }
bool IsRegistryNotAllowed(const Error& e) { return e.Is(ErrorKind::kPermissionDenied); }
bool IsSignatureVerificationFailed(const Error& e) { return e.Is(ErrorKind::kUnauthenticated); }
bool IsPluginNotFound(const Error& e) { return e.Is(ErrorKind::kNotFound); }
bool IsIncompatibleArchitecture(const Error& e) { return e.Is(ErrorKind::kNotImplemented); }

}  // namespace pontrel::pkg::ociplugins
