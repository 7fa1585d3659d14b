/*
 * Joins the fetcher, the cache storage and the signature verifier, so that a plugin command ends
 * as an open descriptor on bytes whose hash was checked. OpenOCIPluginExecutable parses the
 * command and tries the cache, FetchPlugin pulls, verifies and stores on a miss, and
 * OpenExecutable hashes the file again and pins its path. Pins are shared between threads under
 * pins_mu_ and keep running plugins out of eviction. A background thread, started by New and
 * stopped by Close or the destructor, trims the cache at intervals.
 */
#include "pkg/ociplugins/oci_plugin_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "logger/logger.h"
#include "pkg/netguard/netguard.h"
#include "platform/http/client.h"
#include "platform/oci/image.h"
#include "platform/text/format.h"

namespace pontrel::pkg::ociplugins {
namespace {

using platform::text::Errorf;
using Clock = std::chrono::steady_clock;

// The executable's SHA-256, read through `fd` from its start.
Result<std::string> HashFd(int fd) {
  platform::oci::Sha256 hash;
  char buf[1 << 16];
  off_t off = 0;
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so OpenExecutable
    // can hand on the same descriptor still at its start. An interrupted read is retried at the
    // same offset.
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("failed to read executable: %s", std::strerror(errno)));
    if (n == 0) break;
    hash.Update(std::string_view(buf, static_cast<size_t>(n)));
    off += n;
  }
  return hash.Finish();
}

Result<std::string> HashFile(const std::string& path) {
  // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link, so a link put
  // in place of the executable is not followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Errorf("failed to open executable %s: %s", path, std::strerror(errno)));
  Result<std::string> h = HashFd(fd);
  ::close(fd);
  return h;
}

}  // namespace

OCIPluginClient::OCIPluginClient(OCIConfig config, OCIClientOptions options)
    : config_(std::move(config)), options_(std::move(options)) {}

Result<std::shared_ptr<OCIPluginClient>> OCIPluginClient::New(OCIConfig config, OCIClientOptions options) {
  // A client supplied by the caller is used as it is; otherwise one is built on the guard's
  // validating transport.
  if (!options.http_client) {
    platform::http::ClientOptions transport = netguard::Guard().ValidatingTransport();
    transport.connect_timeout = std::chrono::seconds(30);
    options.http_client = platform::http::Client::New(std::move(transport));
  }
  std::shared_ptr<OCIPluginClient> c(new OCIPluginClient(std::move(config), std::move(options)));
  Result<std::unique_ptr<ContentStorage>> storage = ContentStorage::New(c->config_.cache_dir, c->config_.max_cache_size);
  if (!storage) return Fail(Wrap("failed to initialize storage", storage.error()));
  c->storage_ = std::move(*storage);
  // The fetcher gets the client's own config_, not the parameter: the parameter has been moved
  // from, and the fetcher keeps a reference that must stay valid as long as it does.
  c->fetcher_ = std::make_unique<ORASFetcher>(
      c->config_, FetcherOptions{c->options_.http_client, c->options_.credentials_over_plain_http_for_test});
  c->verifier_ = std::make_unique<SignatureVerifier>(c->config_, c->options_.cosign_program);
  // Started last, because the thread uses storage_. The stopped mark is cleared before the thread
  // exists, so it cannot overwrite the mark the thread sets when it ends.
  if (c->config_.gc_interval.count() > 0) {
    c->gc_stopped_ = false;
    // The thread holds a raw pointer on purpose: a shared_ptr would keep the client alive, and the
    // destructor that stops the thread would never run.
    c->gc_ = std::jthread([raw = c.get()](std::stop_token stop) { raw->RunCollection(stop); });
  }
  return c;
}

// Joins without a time limit, since the thread uses members that are about to be destroyed. After
// a Close that joined, or with collection turned off, there is nothing to do.
OCIPluginClient::~OCIPluginClient() {
  if (gc_.joinable()) {
    gc_.request_stop();
    gc_.join();
  }
}

void OCIPluginClient::RunCollection(std::stop_token stop) {
  std::unique_lock lock(gc_mu_);
  for (;;) {
    // The predicate is always false, so a stray wakeup does not end the wait; only a stop request
    // or the full interval does. The first collection therefore runs one interval after the start,
    // 24 hours with the default.
    gc_cv_.wait_for(lock, stop, config_.gc_interval, [] { return false; });
    if (stop.stop_requested()) break;
    // Released while collecting so that Close can take gc_mu_ and start its timed wait. Held, it
    // would block Close for as long as the collection takes.
    lock.unlock();
    if (Status s = GarbageCollect(config_.keep_versions); !s) {
      logger::Error().Err(s.error()).Msg("Background garbage collection failed");
    }
    lock.lock();
  }
  logger::Info().Msg("Stopping background garbage collection");
  gc_stopped_ = true;
  gc_cv_.notify_all();
}

