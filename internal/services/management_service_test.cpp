/*
 * Runs the management service against a database and checks how it stores, changes, lists and
 * deletes LLMs, apps, credentials and model prices. One plain test feeds a table of requests to
 * the create validator; the others take a backend name as parameter and run once for "sqlite" and
 * once for "postgres". The fixture opens a database per test, builds the crypto service and then
 * the management service on it, and the tests mostly act through that service. They use direct SQL
 * or inserts for link rows, inactive credentials and analytics events. Error texts are compared
 * literally, so rewording one in the service breaks a test here.
 */
#include "internal/services/management_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/services/test_database.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::internal::services {
namespace {

namespace db = database;

// Fixed 32-character key for the fixture's crypto service. Tests use that same object to decrypt
// or verify what the service stored.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Fills just what the validator asks of this vendor: name, vendor, key and model. The other
// members keep their defaults. Only the name varies, so two calls with the same name ask for the
// same slug.
CreateLLMRequest OpenAI(std::string name) {
  CreateLLMRequest r;
  r.name = std::move(name);
  r.vendor = "openai";
  r.api_key = "sk-test-key";
  r.default_model = "gpt-4o";
  return r;
}

// The ID list is passed on as given, neither sorted nor freed of duplicates. The link tests rely
// on this when they send {l3, l1} or {l1, l1}.
CreateAppRequest AppRequest(std::string name, std::string owner_email,
                            std::vector<uint64_t> llm_ids = {}) {
  CreateAppRequest r;
  r.name = std::move(name);
  r.owner_email = std::move(owner_email);
  r.llm_ids = std::move(llm_ids);
  return r;
}

CreateModelPriceRequest Price(std::string vendor, std::string model, double cpt = 0,
                              double cpit = 0) {
  CreateModelPriceRequest r;
  r.vendor = std::move(vendor);
  r.model_name = std::move(model);
  r.cpt = cpt;
  r.cpit = cpit;
  return r;
}

// Each case is one edit of a request that would be accepted, so the expected text points at a
// single rule. The first case breaks two rules at once and pins their order: the name is checked
// before the vendor.
TEST(ValidateCreateLLMRequest, FirstFailureWins) {
  struct Case {
    std::string_view name;
    CreateLLMRequest request;
    std::string want;  // empty: accepted
  };
  // The base request uses "vertex" because that vendor passes with neither key nor endpoint, as
  // the last case, which edits nothing, shows. Edits are generic lambdas, so each can take the
  // request by reference without naming its type.
  auto with = [](auto edit) {
    CreateLLMRequest r;
    r.name = "n";
    r.vendor = "vertex";
    r.default_model = "m";
    edit(r);
    return r;
  };
  const Case cases[] = {
      {"empty name and vendor", with([](auto& r) { r.name = r.vendor = ""; }),
       "LLM name is required"},
      {"empty vendor", with([](auto& r) { r.vendor = ""; }), "LLM vendor is required"},
      {"empty model", with([](auto& r) { r.default_model = ""; }), "default model is required"},
      {"vendor case matters", with([](auto& r) { r.vendor = "OpenAI"; }),
       "unsupported vendor: OpenAI"},
      {"unknown vendor", with([](auto& r) { r.vendor = "azure"; }), "unsupported vendor: azure"},
      {"openai without key", with([](auto& r) { r.vendor = "openai"; }),
       "API key is required for OpenAI"},
      {"anthropic without key", with([](auto& r) { r.vendor = "anthropic"; }),
       "API key is required for Anthropic"},
      {"ollama without endpoint though keyed", with([](auto& r) {
         // The key is set on purpose: it shows that a key does not stand in for the missing
         // endpoint.
         r.vendor = "ollama";
         r.api_key = "k";
       }),
       "endpoint is required for Ollama"},
      {"ollama with endpoint", with([](auto& r) {
         r.vendor = "ollama";
         r.endpoint = "http://127.0.0.1:11434";
       }),
       ""},
      {"openai with key", with([](auto& r) {
         r.vendor = "openai";
         r.api_key = "k";
       }),
       ""},
      {"google", with([](auto& r) { r.vendor = "google"; }), ""},
      {"google_ai", with([](auto& r) { r.vendor = "google_ai"; }), ""},
      {"bedrock", with([](auto& r) { r.vendor = "bedrock"; }), ""},
      {"huggingface", with([](auto& r) { r.vendor = "huggingface"; }), ""},
      {"mock", with([](auto& r) { r.vendor = "mock"; }), ""},
      {"vertex", with([](auto&) {}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ValidateCreateLLMRequest(c.request);
    if (c.want.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // A fatal check, because reading error() below needs a failed status. It leaves the whole
      // test, so later cases do not run after it trips.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

// Shared set-up for the parameterised tests. GetParam() is the backend name, and service_ and
// crypto_ are usable only after SetUp has run to its end.
class ManagementServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // For a parameterised test this name includes the parameter's suffix, for example
    // "DuplicateNamesAreRefused/sqlite", so the two backends pass different names.
    tdb_ = testing::OpenTestDatabase(
        GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Must come before the check on db: a backend that gives a reason is reported as skipped, not
    // as failed. A skip in SetUp also keeps the test body from running, which would otherwise use
    // a null service_.
    if (!tdb_->skip_reason.empty()) GTEST_SKIP() << tdb_->skip_reason;
    ASSERT_TRUE(tdb_->db);
    crypto_ = NewCryptoService(kKey);
    // The service shares crypto_ with the test, so a test can decrypt a stored key or verify a
    // stored secret hash.
    service_ = NewManagementService(tdb_->db, db::NewRepository(tdb_->db), crypto_);
  }

  // Uses a non-fatal check because GoogleTest's ASSERT macros need a function returning void.
  // After a failed create the test therefore goes on with a default LLM instead of stopping here.
  db::LLM MustCreate(CreateLLMRequest request) {
    auto llm = service_->CreateLLM(request);
    EXPECT_TRUE(llm) << llm.error().message();
    return llm.value_or(db::LLM{});
  }

  // Reads the link table directly, so the result does not depend on the service methods under
  // test. Sorting by llm_id makes it independent of insert order: links created as {l3, l1} come
  // back as l1, l3.
  std::vector<std::pair<uint64_t, uint64_t>> Links(uint64_t app_id) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    EXPECT_TRUE(tdb_->db->Query(
        "SELECT app_id, llm_id FROM app_llms WHERE app_id = ? ORDER BY llm_id",
        [&](const platform::sql::Row& r) -> Status {
          out.emplace_back(r.Int64(0), r.Int64(1));
          return {};
        },
        app_id));
    return out;
  }

  // Declared first and so destroyed last: service_ and crypto_ are released before the database
  // holder goes.
  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<CryptoService> crypto_;
  std::shared_ptr<ManagementService> service_;
};

TEST_P(ManagementServiceTest, CreateLLMStoresDefaultsSlugAndOnlyTheEncryptedKey) {
  // The zeros and the false are spelled out in the body. On create they still give 4096, 30, 3 and
  // an active LLM, while UpdateLLM stores the very same values as sent.
  auto request = platform::json::FromJson<CreateLLMRequest>(
      R"({"name":"GPT-4 Turbo","vendor":"openai","api_key":"sk-secret","default_model":"gpt-4",
          "max_tokens":0,"timeout_seconds":0,"retry_count":0,"is_active":false,
          "metadata":{"team":"core"},"allowed_models":[]})");
  ASSERT_TRUE(request) << request.error().message();
  db::LLM llm = MustCreate(*request);
  ASSERT_NE(llm.id, 0u);
  EXPECT_EQ(llm.slug, "gpt-4-turbo");
  EXPECT_EQ(llm.max_tokens, 4096);
  EXPECT_EQ(llm.timeout_seconds, 30);
  EXPECT_EQ(llm.retry_count, 3);
  EXPECT_TRUE(llm.is_active) << "a new LLM is always active";
  EXPECT_EQ(llm.metadata.text, R"({"team":"core"})");
  EXPECT_EQ(llm.allowed_models.text, "[]") << "an empty list is stored, not dropped";

  auto stored = service_->GetLLM(llm.id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_NE(stored->api_key_encrypted, "sk-secret");
  // Inequality alone would pass if the clear key were stored with something added around it, so
  // the text is searched for as well.
  EXPECT_EQ(stored->api_key_encrypted.find("sk-secret"), std::string::npos);
  EXPECT_EQ(crypto_->Decrypt(stored->api_key_encrypted).value(), "sk-secret");
  ASSERT_TRUE(stored->apps && stored->filters) << "relations are loaded";

  auto clear = service_->GetLLMWithDecryptedKey(llm.id);
  ASSERT_TRUE(clear) << clear.error().message();
  // The clear key comes back in the api_key_encrypted member; what that member holds depends on
  // which getter filled the record.
  EXPECT_EQ(clear->api_key_encrypted, "sk-secret");
  // Reads the row once more to show that the decrypted copy was not written back to the database.
  EXPECT_EQ(service_->GetLLM(llm.id)->api_key_encrypted, stored->api_key_encrypted);

  // Without metadata or model list the columns stay empty.
  db::LLM plain = MustCreate(OpenAI("Plain"));
  EXPECT_TRUE(plain.metadata.empty());
  EXPECT_TRUE(plain.allowed_models.empty());
}

TEST_P(ManagementServiceTest, UpdateLLMStoresZerosAndKeepsKeyOnEmpty) {
  db::LLM llm = MustCreate(OpenAI("Keyed"));
  const std::string first_key = service_->GetLLM(llm.id)->api_key_encrypted;

  // Parsing JSON marks these members as present although their values are zero, false or empty.
  // Present numbers and flags overwrite the row; the empty key is the exception and changes
  // nothing.
  auto update = platform::json::FromJson<UpdateLLMRequest>(
      R"({"max_tokens":0,"timeout_seconds":0,"retry_count":0,"is_active":false,"api_key":""})");
  ASSERT_TRUE(update);
  auto updated = service_->UpdateLLM(llm.id, *update);
  ASSERT_TRUE(updated) << updated.error().message();
  auto stored = service_->GetLLM(llm.id).value();
  EXPECT_EQ(stored.max_tokens, 0);
  EXPECT_EQ(stored.timeout_seconds, 0);
  EXPECT_EQ(stored.retry_count, 0);
  EXPECT_FALSE(stored.is_active);
  EXPECT_EQ(stored.api_key_encrypted, first_key) << "an empty key keeps the stored one";
  EXPECT_EQ(stored.name, "Keyed") << "absent members stay";

  UpdateLLMRequest rename;
  // A new name also moves the slug: "Renamed Model" gives "renamed-model". A key that is not empty
  // replaces the stored one.
  rename.name = "Renamed Model";
  rename.api_key = "sk-new";
  ASSERT_TRUE(service_->UpdateLLM(llm.id, rename));
  stored = service_->GetLLM(llm.id).value();
  EXPECT_EQ(stored.slug, "renamed-model");
  EXPECT_EQ(service_->GetLLMWithDecryptedKey(llm.id)->api_key_encrypted, "sk-new");

  // The first update left the LLM inactive and the rename did not touch the flag, so one toggle
  // must make it active.
  auto toggled = service_->ToggleLLMStatus(llm.id);
  ASSERT_TRUE(toggled);
  EXPECT_TRUE(service_->GetLLM(llm.id)->is_active);
}

TEST_P(ManagementServiceTest, DuplicateNamesAreRefused) {
  db::LLM first = MustCreate(OpenAI("GPT-4 Turbo"));
  // Case, outer blanks and runs of blanks do not make a name new: all three spellings come down to
  // the slug "gpt-4-turbo".
  for (std::string name : {"GPT-4 Turbo", "gpt-4 turbo", "  GPT-4   TURBO "}) {
    SCOPED_TRACE(name);
    auto again = service_->CreateLLM(OpenAI(name));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "LLM with this name already exists");
  }
  // An inactive holder of the slug is not seen by the check; the unique key
  // still refuses the insert.
  ASSERT_TRUE(service_->ToggleLLMStatus(first.id));
  auto blocked = service_->CreateLLM(OpenAI("GPT-4 Turbo"));
  ASSERT_FALSE(blocked);
  // rfind with position 0 is a starts-with test. Only the service's own prefix is pinned, since
  // the database text behind it may differ between backends.
  EXPECT_EQ(blocked.error().message().rfind("failed to create LLM: ", 0), 0u)
      << blocked.error().message();

  // A rename onto a taken slug fails on the key as well.
  db::LLM other = MustCreate(OpenAI("Other"));
  UpdateLLMRequest rename;
  // Blanks turn into hyphens, so this gives "gpt-4-turbo" again, the slug still held by the
  // inactive first LLM.
  rename.name = "gpt 4 turbo";
  auto renamed = service_->UpdateLLM(other.id, rename);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message().rfind("failed to update LLM: ", 0), 0u);
}

TEST_P(ManagementServiceTest, MissingRowsGiveNotFoundTexts) {
  // This test creates no rows, so 999 cannot exist. The plain getters put the ID into the text,
  // while calls that first load a row for other work end in "record not found". For LLMs both
  // forms still satisfy IsNotFound.
  auto llm = service_->GetLLM(999);
  ASSERT_FALSE(llm);
  EXPECT_EQ(llm.error().message(), "LLM not found: 999");
  EXPECT_TRUE(IsNotFound(llm.error()));

  auto updated = service_->UpdateLLM(999, UpdateLLMRequest{});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "LLM not found: record not found");
  EXPECT_TRUE(IsNotFound(updated.error()));

  auto app = service_->GetApp(999);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), "app not found: 999");
  EXPECT_EQ(service_->UpdateApp(999, {}).error().message(), "app not found: record not found");
  EXPECT_EQ(service_->GetAppLLMs(999).error().message(), "app not found: record not found");
  EXPECT_EQ(service_->CreateCredential(999, {}).error().message(),
            "app not found: record not found");
  EXPECT_EQ(service_->UpdateModelPrice(999, {}).error().message(),
            "model price not found: record not found");
  auto price = service_->GetModelPrice("gpt-x", "openai");
  ASSERT_FALSE(price);
  EXPECT_EQ(price.error().message(),
            "pricing not found for model gpt-x from vendor openai: record not found");

  // Deleting a missing LLM, app or credential counts as success, so repeating such a delete does
  // no harm. A missing model price is reported as an error instead.
  EXPECT_TRUE(service_->DeleteLLM(999));
  EXPECT_TRUE(service_->DeleteApp(999));
  EXPECT_TRUE(service_->DeleteCredential(999));
  auto price_deleted = service_->DeleteModelPrice(999);
  ASSERT_FALSE(price_deleted);
  EXPECT_EQ(price_deleted.error().message(), "model price not found");
}

