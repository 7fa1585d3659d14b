/*
 * Exercises AuthService through its public calls, with a record store behind it and a mailer that
 * keeps messages in memory instead of sending them. The fixture holds the directory and the mailer
 * that the services share, and a test builds its service from a Config it may first adjust. State
 * travels as it would for a client: a token is cut out of a Set-Cookie header or a mailed link and
 * handed back in a new request. Many checks read the user row again, because the User object a
 * test holds does not follow what the service writes.
 */
#include "auth/session_service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "models/store/test_store.h"
#include "platform/http/recorder.h"

namespace pontrel::auth {
namespace {

namespace http = platform::http;
namespace store = models::store;

// Stands in for the SMTP side of MailService: messages are copied into a list in the order they
// arrive, and success is reported, so the tests can read the links a user would have received.
class RecordingMailer : public notifications::Mailer {
 public:
  Status DialAndSend(std::span<const notifications::Message> messages) override {
    std::lock_guard lock(mu);
    for (const auto& m : messages) sent.push_back(m);
    return {};
  }
  // Held while messages are appended. The tests read sent without it, after the service call that
  // mailed has returned.
  std::mutex mu;
  std::vector<notifications::Message> sent;
};

// The token of the last link mailed to `to`.
std::string TokenMailedTo(const RecordingMailer& m, std::string_view to) {
  // The walk goes from newest to oldest, so a second mail to the same address hides the first. The
  // reset test needs this: it asks for two tokens for one user and must get the later one.
  for (auto it = m.sent.rbegin(); it != m.sent.rend(); ++it) {
    if (it->to != to) continue;
    size_t at = it->body.find("token=");
    // Skips the 6 characters of "token=" and takes 44, the Base64 length of 32 bytes: 11 groups of
    // 4 characters, the last one padded. A mail without a link does not end the search; an older
    // one may still match.
    if (at != std::string::npos) return it->body.substr(at + 6, 44);
  }
  return "";
}

// The value of the cookie a Set-Cookie header sets.
std::string CookieValue(const http::ResponseRecorder& w) {
  std::string_view set = w.headers().Get("Set-Cookie");
  // The first '=' ends the name and the first ';' ends the value: "session=abc; Path=/" gives eq 7
  // and end 11, hence 3 characters from position 8. Searching for the first '=' matters because
  // the token itself ends in a padding '='.
  size_t eq = set.find('='), end = set.find(';');
  return std::string(set.substr(eq + 1, end - eq - 1));
}

// Fixture for the tests that need a store. directory_ refers to the inherited db_, and each
// service keeps a raw pointer to both, so a service must not outlive the test body that made it.
class AuthServiceTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the next line would go on to use a db_ that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    directory_ = NewStoreUserDirectory(*db_);
    mailer_ = std::make_shared<RecordingMailer>();
    auto mail = std::make_shared<notifications::MailService>();
    mail->smtp_host = "127.0.0.1";
    mail->mailer = mailer_;
    mail_ = mail;
  }

  // A configuration in which every operation is allowed. session_duration stays 0, which the login
  // test relies on for the 6 hour default, and test_mode stays false so that the guards do their
  // real checks.
  Config BaseConfig() {
    Config c;
    c.db = db_.get();
    c.service = directory_.get();
    c.cookie_name = "session";
    c.cookie_http_only = true;
    c.cookie_secure = true;
    c.cookie_same_site = SameSite::kLax;
    c.frontend_url = "https://portal.test";
    c.registration_allowed = true;
    c.reset_token_expiry = std::chrono::hours(1);
    // Stamping inside the call lets a test read the row straight afterwards; a background stamp
    // might not have landed yet.
    c.sync_api_key_touch = true;
    return c;
  }
  // Takes the configuration by value, so a test can build several services from variants of it.
  // They share the store and the mailer, and there is no notification service.
  std::unique_ptr<AuthService> Service(Config c) {
    return std::make_unique<AuthService>(std::move(c), mail_, nullptr);
  }

