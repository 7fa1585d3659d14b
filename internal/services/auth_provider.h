#pragma once
// The store of API tokens behind the management API's authentication and the
// token service.
//
// A token's text is 32 random bytes as 64 lower-case hex characters; it is
// shown once, by GenerateToken, and never stored: a row holds only the
// SHA-256 digest of the text, and every operation given a text looks the row
// up by that digest. Nothing returned here carries a token in any form.
//
// All operations block on the database: call them from the blocking pool,
// never on an I/O thread. Implementations are safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "platform/time/time.h"
#include "services/record_generation.h"

namespace pontrel::platform::sql {
class Database;
}

namespace pontrel::internal::services {

using Scopes = std::optional<std::vector<std::string>>;

// What reads and listings show of a token.
struct TokenInfo {
  uint64_t id = 0;  // the row's ID
  std::string name;
  uint64_t app_id = 0;
  // Absent when stored as empty or JSON null; empty when the stored text is
  // not a JSON array of strings.
  Scopes scopes;
  bool is_active = false;  // false once revoked
  std::optional<platform::time::Time> expires_at;
  platform::time::Time created_at{};
  std::optional<platform::time::Time> last_used;  // last accepted use
};
BOOST_DESCRIBE_STRUCT(TokenInfo, (),
                      (id, name, app_id, scopes, is_active, expires_at, created_at, last_used))
PONTREL_JSON_FIELDS(TokenInfo, {"expires_at", kOmitEmpty}, {"last_used", kOmitEmpty})

// The outcome of validating a presented token. A refusal is no error: it
// has valid false and the reason in `error`.
struct AuthResult {
  bool valid = false;
  uint64_t app_id = 0;  // 0 unless valid
  Scopes scopes;        // as in TokenInfo
  std::optional<platform::time::Time> expires_at;
  // "Invalid token", "Token expired" or "App is inactive"; empty when valid.
  std::string error;
};

inline constexpr std::string_view kInvalidToken = "Invalid token";
inline constexpr std::string_view kTokenExpired = "Token expired";
inline constexpr std::string_view kAppInactive = "App is inactive";

// Counts over the undeleted token rows; JSON names are the member names.
struct TokenStats {
  int64_t TotalTokens = 0;
  int64_t ActiveTokens = 0;  // expired rows not yet cleaned up included
  int64_t ExpiredTokens = 0;
  int64_t AppsWithTokens = 0;
};
BOOST_DESCRIBE_STRUCT(TokenStats, (), (TotalTokens, ActiveTokens, ExpiredTokens, AppsWithTokens))

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  // Issues a token for an active app; a lifetime of zero or less never
  // expires. Returns the token text, which exists nowhere else. Errors:
  // "app not found or inactive", "failed to verify app: %w",
  // "failed to generate token: %w", "failed to marshal scopes: %w",
  // "failed to store token: %w".
  virtual Result<std::string> GenerateToken(uint64_t app_id, std::string_view name,
                                            const Scopes& scopes,
                                            std::chrono::nanoseconds lifetime) = 0;
  // The token, active or not, expired or not. Errors: "token not found",
  // "failed to get token info: %w".
  virtual Result<TokenInfo> GetTokenInfo(std::string_view token) = 0;
  // Marks the token inactive for good; the row stays listed. Revoking a
  // revoked token succeeds. Errors: "token not found",
  // "failed to revoke token: %w".
  virtual Status RevokeToken(std::string_view token) = 0;
  // An error only for a database failure ("token validation failed: %w").
  virtual Result<AuthResult> ValidateToken(std::string_view token) = 0;
};

// A provider that can also tell whether an LLM authenticates its callers
// through plugins, in which case the management API's middleware lets the
// request pass on without a token.
class PluginAwareAuthProvider : public AuthProvider {
 public:
  virtual Result<bool> HasAuthPluginsForLLM(std::string_view llm_slug) = 0;
};

// The database-backed provider over the api_tokens table (and apps, to check
// a token's app). Successful validations stamp the token's last use off the
// caller's path: a bounded queue drained by one worker thread, where a full
// queue drops the stamp (counted, logged now and then) rather than wait.
// Stamps still queued when the provider is destroyed are dropped.
class TokenAuthProvider final : public PluginAwareAuthProvider {
 public:
  // Where the provider reads the current time (expiry checks, stamps).
  using Clock = std::function<platform::time::Time()>;

  explicit TokenAuthProvider(std::shared_ptr<platform::sql::Database> db,
                             Clock clock = &platform::time::Now);
  ~TokenAuthProvider() override;
  TokenAuthProvider(const TokenAuthProvider&) = delete;
  TokenAuthProvider& operator=(const TokenAuthProvider&) = delete;

  Result<std::string> GenerateToken(uint64_t app_id, std::string_view name, const Scopes& scopes,
                                    std::chrono::nanoseconds lifetime) override;
  Result<TokenInfo> GetTokenInfo(std::string_view token) override;
  Status RevokeToken(std::string_view token) override;
  // Refuses, in this order: no active row with the token's digest ("Invalid
  // token"), an expiry before now ("Token expired"; an expiry equal to now
  // is still valid), an inactive, deleted or missing app ("App is
  // inactive").
  Result<AuthResult> ValidateToken(std::string_view token) override;
  // Always false for now: authentication plugins need the plugin runtime,
  // and answering true would let LLM requests pass without a token.
  Result<bool> HasAuthPluginsForLLM(std::string_view llm_slug) override;

  // Every undeleted token of the app, revoked ones included, newest first.
  // Error: "failed to list tokens: %w".
  Result<std::vector<TokenInfo>> ListTokensForApp(uint64_t app_id);
  // Soft-deletes every token whose expiry lies before now.
  // Error: "failed to cleanup expired tokens: %w".
  Status CleanupExpiredTokens();
  // Errors: "failed to count total tokens: %w", "failed to count active
  // tokens: %w", "failed to count expired tokens: %w", "failed to count apps
  // with tokens: %w" (the first failing count ends it).
  Result<TokenStats> GetStats();

  // Last-use stamps dropped because the queue was full.
  uint64_t dropped_stamps() const;

  // Counts every revocation and clean-up in `changes` from now on; before
  // the provider is shared between threads.
  void CountChangesIn(std::shared_ptr<pontrel::services::RecordGeneration> changes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<TokenAuthProvider> NewTokenAuthProvider(std::shared_ptr<platform::sql::Database> db);

// True when both texts are non-empty and equal byte for byte, compared in
// time that does not depend on where they differ.
bool SecureTokenEquals(std::string_view a, std::string_view b);

// The stored form of a token text: its SHA-256 digest in lower-case hex.
std::string TokenDigest(std::string_view token);

}  // namespace pontrel::internal::services