TEST_P(ManagementServiceTest, DeletedLLMDisappearsButKeepsItsSlug) {
  db::LLM llm = MustCreate(OpenAI("Gone"));
  ASSERT_TRUE(service_->DeleteLLM(llm.id));
  EXPECT_EQ(service_->GetLLM(llm.id).error().message(),
            "LLM not found: " + std::to_string(llm.id));
  // The slug check overlooks deleted rows, so false here does not promise that a create will
  // succeed, as the last line of this test shows.
  EXPECT_FALSE(service_->LLMSlugExists("gone").value());
  auto page = service_->ListLLMs(1, 10, "", true);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 0);
  EXPECT_FALSE(service_->CreateLLM(OpenAI("Gone"))) << "the deleted row still holds the slug";
}

TEST_P(ManagementServiceTest, ListLLMsFiltersByVendorAndFlag) {
  MustCreate(OpenAI("A"));
  MustCreate(OpenAI("B"));
  CreateLLMRequest vertex;
  vertex.name = "V";
  vertex.vendor = "vertex";
  vertex.default_model = "gemini";
  db::LLM v = MustCreate(vertex);
  // New LLMs start active, so this toggle makes V the only inactive one.
  ASSERT_TRUE(service_->ToggleLLMStatus(v.id));
  struct Case {
    std::string_view vendor;
    bool active;
    int64_t total;
  };
  // The flag selects one state and does not widen the search: an empty vendor with false finds
  // just V, total 1, not all three LLMs.
  for (const Case& c : {Case{"", true, 2}, Case{"openai", true, 2}, Case{"vertex", true, 0},
                        Case{"vertex", false, 1}, Case{"", false, 1}}) {
    SCOPED_TRACE(std::string(c.vendor) + (c.active ? " active" : " inactive"));
    // With a page size of 1 the two numbers part: for "openai" the total is 2, but the page holds
    // one row.
    auto page = service_->ListLLMs(1, 1, c.vendor, c.active);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->total, c.total);
    EXPECT_EQ(page->rows.size(), c.total > 0 ? 1u : 0u);
  }
}

