/*
 * Keeps blobs, manifests and tags in memory and serves them as a container registry on three
 * servers: the registry, its token issuer and a blob store that redirects lead to. The Push
 * methods fill the maps and the handlers read them, with mu_ guarding both sides. With bearer
 * auth, a pull is first refused with a challenge, fetches a token, then asks again for the
 * manifest and its blobs. The Set switches bend later answers without touching what is stored.
 */
#include "tests/fakes/oci/fake_registry.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "platform/encoding/base64.h"

namespace pontrel::tests::fakes {
namespace {

constexpr char kIndexType[] = "application/vnd.oci.image.index.v1+json";
constexpr char kDockerListType[] = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr char kManifestType[] = "application/vnd.oci.image.manifest.v1+json";

FakeAnswer Status(int status, std::string body) { return FakeAnswer::Fixed(status, std::move(body)); }

}  // namespace

std::string FakeDigest(const std::string& content) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), out);
  std::string hex = "sha256:";
  // Two digits per byte keep leading zeros, so byte 10 gives 0a and the result has 7 + 64 = 71
  // characters. Blobs and manifests are keyed by this exact lower-case form.
  for (unsigned char c : out) hex += fmt::format("{:02x}", c);
  return hex;
}

FakeRegistry::FakeRegistry(Options options) : options_(std::move(options)) {
  registry_.Default([this](const FakeRequest& r) { return Registry(r); });
  token_.Default([this](const FakeRequest& r) { return Token(r); });
  storage_.Default([this](const FakeRequest& r) { return Storage(r); });
}

// The handlers hold a bare this, so the servers must stop before the members they read are
// destroyed.
FakeRegistry::~FakeRegistry() {
  registry_.Stop();
  token_.Stop();
  storage_.Stop();
}

std::string FakeRegistry::registry() const { return fmt::format("127.0.0.1:{}", registry_.port()); }

std::string FakeRegistry::PushBlob(const std::string& content) {
  std::string digest = FakeDigest(content);
  std::lock_guard lock(mu_);
  blobs_[digest] = content;
  return digest;
}

std::string FakeRegistry::PushManifest(const std::string& repo, const std::string& content,
                                       const std::string& media_type, const std::string& tag) {
  std::string digest = FakeDigest(content);
  std::lock_guard lock(mu_);
  // Manifests are found by digest under whatever repo a request names, while tags belong to one
  // repo. Pushing a used tag moves it; an empty tag leaves the manifest reachable by digest alone.
  manifests_[digest] = {content, media_type};
  if (!tag.empty()) tags_[repo + ":" + tag] = digest;
  return digest;
}

FakeRegistry::Image FakeRegistry::PushPluginImage(
    const std::string& repo, const std::string& executable, const std::string& config_json,
    const std::string& tag, const std::map<std::string, std::string>& layer_annotations) {
  Image image;
  // Blobs go first because the manifest names them by digest. The manifest's own digest covers the
  // exact JSON text built below, spacing included.
  image.layer_digest = PushBlob(executable);
  std::string config = R"({"mediaType":"application/vnd.oci.empty.v1+json","digest":"sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a","size":0})";
  if (!config_json.empty()) {
    std::string d = PushBlob(config_json);
    config = fmt::format(R"({{"mediaType":"application/vnd.pontrel.plugin.config.v1+json","digest":"{}","size":{}}})",
                         d, config_json.size());
  }
  std::string annotations;
  // Keys and values go in unescaped. The map's sorted order makes equal annotations give equal
  // text and so an equal digest.
  for (const auto& [k, v] : layer_annotations) {
    annotations += fmt::format("{}\"{}\":\"{}\"", annotations.empty() ? "" : ",", k, v);
  }
  std::string manifest = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","config":{},"layers":[{{"mediaType":"application/vnd.pontrel.plugin.binary","digest":"{}","size":{},"annotations":{{{}}}}}]}})",
      kManifestType, config, image.layer_digest, executable.size(), annotations);
  image.manifest_digest = PushManifest(repo, manifest, kManifestType, tag);
  image.manifest_size = static_cast<int64_t>(manifest.size());
  return image;
}