  // A verified user with a password and an API key.
  User AddUser(std::string email, bool admin = false) {
    User u;
    u.email = email;
    u.name = email;
    u.is_admin = admin;
    u.email_verified = true;
    // The password has to be set before Create writes the row. These are EXPECT checks because the
    // ASSERT macros return without a value and so cannot be used in a function that returns a
    // User.
    EXPECT_TRUE(store::SetPassword(u, "Secret!Pass1"));
    EXPECT_TRUE(store::Create(*db_, u));
    return u;
  }

  // Runs a handler behind middleware on an io_context of its own.
  int RunGuarded(std::vector<http::Middleware> chain, http::Request& r) {
    // Tells whether the request got past all the guards, independently of the status a guard may
    // have written.
    bool reached = false;
    http::Handler h = http::Chain(
        [&reached](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
          reached = true;
          w.WriteHeader(204);
          co_return;
        },
        chain);
    http::ResponseRecorder w;
    boost::asio::io_context io;
    // co_spawn only queues the coroutine; io.run() drives it and returns once it has finished. The
    // handler, request and recorder are held by reference, so they have to live until then.
    auto done = boost::asio::co_spawn(io, h(r, w), boost::asio::use_future);
    io.run();
    // Rethrows an exception that left the handler, which would otherwise go unnoticed.
    done.get();
    last_body_ = w.body;
    // 204 therefore means that the innermost handler ran; any other value is the status with which
    // a guard stopped the request.
    return reached ? 204 : w.code;
  }

  std::unique_ptr<UserDirectory> directory_;
  std::shared_ptr<RecordingMailer> mailer_;
  std::shared_ptr<const notifications::MailService> mail_;
  std::string last_body_;
};

TEST(PasswordRule, NeedsFourClassesAndEightBytes) {
  struct Case {
    const char* password;
    bool ok;
  };
  // Each refused entry but "Ab1!" lacks one class. '-' and '_' do not count as special characters,
  // so "Abcdefg1-" fails despite its 9 characters, while '"' and '|' do count. "Abcdef1|" has
  // exactly 8 characters and marks the lower limit.
  const Case cases[] = {{"Abcdefg1", false},  {"Abcdefg1!", true}, {"Abcdefg1-", false},
                        {"Abcdefg1_", false}, {"Ab1!", false},     {"ABCDEFG1!", false},
                        {"abcdefg1!", false}, {"Abcdefgh!", false}, {"Abcdef1\"", true},
                        {"Abcdef1|", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(static_cast<bool>(ValidatePasswordComplexity(c.password)), c.ok);
  }
  // "Ab1!" has all four classes, so only its length of 4 can be the reason.
  EXPECT_EQ(ValidatePasswordComplexity("Ab1!").error().message(),
            "password must be at least 8 characters long");
}

// Follows one user through two logins. The row holds a single session digest, so the second login
// ends the first session.
TEST_P(AuthServiceTest, LoginSetsASessionThatTheNextLoginReplaces) {
  User u = AddUser("ann@example.com");
  auto service = Service(BaseConfig());

  http::Request r1;
  http::ResponseRecorder w1;
  ASSERT_TRUE(service->Login(r1, w1, "ann@example.com", "Secret!Pass1"));
  std::string_view set = w1.headers().Get("Set-Cookie");
  EXPECT_TRUE(set.starts_with("session=")) << set;
  for (std::string_view attr : {"; Path=/", "; HttpOnly", "; Secure", "; SameSite=Lax",
                                " GMT"}) {
    EXPECT_NE(set.find(attr), std::string_view::npos) << attr;
  }
  const std::string first = CookieValue(w1);
  EXPECT_EQ(first.size(), 44u);
  // Login also leaves the user in the request's keys, so later handlers of the same request need
  // no lookup.
  ASSERT_TRUE(service->LoadUserFromContext(r1));

  User stored;
  ASSERT_TRUE(store::Get(*db_, u.ID, stored));
  EXPECT_NE(stored.session_token, first);  // only the digest is stored
  EXPECT_EQ(stored.last_login_method, "password");
  // Measured a moment after the login, so the remainder is slightly under 6 hours; the lower bound
  // of 5 leaves room for a slow run.
  const auto left = stored.session_expires_at - platform::time::Now();
  EXPECT_GT(left, std::chrono::hours(5));  // 6 hours when unset
  EXPECT_LE(left, std::chrono::hours(6));

  http::Request with_cookie;
  // Another cookie comes first, so the lookup has to go by name and not by position.
  with_cookie.headers.Add("Cookie", "theme=dark; session=" + first);
  auto found = service->GetAuthenticatedUser(with_cookie);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, u.ID);
  EXPECT_EQ(*with_cookie.keys.Get<std::string>("auth_method"), "session");

  http::Request r2;
  http::ResponseRecorder w2;
  ASSERT_TRUE(service->Login(r2, w2, "ann@example.com", "Secret!Pass1"));
  // The same request worked before the second login; its cookie now matches no stored digest.
  EXPECT_FALSE(service->GetAuthenticatedUser(with_cookie));
  http::Request second;
  second.headers.Add("Cookie", "session=" + CookieValue(w2));
  EXPECT_TRUE(service->GetAuthenticatedUser(second));

  // A session past its stored expiry is refused whatever the browser sends.
  ASSERT_TRUE(store::Get(*db_, u.ID, stored));
  // The row was read again just above so that it carries the second login's digest. Writing back
  // the earlier copy could restore the first digest, and the refusal would then say nothing about
  // expiry.
  stored.session_expires_at = platform::time::Now() - std::chrono::seconds(1);
  ASSERT_TRUE(store::Update(*db_, stored));
  EXPECT_FALSE(service->GetAuthenticatedUser(second));
}

