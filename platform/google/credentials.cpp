#include "platform/google/credentials.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <utility>

#include "platform/encoding/base64.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::platform::google {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

Result<std::string> SignRS256(std::string_view pem, std::string_view data) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail("failed to read private key");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return Fail(base::InvalidArgumentError("private key is not a PEM private key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_guard(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Fail(base::InvalidArgumentError("private key is not an RSA key"));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail("failed to sign JWT");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail("failed to sign JWT");
  }
  sig.resize(len);
  return sig;
}

std::string B64(std::string_view s) {
  return encoding::Base64Encode(s, encoding::Base64::kRawURL);
}

// The token endpoint's and the metadata server's answer.
Result<AccessToken> ReadTokenAnswer(const http::ClientResponse& answer, Clock::time_point now) {
  auto v = json::Parse(answer.body);
  if (answer.status != 200) {
    std::string text = "token request: status " + std::to_string(answer.status);
    if (v && v->is_object()) {
      auto err = json::GetString(v->as_object(), "error");
      auto desc = json::GetString(v->as_object(), "error_description");
      if (err && !err->empty()) text += ", " + *err;
      if (desc && !desc->empty()) text += ": " + *desc;
    }
    return Fail(Error(std::move(text), answer.status == 400 || answer.status == 401
                                           ? ErrorKind::kUnauthenticated
                                           : ErrorKind::kUnavailable));
  }
  if (!v || !v->is_object()) return Fail("token request: answer is not a JSON object");
  const auto& o = v->as_object();
  AccessToken t;
  auto token = json::GetString(o, "access_token");
  auto type = json::GetString(o, "token_type", "Bearer");
  auto expires = json::GetInt(o, "expires_in");
  if (!token || token->empty()) return Fail("token request: answer holds no access_token");
  if (!type || !expires) return Fail("token request: malformed answer");
  t.token = std::move(*token);
  t.type = type->empty() ? "Bearer" : std::move(*type);
  if (*expires > 0) t.expiry = now + std::chrono::seconds(*expires);
  return t;
}

class CachingSource : public TokenSource {
 public:
  explicit CachingSource(TokenSourceOptions o) : options_(std::move(o)) {
    if (!options_.http_client) options_.http_client = http::Client::New();
    if (!options_.clock) options_.clock = [] { return Clock::now(); };
  }

  asio::awaitable<Result<AccessToken>> Token() override {
    const auto now = options_.clock();
    {
      std::lock_guard lock(mu_);
      if (!cached_.token.empty() &&
          (cached_.expiry == Clock::time_point{} || now + options_.early_refresh < cached_.expiry)) {
        co_return cached_;
      }
    }
    auto fresh = co_await Fetch(now);
    if (!fresh) co_return fresh;
    std::lock_guard lock(mu_);
    cached_ = *fresh;
    co_return fresh;
  }

 protected:
  virtual asio::awaitable<Result<AccessToken>> Fetch(Clock::time_point now) = 0;
  TokenSourceOptions options_;

 private:
  std::mutex mu_;
  AccessToken cached_;  // guarded by mu_
};

class ServiceAccountSource : public CachingSource {
 public:
  ServiceAccountSource(ServiceAccountKey key, std::string scope, TokenSourceOptions o)
      : CachingSource(std::move(o)), key_(std::move(key)), scope_(std::move(scope)) {}

 protected:
  asio::awaitable<Result<AccessToken>> Fetch(Clock::time_point now) override {
    auto jwt = MakeServiceAccountJWT(key_, scope_, now);
    if (!jwt) co_return Fail(Wrap("failed to make service account assertion", jwt.error()));
    http::ClientRequest req;
    req.method = "POST";
    req.url = key_.token_uri;
    req.timeout = options_.timeout;
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *jwt;
    auto answer = co_await options_.http_client->Do(std::move(req));
    if (!answer) co_return Fail(Wrap("failed to exchange service account assertion", answer.error()));
    auto token = ReadTokenAnswer(*answer, now);
    if (!token) co_return Fail(Wrap("failed to exchange service account assertion", token.error()));
    co_return token;
  }

 private:
  const ServiceAccountKey key_;
  const std::string scope_;
};

class MetadataSource : public CachingSource {
 public:
  MetadataSource(std::string base, TokenSourceOptions o)
      : CachingSource(std::move(o)), base_(std::move(base)) {}

 protected:
  asio::awaitable<Result<AccessToken>> Fetch(Clock::time_point now) override {
    http::ClientRequest req;
    req.method = "GET";
    req.url = base_ + "/computeMetadata/v1/instance/service-accounts/default/token";
    req.timeout = options_.timeout;
    req.headers.Set("Metadata-Flavor", "Google");
    auto answer = co_await options_.http_client->Do(std::move(req));
    if (!answer) co_return Fail(Wrap("failed to get token from the metadata server", answer.error()));
    auto token = ReadTokenAnswer(*answer, now);
    if (!token) co_return Fail(Wrap("failed to get token from the metadata server", token.error()));
    co_return token;
  }

