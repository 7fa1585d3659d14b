/*
 * Checks the access model's functions in two ways: tests on the AccessTest fixture write records
 * through its db_ and read them back, while the plain suites work on records in memory. The stored
 * tests follow one pattern: create records so that they receive keys, link them by key, then load
 * into a separate record so that the check sees what was stored, not what the caller holds. The
 * in-memory suites cover member comparison, update planning, passwords, roles and the JSON form.
 * Negative cases stand beside the positive ones, so a lookup that matches too much fails as well.
 */
#include "models/store/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "models/password.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "models/store/resources.h"
#include "models/store/test_store.h"

namespace pontrel::models::store {
namespace {

using testing::StoreTest;

// Gathers names into a set, so neither order nor repetition shows. Tests that must rule out
// duplicates therefore also check the size of the list itself.
template <typename T>
std::set<std::string> Names(const std::vector<T>& list) {
  std::set<std::string> out;
  for (const T& x : list) out.insert(x.name);
  return out;
}

// The helpers insert a record and return it with the key the database assigned, which the link
// functions need. They use EXPECT rather than ASSERT because GoogleTest's fatal assertions can
// only return from void functions; a failed insert is reported, but the test goes on.
class AccessTest : public StoreTest {
 protected:
  User NewUser(std::string email) {
    User u;
    u.email = std::move(email);
    // Copies from the record, because the parameter has already been moved from.
    u.name = u.email;
    EXPECT_TRUE(Create(*db_, u));
    return u;
  }
  Group NewGroup(std::string name) {
    Group g;
    g.name = std::move(name);
    EXPECT_TRUE(Create(*db_, g));
    return g;
  }
  // The active flag is not touched before Create, so an active model relies on the default of a
  // new LLM. An inactive one is switched off by a second save, since Update stores every field as
  // given.
  LLM NewLLM(std::string name, bool active) {
    LLM l;
    l.name = std::move(name);
    EXPECT_TRUE(Create(*db_, l));
    if (!active) {
      l.active = false;
      EXPECT_TRUE(Update(*db_, l));
    }
    return l;
  }
  // Loads the user afresh instead of reading u.groups, which may differ from the link rows.
  // Callers compare the result as a vector, so the order in which the groups load counts too.
  std::vector<uint64_t> StoredGroupIDs(const User& u) {
    User loaded;
    const std::string_view preload[] = {"Groups"};
    EXPECT_TRUE(Get(*db_, u.ID, loaded, preload));
    return ExtractGroupIDs(loaded);
  }
};

// Access runs user -> group -> catalogue -> resource: every resource reached
// comes once, LLMs and datasources only when active, tools in any state,
// and nothing is reached without a membership.
TEST_P(AccessTest, ResolvesResourcesThroughGroupsAndCatalogues) {
  User alice = NewUser("alice@example.com");
  User bob = NewUser("bob@example.com");
  Group red = NewGroup("red"), blue = NewGroup("blue");
  ASSERT_TRUE(AddUser(*db_, red, alice));
  ASSERT_TRUE(AddUser(*db_, blue, alice));

  // Alice reaches this model by two paths, red to red-cat and blue to blue-cat, yet must get it
  // once. The inactive one hangs on blue-cat alone and must not appear at all.
  LLM shared = NewLLM("shared", true);
  LLM off = NewLLM("off", false);
  Catalogue red_cat, blue_cat;
  red_cat.name = "red-cat";
  blue_cat.name = "blue-cat";
  ASSERT_TRUE(Create(*db_, red_cat));
  ASSERT_TRUE(Create(*db_, blue_cat));
  ASSERT_TRUE(AddLLM(*db_, red_cat, shared));
  ASSERT_TRUE(AddLLM(*db_, blue_cat, shared));
  ASSERT_TRUE(AddLLM(*db_, blue_cat, off));
  ASSERT_TRUE(AddCatalogue(*db_, red, red_cat));
  ASSERT_TRUE(AddCatalogue(*db_, blue, blue_cat));
  ASSERT_TRUE(AddCatalogue(*db_, blue, blue_cat));  // a second add keeps one link

  // Only on_ds is switched on explicitly; off_ds keeps the default of a new Datasource, which the
  // expectation of "docs" alone takes to be inactive.
  Datasource on_ds, off_ds;
  on_ds.name = "docs";
  on_ds.Active = true;
  off_ds.name = "archive";
  ASSERT_TRUE(Create(*db_, on_ds));
  ASSERT_TRUE(Create(*db_, off_ds));
  DataCatalogue data;
  data.name = "data";
  // The copies are taken after both Create calls, so they carry keys and are only linked. Copied
  // earlier, with key 0, they would be inserted a second time.
  data.datasources = {on_ds, off_ds};  // links stored with the catalogue
  ASSERT_TRUE(Create(*db_, data));
  ASSERT_TRUE(AddDataCatalogue(*db_, red, data));

  Tool on_tool, off_tool;
  on_tool.name = "search";
  off_tool.name = "legacy";
  ASSERT_TRUE(Create(*db_, on_tool));
  ASSERT_TRUE(Create(*db_, off_tool));
  off_tool.active = false;
  ASSERT_TRUE(Update(*db_, off_tool));
  ToolCatalogue tools;
  tools.name = "tools";
  ASSERT_TRUE(Create(*db_, tools));
  ASSERT_TRUE(AddTool(*db_, tools, on_tool));
  ASSERT_TRUE(AddTool(*db_, tools, off_tool));
  // Both groups link the same tool catalogue, so a join without deduplication would give four
  // tools and two catalogues instead of two and one.
  ASSERT_TRUE(AddToolCatalogue(*db_, red, tools));
  ASSERT_TRUE(AddToolCatalogue(*db_, blue, tools));

  auto llms = GetAccessibleLLMs(*db_, alice);
  ASSERT_TRUE(llms) << llms.error().message();
  ASSERT_EQ(llms->size(), 1u);
  EXPECT_EQ(llms->front().name, "shared");
  auto catalogues = GetAccessibleCatalogues(*db_, alice);
  ASSERT_TRUE(catalogues);
  EXPECT_EQ(Names(*catalogues), (std::set<std::string>{"red-cat", "blue-cat"}));
  // The set above would hide a repeated catalogue; the size shows it, for instance if the doubled
  // AddCatalogue had left two links.
  EXPECT_EQ(catalogues->size(), 2u);
  auto sources = GetAccessibleDataSources(*db_, alice);
  ASSERT_TRUE(sources);
  EXPECT_EQ(Names(*sources), (std::set<std::string>{"docs"}));
  auto data_cats = GetAccessibleDataCatalogues(*db_, alice);
  ASSERT_TRUE(data_cats);
  EXPECT_EQ(data_cats->size(), 1u);
  auto reached_tools = GetAccessibleTools(*db_, alice);
  ASSERT_TRUE(reached_tools);
  EXPECT_EQ(reached_tools->size(), 2u);
  EXPECT_EQ(Names(*reached_tools), (std::set<std::string>{"search", "legacy"}));
  auto tool_cats = GetAccessibleToolCatalogues(*db_, alice);
  ASSERT_TRUE(tool_cats);
  EXPECT_EQ(tool_cats->size(), 1u);

  // A user without memberships gets a successful, empty result, not an error.
  auto none = GetAccessibleLLMs(*db_, bob);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bob_tools = GetAccessibleTools(*db_, bob);
  ASSERT_TRUE(bob_tools);
  EXPECT_TRUE(bob_tools->empty());

  // A removed membership cuts the chain.
  ASSERT_TRUE(RemoveUser(*db_, blue, alice));
  // The red membership is still there, so the access through it must survive the removal.
  auto after = GetAccessibleCatalogues(*db_, alice);
  ASSERT_TRUE(after);
  EXPECT_EQ(Names(*after), (std::set<std::string>{"red-cat"}));
}

TEST_P(AccessTest, CatalogueReadsFilterInactiveMembersByKind) {
  LLM on = NewLLM("on", true), off = NewLLM("off", false);
  Catalogue c;
  c.name = "c";
  c.llms = {on, off};
  ASSERT_TRUE(Create(*db_, c));
  Catalogue loaded;
  ASSERT_TRUE(Get(*db_, c.ID, loaded));
  EXPECT_EQ(LLMNames(loaded), std::vector<std::string>{"on"});
  // Reads into the record that already holds "on". The list must be replaced, not extended, or
  // "on" would appear twice.
  ASSERT_TRUE(GetCatalogueLLMs(*db_, loaded));
  EXPECT_EQ(LLMNames(loaded), (std::vector<std::string>{"on", "off"}));

  ToolCatalogue tc;
  tc.name = "tc";
  Tool t;
  t.name = "Old Tool";
  tc.tools = {t};  // inserted with the catalogue, then switched off
  Tag tag;
  tag.name = "beta";
  tc.tags = {tag};
  ASSERT_TRUE(Create(*db_, tc));
  // Create writes the new key into the catalogue's own copy of the tool; the local t still has key
  // 0. The update below must go through tc.tools[0], because saving t would insert another tool.
  ASSERT_NE(tc.tools[0].ID, 0u);
  tc.tools[0].active = false;
  ASSERT_TRUE(Update(*db_, tc.tools[0]));
  ToolCatalogue tc_loaded;
  ASSERT_TRUE(Get(*db_, tc.ID, tc_loaded));
  ASSERT_EQ(tc_loaded.tools.size(), 1u);
  EXPECT_FALSE(tc_loaded.tools[0].active);
  // The test never sets a slug: "Old Tool" became "old-tool" while the tool was being stored.
  EXPECT_EQ(tc_loaded.tools[0].slug, "old-tool");
  ASSERT_EQ(tc_loaded.tags.size(), 1u);
  EXPECT_EQ(tc_loaded.tags[0].name, "beta");
}

TEST_P(AccessTest, UpdateGroupMembershipsParsesThenReplaces) {
  User u = NewUser("u@example.com");
  Group a = NewGroup("a"), b = NewGroup("b"), c = NewGroup("c");
  ASSERT_TRUE(AddUser(*db_, a, u));
  ASSERT_TRUE(AddUser(*db_, c, u));

  // A bad entry fails before anything is written.
  const std::vector<std::string> bad = {std::to_string(b.ID), "x"};
  // The valid identifier of b stands before the bad text, so writing entry by entry would already
  // have added b. The stored memberships must still be a and c.
  Status s = UpdateGroupMemberships(*db_, u, bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid group ID: x");
  EXPECT_EQ(StoredGroupIDs(u), (std::vector<uint64_t>{a.ID, c.ID}));
  // Each text must be refused as a whole: nothing, a sign, a trailing space, a hex prefix. "3 "
  // and "0x2" begin with valid digits, so a parser that stops at the first foreign character would
  // accept them.
  for (std::string text : {"", "-1", "3 ", "0x2"}) {
    SCOPED_TRACE(text);
    const std::vector<std::string> one = {text};
    EXPECT_FALSE(UpdateGroupMemberships(*db_, u, one));
  }

  // Identifiers that name no group are dropped.
  const std::vector<std::string> mixed = {std::to_string(b.ID), "999999"};
  // Replaces rather than adds: the memberships go from a and c to b alone.
  ASSERT_TRUE(UpdateGroupMemberships(*db_, u, mixed));
  EXPECT_EQ(StoredGroupIDs(u), std::vector<uint64_t>{b.ID});

  // An empty list is a valid request and removes every membership.
  ASSERT_TRUE(UpdateGroupMemberships(*db_, u, {}));
  EXPECT_TRUE(StoredGroupIDs(u).empty());
}

TEST(AccessMembers, SameMembersCountsRepetitions) {
  struct Case {
    const char* name;
    std::vector<uint64_t> a, b;
    bool same;
  };
  // The third case is why counts matter: {1, 2} and {1, 1} have equal length and each member of
  // the second occurs in the first, but 1 is counted once against twice.
  const Case cases[] = {
      {"other order", {1, 2, 3}, {3, 1, 2}, true},
      {"both empty", {}, {}, true},
      {"repeat in place of another", {1, 2}, {1, 1}, false},
      {"repeats on both", {1, 1, 2}, {1, 2, 1}, true},
      {"longer", {1}, {1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameMembers(c.a, c.b), c.same);
  }
}

TEST(AccessMembers, UpdatePlansOnlyWhatChanged) {
  User u;
  const uint64_t current[] = {4, 5};
  ParseGroupAssociations(u, current);
  // The same members in another order mean no plan, and the user's list keeps its old order 4, 5.
  const uint64_t reordered[] = {5, 4};
  EXPECT_FALSE(GetGroupsToUpdate(u, reordered));
  EXPECT_EQ(ExtractGroupIDs(u), (std::vector<uint64_t>{4, 5}));  // unchanged
  // Same length as 4, 5, but 4 now counts twice and 5 not at all, so a plan results. The
  // repetition is kept: two stubs, both with ID 4.
  const uint64_t repeated[] = {4, 4};
  auto plan = GetGroupsToUpdate(u, repeated);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->size(), 2u);
  EXPECT_EQ(ExtractGroupIDs(u), (std::vector<uint64_t>{4, 4}));

  Group g;
  const uint64_t users[] = {1, 2}, cats[] = {7};
  ParseAssociations(g, users, cats, {}, {});
  const uint64_t new_users[] = {2, 1}, new_cats[] = {8};
  const uint64_t new_tools[] = {9};
  // Users 2, 1 equal 1, 2; catalogue 7 gives way to 8; data catalogues are empty before and after;
  // tool catalogue 9 is new. Hence the flags false, true, false, true.
  auto entries = GetAssociationsToUpdate(g, new_users, new_cats, {}, new_tools);
  ASSERT_EQ(entries.size(), 4u);
  const char* names[] = {"Users", "Catalogues", "DataCatalogues", "ToolCatalogues"};
  const bool changed[] = {false, true, false, true};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].needs_update, changed[i]);
  }
  // get_value reads g when called, and g already holds the stubs of the new identifiers, so 8
  // comes back and not 7.
  EXPECT_EQ(entries[1].get_value(), std::vector<uint64_t>{8});
  EXPECT_EQ(entries[3].get_value(), std::vector<uint64_t>{9});

