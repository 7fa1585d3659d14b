#pragma once
// The management API's view of API tokens: create, list for an app, read,
// revoke. A thin layer over the process's AuthProvider, which owns the rows,
// makes the token texts and keeps only their digests.
//
// Blocks on the database like the provider; stateless and safe for
// concurrent use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "internal/services/auth_provider.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "platform/time/time.h"

namespace pontrel::internal::services {

struct GenerateTokenRequest {
  uint64_t app_id = 0;  // required
  std::string name;     // required
  Scopes scopes;        // "admin" opens the management API; may be empty
  // Lifetime; JSON carries integer nanoseconds. Zero or less: never expires.
  std::chrono::nanoseconds expires_in{0};
};
BOOST_DESCRIBE_STRUCT(GenerateTokenRequest, (), (app_id, name, scopes, expires_in))

// The answer to a creation: the only place the token's text ever appears.
struct TokenResponse {
  std::string token;
  std::string name;
  uint64_t app_id = 0;
  Scopes scopes;
  std::optional<platform::time::Time> expires_at;  // absent: never expires
  platform::time::Time created_at{};
};
BOOST_DESCRIBE_STRUCT(TokenResponse, (), (token, name, app_id, scopes, expires_at, created_at))
PONTREL_JSON_FIELDS(TokenResponse, {"expires_at", kOmitEmpty})

class TokenServiceInterface {
 public:
  virtual ~TokenServiceInterface() = default;

  // Provider errors come back unchanged ("app not found or inactive", ...).
  // The answer's times are taken after the provider returns, so they may lie
  // slightly after the stored row's.
  virtual Result<TokenResponse> GenerateToken(const GenerateTokenRequest& request) = 0;
  // Revoked and expired tokens are still found. Errors: "token not found",
  // "failed to get token info: %w".
  virtual Result<TokenInfo> GetTokenInfo(std::string_view token) = 0;
  // Every undeleted token of the app, newest first; an unknown app gives an
  // empty list. Providers that cannot list give an empty list.
  virtual Result<std::vector<TokenInfo>> ListTokens(uint64_t app_id) = 0;
  // Errors: "token not found", "failed to revoke token: %w".
  virtual Status RevokeToken(std::string_view token) = 0;
};

class TokenService final : public TokenServiceInterface {
 public:
  explicit TokenService(std::shared_ptr<AuthProvider> auth_provider);

  Result<TokenResponse> GenerateToken(const GenerateTokenRequest& request) override;
  Result<TokenInfo> GetTokenInfo(std::string_view token) override;
  Result<std::vector<TokenInfo>> ListTokens(uint64_t app_id) override;
  Status RevokeToken(std::string_view token) override;

 private:
  std::shared_ptr<AuthProvider> auth_provider_;
};

std::shared_ptr<TokenService> NewTokenService(std::shared_ptr<AuthProvider> auth_provider);

}  // namespace pontrel::internal::services
