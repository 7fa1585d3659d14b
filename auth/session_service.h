#pragma once
// AuthService: sign-in for the people of the record store's access model.
// Password login with a session cookie, the signed-in user from the cookie
// or from a personal API key, logout, registration with e-mail
// verification, password reset, the password strength rule, a notice to
// administrators about new users, and three request guards.
//
// Nothing in pontrel constructs it; its host supplies the configuration.
// Session, reset and verification tokens are 32 random bytes in URL-safe
// Base64 (44 characters); the user rows hold only their SHA-256 digests,
// and every lookup digests the presented token first. A session also
// carries an expiry of its own (session_expires_at), so a cookie replayed
// after its lifetime is refused by the server, not only by the browser.
//
// Every operation blocks on the database or the mailer; the guards run
// their lookups on the blocking pool. The service may be used from many
// threads at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/store/access.h"
#include "notifications/mail_service.h"
#include "notifications/notification_service.h"
#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/sql/database.h"

namespace pontrel::auth {

using models::store::User;

// The user operations of the data service this service relies on.
class UserDirectory {
 public:
  virtual ~UserDirectory() = default;
  // The user with that e-mail and password; EmailNotVerifiedError or
  // UserDisabledError when the account may not sign in.
  virtual Result<User> AuthenticateUser(std::string_view email, std::string_view password) = 0;
  virtual Result<User> GetUserByAPIKey(std::string_view key) = 0;
  virtual Result<User> GetUserByEmail(std::string_view email) = 0;
  virtual Status AddUserToGroup(uint64_t user_id, uint64_t group_id) = 0;
};

Error EmailNotVerifiedError();
Error UserDisabledError();
bool IsEmailNotVerified(const Error& error);
bool IsUserDisabled(const Error& error);
// "account is disabled".
Error ErrUserDisabled();

// A UserDirectory over the record store; `db` must outlive it.
std::unique_ptr<UserDirectory> NewStoreUserDirectory(platform::sql::Executor& db);

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Config {
  platform::sql::Executor* db = nullptr;  // the record store
  UserDirectory* service = nullptr;
  std::string cookie_name;
  bool cookie_secure = false;
  std::string cookie_domain;
  // How long a reset token is accepted; 0 makes every reset token expire at
  // once.
  std::chrono::nanoseconds reset_token_expiry{0};
  // How long a session lasts; 6 hours when 0.
  std::chrono::nanoseconds session_duration{0};
  std::string frontend_url;  // the base of the links in e-mails
  bool cookie_http_only = false;
  SameSite cookie_same_site = SameSite::kDefault;
  bool registration_allowed = false;
  // Lets every guard pass and stamps API-key use at once. Honoured only in
  // builds with tests; elsewhere it is ignored.
  bool test_mode = false;
  // An SSO user's API keys are accepted only this long after an SSO
  // sign-in; 0 or less: always.
  std::chrono::nanoseconds sso_api_key_liveness{0};
  // API-key use is stamped at most this often per user; 5 minutes when 0
  // or less.
  std::chrono::nanoseconds api_key_touch_interval{0};
  bool sync_api_key_touch = false;  // stamp at once instead of in the background
  // The signup domain list; empty accepts every address.
  std::vector<std::string> signup_domains;
  // Where "templates/reset.tmpl" is read from; the working directory when
  // empty.
  std::string template_dir;
};

class AuthService {
 public:
  AuthService(Config config, std::shared_ptr<const notifications::MailService> mail,
              std::shared_ptr<notifications::NotificationService> notifications);

  // Checks the credentials; on failure answers 401 {"error": ...} itself and
  // returns "unauthorized: %w".
  Status Login(platform::http::Request& request, platform::http::ResponseWriter& response,
               std::string_view email, std::string_view password);
  // A new session token in the cookie and its digest and expiry on the
  // user (saved); the user goes under "user" in the request's keys.
  Status SetUserSession(platform::http::Request& request,
                        platform::http::ResponseWriter& response, User& user);
  // From the session cookie, the "token" query parameter or the
  // Authorization header's second word, first match wins; sets
  // "auth_method" ("session" or "api_key").
  std::optional<User> GetAuthenticatedUser(platform::http::Request& request);
  // Errors: "user not found in context", "invalid user type in context".
  Result<User> LoadUserFromContext(const platform::http::Request& request) const;
  // Clears the session and expires every cookie the request carries.
  Status Logout(platform::http::Request& request, platform::http::ResponseWriter& response);

  platform::http::Middleware AuthMiddleware();
  platform::http::Middleware AdminOnly();
  platform::http::Middleware SSOOnly();

  Status Register(std::string_view email, std::string_view name, std::string_view password,
                  bool show_portal, bool show_chat);
  Status ResendVerificationEmail(std::string_view email);
  Status VerifyEmail(std::string_view token);
  Status ResetPassword(std::string_view email);
  Result<User> ValidateResetToken(std::string_view token);
  // Proving the old password is the caller's task; this only refuses an
  // unchanged one.
  Status UpdatePassword(User& user, std::string_view old_password,
                        std::string_view new_password);
  Status SendEmail(std::string_view to, std::string_view subject, std::string_view body);

  bool test_mode() const { return test_mode_; }

 private:
  std::optional<User> UserForAPIKey(std::string_view key);
  bool SSOKeyAlive(const User& user) const;
  void TouchAPIKey(uint64_t user_id);
  Result<models::store::Group> GetDefaultGroup();
  Status SendVerificationEmail(User& user);
  Status NotifyAdmin(const User& user);
  Result<User> FindByTokenDigest(std::string_view column, std::string_view token);
  void WriteCookie(platform::http::ResponseWriter& response, std::string_view name,
                   std::string_view value, std::chrono::system_clock::time_point expires) const;

  Config config_;
  bool test_mode_ = false;
  std::shared_ptr<const notifications::MailService> mail_;
  std::shared_ptr<notifications::NotificationService> notifications_;
  std::mutex touched_mu_;
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> api_key_touched_;  // guarded by touched_mu_
};

// Errors: "password must be at least 8 characters long", "password must
// contain at least one uppercase letter, one lowercase letter, one number,
// and one special character".
Status ValidatePasswordComplexity(std::string_view password);

}  // namespace pontrel::auth