  // Nothing changed: still four entries, none to update.
  auto same = GetAssociationsToUpdate(g, new_users, new_cats, {}, new_tools);
  // The first call left the new identifiers in g, so the same arguments now compare equal.
  // Planning therefore changes the record, and a caller must act on the first result.
  ASSERT_EQ(same.size(), 4u);
  for (const AssociationData& e : same) EXPECT_FALSE(e.needs_update) << e.name;
}

TEST_P(AccessTest, ReplaceAndClearGroupAssociations) {
  Group g = NewGroup("g");
  User u1 = NewUser("1@example.com"), u2 = NewUser("2@example.com");
  Catalogue c;
  c.name = "c";
  ASSERT_TRUE(Create(*db_, c));
  const uint64_t both[] = {u1.ID, u2.ID};
  ASSERT_TRUE(ReplaceAssociation(*db_, g, "Users", both));
  const uint64_t cats[] = {c.ID};
  ASSERT_TRUE(ReplaceAssociation(*db_, g, "Catalogues", cats));
  const uint64_t only_two[] = {u2.ID};
  // The second replacement must drop the link to u1 that the first one stored, not just make sure
  // that u2 is linked.
  ASSERT_TRUE(ReplaceAssociation(*db_, g, "Users", only_two));
  EXPECT_FALSE(ReplaceAssociation(*db_, g, "Tags", only_two));

  Group loaded;
  const std::string_view preloads[] = {"Users", "Catalogues"};
  ASSERT_TRUE(Get(*db_, g.ID, loaded, preloads));
  ASSERT_EQ(loaded.users.size(), 1u);
  EXPECT_EQ(loaded.users[0].email, "2@example.com");
  EXPECT_EQ(loaded.catalogues.size(), 1u);
  // With no computed counts the loaded user list decides, here one user.
  EXPECT_EQ(GetMembersCount(loaded, {}), 1);
  // The entry for another group comes first, so the count must be picked by group ID. The matching
  // 7 then takes precedence over the one loaded user.
  const GroupMemberCount counted[] = {{g.ID + 1, 50}, {g.ID, 7}};
  EXPECT_EQ(GetMembersCount(loaded, counted), 7);

  ASSERT_TRUE(ClearAssociations(*db_, g));
  // Loads into the record that still holds a user and a catalogue, so empty lists also show that a
  // load replaces old members.
  ASSERT_TRUE(Get(*db_, g.ID, loaded, preloads));
  EXPECT_TRUE(loaded.users.empty());
  EXPECT_TRUE(loaded.catalogues.empty());
  EXPECT_EQ(GetMembersCount(loaded, {}), 0);
}

