/*
 * Passes each token request to one shared provider and hands its errors back untouched. Creation
 * adds the most: it builds the answer from the request and the text the provider returned. Listing
 * goes by the provider's concrete type.
 */
#include "internal/services/token_service.h"

#include <utility>

namespace pontrel::internal::services {

TokenService::TokenService(std::shared_ptr<AuthProvider> auth_provider)
    : auth_provider_(std::move(auth_provider)) {}

std::shared_ptr<TokenService> NewTokenService(std::shared_ptr<AuthProvider> auth_provider) {
  return std::make_shared<TokenService>(std::move(auth_provider));
}

Result<TokenResponse> TokenService::GenerateToken(const GenerateTokenRequest& request) {
  auto token = auth_provider_->GenerateToken(request.app_id, request.name, request.scopes,
                                             request.expires_in);
  if (!token) return Fail(token.error());
  // One clock reading serves both times, so expires_at minus created_at is exactly the requested
  // lifetime.
  const platform::time::Time now = platform::time::Now();
  TokenResponse response;
  response.token = std::move(*token);
  response.name = request.name;
  response.app_id = request.app_id;
  response.scopes = request.scopes;
  if (request.expires_in > std::chrono::nanoseconds::zero()) {
    response.expires_at = now + request.expires_in;
  }
  response.created_at = now;
  return response;
}

Result<TokenInfo> TokenService::GetTokenInfo(std::string_view token) {
  return auth_provider_->GetTokenInfo(token);
}

Result<std::vector<TokenInfo>> TokenService::ListTokens(uint64_t app_id) {
  // Listing is reached through TokenAuthProvider; a provider of another type makes the cast null,
  // which gives a successful empty list, not an error.
  auto* db_provider = dynamic_cast<TokenAuthProvider*>(auth_provider_.get());
  if (db_provider == nullptr) return std::vector<TokenInfo>();
  return db_provider->ListTokensForApp(app_id);
}

Status TokenService::RevokeToken(std::string_view token) {
  return auth_provider_->RevokeToken(token);
}

}  // namespace pontrel::internal::services
