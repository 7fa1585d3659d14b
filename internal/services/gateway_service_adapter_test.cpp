/*
 * Runs the gateway adapter, and the database gateway service beneath it, against a test database
 * once per backend. SetUp opens the database, builds both services on it and inserts an active
 * app; the Add helpers then put LLMs, filters and tokens behind that app. The tests read back
 * through the adapter or the gateway and compare whole error messages, so a changed wording fails
 * here. The helpers link their rows to app_, so SetUp has to come first.
 */
#include "internal/services/gateway_service_adapter.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/database/mapper.h"
#include "internal/services/test_database.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
using std::chrono::hours;
using std::chrono::seconds;

// Drops the value and keeps the error, so lookups with different result types fit the one Status
// column of a case table.
template <class T>
Status Done(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

class GatewayAdapterTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tdb_ = testing::OpenTestDatabase(
        GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Skipping here also keeps the test body from running, so a backend that cannot be opened
    // counts as skipped and the lines below can rely on tdb_->db.
    if (!tdb_->db) GTEST_SKIP() << tdb_->skip_reason;
    crypto_ = NewCryptoService("0123456789abcdef0123456789abcdef");
    gateway_ = NewDatabaseGatewayService(tdb_->db, db::NewRepository(tdb_->db));
    // The adapter gets the same crypto service that AddLLM encrypts with; under another key the
    // stored keys would not decrypt.
    adapter_ = NewGatewayServiceAdapter({gateway_, crypto_, tdb_->db, nullptr});
    app_ = testing::InsertApp(*tdb_->db, "app", true);
  }

  // Stores an active LLM with an active link from app_ and returns the LLM's id. Failed inserts
  // are reported with EXPECT because gtest's ASSERT macros need a function that returns void.
  uint64_t AddLLM(const std::string& name, const std::string& slug, const std::string& key) {
    db::LLM llm;
    llm.name = name;
    llm.slug = slug;
    llm.vendor = "openai";
    llm.is_active = true;
    llm.api_key_encrypted = key.empty() ? "" : *crypto_->Encrypt(key);
    EXPECT_TRUE(db::Insert(*tdb_->db, llm));
    db::AppLLM link{app_, llm.id, true, 0, {}};
    EXPECT_TRUE(db::Insert(*tdb_->db, link));
    return llm.id;
  }
  // The order goes into the link row, not the filter, so a test can make link order and id order
  // disagree.
  uint64_t AddFilter(uint64_t llm_id, const std::string& name, int64_t order) {
    db::Filter f;
    f.name = name;
    f.script = "x";
    EXPECT_TRUE(db::Insert(*tdb_->db, f));
    db::LLMFilter link{llm_id, f.id, true, order, {}};
    EXPECT_TRUE(db::Insert(*tdb_->db, link));
    return f.id;
  }
  // Stores the digest of the value and returns the value itself, which is what a caller presents
  // later. Each call overwrites token_id_, so a test with two tokens must save the first id in
  // between.
  std::string AddToken(const std::string& value, std::optional<db::Time> expires) {
    db::APIToken t;
    t.token = db::TokenDigest(value);
    t.name = "deploy";
    t.app_id = app_;
    t.is_active = true;
    t.expires_at = expires;
    EXPECT_TRUE(db::Insert(*tdb_->db, t));
    token_id_ = t.id;
    return value;
  }

  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<CryptoService> crypto_;
  std::shared_ptr<DatabaseGatewayService> gateway_;
  std::shared_ptr<GatewayServiceAdapter> adapter_;
  uint64_t app_ = 0;
  uint64_t token_id_ = 0;
};

TEST_P(GatewayAdapterTest, ValidTokenYieldsAppWithDecryptedKeysAndOrderedFilters) {
  uint64_t llm = AddLLM("GPT Four", "gpt-four", "sk-secret");
  // Created in reverse of their link order, so id order would be wrong.
  uint64_t late = AddFilter(llm, "late", 2);
  uint64_t early = AddFilter(llm, "early", 1);
  AddLLM("Broken", "broken", "");
  // Replaces the key with text that Encrypt did not produce, to reach the path where decryption
  // fails.
  ASSERT_TRUE(tdb_->db->Exec(
      "UPDATE llms SET api_key_encrypted = 'bm90LWEtY2lwaGVy' WHERE slug = 'broken'"));
  std::string token = AddToken(std::string(64, 'a'), db::StampNow() + hours(1));

  auto cred = adapter_->GetCredentialBySecret(token);
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->id, token_id_);
  EXPECT_EQ(cred->key_id, "deploy");
  EXPECT_TRUE(cred->active);

  auto app = adapter_->GetAppByCredentialID(cred->id);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->id, app_);
  EXPECT_EQ(app->credential_id, app_);
  ASSERT_EQ(app->llms.size(), 2u);
  EXPECT_EQ(app->llms[0].name, "gpt-four");
  EXPECT_EQ(app->llms[0].api_key, "sk-secret");
  ASSERT_EQ(app->llms[0].filters.size(), 2u);
  EXPECT_EQ(app->llms[0].filters[0].id, early);
  EXPECT_EQ(app->llms[0].filters[1].id, late);
  // A key that does not decrypt leaves the field empty, not the lookup failed.
  EXPECT_EQ(app->llms[1].name, "broken");
  EXPECT_EQ(app->llms[1].api_key, "");

  // A second lookup answers the same keys (from the memo of decrypted keys).
  auto again = adapter_->GetAppByCredentialID(cred->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->llms[0].api_key, "sk-secret");
}