TEST_P(ManagementServiceTest, AppLinksAreReplacedWhole) {
  const uint64_t l1 = MustCreate(OpenAI("L1")).id;
  const uint64_t l2 = MustCreate(OpenAI("L2")).id;
  const uint64_t l3 = MustCreate(OpenAI("L3")).id;
  // The IDs are given out of order on purpose; Links sorts them, so only the set of links is
  // compared.
  auto app = service_->CreateApp(AppRequest("app", "o@example.com", {l3, l1}));
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_TRUE(app->is_active);
  EXPECT_EQ(app->budget_reset_day, 1);
  EXPECT_EQ(Links(app->id), (std::vector<std::pair<uint64_t, uint64_t>>{{app->id, l1},
                                                                         {app->id, l3}}));

  ASSERT_TRUE(service_->UpdateAppLLMs(app->id, {l2}));
  auto llms = service_->GetAppLLMs(app->id);
  ASSERT_TRUE(llms);
  ASSERT_EQ(llms->size(), 1u);
  EXPECT_EQ((*llms)[0].id, l2);

  // A repeated ID fails the second insert: the former links stay whole.
  auto repeated = service_->UpdateAppLLMs(app->id, {l1, l1});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message().rfind("failed to create app-LLM association: ", 0), 0u)
      << repeated.error().message();
  // This shows that the replacement is undone as a whole. Had the removal of old links stayed, l2
  // would be gone; had the first insert stayed, l1 would appear.
  EXPECT_EQ(Links(app->id), (std::vector<std::pair<uint64_t, uint64_t>>{{app->id, l2}}));

  // An empty list is a real value here: it removes every link and does not mean "leave unchanged".
  ASSERT_TRUE(service_->UpdateAppLLMs(app->id, {}));
  EXPECT_TRUE(Links(app->id).empty());
}