// Waits at most five seconds for the thread and reports success either way. After a timeout the
// thread stays joinable, so the destructor still waits for it; after a join, a second call returns
// at the first line.
Status OCIPluginClient::Close() {
  if (!gc_.joinable()) return {};
  logger::Info().Msg("Stopping OCI plugin client...");
  gc_.request_stop();
  std::unique_lock lock(gc_mu_);
  if (gc_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return gc_stopped_; })) {
    lock.unlock();
    gc_.join();
    logger::Info().Msg("Background garbage collection stopped");
  } else {
    logger::Warn().Msg("Timed out waiting for garbage collection to stop");
  }
  return {};
}

void OCIPluginClient::SetSecurityService(std::shared_ptr<SecurityService> service) {
  // Replaced without a lock, so it has to be set before other threads start to fetch.
  security_ = std::move(service);
  logger::Debug().Msg("Enterprise security service configured for OCI plugin client");
}

// An empty list allows every registry. Otherwise the host must equal an entry exactly, port
// included.
Status OCIPluginClient::CheckAllowed(const OCIReference& ref) const {
  if (config_.allowed_registries.empty()) return {};
  for (const std::string& r : config_.allowed_registries) {
    if (r == ref.registry) return {};
  }
  return Fail(Wrap("reference validation failed", RegistryNotAllowed(ref.registry, config_.allowed_registries)));
}

// A reference with only a tag has no digest and so never counts as cached, which makes
// OpenOCIPluginExecutable pull it each time.
bool OCIPluginClient::HasPlugin(std::string_view digest, std::string_view arch) const {
  if (digest.empty()) return false;
  return storage_->HasExecutable(digest, arch);
}

// The cache is keyed by digest and architecture, so a tag alone is a miss. A hit must also have
// readable metadata with a recorded hash, a past verification if signatures are required, and a
// file that still has that hash. FetchPlugin treats a failure here as a reason to pull again.
Result<LocalPlugin> OCIPluginClient::CachedPlugin(const OCIReference& ref, const OCIPluginParams& params) {
  const std::string full = ref.FullReference();
  if (ref.digest.empty() || !storage_->HasExecutable(ref.digest, params.architecture)) {
    return Fail(PluginNotFound(full));
  }
  auto refuse = [&](std::string_view why) {
    // The formatted message is wrapped again to give it the kNotFound kind, so an unusable copy
    // looks to callers like an absent one.
    return Fail(Error(Errorf("cached plugin %q cannot be used: %s", full, why).message(), ErrorKind::kNotFound));
  };
  Result<PluginMetadata> meta = storage_->LoadMetadata(ref.digest, params.architecture);
  if (!meta) {
    logger::Warn().Err(meta.error()).Str("reference", full).Msg("Failed to load cached metadata");
    return refuse("its metadata is missing or unreadable");
  }
  if (meta->executable_sha256.empty()) return refuse("its metadata records no executable digest");
  // A copy stored while signatures were not required is refused once they are, and FetchPlugin
  // then pulls and verifies it anew.
  if (config_.require_signature && !meta->verified) return refuse("it was never verified");
  std::string path = storage_->GetExecutablePath(ref.digest, params.architecture);
  Result<std::string> hash = HashFile(path);
  if (!hash) return refuse(hash.error().message());
  if (*hash != meta->executable_sha256) {
    // Changed on disk since it was stored: never run it, and make room for
    // a fresh copy.
    logger::Warn().Str("reference", full).Str("path", path).Msg(
        "Cached plugin executable does not match its recorded digest - removing it");
    if (Status s = storage_->RemoveExecutable(ref.digest, params.architecture); !s) {
      logger::Warn().Err(s.error()).Msg("Failed to remove tampered plugin executable");
    }
    return refuse("executable does not match its recorded SHA-256");
  }
  // Keeps the entry recent for eviction. A failure here is only logged, since the copy itself has
  // passed its checks.
  if (Status s = storage_->UpdateLastAccessed(ref.digest, params.architecture); !s) {
    logger::Warn().Err(s.error()).Msg("Failed to update last accessed time");
  }
  LocalPlugin p;
  p.reference = ref;
  p.params = params;
  p.executable_path = path;
  p.cache_dir = config_.cache_dir;
  p.verified = meta->verified;
  p.fetch_time = meta->fetch_time;
  p.config = meta->config;
  p.executable_sha256 = meta->executable_sha256;
  return p;
}

