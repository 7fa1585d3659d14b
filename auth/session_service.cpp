/*
 * Handles sign-up, login, sessions, API keys, email verification and password reset for portal
 * users. Session, verification and reset tokens follow one pattern: the raw random value goes to
 * the browser or into a mailed link, the user row keeps its SHA-256 digest, and a later request is
 * matched by hashing what it presents. AuthMiddleware resolves the caller and puts the user under
 * the "user" request key, which Logout and the admin and SSO guards read, so it must run before
 * them. Database, mail and user lookups come in through the config and constructor.
 */
#include "auth/session_service.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include <boost/json/object.hpp>

#include "config/validate_email_domain.h"
#include "logger/logger.h"
#include "models/password.h"
#include "platform/async/run_blocking.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/htmltmpl/html_template.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "platform/time/time.h"

namespace pontrel::auth {
namespace {

namespace http = platform::http;
namespace store = models::store;
using platform::text::Errorf;
using platform::text::Sprintf;
using Clock = std::chrono::system_clock;

constexpr std::string_view kEmailNotVerified = "email not verified";
constexpr std::string_view kUserDisabled = "user is disabled";

// Tokens are looked up by equality on this digest, so writing and lookup must both use this
// function. Changing the hash or its encoding would orphan each stored session, verification and
// reset token.
std::string DigestHex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return platform::encoding::HexEncode(std::span<const uint8_t>(digest, sizeof digest));
}

// Draws 32 random bytes (256 bits) and uses the URL alphabet, which avoids '+' and '/' because the
// token is pasted unescaped into link query strings and cookies. A failing random source is
// returned as an error, with no weaker fallback.
Result<std::string> GenerateToken() {
  uint8_t bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail("failed to read from the secure random source");
  }
  return platform::encoding::Base64Encode(std::span<const uint8_t>(bytes, sizeof bytes),
                                          platform::encoding::Base64::kURL);
}

void WriteJSONError(http::ResponseWriter& w, int status, std::string_view text) {
  boost::json::object body;
  body["error"] = text;
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(platform::json::Write(body));
}