// A wrong password and an unknown address get the same body, so the answer does not tell whether
// an account exists. The unverified and disabled accounts are tried with the right password, which
// leaves their state as the only reason to refuse.
TEST_P(AuthServiceTest, LoginFailuresAnswer401WithTheReason) {
  AddUser("ok@example.com");
  User unverified = AddUser("new@example.com");
  unverified.email_verified = false;
  ASSERT_TRUE(store::Update(*db_, unverified));
  User off = AddUser("off@example.com");
  off.disabled = true;
  ASSERT_TRUE(store::Update(*db_, off));
  auto service = Service(BaseConfig());
  struct Case {
    const char* email;
    const char* password;
    const char* body;
  };
  const Case cases[] = {
      {"ok@example.com", "wrong", R"({"error":"Invalid email or password"})"},
      {"nobody@example.com", "Secret!Pass1", R"({"error":"Invalid email or password"})"},
      {"new@example.com", "Secret!Pass1",
       R"({"error":"Email unverified, please verify email or contact your administrator"})"},
      {"off@example.com", "Secret!Pass1",
       R"({"error":"Account disabled, contact your administrator"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    http::Request r;
    http::ResponseRecorder w;
    Status s = service->Login(r, w, c.email, c.password);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("unauthorized: "));
    EXPECT_EQ(w.code, 401);
    EXPECT_EQ(w.body, c.body);
    // A refused login must not hand out a session.
    EXPECT_FALSE(w.headers().Has("Set-Cookie"));
  }
}