TEST_P(ManagementServiceTest, CreateAppKeepsTheAppWhenLinkingFails) {
  const uint64_t l1 = MustCreate(OpenAI("L1")).id;
  auto app = service_->CreateApp(AppRequest("dup", "o@example.com", {l1, l1}));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message().rfind(
                "failed to associate LLMs: failed to create app-LLM association: ", 0),
            0u)
      << app.error().message();
  // The create returned an error, yet the app row exists: a failure to link does not undo the app.
  // Its links are undone together, so not even the first l1 remains.
  auto apps = service_->ListApps(1, 10, true);
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->total, 1);
  EXPECT_TRUE(Links(apps->rows[0].id).empty());

  struct Case {
    CreateAppRequest request;
    std::string want;
  };
  for (const Case& c : {Case{AppRequest("", "o@example.com"), "app name is required"},
                        Case{AppRequest("n", ""), "owner email is required"}}) {
    EXPECT_EQ(service_->CreateApp(c.request).error().message(), c.want);
  }
}

TEST_P(ManagementServiceTest, UpdateAppCopiesPresentFields) {
  CreateAppRequest request = AppRequest("a", "o@example.com");
  request.allowed_ips = {"10.0.0.1"};
  auto app = service_->CreateApp(request);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->allowed_ips.text, R"(["10.0.0.1"])");
  // Present members are stored even when false, zero or empty, so an empty IP list replaces the
  // old one as "[]". The name is absent and therefore stays "a".
  auto update = platform::json::FromJson<UpdateAppRequest>(
      R"({"is_active":false,"budget_reset_day":0,"allowed_ips":[]})");
  ASSERT_TRUE(update);
  ASSERT_TRUE(service_->UpdateApp(app->id, *update));
  auto stored = service_->GetApp(app->id).value();
  EXPECT_FALSE(stored.is_active);
  EXPECT_EQ(stored.budget_reset_day, 0);
  EXPECT_EQ(stored.allowed_ips.text, "[]");
  EXPECT_EQ(stored.name, "a");
}

