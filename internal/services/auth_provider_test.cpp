/*
 * Exercises the token store against a real database, once for each backend named at the end, with
 * a clock that moves only when a test sets it. Tests issue tokens through the provider, and write
 * rows straight by SQL where they need a state that its calls do not produce, such as a deleted
 * app or malformed scopes. They then check both what the provider answers and what the table
 * holds. The comparison of secret texts is tested apart, without a database.
 */
#include "internal/services/auth_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/services/test_database.h"
#include "platform/sql/database.h"

namespace pontrel::internal::services {
namespace {

namespace sql = platform::sql;
using platform::time::Time;
using std::chrono::hours;
using std::chrono::microseconds;

// An empty text passes, so a caller that cares about length must check it separately, as the 64
// characters asserted for an issued token.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A clock the test moves by hand; microseconds, as the database stores them.
struct TestClock {
  // Starts at the wall-clock time cut to whole microseconds, so an expiry computed in a test
  // equals the one read back from the database exactly. Atomic, so the provider may read it from
  // another thread while a test moves it.
  std::atomic<int64_t> micros{std::chrono::duration_cast<microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()};
  Time Now() const { return Time(microseconds(micros.load())); }
  void Set(Time t) { micros = std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count(); }
};

// The test parameter names the backend. The provider's clock callback captures the fixture and
// reads clock_, so clock_ must outlive the provider; it is declared first and therefore destroyed
// last.
class TokenAuthProviderTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tdb_ = testing::OpenTestDatabase(
        GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A skip returns from SetUp here and the test body does not run, but TearDown still does. It
    // then resets a null provider_, which is harmless.
    if (!tdb_->skip_reason.empty()) GTEST_SKIP() << tdb_->skip_reason;
    ASSERT_TRUE(tdb_->db);
    provider_ = std::make_shared<TokenAuthProvider>(tdb_->db, [this] { return clock_.Now(); });
    app_ = testing::InsertApp(*tdb_->db, "app", true);
  }
  void TearDown() override {
    provider_.reset();  // stops the stamp worker before the database goes
    tdb_.reset();
  }

  // By default the token has the scope "admin" and a zero lifetime, so it never expires. A failure
  // is recorded without ending the test, since a fatal assertion cannot be used in a function that
  // returns a value; the caller then gets an empty text.
  std::string Issue(uint64_t app, Scopes scopes = std::vector<std::string>{"admin"},
                    std::chrono::nanoseconds lifetime = {}) {
    auto token = provider_->GenerateToken(app, "ci", scopes, lifetime);
    EXPECT_TRUE(token) << token.error().message();
    return token.value_or("");
  }

