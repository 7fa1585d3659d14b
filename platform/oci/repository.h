#pragma once
// Repository: a client of one repository of an OCI distribution registry
// (resolve a tag or digest, fetch manifests and blobs), over our HTTP
// client. Whatever guards that client applies (the upstream address
// guard's URL and connection checks) applies to every request made here:
// registry, token service and redirect targets alike.
//
// Authentication answers the registry's own 401 challenges: "Basic" with
// the configured credentials, "Bearer" by fetching a token from the realm
// the challenge names (with the credentials as Basic authentication, or
// anonymously without them), then repeating the request with the token.
// Credentials and tokens go only to the registry's own origin (scheme, host
// and port as configured) and to the token realm of its challenge, and only
// over HTTPS; never to a redirect target on another origin, and no other
// host's challenge is answered.
//
// Every content fetched is checked against its descriptor: size and
// SHA-256 digest, blobs while they stream (a body that runs past the
// declared size is cut off there). Manifests and token requests are bounded
// by `timeout` as a whole; a blob download by `timeout` as an idle time,
// so a large blob may take as long as it needs while bytes keep coming.
//
// The calls block the calling thread (they run the HTTP exchange on an
// event loop of their own): never call them on an I/O thread. One
// Repository is used by one caller at a time.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/oci/image.h"

namespace pontrel::platform::http {
class Client;
}

namespace pontrel::platform::oci {

struct Credentials {
  std::string username;
  std::string password;
};

struct RepositoryOptions {
  // Host with optional port, as written in the reference.
  std::string registry;
  // Path inside the registry; may contain "/".
  std::string repository;
  // Speak plain HTTP instead of HTTPS.
  bool plain_http = false;
  // Used only in answer to the registry's challenges (or from the first
  // request with basic_always); none means anonymous access, which still
  // takes part in an anonymous token exchange.
  std::optional<Credentials> credentials;
  // Send the credentials as Basic authentication with every request to the
  // registry from the first one; no token exchange takes place.
  bool basic_always = false;
  // The client all traffic goes through; required.
  std::shared_ptr<http::Client> client;
  // Limit of each exchange; for blob downloads the longest wait for bytes.
  std::chrono::milliseconds timeout{30'000};
  // Largest manifest or index accepted.
  size_t max_manifest_bytes = 4 << 20;
  // Redirects followed per request.
  int max_redirects = 5;
  // Test only: lets credentials travel over plain HTTP, for a fake registry
  // on loopback without TLS. Never set from configuration.
  bool credentials_over_plain_http_for_test = false;
};

class Repository {
 public:
  explicit Repository(RepositoryOptions options);
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // The descriptor of a tag or digest: media type (the answer's content
  // type, else the manifest's own "mediaType"), digest (checked against
  // the content, against Docker-Content-Digest when the registry sends one,
  // and against the reference when it is a digest) and size. Unknown
  // references are kNotFound.
  Result<Descriptor> Resolve(std::string_view reference);
  // The manifest or index content named by the descriptor, verified.
  Result<std::string> FetchManifest(const Descriptor& descriptor);
  // The blob named by the descriptor, verified while it streams.
  Result<std::string> FetchBlob(const Descriptor& descriptor);

  // "https://registry" or "http://registry".
  std::string BaseURL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pontrel::platform::oci
