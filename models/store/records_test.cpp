/*
 * Runs the record store against a database and checks what is read back for filters, LLMs, model
 * prices, datasources, credentials, plugins and tools. The tests create records, change their
 * links or state, then load them again and compare, since the structs in memory alone would not
 * show what was stored. Where a loader would hide rows, a raw count through the fixture looks at
 * the table itself. The exact counts need tables that start out empty. The bodies are
 * parameterised and run through the suite instantiation at the end.
 */
#include <gtest/gtest.h>

#include "models/store/filters.h"
#include "models/store/model_prices.h"
#include "models/store/plugins.h"
#include "models/store/resources.h"
#include "models/store/test_store.h"

namespace pontrel::models::store {
namespace {

using testing::StoreTest;

class RecordsTest : public StoreTest {
 protected:
  // Runs a query that yields one number. The start value -1 is no possible count, so a query that
  // fails or gives no row cannot pass for an expected 0.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(db_->Query(sql, [&](const platform::sql::Row& r) {
      n = r.Int64(0);
      return Status{};
    }));
    return n;
  }
};

TEST_P(RecordsTest, FilterPagesCountEveryNamespaceUnlessOneIsNamed) {
  for (int i = 1; i <= 25; ++i) {
    Filter f;
    f.name = "f" + std::to_string(i);
    // f1 to f5 are in "team" and the other 20 have an empty namespace, so a total of 5 or 25 shows
    // whether the namespace was applied.
    f.namespace_ = i <= 5 ? "team" : "";
    f.script.assign({'o', 'k'});
    ASSERT_TRUE(Create(*db_, f));
  }
  struct Case {
    const char* name;
    int page;
    bool all;
    std::string_view ns;
    size_t rows;
    int64_t total, pages;
  };
  // With 25 filters and a page size of 10 there are 3 pages, the last with 25 - 20 = 5 rows.
  // Asking for all rows changes the rows returned but not the page count, and a page past the end
  // is an empty success.
  const Case cases[] = {
      {"page 3 of 3", 3, false, "", 5, 25, 3},  {"all still counts pages", 1, true, "", 25, 25, 3},
      {"every namespace", 1, false, "__ALL_NAMESPACES__", 10, 25, 3},
      {"one namespace", 1, false, "team", 5, 5, 1}, {"past the end", 9, false, "", 0, 25, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = GetAllFiltersWithNamespace(*db_, 10, c.page, c.all, c.ns);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->filters.size(), c.rows);
    EXPECT_EQ(page->total, c.total);
    EXPECT_EQ(page->pages, c.pages);
  }
  auto plain = GetAllFilters(*db_, 10, 3, false);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->filters.size(), 5u);
  // f25 was created last, so finding it at the end of page 3 pins the order as well as the split
  // into pages.
  EXPECT_EQ(plain->filters.back().name, "f25");
  EXPECT_EQ(plain->filters.back().script.size(), 2u);
  // A page size of 0 is refused even when all rows are asked for.
  EXPECT_FALSE(GetAllFilters(*db_, 0, 1, true));
}