// Entries carry the digest and size that PushPluginImage() returned, so images are pushed before
// their index. The index is stored as one more manifest and served on the same path under its own
// media type.
std::string FakeRegistry::PushIndex(const std::string& repo, const std::vector<Entry>& entries,
                                    const std::string& tag, bool docker_list) {
  std::string list;
  for (const Entry& e : entries) {
    std::string platform;
    // An entry with no os gets no platform object, and an empty variant drops just that field.
    if (!e.os.empty()) {
      platform = fmt::format(R"(,"platform":{{"os":"{}","architecture":"{}"{}}})", e.os, e.architecture,
                             e.variant.empty() ? "" : fmt::format(R"(,"variant":"{}")", e.variant));
    }
    list += fmt::format(R"({}{{"mediaType":"{}","digest":"{}","size":{}{}}})", list.empty() ? "" : ",",
                        kManifestType, e.image.manifest_digest, e.image.manifest_size, platform);
  }
  const char* type = docker_list ? kDockerListType : kIndexType;
  std::string index =
      fmt::format(R"({{"schemaVersion":2,"mediaType":"{}","manifests":[{}]}})", type, list);
  return PushManifest(repo, index, type, tag);
}

void FakeRegistry::SetBlobFault(BlobFault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}

void FakeRegistry::SetOmitDigestHeader(bool omit) {
  std::lock_guard lock(mu_);
  omit_digest_ = omit;
}

void FakeRegistry::SetStallManifests(bool stall) {
  std::lock_guard lock(mu_);
  stall_manifests_ = stall;
}

void FakeRegistry::SetWrongDigestHeader(bool wrong) {
  std::lock_guard lock(mu_);
  wrong_digest_ = wrong;
}

std::vector<FakeRequest> FakeRegistry::registry_requests() const { return registry_.requests(); }
std::vector<FakeRequest> FakeRegistry::token_requests() const { return token_.requests(); }
std::vector<FakeRequest> FakeRegistry::storage_requests() const { return storage_.requests(); }
size_t FakeRegistry::total_requests() const {
  return registry_.request_count() + token_.request_count() + storage_.request_count();
}

bool FakeRegistry::BasicOK(const FakeRequest& r) const {
  std::string want =
      "Basic " + platform::encoding::Base64Encode(options_.username + ":" + options_.password);
  return r.headers.Get("Authorization") == want;
}

FakeAnswer FakeRegistry::Token(const FakeRequest& r) {
  if (!options_.username.empty() && !BasicOK(r)) return Status(401, R"({"errors":[{"code":"UNAUTHORIZED"}]})");
  std::lock_guard lock(mu_);
  // Numbered under the lock, so parallel requests get token-1 and token-2, not the same one. The
  // 300 seconds are told to the client; Registry() checks just that the token was issued.
  std::string token = fmt::format("token-{}", tokens_.size() + 1);
  tokens_.push_back(token);
  return Status(200, fmt::format(R"({{"token":"{}","expires_in":300}})", token));
}