TEST_P(AccessTest, GroupToolCataloguesArePaged) {
  Group g = NewGroup("g");
  auto empty = GetToolCatalogues(*db_, g, 2, 1, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0);
  EXPECT_EQ(empty->pages, 0);
  for (int i = 1; i <= 5; ++i) {
    ToolCatalogue tc;
    tc.name = "tc" + std::to_string(i);
    Tool t;
    t.name = "tool" + std::to_string(i);
    tc.tools = {t};
    ASSERT_TRUE(Create(*db_, tc));
    ASSERT_TRUE(AddToolCatalogue(*db_, g, tc));
  }
  // Five rows at two a page make three pages, 5 / 2 rounded up. Page 3 skips four rows and holds
  // only the fifth, which also fixes the order of the pages.
  auto page3 = GetToolCatalogues(*db_, g, 2, 3, false);
  ASSERT_TRUE(page3);
  EXPECT_EQ(page3->total, 5);
  EXPECT_EQ(page3->pages, 3);
  ASSERT_EQ(g.tool_catalogues.size(), 1u);
  EXPECT_EQ(g.tool_catalogues[0].name, "tc5");
  ASSERT_EQ(g.tool_catalogues[0].tools.size(), 1u);
  EXPECT_EQ(g.tool_catalogues[0].tools[0].name, "tool5");
  // With all set the page number has no effect on the rows, but the page count is still worked out
  // from the page size. Five entries, not six, show that the earlier page was replaced.
  auto all = GetToolCatalogues(*db_, g, 2, 1, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->pages, 3);
  EXPECT_EQ(g.tool_catalogues.size(), 5u);
  // A page size of 0 is refused even when all rows are wanted, because the page count divides by
  // it.
  EXPECT_FALSE(GetToolCatalogues(*db_, g, 0, 1, true));
}