TEST_P(RecordsTest, LLMFilterLinksFollowTheList) {
  Filter a, b;
  a.name = "a";
  b.name = "b";
  ASSERT_TRUE(Create(*db_, a));
  ASSERT_TRUE(Create(*db_, b));
  LLM plain;
  plain.name = "plain";
  ASSERT_TRUE(Create(*db_, plain));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM llm_filters"), 0);

  LLM filtered;
  filtered.name = "filtered";
  Filter fresh;
  fresh.name = "made with the llm";
  // a and b have IDs and are just linked; fresh still has ID 0, so saving the LLM has to insert it
  // first.
  filtered.filters = {a, b, fresh};
  ASSERT_TRUE(Create(*db_, filtered));
  LLM loaded;
  ASSERT_TRUE(GetLLMByName(*db_, "filtered", loaded));
  ASSERT_EQ(loaded.filters.size(), 3u);
  // Filters load in ID order and this one was inserted last, hence index 2.
  EXPECT_EQ(loaded.filters[2].name, "made with the llm");

  // Update makes the links match the list: those to a and the third filter go, the one to b stays.
  // An empty list later removes the last link.
  loaded.filters = {b};
  ASSERT_TRUE(Update(*db_, loaded));
  ASSERT_TRUE(Get(*db_, filtered.ID, loaded));
  ASSERT_EQ(loaded.filters.size(), 1u);
  EXPECT_EQ(loaded.filters[0].name, "b");
  loaded.filters.clear();
  ASSERT_TRUE(Update(*db_, loaded));
  ASSERT_TRUE(Get(*db_, filtered.ID, loaded));
  EXPECT_TRUE(loaded.filters.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM filters"), 3);  // filters stay
}

TEST_P(RecordsTest, PricesAreCreatedOnlyForUnknownModels) {
  ModelPrice other;
  other.model_name = "gpt-x";
  other.vendor = "azure";
  other.cpt = 0.5;
  ASSERT_TRUE(Create(*db_, other));

  ModelPrice found;
  found.vendor = "openai";
  // The lookup goes by model name alone: the caller's "openai" is replaced by the vendor of the
  // stored row.
  ASSERT_TRUE(GetOrCreateByModelName(*db_, "gpt-x", found));
  EXPECT_EQ(found.ID, other.ID);
  EXPECT_EQ(found.vendor, "azure");

  ModelPrice fresh;
  fresh.vendor = "anthropic";
  fresh.cpt = 9;
  // An unknown name is inserted with the caller's vendor, but the caller's cpt of 9 is not stored:
  // the row starts at 0 with currency USD.
  ASSERT_TRUE(GetOrCreateByModelName(*db_, "claude-y", fresh));
  EXPECT_NE(fresh.ID, 0u);
  ModelPrice stored;
  ASSERT_TRUE(GetByModelNameAndVendor(*db_, "claude-y", "anthropic", stored));
  EXPECT_EQ(stored.cpt, 0);
  EXPECT_EQ(stored.currency, "USD");
  EXPECT_FALSE(GetByModelNameAndVendor(*db_, "claude-y", "openai", stored));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM model_prices"), 2);
}

TEST_P(RecordsTest, DatasourceTagsAndCredentialSwitches) {
  Tag existing;
  existing.name = "prod";
  ASSERT_TRUE(Create(*db_, existing));
  Datasource d;
  d.name = "docs";
  ASSERT_TRUE(Create(*db_, d));
  const std::vector<std::string> names = {"prod", "eu"};
  // "prod" exists already and is reused, so "eu" is the one new tag and the table holds 2.
  ASSERT_TRUE(AddTags(*db_, d, names));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tags"), 2);
  Datasource loaded;
  ASSERT_TRUE(Get(*db_, d.ID, loaded));
  EXPECT_EQ(loaded.tags.size(), 2u);
  // Names are handled in order and the first unknown one ends the call: "eu" is unlinked,
  // "missing" fails, and "prod" is never reached and keeps its link.
  const std::vector<std::string> remove = {"eu", "missing", "prod"};
  Status s = RemoveTags(*db_, d, remove);
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsNotFound(s.error()));
  ASSERT_TRUE(Get(*db_, d.ID, loaded));
  ASSERT_EQ(loaded.tags.size(), 1u);
  EXPECT_EQ(loaded.tags[0].name, "prod");

  auto c1 = NewCredential(), c2 = NewCredential();
  ASSERT_TRUE(c1 && c2);
  EXPECT_NE(c1->key_id, c2->key_id);
  EXPECT_NE(c1->secret, c2->secret);
  // 32 hex digits and 4 dashes make 36 characters; index 14 is the first digit of the third group,
  // which holds the version.
  EXPECT_EQ(c1->key_id.size(), 36u);
  EXPECT_EQ(c1->key_id[14], '4');  // version 4
  // 44 characters ending in '=' fit the base64 form of 32 bytes: 11 groups of 4, the last one
  // padded.
  EXPECT_EQ(c1->secret.size(), 44u);
  EXPECT_EQ(c1->secret.back(), '=');
  EXPECT_FALSE(c1->active);
  ASSERT_TRUE(Create(*db_, *c1));
  ASSERT_TRUE(Activate(*db_, *c1));
  Credential back;
  ASSERT_TRUE(GetByKeyID(*db_, c1->key_id, back));
  EXPECT_TRUE(back.active);
  // back was loaded from the store, so its secret is not the plain one. Finding the row by the
  // plain secret afterwards shows that an update leaves the stored digest alone.
  ASSERT_TRUE(Deactivate(*db_, back));
  ASSERT_TRUE(GetBySecret(*db_, c1->secret, back));
  EXPECT_FALSE(back.active);
}