// Checks first where a key may stand in a request, then which account states make a correct key
// unusable. The later steps change one row and repeat the same request, so each change of outcome
// comes from the row.
TEST_P(AuthServiceTest, APIKeysFromQueryOrHeaderWithSSOLiveness) {
  User u = AddUser("key@example.com");
  auto key = store::GenerateAPIKey(u);
  ASSERT_TRUE(key);
  ASSERT_TRUE(store::Update(*db_, u));
  Config config = BaseConfig();
  // Has no effect on the table below, whose user is not an SSO user; it counts once auth_source
  // becomes "sso".
  config.sso_api_key_liveness = std::chrono::hours(1);
  auto service = Service(config);

  struct Case {
    const char* name;
    std::string query, authorization;
    bool accepted;
  };
  // Only the second word of the header is looked at, so "Key" works as well as "Bearer". The
  // header must have exactly two words, and a trailing space yields an empty key, which is
  // refused.
  const Case cases[] = {
      {"query", "token=" + *key, "", true},
      {"bearer", "", "Bearer " + *key, true},
      {"any first word", "", "Key " + *key, true},
      {"three words", "", "Bearer " + *key + " extra", false},
      {"wrong key", "", "Bearer nope", false},
      {"empty second word", "", "Bearer ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.raw_query = c.query;
    if (!c.authorization.empty()) r.headers.Add("Authorization", c.authorization);
    auto user = service->GetAuthenticatedUser(r);
    EXPECT_EQ(user.has_value(), c.accepted);
    if (user) {
      EXPECT_EQ(*r.keys.Get<std::string>("auth_method"), "api_key");
    }
  }
  User stamped;
  ASSERT_TRUE(store::Get(*db_, u.ID, stamped));
  EXPECT_TRUE(stamped.api_key_last_used_at.has_value());

  // An SSO account whose last sign-in was by password: every key refused.
  stamped.auth_source = "sso";
  // The sign-in is fresh, so the refusal is due to its method and not to its age.
  store::StampLogin(stamped, "password");
  ASSERT_TRUE(store::Update(*db_, stamped));
  http::Request r;
  r.headers.Add("Authorization", "Bearer " + *key);
  EXPECT_FALSE(service->GetAuthenticatedUser(r));
  // A fresh SSO sign-in lies within the one hour limit, so the same key works again.
  store::StampLogin(stamped, "sso");
  ASSERT_TRUE(store::Update(*db_, stamped));
  EXPECT_TRUE(service->GetAuthenticatedUser(r));
  // Two hours exceed the limit of one, so the key is refused although the last sign-in was by SSO.
  stamped.last_login_at = platform::time::Now() - std::chrono::hours(2);
  ASSERT_TRUE(store::Update(*db_, stamped));
  EXPECT_FALSE(service->GetAuthenticatedUser(r));

  // Unverified accounts cannot use keys.
  stamped.auth_source = "local";
  // With auth_source back at "local" the age of the sign-in no longer matters, which leaves the
  // missing verification as the only reason.
  stamped.email_verified = false;
  ASSERT_TRUE(store::Update(*db_, stamped));
  EXPECT_FALSE(service->GetAuthenticatedUser(r));
}

TEST_P(AuthServiceTest, LogoutClearsTheSessionAndExpiresEveryCookie) {
  AddUser("out@example.com");
  auto service = Service(BaseConfig());
  http::Request login;
  http::ResponseRecorder lw;
  ASSERT_TRUE(service->Login(login, lw, "out@example.com", "Secret!Pass1"));
  const std::string token = CookieValue(lw);

  http::Request bare;
  http::ResponseRecorder bw;
  Status none = service->Logout(bare, bw);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "user not found in context");
  // A value of another type under "user" must give an error of its own instead of being read as a
  // User.
  bare.keys.Set("user", 5);
  EXPECT_EQ(service->Logout(bare, bw).error().message(), "invalid user type in context");

  http::Request r;
  r.headers.Add("Cookie", "session=" + token + "; theme=dark");
  // A second Cookie header, so Logout has to go through all of them and not just the first.
  r.headers.Add("Cookie", "lang=en");
  auto user = service->GetAuthenticatedUser(r);
  ASSERT_TRUE(user);
  // Logout takes the user from the request's keys, not from the cookie, so the user has to be put
  // there first.
  r.keys.Set("user", *user);
  http::ResponseRecorder w;
  ASSERT_TRUE(service->Logout(r, w));
  std::vector<std::string_view> cleared = w.headers().Values("Set-Cookie");
  // One per cookie sent: session and theme from the first header, lang from the second. The loop
  // below accepts them in any order.
  ASSERT_EQ(cleared.size(), 3u);
  for (std::string_view prefix : {"session=;", "theme=;", "lang=;"}) {
    bool seen = false;
    for (std::string_view c : cleared) seen = seen || c.starts_with(prefix);
    EXPECT_TRUE(seen) << prefix;
  }
  // Sends the old cookie again, as a browser that ignored the expiry would; the session has to be
  // gone from the user row too.
  http::Request again;
  again.headers.Add("Cookie", "session=" + token);
  EXPECT_FALSE(service->GetAuthenticatedUser(again));
}