FakeAnswer FakeRegistry::Registry(const FakeRequest& r) {
  if (options_.auth == Auth::kBasic && !BasicOK(r)) {
    FakeAnswer a = Status(401, R"({"errors":[{"code":"UNAUTHORIZED"}]})");
    a.headers.emplace_back("WWW-Authenticate", R"(Basic realm="fake-registry")");
    return a;
  }
  const std::string& path = r.path;
  if (!path.starts_with("/v2/")) return Status(404, "{}");
  size_t m = path.find("/manifests/");
  size_t b = path.find("/blobs/");
  // In /v2/team/app/manifests/v1, m is 12, so the name is the 8 characters from 4: team/app. With
  // neither marker found, the count is huge and substr stops at the end of the path.
  std::string repo = path.substr(4, (m != std::string::npos ? m : b) - 4);
  if (options_.auth == Auth::kBearer) {
    std::string_view got = r.headers.Get("Authorization");
    bool ok = false;
    {
      std::lock_guard lock(mu_);
      for (const std::string& t : tokens_) ok = ok || got == "Bearer " + t;
    }
    if (!ok) {
      FakeAnswer a = Status(401, R"({"errors":[{"code":"UNAUTHORIZED"}]})");
      a.headers.emplace_back(
          "WWW-Authenticate",
          fmt::format(R"(Bearer realm="http://127.0.0.1:{}/token",service="fake-registry",scope="repository:{}:pull")",
                      token_.port(), repo));
      return a;
    }
  }
  if (m != std::string::npos) {
    std::string ref = path.substr(m + 11);
    std::lock_guard lock(mu_);
    std::string digest = ref;
    // A tag such as v1 goes through tags_, while a sha256: reference is the key itself.
    if (!ref.starts_with("sha256:")) {
      auto t = tags_.find(repo + ":" + ref);
      if (t == tags_.end()) return Status(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})");
      digest = t->second;
    }
    auto it = manifests_.find(digest);
    if (it == manifests_.end()) return Status(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})");
    FakeAnswer a = FakeAnswer::Fixed(200, it->second.first, it->second.second);
    // Omitting wins over a wrong value when both are set. The wrong one is well formed, so a
    // client must compare it to notice.
    if (!omit_digest_) a.headers.emplace_back("Docker-Content-Digest", wrong_digest_ ? FakeDigest("other") : digest);
    if (stall_manifests_) {
      a.end = FakeAnswer::End::kStall;
      // Sends the head with its full Content-Length and then no body.
      a.end_after = 0;
    }
    return a;
  }
  if (b != std::string::npos) {
    std::string digest = path.substr(b + 7);
    // Redirects without looking the digest up, so an unknown one gets its 404 from Storage(),
    // which ignores the query and asks for no credentials.
    if (options_.redirect_blobs) {
      return FakeAnswer::Redirect(
          307, fmt::format("http://127.0.0.1:{}/blob/{}?signature=abc", storage_.port(), digest));
    }
    // mu_ is not held here, because ServeBlob() takes it.
    return ServeBlob(digest);
  }
  return Status(404, "{}");
}

FakeAnswer FakeRegistry::Storage(const FakeRequest& r) {
  if (!r.path.starts_with("/blob/")) return Status(404, "{}");
  return ServeBlob(r.path.substr(6));
}

FakeAnswer FakeRegistry::ServeBlob(const std::string& digest) {
  std::lock_guard lock(mu_);
  auto it = blobs_.find(digest);
  if (it == blobs_.end()) return Status(404, R"({"errors":[{"code":"BLOB_UNKNOWN"}]})");
  // Faults change a copy, so the blob is whole again once the fault is cleared. Content-Length
  // follows the altered copy, so extra, truncated or other bytes still arrive as a complete HTTP
  // answer.
  std::string content = it->second;
  switch (fault_) {
    case BlobFault::kNone: break;
    case BlobFault::kExtraBytes: content += "EXTRA"; break;
    case BlobFault::kTruncated: content.resize(content.size() / 2); break;
    case BlobFault::kOtherBytes:
      // XOR with a nonzero value changes the byte whatever it was, and the length stays right, so
      // a size check alone does not notice.
      if (!content.empty()) content[0] = static_cast<char>(content[0] ^ 0x55);
      break;
    case BlobFault::kStall: break;
  }
  FakeAnswer a = FakeAnswer::Fixed(200, content, "application/octet-stream");
  if (fault_ == BlobFault::kStall) {
    // Half the blob, then silence.
    std::string rest = content.substr(content.size() / 2);
    // For a 10-byte blob, 10 bytes are announced and 5 are sent before the stall. The second piece
    // is there so that Content-Length covers the whole blob.
    a.pieces = {content.substr(0, content.size() / 2), rest};
    a.end = FakeAnswer::End::kStall;
    a.end_after = 1;
  }
  return a;
}

}  // namespace pontrel::tests::fakes
