/*
 * Runs the token service against a database-backed provider on a sqlite test database, and once
 * against a provider that cannot list. The fixture opens the database, builds the provider on it
 * and the service on the provider, then inserts one app for the tokens to belong to. Tests create
 * a token and use the returned text to read or revoke it.
 */
#include "internal/services/token_service.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/services/test_database.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::internal::services {
namespace {

using std::chrono::hours;

class TokenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tdb_ = testing::OpenTestDatabase(
        "sqlite", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A fatal failure here ends SetUp and skips the test body, so no provider is built over a null
    // database.
    ASSERT_TRUE(tdb_->db);
    provider_ = NewTokenAuthProvider(tdb_->db);
    service_ = NewTokenService(provider_);
    app_ = testing::InsertApp(*tdb_->db, "app", true);
  }
  void TearDown() override {
    // Released from the top down: the service, the provider it uses, then the database under both.
    service_.reset();
    provider_.reset();
    tdb_.reset();
  }

  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<TokenAuthProvider> provider_;
  std::shared_ptr<TokenService> service_;
  uint64_t app_ = 0;
};

TEST_F(TokenServiceTest, CreationAnswerCarriesTheOnlyCopyOfTheToken) {
  // Reading the request from JSON also checks its field names and that expires_in counts
  // nanoseconds: 3600000000000 is one hour.
  auto request = platform::json::FromJson<GenerateTokenRequest>(
      R"({"app_id":)" + std::to_string(app_) +
      R"(,"name":"deploy","scopes":["admin"],"expires_in":3600000000000})");
  ASSERT_TRUE(request) << request.error().message();
  auto created = service_->GenerateToken(*request);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->token.size(), 64u);
  EXPECT_EQ(created->name, "deploy");
  EXPECT_EQ(created->app_id, app_);
  EXPECT_EQ(created->scopes, Scopes(std::vector<std::string>{"admin"}));
  ASSERT_TRUE(created->expires_at);
  EXPECT_EQ(*created->expires_at - created->created_at, hours(1));

  auto info = service_->GetTokenInfo(created->token);
  ASSERT_TRUE(info) << info.error().message();
  auto listed = service_->ListTokens(app_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Neither a single read nor a list may show the token's text; finding the name proves that the
  // JSON does describe this token.
  for (const std::string& json :
       {platform::json::ToJson(*info), platform::json::ToJson(*listed)}) {
    EXPECT_EQ(json.find(created->token), std::string::npos) << json;
    EXPECT_NE(json.find(R"("name":"deploy")"), std::string::npos) << json;
    EXPECT_EQ(json.find("last_used"), std::string::npos) << "never used: " << json;
  }
  ASSERT_TRUE(service_->RevokeToken(created->token));
  // A revoked token can still be looked up; it is just no longer active.
  EXPECT_FALSE(service_->GetTokenInfo(created->token).value().is_active);
}

TEST_F(TokenServiceTest, TokensWithoutLifetimeNeverExpire) {
  // Zero and minus one hour both fail the service's test for a lifetime above zero, so neither
  // gets an expiry.
  for (auto lifetime : {std::chrono::nanoseconds(0), -std::chrono::nanoseconds(hours(1))}) {
    SCOPED_TRACE(lifetime.count());
    GenerateTokenRequest request{app_, "forever", std::nullopt, lifetime};
    auto created = service_->GenerateToken(request);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_FALSE(created->expires_at);
    // The key is left out altogether, not written as null.
    EXPECT_EQ(platform::json::ToJson(*created).find("expires_at"), std::string::npos);
    EXPECT_FALSE(service_->GetTokenInfo(created->token).value().expires_at);
  }
}

TEST_F(TokenServiceTest, ProviderErrorsComeBackUnchanged) {
  // SetUp inserted a single app, so this id belongs to none.
  auto created = service_->GenerateToken({app_ + 100, "x", std::nullopt, {}});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "app not found or inactive");
  EXPECT_EQ(service_->GetTokenInfo("nope").error().message(), "token not found");
  EXPECT_EQ(service_->RevokeToken("nope").error().message(), "token not found");
}

// A provider that keeps no rows of its own, as a stand-in for one that
// cannot list.
class NonListingProvider final : public AuthProvider {
 public:
  Result<std::string> GenerateToken(uint64_t, std::string_view, const Scopes&,
                                    std::chrono::nanoseconds) override {
    return std::string(64, 'a');
  }
  Result<TokenInfo> GetTokenInfo(std::string_view) override { return TokenInfo{}; }
  Status RevokeToken(std::string_view) override { return {}; }
  Result<AuthResult> ValidateToken(std::string_view) override { return AuthResult{}; }
};

// NonListingProvider derives straight from AuthProvider, so the cast in ListTokens yields null;
// the result must be a success with no entries.
TEST(TokenService, ListsNothingWithAProviderThatCannotList) {
  auto service = NewTokenService(std::make_shared<NonListingProvider>());
  auto listed = service->ListTokens(1);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace pontrel::internal::services