 private:
  const std::string base_;
};

class StaticSource : public TokenSource {
 public:
  explicit StaticSource(std::string token) { token_.token = std::move(token); }
  asio::awaitable<Result<AccessToken>> Token() override { co_return token_; }

 private:
  AccessToken token_;
};

}  // namespace

std::shared_ptr<TokenSource> NewStaticTokenSource(std::string token) {
  return std::make_shared<StaticSource>(std::move(token));
}

Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(Wrap("failed to read service account key", v.error()));
  if (!v->is_object()) return Fail(base::InvalidArgumentError("service account key is not a JSON object"));
  const auto& o = v->as_object();
  auto get = [&](std::string_view k) { return json::GetString(o, k).value_or(std::string()); };
  if (get("type") != "service_account") {
    return Fail(base::InvalidArgumentError("credentials are not a service account key"));
  }
  ServiceAccountKey key;
  key.project_id = get("project_id");
  key.private_key_id = get("private_key_id");
  key.private_key = get("private_key");
  key.client_email = get("client_email");
  key.token_uri = get("token_uri");
  if (key.token_uri.empty()) key.token_uri = std::string(kDefaultTokenURI);
  if (key.client_email.empty() || key.private_key.empty()) {
    return Fail(base::InvalidArgumentError("service account key lacks client_email or private_key"));
  }
  return key;
}

Result<std::string> MakeServiceAccountJWT(const ServiceAccountKey& key, std::string_view scope,
                                          std::chrono::system_clock::time_point now) {
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  boost::json::object header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key.private_key_id.empty()) header["kid"] = key.private_key_id;
  boost::json::object claims{{"iss", key.client_email},
                             {"scope", scope},
                             {"aud", key.token_uri},
                             {"iat", iat},
                             {"exp", iat + 3600}};
  std::string signing_input = B64(json::Write(header)) + "." + B64(json::Write(claims));
  auto sig = SignRS256(key.private_key, signing_input);
  if (!sig) return Fail(sig.error());
  return signing_input + "." + B64(*sig);
}

Result<std::shared_ptr<TokenSource>> NewServiceAccountTokenSource(ServiceAccountKey key,
                                                                  std::vector<std::string> scopes,
                                                                  TokenSourceOptions options) {
  if (key.token_uri.empty()) key.token_uri = std::string(kDefaultTokenURI);
  if (!key.token_uri.starts_with("https://") && !key.token_uri.starts_with("http://")) {
    return Fail(base::InvalidArgumentError("service account token_uri must be an http(s) URL"));
  }
  // Checked now so that a broken key fails at start-up, not per call.
  if (auto probe = MakeServiceAccountJWT(key, "", std::chrono::system_clock::now()); !probe) {
    return Fail(Wrap("invalid service account key", probe.error()));
  }
  std::string scope;
  for (const std::string& s : scopes) {
    if (!scope.empty()) scope.push_back(' ');
    scope += s;
  }
  if (scope.empty()) scope = std::string(kCloudPlatformScope);
  return std::shared_ptr<TokenSource>(
      std::make_shared<ServiceAccountSource>(std::move(key), std::move(scope), std::move(options)));
}

std::shared_ptr<TokenSource> NewMetadataTokenSource(std::string metadata_url,
                                                    TokenSourceOptions options) {
  if (metadata_url.empty()) {
    const char* host = std::getenv("GCE_METADATA_HOST");
    metadata_url = std::string("http://") +
                   (host != nullptr && *host != '\0' ? host : "metadata.google.internal");
  }
  while (metadata_url.ends_with('/')) metadata_url.pop_back();
  return std::make_shared<MetadataSource>(std::move(metadata_url), std::move(options));
}

Result<std::shared_ptr<TokenSource>> NewDefaultTokenSource(
    std::function<std::optional<std::string>(std::string_view)> getenv,
    TokenSourceOptions options) {
  if (!getenv) {
    getenv = [](std::string_view name) -> std::optional<std::string> {
      const char* v = std::getenv(std::string(name).c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  const auto path = getenv("GOOGLE_APPLICATION_CREDENTIALS");
  if (!path || path->empty()) {
    auto host = getenv("GCE_METADATA_HOST");
    std::string base = host && !host->empty() ? "http://" + *host : std::string();
    return NewMetadataTokenSource(std::move(base), std::move(options));
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Fail(Error("failed to read GOOGLE_APPLICATION_CREDENTIALS file " + *path));
  std::ostringstream text;
  text << in.rdbuf();
  auto key = ParseServiceAccountKey(text.str());
  if (!key) return Fail(Wrap("failed to read GOOGLE_APPLICATION_CREDENTIALS file " + *path, key.error()));
  return NewServiceAccountTokenSource(std::move(*key), {std::string(kCloudPlatformScope)},
                                      std::move(options));
}

}  // namespace pontrel::platform::google
