#include "cmd/pontrel/admin_token.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/database/database.h"
#include "internal/services/service_container.h"

namespace pontrel::cmd::pontrel {
namespace {

namespace services = internal::services;

class AdminTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("admin_token_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = internal::database::Connect({.dsn = (dir_ / "gw.db").string()});
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(internal::database::Migrate(**db));
    db_ = *db;
    internal::config::Config cfg;
    cfg.Security.EncryptionKey = "0123456789abcdef0123456789abcdef";
    cfg.OCIPlugins.CacheDir.clear();  // no OCI plugin cache under /var/lib
    auto container = services::NewServiceContainer(db_, cfg);
    ASSERT_TRUE(container) << container.error().message();
    services_ = std::move(*container);
  }
  void TearDown() override {
    services_.reset();
    if (db_) (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::shared_ptr<platform::sql::Database> db_;
  std::unique_ptr<services::ServiceContainer> services_;
};

TEST_F(AdminTokenTest, MakesTheAdminAppOnceAndAnAdminTokenEachRun) {
  Result<std::string> first = CreateAdminTokenCommand(*services_, "Admin User", "0");
  ASSERT_TRUE(first) << first.error().message();
  Result<std::string> second = CreateAdminTokenCommand(*services_, "Second", "24h");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*first, *second);

  Result<internal::database::App> app = services_->Management->GetApp(1);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "Admin System");

  auto never = services_->AuthProvider->ValidateToken(*first);
  ASSERT_TRUE(never && never->valid);
  EXPECT_EQ(never->app_id, 1u);
  EXPECT_EQ(never->scopes, (services::Scopes{{"admin"}}));
  EXPECT_FALSE(never->expires_at.has_value());
  auto day = services_->AuthProvider->ValidateToken(*second);
  ASSERT_TRUE(day && day->valid);
  EXPECT_TRUE(day->expires_at.has_value());
  auto tokens = services_->AuthProvider->ListTokensForApp(1);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->size(), 2u);
}

TEST_F(AdminTokenTest, Failures) {
  Result<std::string> bad = CreateAdminTokenCommand(*services_, "x", "abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid expiration format 'abc' (use format like '24h', '720h'): ", 0),
            0u)
      << bad.error().message();

  ASSERT_TRUE(EnsureAdminAppExists(*services_));
  ASSERT_TRUE(services_->Management->UpdateApp(1, {.is_active = false}));
  Result<std::string> inactive = CreateAdminTokenCommand(*services_, "x", "1h");
  ASSERT_FALSE(inactive);
  EXPECT_EQ(inactive.error().message(), "failed to generate admin token: app not found or inactive");
}

}  // namespace
}  // namespace pontrel::cmd::pontrel