  // Reads one column of the token's row, found by digest. The column name is joined into the SQL
  // because a placeholder can bind only values, so pass only fixed names. The result is empty when
  // no row matches, and "<NULL>" for an SQL NULL, which keeps it apart from the JSON text "null"
  // stored for absent scopes.
  std::string StoredText(const std::string& column, const std::string& token) {
    std::string out;
    auto st = tdb_->db->Query(
        "SELECT " + column + " FROM api_tokens WHERE token = ?",
        [&](const sql::Row& row) -> Status {
          out = row.IsNull(0) ? "<NULL>" : std::string(row.Text(0));
          return {};
        },
        TokenDigest(token));
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  TestClock clock_;
  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<TokenAuthProvider> provider_;
  uint64_t app_ = 0;
};

TEST_P(TokenAuthProviderTest, StoresOnlyTheDigestOfTheToken) {
  const std::string token = Issue(app_);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(IsLowerHex(token)) << token;
  // This also issues a second token, which is why two rows are expected below.
  EXPECT_NE(token, Issue(app_));

  // Every column of every row: the digest is there, the value nowhere.
  int rows = 0;
  auto st = tdb_->db->Query(
      "SELECT token, name, scopes, namespace FROM api_tokens", [&](const sql::Row& row) -> Status {
        ++rows;
        for (int c = 0; c < row.ColumnCount(); ++c) {
          EXPECT_EQ(std::string(row.Text(c)).find(token), std::string::npos) << "column " << c;
        }
        return {};
      });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(StoredText("token", token), TokenDigest(token));
  EXPECT_TRUE(IsLowerHex(TokenDigest(token)));

  if (!tdb_->sqlite_file.empty()) {
    // Nor in the database files themselves (the WAL included).
    for (const char* suffix : {"", "-wal"}) {
      // With SQLite, recent writes may still be only in the "-wal" file, so the main file alone
      // would not prove much. A file that does not exist reads as empty text and passes.
      std::ifstream in(tdb_->sqlite_file + suffix, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      EXPECT_EQ(bytes.str().find(token), std::string::npos) << "file" << suffix;
    }
  }
}

TEST_P(TokenAuthProviderTest, IssuesTokensOnlyForActiveApps) {
  const uint64_t inactive = testing::InsertApp(*tdb_->db, "off", false);
  const uint64_t deleted = testing::InsertApp(*tdb_->db, "gone", true);
  // The app keeps its active flag and only gains a deletion time, so this case shows that a
  // deleted app is refused on that ground alone.
  ASSERT_TRUE(tdb_->db->Exec("UPDATE apps SET deleted_at = ? WHERE id = ?",
                             sql::Time(clock_.Now()), deleted));
  for (uint64_t app : {inactive, deleted, uint64_t{999999}}) {
    SCOPED_TRACE(app);
    auto token = provider_->GenerateToken(app, "x", std::nullopt, {});
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), "app not found or inactive");
  }
  // A refusal must leave no row behind.
  EXPECT_EQ(provider_->GetStats().value().TotalTokens, 0);
}

TEST_P(TokenAuthProviderTest, ExpiresOnlyWithAPositiveLifetime) {
  // The clock stands still between calls, so the provider issues at this very instant and the
  // expiry can be compared for equality, not within a tolerance.
  const Time now = clock_.Now();
  struct Case {
    std::string name;
    std::chrono::nanoseconds lifetime;
    std::optional<Time> want;
  };
  const Case cases[] = {{"one hour", hours(1), now + hours(1)},
                        {"zero", {}, std::nullopt},
                        {"negative", -hours(1), std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = provider_->GetTokenInfo(Issue(app_, std::nullopt, c.lifetime));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->expires_at, c.want);
  }
}

TEST_P(TokenAuthProviderTest, KeepsScopesAsGiven) {
  struct Case {
    std::string name;
    Scopes scopes;
    std::string want_stored;
  };
  // Absent and empty scopes are different values and must stay so through storage: one is stored
  // as null and reads back absent, the other as [] and reads back as an empty list.
  const Case cases[] = {
      {"none", std::nullopt, "null"},
      {"empty", std::vector<std::string>{}, "[]"},
      {"two", std::vector<std::string>{"admin", "read"}, R"(["admin","read"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = Issue(app_, c.scopes);
    EXPECT_EQ(StoredText("scopes", token), c.want_stored);
    auto result = provider_->ValidateToken(token);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result->valid);
    EXPECT_EQ(result->scopes, c.scopes);
    EXPECT_EQ(provider_->GetTokenInfo(token).value().scopes, c.scopes);
  }
}

TEST_P(TokenAuthProviderTest, ScopesThatAreNoListOfStringsReadAsEmpty) {
  const std::string token = Issue(app_);
  // A bare string, an object, and a list with one element that is no string. In the last case the
  // whole list reads as empty: "admin" is not kept. The token itself stays valid.
  for (const char* stored : {R"("admin")", R"({"admin":true})", R"(["admin",1])"}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(tdb_->db->Exec("UPDATE api_tokens SET scopes = ? WHERE token = ?", stored,
                               TokenDigest(token)));
    auto result = provider_->ValidateToken(token);
    ASSERT_TRUE(result && result->valid);
    EXPECT_EQ(result->scopes, Scopes(std::vector<std::string>{}));
    EXPECT_EQ(provider_->GetTokenInfo(token).value().scopes, Scopes(std::vector<std::string>{}));
  }
}

TEST_P(TokenAuthProviderTest, ValidateTokenRefusals) {
  const Time now = clock_.Now();
  const std::string revoked = Issue(app_);
  ASSERT_TRUE(provider_->RevokeToken(revoked));
  // Tokens are issued while their apps are still active, because GenerateToken refuses an inactive
  // or deleted app; the app is switched off or deleted afterwards.
  const uint64_t off_app = testing::InsertApp(*tdb_->db, "off-later", true);
  const std::string of_inactive_app = Issue(off_app);
  const std::string expired_of_inactive_app = Issue(off_app, std::nullopt, hours(1));
  ASSERT_TRUE(tdb_->db->Exec("UPDATE apps SET is_active = ? WHERE id = ?", false, off_app));
  const uint64_t gone_app = testing::InsertApp(*tdb_->db, "deleted-later", true);
  const std::string of_deleted_app = Issue(gone_app);
  ASSERT_TRUE(tdb_->db->Exec("UPDATE apps SET deleted_at = ? WHERE id = ?", sql::Time(now),
                             gone_app));
  const std::string expiring = Issue(app_, std::nullopt, hours(1));
  const std::string good = Issue(app_);

  struct Case {
    std::string name, token;
    Time at;
    std::string want_error;  // empty: valid
  };
  // The digest case fails because a presented text is hashed before the lookup, so the digest of
  // the digest matches no row. The token expiring at now + 1h is accepted at exactly that time and
  // refused one microsecond later. At now + 2h the last expired token fails on both its expiry and
  // its app, and the expiry must be the reason given.
  const Case cases[] = {
      {"never issued", std::string(64, 'a'), now, "Invalid token"},
      {"empty", "", now, "Invalid token"},
      {"digest presented as token", TokenDigest(good), now, "Invalid token"},
      {"revoked", revoked, now, "Invalid token"},
      {"app inactive", of_inactive_app, now, "App is inactive"},
      {"app deleted", of_deleted_app, now, "App is inactive"},
      {"expiry equal to now", expiring, now + hours(1), ""},
      {"expiry just passed", expiring, now + hours(1) + microseconds(1), "Token expired"},
      {"expiry checked before the app", expired_of_inactive_app, now + hours(2), "Token expired"},
      {"good", good, now, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its own time, also backwards, so none depends on the one before it.
    clock_.Set(c.at);
    auto result = provider_->ValidateToken(c.token);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->error, c.want_error);
    EXPECT_EQ(result->valid, c.want_error.empty());
    // Both accepted tokens belong to app_; a refusal must not reveal the app, even where the row
    // was found.
    EXPECT_EQ(result->app_id, c.want_error.empty() ? app_ : 0u);
  }
}

TEST_P(TokenAuthProviderTest, StampsLastUseOfAcceptedTokensOnly) {
  const std::string used = Issue(app_);
  const std::string refused = Issue(app_, std::nullopt, hours(1));
  EXPECT_FALSE(provider_->GetTokenInfo(used).value().last_used);

  clock_.Set(clock_.Now() + hours(2));
  // The refused token must go first: the final check relies on any stamp of its being queued ahead
  // of the accepted token's.
  ASSERT_EQ(provider_->ValidateToken(refused).value().error, "Token expired");
  ASSERT_TRUE(provider_->ValidateToken(used).value().valid);

  // The stamp is written by another thread after ValidateToken has returned, so the test polls for
  // it. The deadline uses real time because the test clock does not advance by itself and the loop
  // would never end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<Time> last_used;
  while (!last_used && std::chrono::steady_clock::now() < deadline) {
    last_used = provider_->GetTokenInfo(used).value().last_used;
    if (!last_used) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(last_used) << "last use was never stamped";
  // Stamps are written in order: one for the refused token would be there by now.
  EXPECT_FALSE(provider_->GetTokenInfo(refused).value().last_used);
}

TEST_P(TokenAuthProviderTest, RevokeKeepsTheRowListed) {
  const std::string token = Issue(app_);
  ASSERT_TRUE(provider_->RevokeToken(token));
  // The second call finds the row still there, merely inactive; only a digest without a row gives
  // "token not found", as checked below.
  ASSERT_TRUE(provider_->RevokeToken(token)) << "revoking twice succeeds";
  auto info = provider_->GetTokenInfo(token);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->is_active);
  ASSERT_EQ(provider_->ListTokensForApp(app_).value().size(), 1u);

  auto unknown = provider_->RevokeToken(std::string(64, 'f'));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "token not found");
  auto missing = provider_->GetTokenInfo(std::string(64, 'f'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "token not found");
}

TEST_P(TokenAuthProviderTest, ListsNewestFirstAndCleansUpExpired) {
  const Time start = clock_.Now();
  const std::string old_token = Issue(app_, std::nullopt, hours(1));
  const std::string mid_token = Issue(app_);
  ASSERT_TRUE(provider_->RevokeToken(mid_token));
  const std::string new_token = Issue(app_, std::nullopt, hours(5));
  const uint64_t other_app = testing::InsertApp(*tdb_->db, "other", true);
  // A token of another app: it must stay out of the listing for app_ but count in the statistics.
  Issue(other_app);
  // Distinct creation times, oldest first.
  int minute = 0;
  // All tokens were issued at the same clock reading, which would leave their order undefined. The
  // rows get start + 1, 2 and 3 minutes instead.
  for (const std::string* t : {&old_token, &mid_token, &new_token}) {
    ASSERT_TRUE(tdb_->db->Exec("UPDATE api_tokens SET created_at = ? WHERE token = ?",
                               sql::Time(start + std::chrono::minutes(++minute)),
                               TokenDigest(*t)));
  }
  auto ids = [&] {
    std::vector<uint64_t> out;
    // Kept in a local because looping directly over value() of a temporary result could leave the
    // loop reading a destroyed list.
    const auto listed = provider_->ListTokensForApp(app_);
    EXPECT_TRUE(listed);
    for (const TokenInfo& info : listed.value()) out.push_back(info.id);
    return out;
  };
  const uint64_t old_id = provider_->GetTokenInfo(old_token)->id;
  const uint64_t mid_id = provider_->GetTokenInfo(mid_token)->id;
  const uint64_t new_id = provider_->GetTokenInfo(new_token)->id;
  EXPECT_EQ(ids(), (std::vector<uint64_t>{new_id, mid_id, old_id}));
  EXPECT_TRUE(provider_->ListTokensForApp(424242).value().empty());

  // Two hours in, only old_token, which ran for one hour, has expired. It still counts as active,
  // so the three active tokens are old_token, new_token and the other app's; the revoked mid_token
  // makes the total four.
  clock_.Set(start + hours(2));
  auto stats = provider_->GetStats().value();
  EXPECT_EQ(stats.TotalTokens, 4);
  EXPECT_EQ(stats.ActiveTokens, 3);
  EXPECT_EQ(stats.ExpiredTokens, 1);
  EXPECT_EQ(stats.AppsWithTokens, 2);

  ASSERT_TRUE(provider_->CleanupExpiredTokens());
  // The revoked token survives the clean-up because it has no expiry, and new_token because its
  // expiry is at five hours.
  EXPECT_EQ(ids(), (std::vector<uint64_t>{new_id, mid_id}));
  EXPECT_EQ(provider_->GetTokenInfo(old_token).error().message(), "token not found");
  // Before the clean-up this would have been "Token expired"; a soft-deleted row is no longer
  // found at all, so the reason changes.
  EXPECT_EQ(provider_->ValidateToken(old_token).value().error, "Invalid token");
  stats = provider_->GetStats().value();
  EXPECT_EQ(stats.TotalTokens, 3);
  EXPECT_EQ(stats.ExpiredTokens, 0);
}

TEST_P(TokenAuthProviderTest, DatabaseFailuresAreWrapped) {
  const std::string token = Issue(app_);
  // Only the token table goes. The apps table stays, so GenerateToken passes its app check and
  // fails at the insert, giving "failed to store token" and not "failed to verify app".
  ASSERT_TRUE(tdb_->db->Exec(sql::Once("DROP TABLE api_tokens")));
  struct Case {
    std::string name;
    Status st;
    std::string want_prefix;
  };
  // Drops the value and keeps the error, so that calls with different result types fit in one
  // table.
  auto as_status = [](auto r) -> Status {
    if (!r) return Fail(r.error());
    return {};
  };
  // The calls all run here, while the table is built; the loop below only inspects their outcomes.
  const Case cases[] = {
      {"validate", as_status(provider_->ValidateToken(token)), "token validation failed: "},
      {"generate", as_status(provider_->GenerateToken(app_, "x", std::nullopt, {})),
       "failed to store token: "},
      {"info", as_status(provider_->GetTokenInfo(token)), "failed to get token info: "},
      {"revoke", provider_->RevokeToken(token), "failed to revoke token: "},
      {"list", as_status(provider_->ListTokensForApp(app_)), "failed to list tokens: "},
      {"cleanup", provider_->CleanupExpiredTokens(), "failed to cleanup expired tokens: "},
      {"stats", as_status(provider_->GetStats()), "failed to count total tokens: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st);
    // Only the prefix is compared, since the rest is the wrapped database error, whose text
    // depends on the backend.
    EXPECT_TRUE(c.st.error().message().starts_with(c.want_prefix)) << c.st.error().message();
  }
}

TEST_P(TokenAuthProviderTest, NoLLMAuthenticatesThroughPluginsYet) {
  EXPECT_EQ(provider_->HasAuthPluginsForLLM("any-llm").value(), false);
}

// The parameter doubles as the test name's suffix, so a new backend name may hold only letters,
// digits and underscores, and must be unique.
INSTANTIATE_TEST_SUITE_P(Backends, TokenAuthProviderTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(SecureTokenEquals, ComparesWholeNonEmptyTexts) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Covers a difference in the last byte, a text that is a prefix of the other, and empty texts.
  // Two empty texts are equal yet give false, so an unset secret matches nothing. Only results are
  // checked here, not timing.
  const Case cases[] = {{"abc", "abc", true}, {"abc", "abd", false}, {"abc", "abcd", false},
                        {"", "", false},      {"", "a", false},      {"a", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(SecureTokenEquals(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace pontrel::internal::services