TEST_P(ManagementServiceTest, CredentialSecretIsShownOnce) {
  auto app = service_->CreateApp(AppRequest("a", "o@example.com"));
  ASSERT_TRUE(app);
  auto created = service_->CreateCredential(app->id, CreateCredentialRequest{"ci", std::nullopt});
  ASSERT_TRUE(created) << created.error().message();
  // In this one reply secret_hash carries the clear secret. Rows read later hold a hash in the
  // same member, which VerifySecret can match against the secret but which does not equal it.
  const std::string secret = created->secret_hash;
  EXPECT_EQ(created->key_id.size(), 24u);
  EXPECT_EQ(secret.size(), 44u);

  auto listed = service_->ListCredentials(app->id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_NE((*listed)[0].secret_hash, secret);
  EXPECT_TRUE(crypto_->VerifySecret(secret, (*listed)[0].secret_hash));
  std::string app_json = platform::json::ToJson(service_->GetApp(app->id).value());
  EXPECT_EQ(app_json.find(secret), std::string::npos);

  // Inactive credentials are not listed.
  ASSERT_TRUE(tdb_->db->Exec("UPDATE credentials SET is_active = ? WHERE id = ?", false,
                             created->id));
  EXPECT_TRUE(service_->ListCredentials(app->id)->empty());
}

TEST_P(ManagementServiceTest, AppStatsCountWhatTheAppHas) {
  auto app = service_->CreateApp(AppRequest("a", "o@example.com"));
  ASSERT_TRUE(app);
  auto empty = service_->GetAppStats(app->id);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->request_count, 0);
  EXPECT_EQ(empty->total_cost, 0);
  // In SQL a sum over no rows is NULL, so this also pins that the totals come out as 0. Comparing
  // the whole string fixes the order of the members too.
  EXPECT_EQ(platform::json::ToJson(*empty),
            R"({"credential_count":0,"request_count":0,"token_count":0,"total_cost":0})");

  for (double cost : {1.5, 2.25}) {
    db::AnalyticsEvent event;
    // Gives each event its own request ID: to_string prints six decimals, so these are "r1.500000"
    // and "r2.250000".
    event.request_id = "r" + std::to_string(cost);
    event.app_id = app->id;
    event.cost = cost;
    ASSERT_TRUE(db::Insert(*tdb_->db, event));
  }
  ASSERT_TRUE(service_->CreateCredential(app->id, {}));
  auto stats = service_->GetAppStats(app->id);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->request_count, 2);
  // 1.5 + 2.25 = 3.75. The events set no token numbers, so token_count stays 0 although two
  // requests are counted.
  EXPECT_DOUBLE_EQ(stats->total_cost, 3.75);
  EXPECT_EQ(stats->credential_count, 1);
  EXPECT_EQ(stats->token_count, 0);
}