TEST_P(RecordsTest, PluginRowsCountsAndServiceAccess) {
  auto make = [&](const char* name, const char* hook, bool active) {
    Plugin p;
    p.name = name;
    p.hook_type = hook;
    p.hook_types = {hook, "agent"};
    p.is_active = active;
    EXPECT_TRUE(Create(*db_, p));
    return p;
  };
  Plugin auth = make("auth", "auth", true);
  make("auth-off", "auth", false);
  make("agent", "agent", true);

  auto all = CountPlugins(*db_);
  auto active = CountActivePlugins(*db_);
  auto by_hook = CountPluginsByHookType(*db_, "auth");
  auto by_list_only = CountPluginsByHookType(*db_, "loomdesk_ui");
  ASSERT_TRUE(all && active && by_hook && by_list_only);
  // Of the three plugins auth-off is inactive, which leaves 2 active ones, and 1 of the two whose
  // primary hook is "auth".
  EXPECT_EQ(*all, 3);
  EXPECT_EQ(*active, 2);
  EXPECT_EQ(*by_hook, 1);
  EXPECT_EQ(*by_list_only, 0);

  Plugin stored;
  ASSERT_TRUE(Get(*db_, auth.ID, stored));
  stored.service_scopes = {"kept"};
  Status refused = UpdateServiceScopes(*db_, stored, {"llms:read"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "service access not authorized for plugin");
  ASSERT_TRUE(AuthorizeServiceAccess(*db_, stored, {"apps:read"}));
  ASSERT_TRUE(UpdateServiceScopes(*db_, stored, {"llms:read", "apps:read"}));
  Plugin again;
  ASSERT_TRUE(Get(*db_, auth.ID, again));
  EXPECT_TRUE(again.service_access_authorized);
  EXPECT_EQ(again.service_scopes, (std::vector<std::string>{"llms:read", "apps:read"}));
  EXPECT_EQ(again.hook_types, (std::vector<std::string>{"auth", "agent"}));
  ASSERT_TRUE(RevokeServiceAccess(*db_, again));
  // Compares the column itself, because the text '[]' must be stored; a NULL would not match and
  // the count would be 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plugins WHERE id = " + std::to_string(auth.ID) +
                  " AND CAST(service_scopes AS TEXT) = '[]' AND service_access_authorized = "
                  "false"),
            1);

  LLM llm;
  llm.name = "with plugin";
  ASSERT_TRUE(Create(*db_, llm));
  ASSERT_TRUE(AddPluginToLLM(*db_, llm, again));
  LLM loaded;
  ASSERT_TRUE(Get(*db_, llm.ID, loaded));
  ASSERT_EQ(loaded.plugins.size(), 1u);
  EXPECT_EQ(loaded.plugins[0].name, "auth");
  // Reloading the plugin checks the same link from its other end.
  ASSERT_TRUE(Get(*db_, auth.ID, again));
  ASSERT_EQ(again.llms.size(), 1u);
  ASSERT_TRUE(Delete(*db_, again));
  auto left = CountPlugins(*db_);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 2);
}