TEST_P(AuthServiceTest, RegistrationMakesTheFirstUserAdminAndMailsVerification) {
  Config closed = BaseConfig();
  closed.registration_allowed = false;
  EXPECT_EQ(Service(closed)->Register("a@example.com", "A", "Secret!Pass1", false, false)
                .error()
                .message(),
            "registration is currently disabled");
  Config domains = BaseConfig();
  domains.signup_domains = {"example.com"};
  EXPECT_EQ(Service(domains)->Register("a@other.test", "A", "Secret!Pass1", false, false)
                .error()
                .message(),
            "email domain 'other.test' is not permitted");

  auto service = Service(BaseConfig());
  // "weakpass" has the required 8 characters, so it is the missing classes that refuse it.
  EXPECT_FALSE(service->Register("weak@example.com", "W", "weakpass", false, false));
  ASSERT_TRUE(service->Register("first@example.com", "First", "Secret!Pass1", true, false));
  ASSERT_TRUE(service->Register("second@example.com", "Second", "Secret!Pass1", false, true));
  EXPECT_EQ(service->Register("second@example.com", "Again", "Secret!Pass1", false, false)
                .error()
                .message(),
            "email already in use, please log in, verify emil, or reset password");

  User first, second;
  ASSERT_TRUE(store::GetByEmail(*db_, "first@example.com", first));
  ASSERT_TRUE(store::GetByEmail(*db_, "second@example.com", second));
  EXPECT_TRUE(first.is_admin && first.email_verified && first.notifications_enabled &&
              first.access_to_sso_config);
  EXPECT_FALSE(second.is_admin || second.email_verified);
  EXPECT_EQ(second.auth_source, "local");
  EXPECT_EQ(second.api_key.size(), 64u);
  EXPECT_TRUE(second.show_chat);
  // Groups are loaded only when named here; a plain Get would not show the membership.
  const std::string_view preload[] = {"Groups"};
  ASSERT_TRUE(store::Get(*db_, second.ID, second, preload));
  ASSERT_EQ(second.groups.size(), 1u);
  EXPECT_EQ(second.groups[0].name, "Default");
  ASSERT_TRUE(store::Get(*db_, first.ID, first, preload));
  ASSERT_EQ(first.groups.size(), 1u);
  EXPECT_EQ(first.groups[0].ID, second.groups[0].ID);  // one default group

  // The first user, already verified, still got a verification mail.
  EXPECT_FALSE(TokenMailedTo(*mailer_, "first@example.com").empty());
  const std::string token = TokenMailedTo(*mailer_, "second@example.com");
  ASSERT_EQ(token.size(), 44u);
  EXPECT_NE(mailer_->sent.back().body.find("https://portal.test/auth/verify-email?token="),
            std::string::npos);
  // A token that matches no row fails and leaves the real one usable, as the next step shows.
  EXPECT_FALSE(service->VerifyEmail("not-a-token"));
  ASSERT_TRUE(service->VerifyEmail(token));
  ASSERT_TRUE(store::GetByEmail(*db_, "second@example.com", second));
  EXPECT_TRUE(second.email_verified);
  // Clearing the digest makes the link work only once.
  EXPECT_TRUE(second.verification_token.empty());
  EXPECT_EQ(service->ResendVerificationEmail("second@example.com").error().message(),
            "email is already verified");
}