TEST_P(ManagementServiceTest, ModelPrices) {
  auto created = service_->CreateModelPrice(Price("openai", "gpt-4o", 0.01, 0.005));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->currency, "USD");
  ASSERT_TRUE(service_->CreateModelPrice(Price("anthropic", "claude")));
  ASSERT_TRUE(service_->CreateModelPrice(Price("openai", "a-model")));
  // The prices differ from the first row (0 against 0.01 and 0.005), so the refusal rests on
  // vendor and model alone.
  auto again = service_->CreateModelPrice(Price("openai", "gpt-4o"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("failed to create model price: ", 0), 0u);

  auto all = service_->ListModelPrices("");
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  // Rows come back by vendor, then by model name, not in the order of creation: "gpt-4o" was
  // created first but is listed last.
  for (const auto& p : *all) order.push_back(p.vendor + "/" + p.model_name);
  EXPECT_EQ(order, (std::vector<std::string>{"anthropic/claude", "openai/a-model",
                                             "openai/gpt-4o"}));
  EXPECT_EQ(service_->ListModelPrices("anthropic")->size(), 1u);

  // A cpt of 0 is present and must overwrite 0.01, while cpit is absent and must keep 0.005.
  auto update = platform::json::FromJson<UpdateModelPriceRequest>(R"({"cpt":0,"currency":"EUR"})");
  ASSERT_TRUE(update);
  ASSERT_TRUE(service_->UpdateModelPrice(created->id, *update));
  auto stored = service_->GetModelPrice("gpt-4o", "openai");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cpt, 0);
  EXPECT_EQ(stored->cpit, 0.005);
  EXPECT_EQ(stored->currency, "EUR");

  ASSERT_TRUE(service_->DeleteModelPrice(created->id));
  EXPECT_EQ(service_->DeleteModelPrice(created->id).error().message(), "model price not found");
  EXPECT_FALSE(service_->GetModelPrice("gpt-4o", "openai"));
}

// The strings are handed to OpenTestDatabase through GetParam() and also serve as test name
// suffixes. GoogleTest allows only letters, digits and underscores there, so a new backend name
// must keep to these.
INSTANTIATE_TEST_SUITE_P(Backends, ManagementServiceTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pontrel::internal::services
