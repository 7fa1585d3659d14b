/*
 * Exercises the App functions of the store and checks both the records they hand back and the rows
 * they leave behind. The cases are parameterised, so the same expectations hold on each backend
 * the suite is instantiated with. Records are written through the shared db_ handle and read back
 * by other store calls or plain SQL. Counts are compared with exact numbers, so a test has to
 * start without rows left by another.
 */
#include "models/store/apps.h"

#include <gtest/gtest.h>

#include "models/store/resources.h"
#include "models/store/test_store.h"

namespace pontrel::models::store {
namespace {

using testing::StoreTest;

std::vector<std::string> AppNames(const Apps& apps) {
  std::vector<std::string> out;
  for (const App& a : apps) out.push_back(a.name);
  return out;
}

class AppsTest : public StoreTest {
 protected:
  // Returns the record as Create left it, with its new ID and credential filled in. The check is
  // EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
  App NewApp(std::string name, uint64_t user_id = 0, std::string ns = "") {
    App a;
    a.name = std::move(name);
    a.user_id = user_id;
    a.namespace_ = std::move(ns);
    EXPECT_TRUE(Create(*db_, a));
    return a;
  }
  User NewUser(std::string name, std::string email) {
    User u;
    u.name = std::move(name);
    u.email = std::move(email);
    EXPECT_TRUE(Create(*db_, u));
    return u;
  }
  // Reads the flag from the store, so a change made only to an App in memory would not show here.
  bool CredentialActive(uint64_t id) {
    Credential c;
    EXPECT_TRUE(Get(*db_, id, c));
    return c.active;
  }
};

TEST_P(AppsTest, CreateMakesAnInactiveCredentialOnlyWhenNoneIsSet) {
  App a = NewApp("first");
  ASSERT_NE(a.credential_id, 0u);
  // 44 is the length of 32 bytes in padded Base64: ten groups of three bytes give 40 characters,
  // and the last two bytes give three more and one '='.
  EXPECT_EQ(a.credential.secret.size(), 44u);
  EXPECT_FALSE(CredentialActive(a.credential_id));
  // The secret is stored as its digest and found by the clear text.
  Credential by_secret;
  ASSERT_TRUE(GetBySecret(*db_, a.credential.secret, by_secret));
  EXPECT_EQ(by_secret.ID, a.credential_id);
  EXPECT_NE(by_secret.secret, a.credential.secret);

  App b;
  b.name = "second";
  // A credential ID set beforehand must be kept; the count of 1 below shows that no second
  // credential row was made.
  b.credential_id = a.credential_id;
  ASSERT_TRUE(Create(*db_, b));
  EXPECT_EQ(b.credential_id, a.credential_id);
  int64_t credentials = 0;
  ASSERT_TRUE(db_->Query("SELECT COUNT(*) FROM credentials", [&](const platform::sql::Row& r) {
    credentials = r.Int64(0);
    return Status{};
  }));
  EXPECT_EQ(credentials, 1);

  ASSERT_TRUE(ActivateCredential(*db_, a));
  EXPECT_TRUE(CredentialActive(a.credential_id));
  ASSERT_TRUE(DeactivateCredential(*db_, a));
  EXPECT_FALSE(CredentialActive(a.credential_id));

  App loose;
  Status none = ActivateCredential(*db_, loose);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no credential associated with this app");

  App by_credential;
  // Both apps now hold this credential ID; the lookup is expected to give the one stored first.
  ASSERT_TRUE(GetByCredentialID(*db_, a.credential_id, by_credential));
  EXPECT_EQ(by_credential.name, "first");
  EXPECT_EQ(by_credential.credential.key_id, a.credential.key_id);
}

TEST_P(AppsTest, PagesFollowEachListingsRule) {
  Apps apps;
  // With nothing stored, the page count depends on the call: the plain listing and a paged search
  // give 0, while the listing by user and a search with `all` give 1. Moving them to one shared
  // calculation would break this.
  auto empty = ListWithPagination(*db_, apps, 2, 1, false, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0);
  EXPECT_EQ(empty->pages, 0);
  auto by_user = ListByUserID(*db_, apps, 42, 2, 1, false, "");
  ASSERT_TRUE(by_user);
  EXPECT_EQ(by_user->pages, 1);
  auto search_none = Search(*db_, apps, "nothing", 2, 1, false, "");
  ASSERT_TRUE(search_none);
  EXPECT_EQ(search_none->pages, 0);
  auto search_all = Search(*db_, apps, "nothing", 2, 1, true, "");
  ASSERT_TRUE(search_all);
  EXPECT_EQ(search_all->pages, 1);

  for (const char* name : {"a1", "a2", "a3", "a4", "a5"}) NewApp(name);
  struct Case {
    int page;
    bool all;
    std::vector<std::string> names;
    int64_t pages;
  };
  // Five apps at two a page make (5 + 2 - 1) / 2 = 3 pages, so page 3 holds just a5. Page 4 lies
  // past the end and is an empty success, with the total still 5. With `all` the result counts as
  // one page.
  const Case cases[] = {{1, false, {"a1", "a2"}, 3},
                        {3, false, {"a5"}, 3},
                        {4, false, {}, 3},
                        {1, true, {"a1", "a2", "a3", "a4", "a5"}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    // The same vector is passed in each case, so the call must replace its contents; appending
    // would fail from the second case on.
    auto page = ListWithPagination(*db_, apps, 2, c.page, c.all, "");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->total, 5);
    EXPECT_EQ(page->pages, c.pages);
    EXPECT_EQ(AppNames(apps), c.names);
  }
  // A page size of 0 is refused when paging but accepted with `all`, unlike the filter listings,
  // which check it either way.
  EXPECT_FALSE(ListWithPagination(*db_, apps, 0, 1, false, ""));
  EXPECT_TRUE(ListWithPagination(*db_, apps, 0, 1, true, ""));
}

TEST_P(AppsTest, SortKeysAreColumnsOfAppsOnly) {
  NewApp("beta");
  NewApp("alpha");
  NewApp("gamma");
  Apps apps;
  ASSERT_TRUE(ListWithPagination(*db_, apps, 10, 1, false, "-name"));
  EXPECT_EQ(AppNames(apps), (std::vector<std::string>{"gamma", "beta", "alpha"}));
  ASSERT_TRUE(ListWithPagination(*db_, apps, 10, 1, false, "name"));
  EXPECT_EQ(AppNames(apps), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  ASSERT_TRUE(Search(*db_, apps, "", 10, 1, false, "-id"));
  EXPECT_EQ(AppNames(apps), (std::vector<std::string>{"gamma", "alpha", "beta"}));

  const Apps before = apps;
  // Each key must be refused whole, not cut down to a valid part. One leading minus is allowed,
  // but not two, nor a minus alone, a table prefix or text after the column name.
  for (std::string_view bad : {"name desc", "name'", "name)", "-", "email", "id;drop table apps",
                               "--name", "users.name"}) {
    SCOPED_TRACE(bad);
    auto refused = ListWithFilters(*db_, apps, 10, 1, false, bad, "", std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidArgument);
    EXPECT_FALSE(Search(*db_, apps, "a", 10, 1, false, bad));
    EXPECT_FALSE(ListByUserID(*db_, apps, 1, 10, 1, false, bad));
    EXPECT_EQ(AppNames(apps), AppNames(before));
  }
}

TEST_P(AppsTest, FiltersMatchNamespaceExactly) {
  NewApp("global");
  NewApp("team-a", 7, "a");
  App off = NewApp("team-a-off", 8, "a");
  // The other apps stay active as created, so this row is what tells the two `active` cases from
  // an unset filter.
  off.is_active = false;
  ASSERT_TRUE(Update(*db_, off));
  NewApp("team-b", 7, "b");

  struct Case {
    const char* name;
    std::string_view ns;
    std::optional<bool> active;
    std::optional<uint64_t> user;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"every namespace", "__ALL_NAMESPACES__", {}, {}, {"global", "team-a", "team-a-off", "team-b"}},
      {"empty is every namespace", "", {}, {}, {"global", "team-a", "team-a-off", "team-b"}},
      {"one namespace, no globals", "a", {}, {}, {"team-a", "team-a-off"}},
      {"active only", "a", true, {}, {"team-a"}},
      {"inactive only", "", false, {}, {"team-a-off"}},
      {"by owner", "", {}, 7, {"team-a", "team-b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Apps apps;
    auto page = ListWithFilters(*db_, apps, 10, 1, false, "name", c.ns, c.active, c.user);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->total, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(AppNames(apps), c.want);
  }
}

TEST_P(AppsTest, SearchMatchesAppsAndOwnersIgnoringCase) {
  User owner = NewUser("Owner Person", "Owner@Example.com");
  // Just this app has an owner. The others keep user ID 0 and must still be found, so the search
  // can't drop apps without one.
  NewApp("Alpha Service", owner.ID);
  App b = NewApp("second");
  b.description = "Handles BILLING";
  ASSERT_TRUE(Update(*db_, b));
  NewApp("orphan");

  struct Case {
    const char* term;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"%", {"Alpha Service", "second", "orphan"}},
      {"alpha", {"Alpha Service"}},
      {"billing", {"second"}},
      {"owner@example", {"Alpha Service"}},
      {"PERSON", {"Alpha Service"}},
      {"s_cond", {"second"}},  // "_" is a wildcard
      {"nobody", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    Apps apps;
    auto page = Search(*db_, apps, c.term, 10, 1, false, "id");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(AppNames(apps), c.want);
    EXPECT_EQ(page->total, static_cast<int64_t>(c.want.size()));
  }
  // A sort on a shared column name orders the apps' column.
  Apps sorted;
  ASSERT_TRUE(Search(*db_, sorted, "%", 10, 1, false, "-name"));
  EXPECT_EQ(AppNames(sorted), (std::vector<std::string>{"second", "orphan", "Alpha Service"}));
}

TEST_P(AppsTest, TagsLinkExistingOrNewAndStopAtTheFirstFailure) {
  App a = NewApp("tagged");
  Tag existing;
  existing.name = "prod";
  ASSERT_TRUE(Create(*db_, existing));
  const std::vector<std::string> names = {"prod", "eu"};
  // "prod" exists already and is reused, while "eu" is created on the way. With the repeated call
  // that still leaves two rows in tags.
  ASSERT_TRUE(AddTags(*db_, a, names));
  ASSERT_TRUE(AddTags(*db_, a, names));  // again: still one link each
  int64_t tags = 0;
  ASSERT_TRUE(db_->Query("SELECT COUNT(*) FROM tags", [&](const platform::sql::Row& r) {
    tags = r.Int64(0);
    return Status{};
  }));
  EXPECT_EQ(tags, 2);
  App loaded;
  ASSERT_TRUE(Get(*db_, a.ID, loaded));
  EXPECT_EQ(loaded.tags.size(), 2u);

  Apps by_tag;
  NewApp("untagged");
  ASSERT_TRUE(GetByTag(*db_, by_tag, "eu"));
  EXPECT_EQ(AppNames(by_tag), std::vector<std::string>{"tagged"});

  // Names are taken in order: "prod" is unlinked, "unknown" fails and ends the call, and "eu" is
  // never reached. The removal already done stays, so one tag is left.
  const std::vector<std::string> remove = {"prod", "unknown", "eu"};
  Status s = RemoveTags(*db_, a, remove);
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsNotFound(s.error()));
  ASSERT_TRUE(Get(*db_, a.ID, loaded));
  ASSERT_EQ(loaded.tags.size(), 1u);
  EXPECT_EQ(loaded.tags[0].name, "eu");
}

TEST_P(AppsTest, LLMPagesAndAssociationSets) {
  App a = NewApp("with llms", 3);
  for (const char* name : {"l1", "l2", "l3"}) {
    LLM l;
    l.name = name;
    ASSERT_TRUE(Create(*db_, l));
    ASSERT_TRUE(AddLLM(*db_, a, l));
  }
  Tool t;
  t.name = "Tool";
  ASSERT_TRUE(Create(*db_, t));
  ASSERT_TRUE(AddTool(*db_, a, t));
  Datasource d;
  d.name = "ds";
  ASSERT_TRUE(Create(*db_, d));
  ASSERT_TRUE(AddDatasource(*db_, a, d));

  App record = a;
  // A marker that exists in memory alone: once it is gone, the record must have been read again
  // from the store.
  record.name = "changed in memory";
  auto all = GetLLMs(*db_, record, 2, 1, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->llms.size(), 3u);
  // With `all` the pages are still counted by size here, (3 + 2 - 1) / 2 = 2, whereas the app
  // listings report 1.
  EXPECT_EQ(all->pages, 2);
  EXPECT_EQ(record.name, "changed in memory");  // untouched with `all`

  auto page2 = GetLLMs(*db_, record, 2, 2, false);
  ASSERT_TRUE(page2);
  ASSERT_EQ(page2->llms.size(), 1u);
  EXPECT_EQ(page2->llms[0].name, "l3");
  EXPECT_EQ(record.name, "with llms");  // read again
  ASSERT_EQ(record.llms.size(), 1u);
  auto past = GetLLMs(*db_, record, 2, 9, false);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->llms.empty());
  EXPECT_EQ(past->total, 3);

  auto owned = GetByUserID(*db_, 3);  // short set: no datasources or LLMs
  ASSERT_TRUE(owned);
  ASSERT_EQ(owned->size(), 1u);
  EXPECT_EQ(owned->front().tools.size(), 1u);
  EXPECT_TRUE(owned->front().llms.empty());
  EXPECT_TRUE(owned->front().datasources.empty());
  App full;
  ASSERT_TRUE(Get(*db_, a.ID, full));
  EXPECT_EQ(full.llms.size(), 3u);
  EXPECT_EQ(full.datasources.size(), 1u);

  ASSERT_TRUE(RemoveTool(*db_, a, t));
  // `full` was loaded before the tool was removed, so an empty result shows that GetTools reads
  // the links from the store.
  auto tools = GetTools(*db_, full);
  ASSERT_TRUE(tools);
  EXPECT_TRUE(tools->empty());

  auto count = CountByUserID(*db_, 3);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1);
  ASSERT_TRUE(Delete(*db_, full));
  auto left = Count(*db_);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0);
  App gone;
  EXPECT_FALSE(GetByName(*db_, "with llms", gone));
}

PONTREL_STORE_BACKENDS(AppsTest);

}  // namespace
}  // namespace pontrel::models::store
