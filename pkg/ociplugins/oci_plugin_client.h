#pragma once
// OCIPluginClient: the one object through which the gateway obtains plugin
// executables from OCI registries. Given a parsed "oci://" reference it
// answers from the local cache when the cached executable may run, and
// otherwise pulls the image, has its signature verified (by `cosign`, or a
// SecurityService when one is set), checks the platform, stores the
// executable and its metadata and returns where it lies.
//
// A cached executable may run only when its metadata records the SHA-256
// of its bytes and the file still hashes to it, and, when signatures are
// required, a verification of it passed. A cached file that fails the hash
// is removed (and fetched again by FetchPlugin); missing or unreadable
// metadata makes FetchPlugin fetch again. Registries outside a non-empty
// allowed list are refused by FetchPlugin and GetPlugin alike.
//
// Executables handed out through OpenExecutable stay pinned while the
// returned pin lives: the cache's size limit never evicts them.
//
// A background task collects the cache every gc_interval (none when it is
// zero or less). Thread-safe; the calls block (registry traffic, `cosign`):
// keep them off I/O threads.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/describe/class.hpp>

#include "pkg/ociplugins/content_storage.h"
#include "pkg/ociplugins/fetcher.h"
#include "pkg/ociplugins/oci_config.h"
#include "pkg/ociplugins/oci_reference.h"
#include "pkg/ociplugins/signature_verifier.h"
#include "platform/base/error.h"
#include "platform/time/time.h"

namespace pontrel::platform::http {
class Client;
}

namespace pontrel::pkg::ociplugins {

// An outside verification component; when set it replaces `cosign`.
class SecurityService {
 public:
  virtual ~SecurityService() = default;
  virtual Status VerifyBundle(std::string_view reference, std::string_view oidc_issuer,
                              std::string_view identity) = 0;
  virtual Status VerifySignature(std::string_view reference, std::string_view public_key) = 0;
  virtual Status VerifyWithPolicy(std::string_view reference, std::string_view policy_path) = 0;
};

// A plugin executable available in the cache.
struct LocalPlugin {
  OCIReference reference;  // digest filled in when fetched by tag
  OCIPluginParams params;
  std::string executable_path;
  std::string config_path;  // always empty
  std::string cache_dir;
  bool verified = false;
  platform::time::Time fetch_time{};
  std::optional<PluginConfig> config;
  std::string executable_sha256;
};
BOOST_DESCRIBE_STRUCT(LocalPlugin, (),
                      (reference, params, executable_path, config_path, cache_dir, verified, fetch_time,
                       config, executable_sha256))
PONTREL_JSON_FIELDS(LocalPlugin, {"executable_sha256", platform::json::kSkip})

// An opened, re-hashed executable: start it from `fd` (owned by the holder)
// so that what runs is what was checked.
struct OCIExecutable {
  int fd = -1;
  std::string path;
  std::shared_ptr<const void> pin;  // keeps the executable out of eviction
};

struct OCIClientOptions {
  // The client of all registry traffic; empty builds one over the upstream
  // address guard's validating transport.
  std::shared_ptr<platform::http::Client> http_client;
  // `cosign` as looked up on PATH, or a path to it.
  std::string cosign_program = "cosign";
  // Test only: lets credentials travel over plain HTTP to a fake registry.
  bool credentials_over_plain_http_for_test = false;
};

class OCIPluginClient : public std::enable_shared_from_this<OCIPluginClient> {
 public:
  // "failed to initialize storage: %w" when the cache cannot be created.
  static Result<std::shared_ptr<OCIPluginClient>> New(OCIConfig config, OCIClientOptions options = {});
  ~OCIPluginClient();
  OCIPluginClient(const OCIPluginClient&) = delete;
  OCIPluginClient& operator=(const OCIPluginClient&) = delete;

  const OCIConfig& config() const { return config_; }
  ContentStorage& storage() { return *storage_; }

  // Called once, before any fetch.
  void SetSecurityService(std::shared_ptr<SecurityService> service);

  // The fetch flow; an empty architecture in `params` becomes the runtime's.
  // Errors: "reference validation failed: %w" (RegistryNotAllowed), "failed
  // to pull plugin: %w", SignatureVerificationFailed, IncompatibleArchitecture,
  // "failed to store executable: %w".
  Result<LocalPlugin> FetchPlugin(const OCIReference& ref, OCIPluginParams& params);
  // Whether the cache holds an executable file for the digest.
  bool HasPlugin(std::string_view digest, std::string_view arch) const;
  // Cache only: the plugin when its cached executable may run, else an
  // error (kNotFound: absent, unverified or failing its hash).
  Result<LocalPlugin> GetPlugin(const OCIReference& ref, const OCIPluginParams& params);
  // Opens the plugin's executable, hashes it through the opened descriptor
  // against the recorded SHA-256 and pins it.
  Result<OCIExecutable> OpenExecutable(const LocalPlugin& plugin);

  Result<std::vector<LocalPlugin>> ListCached() const;
  Result<std::vector<LocalPlugin>> ListCachedByRegistry(std::string_view registry) const;
  Result<std::vector<LocalPlugin>> ListCachedByArchitecture(std::string_view arch) const;
  Status SetActivePlugin(std::string_view name, const OCIReference& ref, const OCIPluginParams& params);
  Result<std::string> GetActivePlugin(std::string_view name) const;
  // The cache's collection, then the size limit. "garbage collection failed: %w".
  Status GarbageCollect(int keep_versions);
  Result<int64_t> GetCacheSize() const;
  // Stops the background collection (waits up to 5 s for a run in progress).
  Status Close();

 private:
  OCIPluginClient(OCIConfig config, OCIClientOptions options);
  Result<LocalPlugin> CachedPlugin(const OCIReference& ref, const OCIPluginParams& params);
  Status Verify(const std::string& pinned_reference, const std::string& caller_reference,
                const OCIPluginParams& params);
  Status CheckAllowed(const OCIReference& ref) const;
  std::set<std::string> PinnedPaths() const;
  void EvictQuietly(const std::string& also_keep = {});
  void RunCollection(std::stop_token stop);

  const OCIConfig config_;
  const OCIClientOptions options_;
  std::unique_ptr<ContentStorage> storage_;
  std::unique_ptr<ORASFetcher> fetcher_;
  std::unique_ptr<SignatureVerifier> verifier_;
  std::shared_ptr<SecurityService> security_;  // set once before fetches

  mutable std::mutex pins_mu_;
  std::multiset<std::string> pins_;  // guarded by pins_mu_

  std::mutex gc_mu_;
  std::condition_variable_any gc_cv_;
  bool gc_stopped_ = true;  // guarded by gc_mu_
  std::jthread gc_;
};

// NewOCIPluginClient as the rest of the gateway calls it.
inline Result<std::shared_ptr<OCIPluginClient>> NewOCIPluginClient(OCIConfig config,
                                                                    OCIClientOptions options = {}) {
  return OCIPluginClient::New(std::move(config), std::move(options));
}

// What the plugin manager does for an "oci://" command: parse it ("failed
// to parse OCI command: %w"), take the cached executable when it may run,
// else fetch it ("failed to fetch OCI plugin: %w"), then open and pin it.
Result<OCIExecutable> OpenOCIPluginExecutable(OCIPluginClient& client, std::string_view command);

}  // namespace pontrel::pkg::ociplugins