// Looks only in the cache and never pulls. The allow-list comes first, so a plugin cached from a
// registry that is no longer allowed is refused as well.
Result<LocalPlugin> OCIPluginClient::GetPlugin(const OCIReference& ref, const OCIPluginParams& params) {
  if (Status s = CheckAllowed(ref); !s) return Fail(s.error());
  return CachedPlugin(ref, params);
}

// The pinned reference is what gets verified; the caller's own form appears only in logs and
// errors, where it can be recognised. A configured security service replaces the built-in
// verifier, and there is no fallback from one to the other.
Status OCIPluginClient::Verify(const std::string& pinned_reference, const std::string& caller_reference,
                               const OCIPluginParams& params) {
  Status s;
  if (security_) {
    logger::Debug().Str("reference", caller_reference).Msg("Using enterprise security service for signature verification");
    s = security_->VerifySignature(pinned_reference, params.public_key);
  } else {
    logger::Debug().Str("reference", caller_reference).Msg("Using built-in verifier for signature verification (CE mode)");
    s = verifier_->Verify(pinned_reference, params.public_key);
  }
  if (!s) return Fail(SignatureVerificationFailed(caller_reference, s.error().message()));
  logger::Debug().Str("reference", caller_reference).Msg("Signature verification passed");
  return {};
}

Result<LocalPlugin> OCIPluginClient::FetchPlugin(const OCIReference& ref, OCIPluginParams& params) {
  const Clock::time_point start = Clock::now();
  const std::string full = ref.FullReference();
  logger::Info().Str("reference", full).Str("architecture", params.architecture).Msg("Fetching OCI plugin");
  if (Status s = CheckAllowed(ref); !s) return Fail(s.error());
  // Must be settled before the cache lookup and the pull: the architecture is part of the cache
  // key, and Pull would take an empty one as "linux/amd64" whatever this machine is. The caller's
  // params are changed too.
  if (params.architecture.empty()) params.architecture = RuntimePlatform();

  if (Result<LocalPlugin> hit = CachedPlugin(ref, params)) {
    logger::Debug().Str("reference", full).Msg("Plugin found in cache");
    return hit;
  }

  Result<PullResult> pulled = fetcher_->Pull(ref, params);
  if (!pulled) return Fail(Wrap("failed to pull plugin", pulled.error()));
  // A tag is stored under the digest of the chosen platform manifest, so a later command can find
  // it by that digest. A reference given by digest keeps its own, even if it names an index.
  OCIReference stored = ref;
  if (stored.digest.empty()) {
    stored.digest = pulled->manifest.digest;
    stored.tag.clear();
  }

  bool verified = false;
  if (config_.require_signature) {
    // What is verified is what was pulled: a tag is pinned to the digest the
    // registry resolved it to during this pull.
    OCIReference pinned = ref;
    if (pinned.digest.empty()) {
      // This is the digest the tag resolved to, which for a multi-platform image is the index's
      // and not the chosen manifest's. A signature on the index therefore covers the pull.
      pinned.digest = pulled->resolved_digest;
      pinned.tag.clear();
    }
    // Comes before anything is written, so a plugin that fails verification never reaches the
    // cache.
    if (Status s = Verify(pinned.FullReference(), full, params); !s) return Fail(s.error());
    verified = true;
  } else {
    logger::Debug().Str("reference", full).Msg("Signature verification skipped (disabled)");
  }

  // Applies only if the image's configuration names an architecture. It also covers a
  // single-manifest image whose layer has no platform annotations, which Pull accepts unchecked.
  if (pulled->config && !pulled->config->arch.empty()) {
    std::string image_platform = pulled->config->os + "/" + pulled->config->arch;
    if (!IsCompatibleArchitecture(image_platform, params.architecture)) {
      return Fail(IncompatibleArchitecture(image_platform, params.architecture));
    }
  }

  // A file already under this name that is not these bytes (changed on
  // disk) is replaced, since an executable is otherwise never rewritten.
  if (storage_->HasExecutable(stored.digest, params.architecture)) {
    Result<std::string> have = HashFile(storage_->GetExecutablePath(stored.digest, params.architecture));
    // A file that cannot be read counts as different and is removed too.
    if (!have || *have != pulled->executable_digest) {
      (void)storage_->RemoveExecutable(stored.digest, params.architecture);
    }
  }
  Result<std::string> path = storage_->StoreExecutable(stored.digest, params.architecture, pulled->executable);
  if (!path) return Fail(Wrap("failed to store executable", path.error()));

  PluginMetadata meta;
  meta.reference = stored;
  meta.params = params;
  meta.fetch_time = platform::time::Now();
  meta.last_accessed = meta.fetch_time;
  meta.config = pulled->config;
  meta.verified = verified;
  meta.size = static_cast<int64_t>(pulled->executable.size());
  meta.version = pulled->config ? pulled->config->version : std::string();
  // This is the digest from the pull, not a hash of the file just written, so a damaged write
  // shows up at the next check of the file.
  meta.executable_sha256 = pulled->executable_digest;
  // A failure is only logged, because the plugin can still run from the result below. Without
  // metadata, CachedPlugin refuses the copy and the next use pulls it again.
  if (Status s = storage_->StoreMetadata(stored.digest, params.architecture, meta); !s) {
    logger::Warn().Err(s.error()).Str("reference", full).Msg("Failed to store plugin metadata");
  }
  // The new file is not pinned until OpenExecutable runs, so its path is passed along to keep this
  // eviction from removing it.
  EvictQuietly(*path);

  LocalPlugin p;
  p.reference = stored;
  p.params = params;
  p.executable_path = *path;
  p.cache_dir = config_.cache_dir;
  p.verified = verified;
  p.fetch_time = meta.fetch_time;
  p.config = pulled->config;
  p.executable_sha256 = pulled->executable_digest;
  logger::Info()
      .Str("reference", full)
      .Str("executable_path", *path)
      .Str("fetch_time", Errorf("%v", Clock::now() - start).message())
      .Msg("OCI plugin fetched successfully");
  return p;
}

