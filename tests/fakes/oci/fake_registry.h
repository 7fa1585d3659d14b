#pragma once
// FakeRegistry: an OCI distribution registry on loopback for tests, with
// the parts a registry client meets in the wild, each on its own port (so
// each is "another host" to a client that compares origins):
//   registry  GET /v2/<repo>/manifests/<tag|digest>, /v2/<repo>/blobs/<digest>
//   token     GET /token, the realm of the registry's Bearer challenge
//   storage   GET /blob/<digest>, where blob requests are redirected to
// It stores pushed blobs and manifests by digest, answers with the real
// media types and Docker-Content-Digest, and can be told to demand Basic
// authentication or a Bearer token, to redirect blobs, or to serve a blob
// wrong (longer, shorter, other bytes). Every request each part received is
// recorded with its headers. Thread-safe.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace pontrel::tests::fakes {

class FakeRegistry {
 public:
  enum class Auth { kNone, kBasic, kBearer };
  enum class BlobFault { kNone, kExtraBytes, kTruncated, kOtherBytes, kStall };

  struct Options {
    Auth auth = Auth::kNone;
    // What Basic authentication (at the registry or the token service) must
    // present; with Bearer and no user name the token is handed out freely.
    std::string username;
    std::string password;
    // Blob requests are answered with a 307 to the storage part.
    bool redirect_blobs = false;
  };

  struct Image {
    std::string manifest_digest;
    int64_t manifest_size = 0;
    std::string layer_digest;
  };

  explicit FakeRegistry(Options options);
  ~FakeRegistry();

  // "127.0.0.1:<port>" of the registry part.
  std::string registry() const;

  std::string PushBlob(const std::string& content);
  // Stores a manifest (or index) under its digest and, when given, a tag.
  std::string PushManifest(const std::string& repo, const std::string& content,
                           const std::string& media_type, const std::string& tag = "");

  // A plugin image: the executable as the only layer, an optional config
  // blob, optional os/arch annotations on the layer; tagged when a tag is given.
  Image PushPluginImage(const std::string& repo, const std::string& executable,
                        const std::string& config_json, const std::string& tag = "",
                        const std::map<std::string, std::string>& layer_annotations = {});
  // An index over images, each with its platform ("linux/arm64", "arm/v7"
  // given as os, architecture, variant).
  struct Entry {
    Image image;
    std::string os, architecture, variant;
  };
  std::string PushIndex(const std::string& repo, const std::vector<Entry>& entries,
                        const std::string& tag = "", bool docker_list = false);

  void SetBlobFault(BlobFault fault);
  // Leave out Docker-Content-Digest from manifest answers, or send one
  // that names other content.
  void SetOmitDigestHeader(bool omit);
  void SetWrongDigestHeader(bool wrong);
  // Manifest answers stop after their headers and hold the connection.
  void SetStallManifests(bool stall);

  // What each part received.
  std::vector<FakeRequest> registry_requests() const;
  std::vector<FakeRequest> token_requests() const;
  std::vector<FakeRequest> storage_requests() const;
  size_t total_requests() const;

 private:
  FakeAnswer Registry(const FakeRequest& r);
  FakeAnswer Token(const FakeRequest& r);
  FakeAnswer Storage(const FakeRequest& r);
  FakeAnswer ServeBlob(const std::string& digest);
  bool BasicOK(const FakeRequest& r) const;

  const Options options_;
  FakeServer registry_;
  FakeServer token_;
  FakeServer storage_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_;                           // guarded by mu_
  std::map<std::string, std::pair<std::string, std::string>> manifests_;  // digest -> (content, type)
  std::map<std::string, std::string> tags_;                            // "repo:tag" -> digest
  std::vector<std::string> tokens_;                                     // guarded by mu_
  BlobFault fault_ = BlobFault::kNone;                                  // guarded by mu_
  bool omit_digest_ = false;                                            // guarded by mu_
  bool wrong_digest_ = false;                                           // guarded by mu_
  bool stall_manifests_ = false;                                        // guarded by mu_
};

// "sha256:" + hex SHA-256.
std::string FakeDigest(const std::string& content);

}  // namespace pontrel::tests::fakes