TEST_P(RecordsTest, ToolAndDatasourceLinksLoadWithTheRecord) {
  FileStore a, b;
  a.file_name = "a.txt";
  a.content = "alpha";
  b.file_name = "b.txt";
  ASSERT_TRUE(Create(*db_, a));
  ASSERT_TRUE(Create(*db_, b));
  FileStore by_name;
  ASSERT_TRUE(GetByFileName(*db_, "a.txt", by_name));
  EXPECT_EQ(by_name.ID, a.ID);
  EXPECT_EQ(by_name.content, "alpha");
  Filter f1, f2;
  f1.name = "f1";
  f2.name = "f2";
  ASSERT_TRUE(Create(*db_, f1));
  ASSERT_TRUE(Create(*db_, f2));

  Tool dep, tool;
  dep.name = "dep";
  tool.name = "main";
  ASSERT_TRUE(Create(*db_, dep));
  ASSERT_TRUE(Create(*db_, tool));
  ASSERT_TRUE(AddFileStore(*db_, tool, a));
  ASSERT_TRUE(AddFileStore(*db_, tool, b));
  ASSERT_TRUE(AddFilter(*db_, tool, f1));
  ASSERT_TRUE(AddDependency(*db_, tool, dep));

  Tool loaded;
  ASSERT_TRUE(GetToolByName(*db_, "main", loaded));
  EXPECT_EQ(loaded.ID, tool.ID);
  ASSERT_EQ(loaded.file_stores.size(), 2u);
  EXPECT_EQ(loaded.file_stores[0].file_name, "a.txt");
  ASSERT_EQ(loaded.filters.size(), 1u);
  EXPECT_EQ(loaded.filters[0].name, "f1");
  ASSERT_EQ(loaded.dependencies.size(), 1u);
  EXPECT_EQ(loaded.dependencies[0].name, "dep");

  // Set* leaves exactly the list; a removed or deleted member drops out.
  const std::vector<Filter> only_f2 = {f2};
  ASSERT_TRUE(SetFilters(*db_, tool, only_f2));
  const std::vector<FileStore> only_b = {b};
  ASSERT_TRUE(SetFileStores(*db_, tool, only_b));
  ASSERT_TRUE(Get(*db_, tool.ID, loaded));
  ASSERT_EQ(loaded.filters.size(), 1u);
  EXPECT_EQ(loaded.filters[0].name, "f2");
  ASSERT_EQ(loaded.file_stores.size(), 1u);
  EXPECT_EQ(loaded.file_stores[0].file_name, "b.txt");
  ASSERT_TRUE(RemoveFilter(*db_, tool, f2));
  // Two ways for a member to drop out: f2 loses its link, while b is itself deleted and the loader
  // skips deleted rows.
  ASSERT_TRUE(Delete(*db_, b));
  ASSERT_TRUE(Get(*db_, tool.ID, loaded));
  EXPECT_TRUE(loaded.filters.empty());
  EXPECT_TRUE(loaded.file_stores.empty());
  // An empty list on load could also come from hidden rows, so the link table is counted directly.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tool_filters"), 0);

  Datasource d;
  d.name = "docs";
  ASSERT_TRUE(Create(*db_, d));
  ASSERT_TRUE(AddFileStore(*db_, d, a));
  Datasource ds;
  ASSERT_TRUE(Get(*db_, d.ID, ds));
  ASSERT_EQ(ds.files.size(), 1u);
  EXPECT_EQ(ds.files[0].file_name, "a.txt");
  ASSERT_TRUE(RemoveFileStore(*db_, d, a));
  ASSERT_TRUE(Get(*db_, d.ID, ds));
  EXPECT_TRUE(ds.files.empty());
  FileStore gone;
  EXPECT_TRUE(IsNotFound(Get(*db_, b.ID, gone).error()));
}

// Parameterised test bodies run only when their suite is instantiated, which this does; new TEST_P
// cases above are picked up without further registration.
PONTREL_STORE_BACKENDS(RecordsTest);

}  // namespace
}  // namespace pontrel::models::store