// Opens first and then hashes through that same descriptor, so replacing the file at the path
// afterwards does not change what the caller holds. On a mismatch the descriptor is closed here;
// on success it goes out in the result.
Result<OCIExecutable> OCIPluginClient::OpenExecutable(const LocalPlugin& plugin) {
  if (plugin.executable_sha256.empty()) {
    return Fail(Errorf("plugin %q has no recorded executable digest", plugin.reference.FullReference()));
  }
  int fd = ::open(plugin.executable_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(Errorf("failed to open executable %s: %s", plugin.executable_path, std::strerror(errno)));
  Result<std::string> hash = HashFd(fd);
  // A failed read ends with the same message as a wrong hash.
  if (!hash || *hash != plugin.executable_sha256) {
    ::close(fd);
    return Fail(Errorf("executable %s does not match its recorded SHA-256", plugin.executable_path));
  }
  std::string path = plugin.executable_path;
  {
    std::lock_guard lock(pins_mu_);
    pins_.insert(path);
  }
  // The pin may outlive the client (a loaded plugin's record), so it only
  // reaches the client while the client lives.
  OCIExecutable exe{fd, path, nullptr};
  // The pin carries no data of use to its holder; releasing its last copy runs the deleter, which
  // unpins the path. weak_from_this works only for a client owned by a shared_ptr, as New
  // provides.
  exe.pin = std::shared_ptr<const void>(new std::string(path), [weak = weak_from_this()](const void* p) {
    const auto* s = static_cast<const std::string*>(p);
    if (std::shared_ptr<OCIPluginClient> self = weak.lock()) {
      // The locked pointer outlives this guard, so the mutex is released before the client can be
      // destroyed by dropping what may be its last reference.
      std::lock_guard lock(self->pins_mu_);
      // Erasing through the iterator removes one entry, whereas erasing by value would remove all
      // that equal the path.
      if (auto it = self->pins_.find(*s); it != self->pins_.end()) self->pins_.erase(it);
    }
    delete s;
  });
  return exe;
}

// Returns a copy, so eviction can work through the files without holding pins_mu_.
std::set<std::string> OCIPluginClient::PinnedPaths() const {
  std::lock_guard lock(pins_mu_);
  return {pins_.begin(), pins_.end()};
}

// Failure is logged and not returned: a cache over its limit is no reason to fail a fetch or a
// collection that has done its work.
void OCIPluginClient::EvictQuietly(const std::string& also_keep) {
  std::set<std::string> keep = PinnedPaths();
  if (!also_keep.empty()) keep.insert(also_keep);
  if (Status s = storage_->EvictToSize(keep); !s) {
    logger::Warn().Err(s.error()).Msg("Failed to enforce plugin cache size limit");
  }
}

// Metadata whose executable is gone is left out. Files are not hashed here, so an entry in the
// list may still be refused by CachedPlugin.
Result<std::vector<LocalPlugin>> OCIPluginClient::ListCached() const {
  Result<std::vector<PluginMetadata>> all = storage_->ListAllMetadata();
  if (!all) return Fail(Wrap("failed to list metadata", all.error()));
  std::vector<LocalPlugin> out;
  for (const PluginMetadata& m : *all) {
    if (!storage_->HasExecutable(m.reference.digest, m.params.architecture)) continue;
    LocalPlugin p;
    p.reference = m.reference;
    p.params = m.params;
    p.executable_path = storage_->GetExecutablePath(m.reference.digest, m.params.architecture);
    p.cache_dir = config_.cache_dir;
    p.verified = m.verified;
    p.fetch_time = m.fetch_time;
    p.config = m.config;
    p.executable_sha256 = m.executable_sha256;
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<LocalPlugin>> OCIPluginClient::ListCachedByRegistry(std::string_view registry) const {
  Result<std::vector<LocalPlugin>> all = ListCached();
  if (!all) return all;
  // The comparison is exact, and an error from ListCached has already been passed through
  // unchanged.
  std::erase_if(*all, [&](const LocalPlugin& p) { return p.reference.registry != registry; });
  return all;
}

Result<std::vector<LocalPlugin>> OCIPluginClient::ListCachedByArchitecture(std::string_view arch) const {
  Result<std::vector<LocalPlugin>> all = ListCached();
  if (!all) return all;
  std::erase_if(*all, [&](const LocalPlugin& p) { return p.params.architecture != arch; });
  return all;
}

// The link is made from the reference's digest, so callers need a reference that has one, such as
// the one in a LocalPlugin from FetchPlugin.
Status OCIPluginClient::SetActivePlugin(std::string_view name, const OCIReference& ref,
                                        const OCIPluginParams& params) {
  return storage_->CreateActiveLink(name, ref.digest, params.architecture);
}

Result<std::string> OCIPluginClient::GetActivePlugin(std::string_view name) const {
  return storage_->GetActivePath(name);
}

// Trims by version count first and by total size second, sparing pinned paths in the second step.
// It runs on the background thread as well as for direct callers. Failing to measure the size
// afterwards does not make the collection fail.
Status OCIPluginClient::GarbageCollect(int keep_versions) {
  logger::Info().Int("keep_versions", keep_versions).Msg("Starting plugin cache garbage collection");
  if (Status s = storage_->GarbageCollect(keep_versions); !s) {
    return Fail(Wrap("garbage collection failed", s.error()));
  }
  EvictQuietly();
  Result<int64_t> size = storage_->CalculateSize();
  if (!size) {
    logger::Warn().Err(size.error()).Msg("Failed to calculate cache size after GC");
  } else {
    logger::Info().Int("cache_size_bytes", *size).Msg("Garbage collection completed");
  }
  return {};
}

Result<int64_t> OCIPluginClient::GetCacheSize() const { return storage_->CalculateSize(); }

Result<OCIExecutable> OpenOCIPluginExecutable(OCIPluginClient& client, std::string_view command) {
  auto parsed = ParseOCICommand(command);
  if (!parsed) return Fail(Wrap("failed to parse OCI command", parsed.error()));
  auto& [ref, params] = *parsed;
  // Starting from a failure lets the one test below serve both cases, a plugin not in the cache
  // and a cached copy that was refused.
  Result<LocalPlugin> plugin = Fail("not looked up");
  // Probing first avoids a warning for a plugin that simply is not cached yet. If GetPlugin
  // refuses because of the allow-list, FetchPlugin repeats that check and its error ends the call.
  if (client.HasPlugin(ref.digest, params.architecture)) {
    plugin = client.GetPlugin(ref, params);
    if (!plugin) {
      logger::Warn().Err(plugin.error()).Str("reference", ref.FullReference()).Msg(
          "Failed to get cached OCI plugin, will re-fetch");
    }
  }
  if (!plugin) {
    plugin = client.FetchPlugin(ref, params);
    if (!plugin) return Fail(Wrap("failed to fetch OCI plugin", plugin.error()));
  }
  // The file is hashed once more here even after a cache hit, because the earlier check used a
  // descriptor that is already closed.
  return client.OpenExecutable(*plugin);
}

}  // namespace pontrel::pkg::ociplugins
