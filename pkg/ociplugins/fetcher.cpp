/*
 * Turns an image reference into the bytes of a plugin executable held in memory. Pull fills one
 * set of repository options, lets ConfigureAuth add credentials, resolves the name, narrows an
 * index to one manifest with SelectPlatformManifest, and then reads the config blob and the first
 * layer. Each size and platform check comes before the download it guards. A failure returns at
 * once, so a caller never sees a half-filled PullResult, though its config may be absent.
 */
#include "pkg/ociplugins/fetcher.h"

#include <cstdio>
#include <cstdlib>

#include "platform/json/reader.h"
#include "platform/oci/repository.h"
#include "platform/text/format.h"

namespace pontrel::pkg::ociplugins {
namespace {

using platform::text::Errorf;
using platform::text::Sprintf;
namespace oci = platform::oci;

// An unset variable and one set to nothing both come back empty, so the emptiness checks in
// ConfigureAuth reject them alike.
std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// Configured entries are compared as whole strings, so an entry without a port does not cover the
// same host with one. The two loopback prefixes include the colon, so a bare "localhost" gets
// plain HTTP only if it is listed.
bool UsePlainHTTP(const OCIConfig& config, const std::string& registry) {
  for (const std::string& r : config.insecure_registries) {
    if (r == registry) return true;
  }
  return registry.starts_with("localhost:") || registry.starts_with("127.0.0.1:");
}

// Fills the repository's credentials for the reference. The lines on
// standard output name entries and flags, never a credential.
Status ConfigureAuth(const OCIConfig& config, const OCIReference& ref, const OCIPluginParams& params,
                     oci::RepositoryOptions& o) {
  std::fputs(Sprintf("[OCI Auth] configureAuth: registry=%q authConfigName=%q available_auths=%d\n",
                     ref.registry, params.auth_config, config.registry_auth.size())
                 .c_str(),
             stdout);
  for (const auto& [name, auth] : config.registry_auth) {
    std::fputs(Sprintf("[OCI Auth]   available key: %q\n", name).c_str(), stdout);
  }
  // A named auth entry replaces the registry host as the lookup key. There is no second lookup by
  // host when the name is missing; the pull then goes on without credentials.
  const std::string& key = params.auth_config.empty() ? ref.registry : params.auth_config;
  auto it = config.registry_auth.find(key);
  if (it == config.registry_auth.end()) {
    std::fputs(Sprintf("[OCI Auth] NO auth found for registry %q - using anonymous access\n", ref.registry).c_str(),
               stdout);
    std::fflush(stdout);
    return {};
  }
  const RegistryAuth& a = it->second;
  std::fputs(Sprintf("[OCI Auth] auth found: entitlement=%t entitlementEnv=%t token=%t username=%t\n",
                     !a.entitlement.empty(), !a.entitlement_env.empty(), !a.token.empty(), !a.username.empty())
                 .c_str(),
             stdout);
  std::fflush(stdout);
  // The order of the branches is the precedence: entitlement, then token, then username. Each
  // branch returns, so an entry with both an entitlement and a token uses the entitlement alone.
  if (!a.entitlement.empty() || !a.entitlement_env.empty()) {
    // A named variable wins over the literal value, with no fallback. If entitlement_env names an
    // unset variable, the pull fails even when entitlement itself is filled.
    std::string token = !a.entitlement_env.empty() ? Getenv(a.entitlement_env) : a.entitlement;
    if (token.empty()) return Fail("entitlement token authentication configured but token is empty");
    o.credentials = oci::Credentials{a.entitlement_username.empty() ? "token" : a.entitlement_username, token};
    o.basic_always = true;
    return {};
  }
  if (!a.token.empty() || !a.token_env.empty()) {
    std::string token = !a.token_env.empty() ? Getenv(a.token_env) : a.token;
    if (token.empty()) return Fail("token authentication configured but token is empty");
    o.credentials = oci::Credentials{"oauth2accesstoken", token};
    return {};
  }
  if (!a.username.empty()) {
    // A password can come only from the variable named by password_env, so a username without one
    // is an error, not an anonymous pull.
    std::string password = a.password_env.empty() ? std::string() : Getenv(a.password_env);
    if (password.empty()) return Fail("username authentication configured but password is empty");
    o.credentials = oci::Credentials{a.username, password};
    return {};
  }
  // Reached when the entry exists but has no entitlement, token or username, for example when only
  // password_env is set. That counts as empty credentials, not as a failure.
  o.credentials = oci::Credentials{};
  return {};
}

std::string PlatformOf(const oci::Platform& p) { return p.os + "/" + p.architecture; }

}  // namespace

// Two passes are needed because a single one could return a merely compatible entry that stands
// before an exact match. Entries without a platform are passed over in both, so an index holding
// only such entries fails with an empty list of offers.
Result<oci::Descriptor> SelectPlatformManifest(const oci::Index& index, std::string_view architecture) {
  if (index.manifests.empty()) return Fail("no manifests found in index");
  for (const oci::Descriptor& d : index.manifests) {
    if (d.platform && PlatformOf(*d.platform) == architecture) return d;
  }
  for (const oci::Descriptor& d : index.manifests) {
    if (d.platform && IsCompatibleArchitecture(PlatformOf(*d.platform), architecture)) return d;
  }
  std::string offered;
  for (const oci::Descriptor& d : index.manifests) {
    if (!d.platform) continue;
    if (!offered.empty()) offered += ", ";
    offered += PlatformOf(*d.platform);
  }
  return Fail(IncompatibleArchitecture(offered, architecture));
}

// The configuration is kept by reference and must outlive the fetcher. OCIPluginClient meets this
// by passing its own config_ member.
ORASFetcher::ORASFetcher(const OCIConfig& config, FetcherOptions options)
    : config_(config), options_(std::move(options)) {}

Result<PullResult> ORASFetcher::Pull(const OCIReference& ref, const OCIPluginParams& params) const {
  oci::RepositoryOptions o;
  o.registry = ref.registry;
  o.repository = ref.repository;
  o.plain_http = UsePlainHTTP(config_, ref.registry);
  o.client = options_.client;
  o.timeout = config_.timeout;
  o.credentials_over_plain_http_for_test = options_.credentials_over_plain_http_for_test;
  // Has to run before the repository is built, because the options are moved into it below.
  if (Status s = ConfigureAuth(config_, ref, params, o); !s) {
    return Fail(Wrap("failed to configure authentication", s.error()));
  }
  oci::Repository repo(std::move(o));
  // A digest wins over a tag when the reference has both; with neither, the tag "latest" is
  // resolved.
  const std::string name = !ref.digest.empty() ? ref.digest : !ref.tag.empty() ? ref.tag : "latest";
  const std::string arch = params.architecture.empty() ? "linux/amd64" : params.architecture;

  Result<oci::Descriptor> resolved = repo.Resolve(name);
  if (!resolved) return Fail(Wrap("failed to resolve reference", resolved.error()));
  PullResult out;
  // Recorded before an index is narrowed to one platform. If a tag resolves to index X and
  // manifest Y is chosen, resolved_digest is X while out.manifest describes Y; FetchPlugin uses X
  // for the signature and Y for the cache.
  out.resolved_digest = resolved->digest;
  oci::Descriptor manifest_desc = *resolved;
  if (oci::IsIndexMediaType(resolved->media_type)) {
    Result<std::string> content = repo.FetchManifest(*resolved);
    if (!content) return Fail(Wrap("failed to fetch index", content.error()));
    Result<oci::Index> index = oci::ParseIndex(*content);
    if (!index) return Fail(Wrap("failed to parse index", index.error()));
    Result<oci::Descriptor> chosen = SelectPlatformManifest(*index, arch);
    if (!chosen) return Fail(chosen.error());
    manifest_desc = *chosen;
  }
  Result<std::string> content = repo.FetchManifest(manifest_desc);
  if (!content) return Fail(Wrap("failed to fetch manifest", content.error()));
  Result<oci::Manifest> manifest = oci::ParseManifest(*content);
  if (!manifest) return Fail(Wrap("failed to parse manifest", manifest.error()));
  out.manifest = manifest_desc;

  if (manifest->config && manifest->config->size > 0) {
    // The limit is 1048576 bytes, and a config of exactly that size still passes. The cast cannot
    // wrap because the size is known to be positive here. A config that is absent or has size zero
    // is skipped without an error.
    if (static_cast<size_t>(manifest->config->size) > (1u << 20)) {
      return Fail(Wrap("failed to fetch config", Error(Errorf("config size %d exceeds 1 MiB", manifest->config->size))));
    }
    Result<std::string> config = repo.FetchBlob(*manifest->config);
    if (!config) return Fail(Wrap("failed to fetch config", config.error()));
    // A configuration that is not JSON leaves the plugin without one.
    if (Result<PluginConfig> parsed = platform::json::FromJson<PluginConfig>(*config)) {
      out.config = std::move(*parsed);
    }
  }

  if (manifest->layers.empty()) {
    return Fail(Wrap("failed to extract binary", Error("no layers found in manifest")));
  }
  const oci::Descriptor& layer = manifest->layers[0];
  auto os = layer.annotations.find("org.opencontainers.image.os");
  auto cpu = layer.annotations.find("org.opencontainers.image.arch");
  // The layer is checked only when both annotations are present; "linux" and "arm64" are joined to
  // "linux/arm64" and compared with the wanted platform. A layer lacking either one is accepted as
  // it is.
  if (os != layer.annotations.end() && cpu != layer.annotations.end()) {
    std::string layer_platform = os->second + "/" + cpu->second;
    if (!IsCompatibleArchitecture(layer_platform, arch)) {
      return Fail(Wrap("failed to extract binary", IncompatibleArchitecture(layer_platform, arch)));
    }
  }
  const int64_t limit = config_.max_plugin_size >= 1 ? config_.max_plugin_size : 536870912;
  // Tested on the declared size so that an oversized layer is refused before its download starts.
  // With max_plugin_size at 0 the limit is 536870912, and a layer of exactly that size passes.
  if (layer.size < 0 || layer.size > limit) {
    return Fail(Wrap("failed to extract binary",
                     Error(Errorf("plugin layer size %d exceeds the %d byte limit", layer.size, limit))));
  }
  Result<std::string> executable = repo.FetchBlob(layer);
  if (!executable) {
    return Fail(Wrap("failed to extract binary", Wrap("failed to fetch binary layer", executable.error())));
  }
  out.executable = std::move(*executable);
  // FetchPlugin records this string as the executable's SHA-256 and compares it with what HashFile
  // returns, so both must have the same textual form.
  out.executable_digest = layer.digest;
  return out;
}

}  // namespace pontrel::pkg::ociplugins