TEST_P(AccessTest, APIKeysAreStoredAsDigestsAndLookedUpByThem) {
  // Has no API key on purpose: it is the row an empty key could match, and later the row that
  // TouchAPIKeyUse must leave alone.
  User keyless = NewUser("keyless@example.com");
  User u = NewUser("key@example.com");
  auto key = GenerateAPIKey(u);
  ASSERT_TRUE(key);
  // 32 bytes are ten groups of three and two left over, so Base64 gives 11 * 4 = 44 characters,
  // the last one a padding sign. The SHA-256 digest is 32 bytes, 64 hex characters.
  EXPECT_EQ(key->size(), 44u);
  EXPECT_EQ(key->back(), '=');
  EXPECT_NE(u.api_key, *key);
  EXPECT_EQ(u.api_key.size(), 64u);
  // GenerateAPIKey changes only the record in memory; until this save the lookup by key would find
  // nothing.
  ASSERT_TRUE(Update(*db_, u));

  User found;
  ASSERT_TRUE(GetByAPIKey(*db_, *key, found));
  EXPECT_EQ(found.ID, u.ID);
  // The stored digest is not itself a key.
  Status by_digest = GetByAPIKey(*db_, u.api_key, found);
  // The lookup hashes whatever it is given, so passing the digest searches for the digest of a
  // digest.
  ASSERT_FALSE(by_digest);
  EXPECT_TRUE(IsNotFound(by_digest.error()));
  // An empty key never matches the users without one.
  Status empty = GetByAPIKey(*db_, "", found);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(IsNotFound(empty.error()));

  ASSERT_TRUE(TouchAPIKeyUse(*db_, u.ID));
  User touched;
  ASSERT_TRUE(Get(*db_, u.ID, touched));
  EXPECT_TRUE(touched.api_key_last_used_at.has_value());
  User untouched;
  ASSERT_TRUE(Get(*db_, keyless.ID, untouched));
  EXPECT_FALSE(untouched.api_key_last_used_at.has_value());
}