TEST_P(AuthServiceTest, ResetTokensExpireAndDieWithThePasswordChange) {
  User u = AddUser("reset@example.com");
  auto service = Service(BaseConfig());
  ASSERT_TRUE(service->ResetPassword("reset@example.com"));
  const std::string token = TokenMailedTo(*mailer_, "reset@example.com");
  ASSERT_EQ(token.size(), 44u);
  EXPECT_EQ(mailer_->sent.back().subject, "Password Reset");
  EXPECT_NE(mailer_->sent.back().body.find("Click the following link to reset your password: "
                                           "https://portal.test/reset-password?token="),
            std::string::npos);
  // Validating does not use the token up; it stays good until the password changes.
  auto valid = service->ValidateResetToken(token);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->ID, u.ID);

  // UpdatePassword compares just its two arguments, so it does not matter that neither is the
  // user's password. '-' is not a special character, so getting this message also shows that the
  // comparison comes before the strength rule.
  EXPECT_EQ(service->UpdatePassword(*valid, "Same-Pass1", "Same-Pass1").error().message(),
            "new password must be different from the old password");
  // 3 + 80 = 83 bytes satisfy the strength rule but exceed the 72 that bcrypt takes, so the
  // hashing step's error has to reach the caller.
  EXPECT_EQ(service->UpdatePassword(*valid, "Secret!Pass1", "A1!" + std::string(80, 'a'))
                .error()
                .message(),
            "bcrypt: password length exceeds 72 bytes");
  ASSERT_TRUE(service->UpdatePassword(*valid, "Secret!Pass1", "Other!Pass2"));
  // The token was good for an hour, so it is the password change that ends it.
  EXPECT_FALSE(service->ValidateResetToken(token));
  User changed;
  ASSERT_TRUE(store::Get(*db_, u.ID, changed));
  EXPECT_TRUE(store::DoesPasswordMatch(changed, "Other!Pass2"));

  Config instant = BaseConfig();
  instant.reset_token_expiry = std::chrono::nanoseconds(0);
  auto expiring = Service(instant);
  ASSERT_TRUE(expiring->ResetPassword("reset@example.com"));
  // The token still finds its user, which is why the error speaks of expiry and not of an unknown
  // token.
  EXPECT_EQ(expiring->ValidateResetToken(TokenMailedTo(*mailer_, "reset@example.com"))
                .error()
                .message(),
            "reset token has expired");

  changed.disabled = true;
  ASSERT_TRUE(store::Update(*db_, changed));
  EXPECT_EQ(service->ResetPassword("reset@example.com").error().message(),
            "account is disabled");
}

// Guards tell two refusals apart: 401 when there is no user, 403 when the user lacks the right.
TEST_P(AuthServiceTest, GuardsRefuseWithoutTheRightUser) {
  User admin = AddUser("admin@example.com", true);
  User plain = AddUser("plain@example.com");
  auto service = Service(BaseConfig());
  // Takes the user by reference, so the new key is on the caller's object as well as in the row.
  auto key_for = [&](User& u) {
    auto key = store::GenerateAPIKey(u);
    EXPECT_TRUE(store::Update(*db_, u));
    return *key;
  };
  const std::string admin_key = key_for(admin), plain_key = key_for(plain);

  struct Case {
    const char* name;
    std::string key;
    int auth, admin_only, sso_only;
  };
  // The columns are the results of AuthMiddleware alone, then followed by AdminOnly, then followed
  // by SSOOnly. Being an administrator does not open the SSO guard, hence the last 403.
  const Case cases[] = {{"nobody", "", 401, 401, 401},
                        {"plain", plain_key, 204, 403, 403},
                        {"admin", admin_key, 204, 204, 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new request for each chain, because the guards write to its keys and a user left by
    // one run could affect the next.
    auto request = [&] {
      http::Request r;
      if (!c.key.empty()) r.headers.Add("Authorization", "Bearer " + c.key);
      return r;
    };
    http::Request r1 = request(), r2 = request(), r3 = request();
    EXPECT_EQ(RunGuarded({service->AuthMiddleware()}, r1), c.auth);
    EXPECT_EQ(RunGuarded({service->AuthMiddleware(), service->AdminOnly()}, r2), c.admin_only);
    EXPECT_EQ(RunGuarded({service->AuthMiddleware(), service->SSOOnly()}, r3), c.sso_only);
  }
  http::Request bare;
  // AdminOnly depends on a user that an earlier guard has stored. Without one it answers 401
  // itself.
  EXPECT_EQ(RunGuarded({service->AdminOnly()}, bare), 401);
  EXPECT_EQ(last_body_, R"({"error":"Unauthorized"})");

  // Test mode (honoured in this build, which has tests) lets everything by.
  Config test = BaseConfig();
  test.test_mode = true;
  auto open = Service(test);
  ASSERT_TRUE(open->test_mode());
  http::Request anyone;
  // The request carries no credentials at all, so only test mode can let it through three guards.
  EXPECT_EQ(RunGuarded({open->AuthMiddleware(), open->AdminOnly(), open->SSOOnly()}, anyone), 204);
}

// Parameterised tests run only when instantiated; PasswordRule is a plain TEST and does not depend
// on this.
PONTREL_STORE_BACKENDS(AuthServiceTest);

}  // namespace
}  // namespace pontrel::auth