// "Mon, 02 Jan 2006 15:04:05 GMT", the form cookies carry.
std::string HTTPDate(Clock::time_point t) {
  // Names are spelled out here instead of coming from the locale, since cookie dates must be
  // English. Weekday 0 is Sunday, and months count from 1, hence the minus one below.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  platform::time::CivilTime c =
      platform::time::ToUTC(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[c.weekday], c.day,
                 kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

struct Cookie {
  std::string name, value;
};

// Every cookie of the request's Cookie headers, in order.
std::vector<Cookie> RequestCookies(const http::Request& r) {
  std::vector<Cookie> out;
  for (std::string_view header : r.headers.Values("Cookie")) {
    for (std::string_view part : platform::text::Split(header, ";")) {
      part = platform::text::TrimSpace(part);
      auto [name, value, found] = platform::text::Cut(part, "=");
      if (!found || name.empty()) continue;
      // Strips one pair of surrounding quotes, so "abc" in quotes yields abc. The size check keeps
      // a lone quote from matching as both ends, which would make size() - 2 wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.push_back(Cookie{std::string(name), std::string(value)});
    }
  }
  return out;
}

// Borrows the executor by reference, so the database must outlive this directory.
class StoreUserDirectory final : public UserDirectory {
 public:
  explicit StoreUserDirectory(platform::sql::Executor& db) : db_(db) {}

  Result<User> AuthenticateUser(std::string_view email, std::string_view password) override {
    User u;
    if (Status s = store::GetByEmail(db_, email, u); !s) return Fail(s.error());
    // The password is checked before the disabled and unverified states, so those two specific
    // errors reach only a caller who knows the password.
    if (!store::DoesPasswordMatch(u, password)) return Fail("invalid email or password");
    if (u.disabled) return Fail(UserDisabledError());
    if (!u.email_verified) return Fail(EmailNotVerifiedError());
    return u;
  }
  Result<User> GetUserByAPIKey(std::string_view key) override {
    User u;
    if (Status s = store::GetByAPIKey(db_, key, u); !s) return Fail(s.error());
    return u;
  }
  Result<User> GetUserByEmail(std::string_view email) override {
    User u;
    if (Status s = store::GetByEmail(db_, email, u); !s) return Fail(s.error());
    return u;
  }
  // The user and group passed to the store carry nothing but their ids; neither row is loaded
  // first.
  Status AddUserToGroup(uint64_t user_id, uint64_t group_id) override {
    User u;
    u.ID = user_id;
    store::Group g;
    g.ID = group_id;
    return store::AddUser(db_, g, u);
  }

 private:
  platform::sql::Executor& db_;
};

}  // namespace

Error EmailNotVerifiedError() { return Error(std::string(kEmailNotVerified)); }
Error UserDisabledError() { return Error(std::string(kUserDisabled)); }
// Matches on the text of the root error, so an error wrapped with %w is still recognised.
// Rewording the constant changes both the error and this test together.
bool IsEmailNotVerified(const Error& e) { return e.Root().message() == kEmailNotVerified; }
bool IsUserDisabled(const Error& e) { return e.Root().message() == kUserDisabled; }
// Used by the reset flow. Its text differs from kUserDisabled, so IsUserDisabled returns false for
// it.
Error ErrUserDisabled() { return Error("account is disabled"); }

std::unique_ptr<UserDirectory> NewStoreUserDirectory(platform::sql::Executor& db) {
  return std::make_unique<StoreUserDirectory>(db);
}

AuthService::AuthService(Config config, std::shared_ptr<const notifications::MailService> mail,
                         std::shared_ptr<notifications::NotificationService> notifications)
    : config_(std::move(config)), mail_(std::move(mail)), notifications_(std::move(notifications)) {
#ifdef PONTREL_AUTH_TEST_MODE
  // Copied only in builds that define PONTREL_AUTH_TEST_MODE; elsewhere setting test_mode in the
  // config has no effect here. When true, the middleware lets requests without a user through and
  // the guards skip their checks.
  test_mode_ = config_.test_mode;
#endif
}

void AuthService::WriteCookie(http::ResponseWriter& w, std::string_view name,
                              std::string_view value, Clock::time_point expires) const {
  std::string cookie = std::string(name) + "=" + std::string(value) + "; Path=/";
  if (!config_.cookie_domain.empty()) cookie += "; Domain=" + config_.cookie_domain;
  cookie += "; Expires=" + HTTPDate(expires);
  if (config_.cookie_http_only) cookie += "; HttpOnly";
  if (config_.cookie_secure) cookie += "; Secure";
  switch (config_.cookie_same_site) {
    // Writes no SameSite attribute, which leaves the choice to the browser's default.
    case SameSite::kDefault: break;
    case SameSite::kLax: cookie += "; SameSite=Lax"; break;
    case SameSite::kStrict: cookie += "; SameSite=Strict"; break;
    case SameSite::kNone: cookie += "; SameSite=None"; break;
  }
  // Add rather than Set, because one response may carry several cookies: Logout calls this once
  // per request cookie.
  w.header().Add("Set-Cookie", cookie);
}

// On bad credentials the 401 body is already written when the error returns, so the caller must
// not write a second one. An error from SetUserSession comes back without a body, and success
// leaves status and body to the caller.
Status AuthService::Login(http::Request& request, http::ResponseWriter& response,
                          std::string_view email, std::string_view password) {
  Result<User> user = config_.service->AuthenticateUser(email, password);
  if (!user) {
    // An unknown address, a wrong password and a store failure share this text, so the client
    // can't tell them apart; the returned error keeps the real cause.
    std::string_view text = "Invalid email or password";
    if (IsEmailNotVerified(user.error())) {
      text = "Email unverified, please verify email or contact your administrator";
    } else if (IsUserDisabled(user.error())) {
      text = "Account disabled, contact your administrator";
    }
    WriteJSONError(response, 401, text);
    return Fail(Errorf("unauthorized: %w", user.error()));
  }
  // Stamped before SetUserSession so that the user saved there already carries the login.
  store::StampLogin(*user, "password");
  return SetUserSession(request, response, *user);
}

// Starts a session by replacing the digest on the user row. A user has one session token, so
// signing in on a phone ends the session opened earlier on a laptop.
Status AuthService::SetUserSession(http::Request& request, http::ResponseWriter& response,
                                   User& user) {
  auto token = GenerateToken();
  if (!token) return Fail(token.error());
  // A duration of zero means six hours: a login at 12:00 lasts until 18:00.
  const auto lifetime = config_.session_duration.count() == 0 ? std::chrono::hours(6)
                                                              : config_.session_duration;
  const auto now = Clock::now();
  const auto expires = now + std::chrono::duration_cast<Clock::duration>(lifetime);
  WriteCookie(response, config_.cookie_name, *token, expires);
  user.session_token = DigestHex(*token);
  // This stored time is what GetAuthenticatedUser enforces; the Expires in the cookie merely tells
  // the browser when to discard it.
  user.session_expires_at = platform::time::Now() + lifetime;
  if (Status s = store::Update(*config_.db, user); !s) return s;
  request.keys.Set("user", user);
  return {};
}

// Finds the id by digest, then loads the full row through the store. The id stays 0 when no row
// matches, and that is turned into a not-found error. Expiry and the disabled flag are left to the
// callers.
Result<User> AuthService::FindByTokenDigest(std::string_view column, std::string_view token) {
  const std::string digest = DigestHex(token);
  uint64_t id = 0;
  // `column` is one of this file's constants, never input.
  Status s = config_.db->Query(
      "SELECT id FROM users WHERE " + std::string(column) +
          " = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
      [&](const platform::sql::Row& r) -> Status {
        id = static_cast<uint64_t>(r.Int64(0));
        return {};
      },
      digest);
  if (!s) return Fail(s.error());
  if (id == 0) return Fail(platform::base::NotFoundError("record not found"));
  User u;
  if (Status got = store::Get(*config_.db, id, u); !got) return Fail(got.error());
  return u;
}

// Tries the session cookie, then the "token" query parameter, then the Authorization header, and
// returns the first user accepted. It also records under "auth_method" whether a session or an API
// key was used. A rejected credential doesn't end the search: an expired session with a valid key
// still authenticates.
std::optional<User> AuthService::GetAuthenticatedUser(http::Request& request) {
  for (const Cookie& c : RequestCookies(request)) {
    if (c.name != config_.cookie_name || c.value.empty()) continue;
    Result<User> u = FindByTokenDigest("session_token", c.value);
    // The disabled flag is read from the row on each request, so disabling a user also stops
    // sessions that are already open.
    if (u && !u->disabled && platform::time::Now() < u->session_expires_at) {
      request.keys.Set("auth_method", std::string("session"));
      return std::move(*u);
    }
    // Just the first non-empty cookie of this name is tried; after a failure the API key sources
    // follow.
    break;
  }
  if (std::string token = http::QueryValue(request.raw_query, "token"); !token.empty()) {
    if (std::optional<User> u = UserForAPIKey(token)) {
      request.keys.Set("auth_method", std::string("api_key"));
      return u;
    }
  }
  std::vector<std::string_view> parts =
      platform::text::Split(request.headers.Get("Authorization"), " ");
  // Needs exactly two parts: "Bearer abc" yields the key abc, while a bare "abc" splits into one
  // part and is ignored.
  if (parts.size() == 2 && !parts[1].empty()) {
    if (std::optional<User> u = UserForAPIKey(parts[1])) {
      request.keys.Set("auth_method", std::string("api_key"));
      return u;
    }
  }
  return std::nullopt;
}

std::optional<User> AuthService::UserForAPIKey(std::string_view key) {
  Result<User> u = config_.service->GetUserByAPIKey(key);
  // A key works under the same account conditions as a password login: the address must be
  // verified and the account enabled.
  if (!u || u->ID == 0 || !u->email_verified || u->disabled) return std::nullopt;
  if (!SSOKeyAlive(*u)) {
    logger::Stderr()
        .Warn()
        .Uint("user_id", u->ID)
        .Dur("liveness", config_.sso_api_key_liveness)
        .Msg("API key rejected: SSO user has not signed in within the liveness window");
    return std::nullopt;
  }
  TouchAPIKey(u->ID);
  return std::move(*u);
}

// Ties the API keys of SSO users to recent SSO sign-ins. With a liveness of 24 hours, a sign-in 23
// hours ago keeps the key alive and one 25 hours ago doesn't. A liveness of zero or less turns the
// rule off, and users from other sources are exempt.
bool AuthService::SSOKeyAlive(const User& u) const {
  if (config_.sso_api_key_liveness.count() <= 0 || u.auth_source != "sso") return true;
  // The latest login must itself be an SSO one: an SSO user whose last login was by another method
  // is refused, however recent it was.
  if (u.last_login_method != "sso" || !u.last_login_at) return false;
  return platform::time::Now() - *u.last_login_at <= config_.sso_api_key_liveness;
}

void AuthService::TouchAPIKey(uint64_t user_id) {
  // Captures the database handle and the id by value instead of this, so the posted task doesn't
  // reach into the service after this call returns.
  auto stamp = [db = config_.db, user_id] {
    if (Status s = store::TouchAPIKeyUse(*db, user_id); !s) {
      logger::Stderr().Warn().Uint("user_id", user_id).Err(s.error()).Msg(
          "Failed to stamp API key use");
    }
  };
  // Writes inline and skips the throttle, so the stamp is in the database when the call returns.
  if (config_.sync_api_key_touch || test_mode_) {
    stamp();
    return;
  }
  const auto interval = config_.api_key_touch_interval.count() <= 0
                            ? std::chrono::nanoseconds(std::chrono::minutes(5))
                            : config_.api_key_touch_interval;
  const auto now = std::chrono::steady_clock::now();
  {
    // Limits writes to one per user and interval within this process. At five minutes, uses at
    // 0:00, 0:03 and 0:06 write at 0:00 and 0:06. The time is noted before the write is posted, so
    // concurrent requests don't post twice, but a failed write isn't retried until the interval
    // has passed.
    std::lock_guard lock(touched_mu_);
    auto it = api_key_touched_.find(user_id);
    if (it != api_key_touched_.end() && now - it->second < interval) return;
    api_key_touched_[user_id] = now;
  }
  // Posted after the lock is released, so the database write holds up neither this request nor
  // other threads waiting for the map.
  platform::async::PostBlocking(stamp);
}

Result<User> AuthService::LoadUserFromContext(const http::Request& request) const {
  if (!request.keys.Has("user")) return Fail("user not found in context");
  // Get yields null when the key holds another type, which is why a missing key is checked
  // separately above.
  const User* u = request.keys.Get<User>("user");
  if (u == nullptr) return Fail("invalid user type in context");
  return *u;
}

Status AuthService::Logout(http::Request& request, http::ResponseWriter& response) {
  Result<User> user = LoadUserFromContext(request);
  if (!user) return Fail(user.error());
  // Clearing the stored digest is what ends the session; a copy of the old cookie no longer
  // matches after the update.
  user->session_token.clear();
  user->session_expires_at = {};
  if (Status s = store::Update(*config_.db, *user); !s) return s;
  // An Expires date in the past makes the browser delete a cookie. This covers each cookie the
  // request sent, not just the session cookie.
  const auto past = Clock::now() - std::chrono::hours(1);
  for (const Cookie& c : RequestCookies(request)) WriteCookie(response, c.name, "", past);
  return {};
}

http::Middleware AuthService::AuthMiddleware() {
  return [this](http::Handler next) -> http::Handler {
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so this
    // handler object and the service behind this must stay alive until the awaited request
    // finishes.
    return [this, next](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      // The lookup makes synchronous database calls, so it runs off the coroutine's thread.
      // Capturing by reference works because this coroutine stays suspended, with r alive, until
      // the result is back.
      std::optional<User> user =
          co_await platform::async::RunBlocking([&] { return GetAuthenticatedUser(r); });
      if (user) {
        // In test mode a request without a user still goes on, and then this key is absent, so
        // handlers must cope with that.
        r.keys.Set("user", std::move(*user));
      } else if (!test_mode_) {
        WriteJSONError(w, 401, "Unauthorized");
        co_return;
      }
      co_await next(r, w);
    };
  };
}

namespace {
// The guard that lets only users with `allowed` through.
http::Middleware FlagGuard(const bool& test_mode, bool (*allowed)(const User&),
                           std::string_view refusal) {
  // Holds a reference to the service's test_mode_, read anew for each request, so the service must
  // outlive the guard.
  return [&test_mode, allowed, refusal](http::Handler next) -> http::Handler {
    return [&test_mode, allowed, refusal, next](
               http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      if (!test_mode) {
        const User* user = r.keys.Get<User>("user");
        // No user means the request was never authenticated (401); a known user without the flag
        // gets 403 instead.
        if (user == nullptr) {
          WriteJSONError(w, 401, "Unauthorized");
          co_return;
        }
        if (!allowed(*user)) {
          logger::Stderr().Error().Str("user", user->name).Msg(refusal);
          WriteJSONError(w, 403, "Forbidden");
          co_return;
        }
      }
      co_await next(r, w);
    };
  };
}
}  // namespace

http::Middleware AuthService::AdminOnly() {
  return FlagGuard(test_mode_, [](const User& u) { return u.is_admin; }, "user is not admin");
}

http::Middleware AuthService::SSOOnly() {
  return FlagGuard(test_mode_, [](const User& u) { return u.access_to_sso_config; },
                   "user is not allowed");
}

// Picks the lowest id among undeleted groups whose name contains "Default". With "My Default Team"
// as id 2 and "Default" as id 5, the former is returned.
Result<store::Group> AuthService::GetDefaultGroup() {
  uint64_t id = 0;
  Status s = config_.db->Query(
      "SELECT id FROM \"groups\" WHERE name LIKE ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
      [&](const platform::sql::Row& r) -> Status {
        id = static_cast<uint64_t>(r.Int64(0));
        return {};
      },
      "%Default%");
  if (!s) return Fail(s.error());
  store::Group g;
  if (id == 0) return Fail(platform::base::NotFoundError("record not found"));
  if (Status got = store::Get(*config_.db, id, g); !got) return Fail(got.error());
  return g;
}

// Creates a local account, puts it in the default group and mails a verification link. The steps
// aren't wrapped in a transaction here, so a late failure leaves the earlier rows in place.
Status AuthService::Register(std::string_view email, std::string_view name,
                             std::string_view password, bool show_portal, bool show_chat) {
  if (!config_.registration_allowed) return Fail("registration is currently disabled");
  if (Status s = config::ValidateEmailDomain(email, config_.signup_domains); !s) return s;
  if (Result<User> existing = config_.service->GetUserByEmail(email); existing && existing->ID) {
    return Fail("email already in use, please log in, verify emil, or reset password");
  }
  Result<store::Group> group = GetDefaultGroup();
  if (!group) {
    // A missing group is the normal case on an empty database and leads to creating one; other
    // errors stop the registration.
    if (!IsNotFound(group.error())) {
      return Fail(Errorf("failed to get default group: %w", group.error()));
    }
    store::Group fresh;
    fresh.name = "Default";
    if (Status s = store::Create(*config_.db, fresh); !s) {
      return Fail(Errorf("failed to create default group: %w", s.error()));
    }
  }
  if (Status s = ValidatePasswordComplexity(password); !s) return s;
  auto hash = models::HashUserPassword(password);
  if (!hash) return Fail(hash.error());
  // Counted before the insert, so the very first account sees 0. Soft-deleted users are left out
  // of the count.
  int64_t users = 0;
  Status counted = config_.db->Query("SELECT COUNT(*) FROM users WHERE deleted_at IS NULL",
                                     [&](const platform::sql::Row& r) -> Status {
                                       users = r.Int64(0);
                                       return {};
                                     });
  if (!counted) return Fail(Errorf("failed to count users: %w", counted.error()));

  User user;
  user.auth_source = "local";
  auto key = store::GenerateAPIKey(user);
  if (!key) return Fail(key.error());
  user.email = std::string(email);
  user.name = std::string(name);
  user.password = std::move(*hash);
  user.show_portal = show_portal;
  user.show_chat = show_chat;
  // The first account becomes administrator with SSO access and counts as verified, so it can log
  // in without following the mailed link.
  if (users == 0) {
    user.is_admin = true;
    user.email_verified = true;
    user.notifications_enabled = true;
    user.access_to_sso_config = true;
  }
  // Must come before the group and mail steps, which work with the stored user and its ID.
  if (Status s = store::Create(*config_.db, user); !s) return s;
  group = GetDefaultGroup();
  if (!group) return Fail(Errorf("failed to get default group: %w", group.error()));
  if (Status s = config_.service->AddUserToGroup(user.ID, group->ID); !s) {
    return Fail(Errorf("failed to add user to default group: %w", s.error()));
  }
  // A mail error fails the call although the account exists by now. Registering again is then
  // refused as already in use; ResendVerificationEmail is the way to get another link.
  if (Status s = SendVerificationEmail(user); !s) {
    return Fail(Errorf("failed to send verification email: %w", s.error()));
  }
  // The account is complete at this point, so a failed admin notice is logged and doesn't fail the
  // registration.
  if (Status s = NotifyAdmin(user); !s) {
    logger::Stderr().Error().Err(s.error()).Msg("Failed to send admin notification:");
  }
  return {};
}

Status AuthService::SendVerificationEmail(User& user) {
  auto token = GenerateToken();
  if (!token) return Fail(token.error());
  user.verification_token = DigestHex(*token);
  // The digest is saved before the mail goes out, so a link that arrives can already be matched.
  // It replaces any earlier digest, which makes older links stop working.
  if (Status s = store::Update(*config_.db, user); !s) return s;
  const std::string link = config_.frontend_url + "/auth/verify-email?token=" + *token;
  return SendEmail(user.email, "Email Verification",
                   Sprintf("Click the following link to verify your email: %s", link));
}

Status AuthService::ResendVerificationEmail(std::string_view email) {
  User user;
  if (Status s = store::GetByEmail(*config_.db, email, user); !s) {
    return Fail(Errorf("failed to get user: %w", s.error()));
  }
  // Checked before a token is made, so a verified account never receives a new link.
  if (user.email_verified) return Fail("email is already verified");
  auto token = GenerateToken();
  if (!token) return Fail(Errorf("failed to generate verification token: %w", token.error()));
  user.verification_token = DigestHex(*token);
  if (Status s = store::Update(*config_.db, user); !s) {
    return Fail(Errorf("failed to update user with new verification token: %w", s.error()));
  }
  const std::string link = config_.frontend_url + "/verify-email?token=" + *token;
  if (Status s = SendEmail(user.email, "Email Verification",
                           Sprintf("Click the following link to verify your email: %s", link));
      !s) {
    return Fail(Errorf("failed to send verification email: %w", s.error()));
  }
  return {};
}

Status AuthService::VerifyEmail(std::string_view token) {
  Result<User> user = FindByTokenDigest("verification_token", token);
  if (!user) return Fail(Errorf("failed to find user with verification token: %w", user.error()));
  if (user->email_verified) return Fail("email is already verified");
  user->email_verified = true;
  // Makes the link single-use: following it again finds no matching digest and ends in the lookup
  // error.
  user->verification_token.clear();
  if (Status s = store::Update(*config_.db, *user); !s) {
    return Fail(Errorf("failed to update user after email verification: %w", s.error()));
  }
  return {};
}

// Stores a reset digest with its expiry, then mails the raw token in a link. Disabled accounts are
// refused before any token is created.
Status AuthService::ResetPassword(std::string_view email) {
  User user;
  if (Status s = store::GetByEmail(*config_.db, email, user); !s) return s;
  if (user.disabled) return Fail(ErrUserDisabled());
  auto token = GenerateToken();
  if (!token) return Fail(token.error());
  user.reset_token = DigestHex(*token);
  user.reset_token_expiry = platform::time::Now() + config_.reset_token_expiry;
  if (Status s = store::Update(*config_.db, user); !s) return s;
  const std::string link = config_.frontend_url + "/reset-password?token=" + *token;

  // This plain text is the fallback. The template replaces it only if the file opens, parses and
  // executes, so a missing or broken template still lets the mail go out.
  std::string body = Sprintf("Click the following link to reset your password: %s", link);
  const std::string dir = config_.template_dir.empty() ? "." : config_.template_dir;
  std::ifstream in(dir + "/templates/reset.tmpl", std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    auto tmpl = platform::htmltmpl::HtmlTemplate::Parse("reset.tmpl", text.str());
    if (tmpl) {
      boost::json::object data;
      data["ResetLink"] = link;
      data["Name"] = user.name;
      if (auto out = tmpl->Execute(data)) body = std::move(*out);
    }
  }
  if (Status s = SendEmail(user.email, "Password Reset", body); !s) {
    return Fail(Errorf("failed to send password reset email: %w", s.error()));
  }
  return {};
}

// Checks without consuming: the digest stays on the row until UpdatePassword clears it, so a user
// can open the reset form and submit it later with the same token.
Result<User> AuthService::ValidateResetToken(std::string_view token) {
  Result<User> user = FindByTokenDigest("reset_token", token);
  if (!user) return user;
  if (platform::time::Now() > user->reset_token_expiry) return Fail("reset token has expired");
  if (user->disabled) return Fail(ErrUserDisabled());
  return user;
}

Status AuthService::UpdatePassword(User& user, std::string_view old_password,
                                   std::string_view new_password) {
  if (old_password == new_password) {
    return Fail("new password must be different from the old password");
  }
  if (Status s = ValidatePasswordComplexity(new_password); !s) return s;
  auto hash = models::HashUserPassword(new_password);
  if (!hash) return Fail(hash.error());
  user.password = std::move(*hash);
  // Cleared in the same update that stores the new hash, so a reset link can't be used again once
  // the password has changed.
  user.reset_token.clear();
  user.reset_token_expiry = {};
  return store::Update(*config_.db, user);
}

Status AuthService::SendEmail(std::string_view to, std::string_view subject,
                              std::string_view body) {
  // Without a mail service this reports success, so registration and reset go through with no
  // message sent.
  if (!mail_) return {};
  return mail_->SendEmail(to, subject, body);
}

Status AuthService::NotifyAdmin(const User& user) {
  if (!notifications_) return {};
  notifications::NotifyOptions options;
  options.type = "user";
  options.link = Sprintf("/admin/users/%d", user.ID);
  options.actor_id = user.ID;
  options.summary = Sprintf("%s (%s) registered on the portal.", user.name, user.email);
  boost::json::object data;
  data["Name"] = user.name;
  data["Email"] = user.email;
  // The key joins the user id with the current time in nanoseconds, so repeated notices about one
  // user get different keys.
  return notifications_->NotifyTemplate(
      Sprintf("new_user_%d_%d", user.ID, platform::time::ToUnixNanos(platform::time::Now())),
      "New User Registration on Orvane", "admin-notify.tmpl", data,
      notifications::kNotifyAdminsFlag, options);
}

// "Abcdef1!" passes with exactly 8 characters, while "Abcdef1_" fails because the underscore isn't
// in kSpecial. Length counts bytes, so a letter such as é adds two in UTF-8 but satisfies neither
// the upper nor the lower case rule.
Status ValidatePasswordComplexity(std::string_view password) {
  if (password.size() < 8) return Fail("password must be at least 8 characters long");
  bool upper = false, lower = false, digit = false, special = false;
  constexpr std::string_view kSpecial = "!@#$%^&*(),.?\":{}|<>";
  for (char c : password) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
    special = special || kSpecial.find(c) != std::string_view::npos;
  }
  if (!(upper && lower && digit && special)) {
    return Fail(
        "password must contain at least one uppercase letter, one lowercase letter, one "
        "number, and one special character");
  }
  return {};
}

}  // namespace pontrel::auth
