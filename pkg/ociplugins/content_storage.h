#pragma once
// ContentStorage: the on-disk cache of plugin executables fetched from OCI
// registries, under one base directory:
//   cas/sha256/<hex>            content-addressed blobs
//   bins/sha256-<hex>-<os>-<cpu>  executables (mode 0750), named by the image
//                               digest they were fetched under and the platform
//   metadata/sha256-<hex>-<os>-<cpu>.json  the metadata record beside each
//   active/<name>               symbolic links to executables
//   temp/                       files being written
// Every file is written under a temporary name and then renamed, so a
// reader sees a whole file or none. The storage holds no lock; concurrent
// writers of one name leave one whole file (the later one).
//
// The collection keeps `keep` executables per group of the first 12 digest
// digits (never one an active link reaches) and removes blobs no executable
// names. EvictToSize removes least recently used executables until the
// cache fits its size limit, sparing the ones it is told are in use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "pkg/ociplugins/fetcher.h"
#include "pkg/ociplugins/oci_reference.h"
#include "platform/base/error.h"
#include "platform/time/time.h"

namespace pontrel::pkg::ociplugins {

struct PluginMetadata {
  OCIReference reference;
  OCIPluginParams params;
  platform::time::Time fetch_time{};
  std::optional<PluginConfig> config;
  // True only when a signature verification of this executable passed.
  bool verified = false;
  int64_t size = 0;
  platform::time::Time last_accessed{};
  std::string version;
  // "sha256:<hex>" of the executable's bytes (the image's first layer);
  // a cache hit re-checks the file against it. Empty in records written
  // without it, which then count as unverified.
  std::string executable_sha256;
};
BOOST_DESCRIBE_STRUCT(PluginMetadata, (),
                      (reference, params, fetch_time, config, verified, size, last_accessed, version,
                       executable_sha256))

class ContentStorage {
 public:
  // Creates cas/sha256, bins, active, temp and metadata (mode 0750) below
  // `base_dir`: "failed to initialize directories: failed to create
  // directory %s: %w".
  static Result<std::unique_ptr<ContentStorage>> New(std::string base_dir, int64_t max_size);

  const std::string& base_dir() const { return base_dir_; }

  // Name pieces: "invalid content digest %q", "invalid architecture %q".
  Result<std::string> ExecutablePath(std::string_view digest, std::string_view arch) const;
  Result<std::string> MetadataPath(std::string_view digest, std::string_view arch) const;
  // Empty on a name-piece error.
  std::string GetExecutablePath(std::string_view digest, std::string_view arch) const;
  bool HasExecutable(std::string_view digest, std::string_view arch) const;
  bool HasMetadata(std::string_view digest, std::string_view arch) const;

  // Writes the executable unless a file already has its name; the path.
  Result<std::string> StoreExecutable(std::string_view digest, std::string_view arch,
                                      std::string_view data);
  // Removes the executable and its metadata (a file that failed its check).
  Status RemoveExecutable(std::string_view digest, std::string_view arch);

  Status StoreMetadata(std::string_view digest, std::string_view arch, const PluginMetadata& m);
  // Absent: PluginNotFound("<digest> (<arch>)").
  Result<PluginMetadata> LoadMetadata(std::string_view digest, std::string_view arch) const;
  Status UpdateLastAccessed(std::string_view digest, std::string_view arch);
  // Every readable record in file-name order; unreadable ones are skipped.
  Result<std::vector<PluginMetadata>> ListAllMetadata() const;

  Result<std::string> StoreBlob(std::string_view data);
  Result<std::string> GetBlob(std::string_view digest) const;

  Status CreateActiveLink(std::string_view name, std::string_view digest, std::string_view arch);
  Result<std::string> GetActivePath(std::string_view name) const;

  // Bytes of every file below the base directory (links counted as links).
  Result<int64_t> CalculateSize() const;
  Status GarbageCollect(int keep);
  // Removes least recently used executables (by their metadata's
  // last-accessed time, else the file's time) and their metadata until the
  // cache is at most `max_size` bytes, never one whose path is in `in_use`
  // or that an active link reaches. Fails only when the cache cannot be read.
  Status EvictToSize(const std::set<std::string>& in_use);

 private:
  ContentStorage(std::string base_dir, int64_t max_size)
      : base_dir_(std::move(base_dir)), max_size_(max_size) {}
  Status WriteAtomically(const std::string& final_path, std::string_view prefix, std::string_view data,
                         bool executable, std::string_view what) const;
  std::set<std::string> ActiveTargets() const;

  const std::string base_dir_;
  const int64_t max_size_;
};

}  // namespace pontrel::pkg::ociplugins
