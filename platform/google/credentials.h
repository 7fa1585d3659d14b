#pragma once
// Google credentials for Vertex AI: OAuth2 access tokens from a service
// account key (an RS256-signed JWT exchanged at the key's token endpoint) or
// from the metadata server of the machine the gateway runs on.
//
// Token sources cache their token and fetch a new one shortly before it
// expires; they are safe for concurrent use (two callers that find the
// token stale at once may both fetch one). The private key never leaves the
// process and appears in no error text.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"

namespace pontrel::platform::http {
class Client;
}

namespace pontrel::platform::google {

struct AccessToken {
  std::string token;
  std::string type = "Bearer";
  std::chrono::system_clock::time_point expiry;  // epoch when unknown
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual boost::asio::awaitable<Result<AccessToken>> Token() = 0;
};

// A fixed token (an API caller that already holds one).
std::shared_ptr<TokenSource> NewStaticTokenSource(std::string token);

inline constexpr std::string_view kCloudPlatformScope =
    "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";

struct ServiceAccountKey {
  std::string project_id;
  std::string private_key_id;
  std::string private_key;  // PEM
  std::string client_email;
  std::string token_uri;  // kDefaultTokenURI when the file names none
};

// Reads a service account key file's JSON. Fails when "type" is not
// "service_account" or the email or private key is missing.
Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json);

// The signed assertion: header {"alg":"RS256","kid":...,"typ":"JWT"} and
// claims iss, scope, aud (the token URI), iat and exp (an hour later).
Result<std::string> MakeServiceAccountJWT(const ServiceAccountKey& key, std::string_view scope,
                                          std::chrono::system_clock::time_point now);

struct TokenSourceOptions {
  // The transport; null for a new direct client.
  std::shared_ptr<http::Client> http_client;
  // The clock for expiry and JWT times; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // A token is renewed this long before it expires.
  std::chrono::seconds early_refresh{60};
  // Limit on one token request.
  std::chrono::milliseconds timeout{30'000};
};

// Exchanges a JWT for a token at the key's token URI.
Result<std::shared_ptr<TokenSource>> NewServiceAccountTokenSource(
    ServiceAccountKey key, std::vector<std::string> scopes, TokenSourceOptions options = {});

// The metadata server's token of the machine's default service account.
// `metadata_url` is the server's base ("http://metadata.google.internal");
// empty reads GCE_METADATA_HOST, else the standard name.
std::shared_ptr<TokenSource> NewMetadataTokenSource(std::string metadata_url = {},
                                                    TokenSourceOptions options = {});

// The host's default credentials: the service account key file named by
// GOOGLE_APPLICATION_CREDENTIALS when set (read through `getenv`), else the
// metadata server. Fails when the variable names a file that cannot be
// read or is not a service account key (user credentials from gcloud are
// not supported).
Result<std::shared_ptr<TokenSource>> NewDefaultTokenSource(
    std::function<std::optional<std::string>(std::string_view)> getenv = {},
    TokenSourceOptions options = {});

}  // namespace pontrel::platform::google