TEST_P(GatewayAdapterTest, RefusedTokensCarryTheirReason) {
  AddToken(std::string(64, 'e'), db::StampNow() - seconds(1));
  uint64_t expired_id = token_id_;
  AddToken(std::string(64, 'f'), std::nullopt);
  uint64_t inactive_app = testing::InsertApp(*tdb_->db, "off", false);
  // Moves the second token to the inactive app. It has no expiry, so the app's state is what gets
  // it refused.
  ASSERT_TRUE(
      tdb_->db->Exec("UPDATE api_tokens SET app_id = ? WHERE id = ?", inactive_app, token_id_));

  struct Case {
    std::string token;
    std::string want;
  };
  // In order: a token that ended one second ago, one whose app is off, one never stored, and an
  // empty one. The last two share a message, so a caller cannot tell them apart.
  const Case cases[] = {
      {std::string(64, 'e'), "invalid token: token expired"},
      {std::string(64, 'f'), "invalid token: app is inactive"},
      {std::string(64, '0'), "invalid token: invalid or expired token"},
      {"", "invalid token: invalid or expired token"},
  };
  for (const Case& c : cases) {
    auto cred = adapter_->GetCredentialBySecret(c.token);
    ASSERT_FALSE(cred) << c.want;
    EXPECT_EQ(cred.error().message(), c.want);
  }
  // The app of an expired token is still found by its id; a revoked one is not.
  EXPECT_TRUE(adapter_->GetAppByCredentialID(expired_id));
  ASSERT_TRUE(
      tdb_->db->Exec("UPDATE api_tokens SET is_active = ? WHERE id = ?", false, expired_id));
  auto gone = adapter_->GetAppByCredentialID(expired_id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "app not found for token ID " + std::to_string(expired_id) + ": token not found");
}

TEST_P(GatewayAdapterTest, PricesFiltersAndPlaceholders) {
  auto price = adapter_->GetModelPriceByModelNameAndVendor("unknown", "openai");
  EXPECT_EQ(price.currency, "USD");
  EXPECT_EQ(price.cpt, 0);
  for (int i = 0; i < 25; ++i) {
    db::Filter f;
    f.name = "f" + std::to_string(i);
    f.script = "x";
    ASSERT_TRUE(db::Insert(*tdb_->db, f));
  }
  struct Case {
    int size, page;
    bool all;
    size_t rows;
    int pages;
  };
  // With 25 filters, size 10 gives 3 pages of 10, 10 and 5 rows, so page 3 holds 5. Asking for all
  // ignores the size and gives 25 rows on 1 page; size 0 gives no rows, yet still 1 page and the
  // full total.
  for (const Case& c : {Case{10, 1, false, 10, 3}, Case{10, 3, false, 5, 3},
                        Case{10, 1, true, 25, 1}, Case{0, 1, false, 0, 1}}) {
    auto page = adapter_->GetAllFilters(c.size, c.page, c.all);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->total, 25);
    EXPECT_EQ(page->filters.size(), c.rows) << c.size << " " << c.page;
    EXPECT_EQ(page->total_pages, c.pages) << c.size << " " << c.page;
  }
  auto user = adapter_->GetUserByID(7, {});
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Name, "User 7");
  EXPECT_FALSE(adapter_->GetLLMSettingsByID(1));
  auto expired = adapter_->GetValidAccessTokenByToken("nope");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "invalid or expired access token");
}

TEST_P(GatewayAdapterTest, GatewayServiceLookupErrors) {
  uint64_t llm = AddLLM("Active", "active", "k");
  // Linked to app_ like the first, so its refusal below comes from is_active and not from a
  // missing link.
  AddLLM("Off", "off", "k");
  ASSERT_TRUE(tdb_->db->Exec("UPDATE llms SET is_active = ? WHERE slug = 'off'", false));
  // The second app in this database, hence the 2 in the expected message. It is active but has no
  // link.
  uint64_t other_app = testing::InsertApp(*tdb_->db, "other", true);
  uint64_t inactive_app = testing::InsertApp(*tdb_->db, "off", false);
  db::Credential cred;
  cred.app_id = inactive_app;
  cred.key_id = "k1";
  cred.secret_hash = "h";
  cred.is_active = true;
  ASSERT_TRUE(db::Insert(*tdb_->db, cred));

  struct Case {
    const char* name;
    Status got;
    const char* want;  // empty: success
  };
  // The calls run while the array is being built, so the cases all see the same rows and the loop
  // merely compares.
  const Case cases[] = {
      {"slug of an inactive LLM", Done(gateway_->GetLLMBySlug("off")), "LLM not found: off"},
      {"access through a link", gateway_->ValidateAppAccess(app_, "active"), ""},
      {"access without a link", gateway_->ValidateAppAccess(other_app, "active"),
       "app 2 does not have access to LLM active"},
      {"access to an inactive LLM", gateway_->ValidateAppAccess(app_, "off"), "LLM not found: off"},
      {"credential of an inactive app", Done(gateway_->GetAppByCredentialID(cred.id)),
       "app is inactive"},
      {"unknown credential", Done(gateway_->GetAppByCredentialID(999)), "credential not found"},
      {"unknown app", Done(gateway_->GetAppByID(999)), "app not found"},
      {"credential secrets", gateway_->GetCredentialBySecret("x"),
       "credential authentication not supported - use token authentication"},
  };
  for (const Case& c : cases) {
    if (*c.want == 0) {
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    } else {
      ASSERT_FALSE(c.got) << c.name;
      EXPECT_EQ(c.got.error().message(), c.want) << c.name;
    }
  }
  // An inactive app is still answered by id; the LLM by id too when inactive.
  EXPECT_TRUE(gateway_->GetAppByID(inactive_app));
  auto by_id = adapter_->GetLLMByID(llm);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->name, "active");
  // An LLM without traffic has stats with a zero count, not an error.
  auto stats = gateway_->GetLLMStats(llm);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->request_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, GatewayAdapterTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace pontrel::internal::services