TEST_P(AccessTest, UsersRoundTripAndDeleteSoftly) {
  User u;
  u.email = "full@example.com";
  u.name = "Full";
  u.is_admin = true;
  u.disabled = true;
  u.auth_source = "sso";
  u.email_notifications_enabled = false;  // the column default wins at insert
  boost::json::object meta;
  meta["team"] = "core";
  u.metadata = meta;
  Group fresh;
  fresh.name = "made with the user";
  // The group has no key yet, so creating the user inserts the group as well and then links it.
  // The key lands in u.groups[0], not in fresh.
  u.groups = {fresh};
  ASSERT_TRUE(Create(*db_, u));
  ASSERT_NE(u.groups[0].ID, 0u);

  User loaded;
  const std::string_view preload[] = {"Groups"};
  ASSERT_TRUE(Get(*db_, u.ID, loaded, preload));
  EXPECT_EQ(loaded.email, "full@example.com");
  EXPECT_TRUE(loaded.is_admin);
  EXPECT_TRUE(loaded.disabled);
  EXPECT_TRUE(IsSSOOrigin(loaded));
  EXPECT_TRUE(loaded.email_notifications_enabled);
  ASSERT_TRUE(loaded.metadata);
  EXPECT_EQ(loaded.metadata->at("team").as_string(), "core");
  ASSERT_EQ(loaded.groups.size(), 1u);
  EXPECT_EQ(loaded.groups[0].name, "made with the user");

  loaded.email_notifications_enabled = false;  // a save stores false as given
  StampLogin(loaded, "password");
  ASSERT_TRUE(Update(*db_, loaded));
  User again;
  ASSERT_TRUE(GetByEmail(*db_, "full@example.com", again));
  EXPECT_FALSE(again.email_notifications_enabled);
  EXPECT_EQ(again.last_login_method, "password");
  EXPECT_TRUE(again.last_login_at.has_value());

  ASSERT_TRUE(Delete(*db_, again));
  Status gone = Get(*db_, u.ID, loaded);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_FALSE(GetByEmail(*db_, "full@example.com", loaded));
  const std::string_view unknown[] = {"Apps"};
  EXPECT_FALSE(Get(*db_, u.ID, loaded, unknown));
}

