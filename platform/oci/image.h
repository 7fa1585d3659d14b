#pragma once
// The OCI image records a registry serves: descriptors, image indexes
// (Docker manifest lists read the same way) and image manifests, and the
// content digests that name them.
//
// Parsing keeps only what a client of the distribution protocol needs; any
// other member is ignored. Parse failures are kInvalidArgument.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::platform::oci {

inline constexpr std::string_view kMediaTypeImageIndex = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kMediaTypeDockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kMediaTypeImageManifest =
    "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kMediaTypeDockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";

// True for the two index media types.
bool IsIndexMediaType(std::string_view media_type);

struct Platform {
  std::string os;
  std::string architecture;
  std::string variant;
};

struct Descriptor {
  std::string media_type;
  std::string digest;  // "sha256:" and 64 lower-case hex digits
  int64_t size = 0;
  std::map<std::string, std::string> annotations;
  std::optional<Platform> platform;  // index entries only
};

struct Index {
  std::vector<Descriptor> manifests;
};

struct Manifest {
  std::optional<Descriptor> config;
  std::vector<Descriptor> layers;
};

Result<Index> ParseIndex(std::string_view json);
Result<Manifest> ParseManifest(std::string_view json);

// "sha256:" + the lower-case hex SHA-256 of `data`.
std::string Sha256Digest(std::string_view data);
// True for "sha256:" followed by exactly 64 lower-case hex digits.
bool IsSha256Digest(std::string_view digest);

// SHA-256 over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // "sha256:<hex>"; the hasher is spent afterwards.
  std::string Finish();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of the header
};

}  // namespace pontrel::platform::oci