TEST(AccessUser, PasswordsGoThroughTheWrapper) {
  User u;
  ASSERT_TRUE(SetPassword(u, "Correct-Horse-1"));
  // The prefix of a bcrypt hash names its variant and its cost, here 10.
  EXPECT_TRUE(u.password.starts_with("$2a$10$"));
  EXPECT_TRUE(DoesPasswordMatch(u, "Correct-Horse-1"));
  EXPECT_FALSE(DoesPasswordMatch(u, "correct-horse-1"));

  const std::string old = u.password;
  // One byte over the 72 that bcrypt takes. The error must come before the assignment, so the old
  // hash survives.
  Status too_long = SetPassword(u, std::string(73, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(u.password, old);

  // The wrapper refuses long passwords even when the replaceable hashing
  // function would take them.
  auto saved = HashPassword;
  HashPassword = [](std::string_view) -> Result<std::string> { return std::string("accepted"); };
  Result<std::string> refused = HashUserPassword(std::string(100, 'b'));
  Result<std::string> taken = HashUserPassword("short");
  // Put back before the checks, because a failing ASSERT returns from the test at once and would
  // leave the stub in place for later tests.
  HashPassword = saved;
  EXPECT_FALSE(refused);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, "accepted");
}

TEST(AccessUser, RolesAndDefaults) {
  struct Case {
    const char* name;
    uint64_t id;
    bool admin, portal;
    const char* role;
  };
  // The rows fix the order of the checks: administrator wins over portal user, and ID 1 counts
  // only together with the administrator flag, so the third row is a "Developer".
  const Case cases[] = {{"first admin", 1, true, false, "Super Admin"},
                        {"other admin", 2, true, true, "Admin"},
                        {"portal user", 1, false, true, "Developer"},
                        {"plain", 3, false, false, "Chat user"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    u.ID = c.id;
    u.is_admin = c.admin;
    u.show_portal = c.portal;
    EXPECT_EQ(GetRole(u), c.role);
  }
  EXPECT_TRUE(IsDefault("Default"));
  EXPECT_FALSE(IsDefault("default"));
  EXPECT_FALSE(IsDefault("Default "));
  EXPECT_FALSE(AdminFlag(nullptr));
}

TEST(AccessJson, SecretsStayOutAndKeysFollowTheRecord) {
  User u;
  u.ID = 7;
  u.email = "a@x.test";
  u.name = "Ann";
  u.password = "$2a$10$hash";
  u.session_token = "sessiondigest";
  u.reset_token = "resetdigest";
  u.verification_token = "verifydigest";
  u.api_key = "apidigest";
  u.is_admin = true;
  u.metadata = boost::json::object{{"team", "core"}};
  Group g;
  g.ID = 3;
  g.name = "Default";
  Catalogue c;
  c.ID = 4;
  c.name = "models";
  c.llms.emplace_back().name = "gpt";
  g.catalogues.push_back(c);
  DataCatalogue d;
  d.datasources.emplace_back().name = "docs";
  g.data_catalogues.push_back(d);
  u.groups.push_back(g);

  // Searching the whole text for the values finds a leak under any key; the loop further down then
  // checks that the keys themselves are absent.
  const std::string text = platform::json::ToJson(u);
  for (const char* secret :
       {"$2a$10$hash", "sessiondigest", "resetdigest", "verifydigest", "apidigest"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  const boost::json::value v = platform::json::ToValue(u);
  // "ID" and "name" are missing for another reason than the secrets: they are written as "id" and
  // "Name".
  const auto& o = v.as_object();
  for (const char* gone : {"password", "session_token", "api_key", "ID", "name",
                           "verification_token", "reset_token", "session_expires_at"}) {
    EXPECT_FALSE(o.contains(gone)) << gone;
  }
  EXPECT_EQ(o.at("id"), 7);
  EXPECT_EQ(o.at("Name"), "Ann");
  EXPECT_EQ(o.at("IsAdmin"), true);
  EXPECT_EQ(o.at("email_notifications_enabled"), true);
  EXPECT_TRUE(o.contains("ResetTokenExpiry"));
  EXPECT_TRUE(o.contains("AccessToSSOConfig"));
  EXPECT_EQ(o.at("metadata").at("team"), "core");
  const auto& group = o.at("groups").at(0).as_object();
  // Each type has its own field table: a group renames only its key, so its name stays in lower
  // case while the user's becomes "Name".
  EXPECT_EQ(group.at("id"), 3);
  EXPECT_EQ(group.at("name"), "Default");
  EXPECT_EQ(group.at("catalogues").at(0).at("LLMs").at(0).at("name"), "gpt");
  EXPECT_EQ(group.at("data_catalogues").at(0).at("data_sources").at(0).at("name"), "docs");

  // Reading back: the keyed members arrive, a password in the input does not.
  auto back = platform::json::FromJson<User>(
      R"({"id":9,"Name":"Bo","IsAdmin":true,"password":"plain","groups":[{"id":2,"name":"g"}]})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ID, 9u);
  EXPECT_EQ(back->name, "Bo");
  EXPECT_TRUE(back->is_admin);
  EXPECT_TRUE(back->password.empty());
  ASSERT_EQ(back->groups.size(), 1u);
  EXPECT_EQ(back->groups[0].ID, 2u);
}

// GoogleTest runs TEST_P cases only for an instantiated suite, so the AccessTest cases depend on
// this line; the plain TEST suites do not.
PONTREL_STORE_BACKENDS(AccessTest);

}  // namespace
}  // namespace pontrel::models::store
