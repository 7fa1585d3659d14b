/*
 * Pins down the catalogue's rules, the content of the built-in table, and the exact error texts.
 * Validation is tested by editing a valid resource one case at a time, while registration is
 * tested on both the process-wide registry and a fresh local one. Cases that end the process run
 * as death tests.
 */
#include "pkg/authz/catalogue.h"

#include <gtest/gtest.h>

namespace pontrel::pkg::authz {
namespace {

// Must itself pass Validate; otherwise the cases built on it would report a fault of this base
// instead of the one they introduce.
Resource Base() {
  return Resource{.key = "reports", .label = "Reports", .group = "Analytics",
                  .actions = {"read", "write"}};
}

TEST(AuthzCatalogue, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*edit)(Resource&);
    const char* error;  // empty: valid
  };
  // Errors are compared as whole strings. The expected texts show %q putting quotes around its
  // value, so a cleared key appears as a pair of quotes with nothing between.
  const Case cases[] = {
      {"valid", [](Resource&) {}, ""},
      {"no key", [](Resource& r) { r.key.clear(); },
       "authz: resource \"\" needs a key and a label"},
      {"no label", [](Resource& r) { r.label.clear(); },
       "authz: resource \"reports\" needs a key and a label"},
      {"unknown group", [](Resource& r) { r.group = "Catalogues"; },
       "authz: resource \"reports\" has unknown group \"Catalogues\""},
      {"no actions", [](Resource& r) { r.actions.clear(); },
       "authz: resource \"reports\" has no actions"},
      {"write before read", [](Resource& r) { r.actions = {"write", "read"}; },
       "authz: resource \"reports\" must offer read first"},
      {"read twice", [](Resource& r) { r.actions = {"read", "read"}; },
       "authz: resource \"reports\" has invalid or duplicate action \"read\""},
      {"unknown action", [](Resource& r) { r.actions = {"read", "approve"}; },
       "authz: resource \"reports\" has invalid or duplicate action \"approve\""},
      {"static plugin key", [](Resource& r) { r.key = "plugin:acme:reports"; },
       "authz: resource \"plugin:acme:reports\": only plugin resources (\"plugin:\" prefix) may "
       "be dynamic"},
      {"dynamic other key", [](Resource& r) { r.dynamic = true; },
       "authz: resource \"reports\": only plugin resources (\"plugin:\" prefix) may be dynamic"},
      {"dynamic without plugin",
       [](Resource& r) {
         r.key = "plugin:acme:reports";
         r.dynamic = true;
       },
       "authz: plugin resource \"plugin:acme:reports\" must name its plugin as the key prefix"},
      {"dynamic with foreign plugin",
       [](Resource& r) {
         r.key = "plugin:acme:reports";
         r.dynamic = true;
         r.plugin = "plugin:other";
       },
       "authz: plugin resource \"plugin:acme:reports\" must name its plugin as the key prefix"},
      {"dynamic with its plugin",
       [](Resource& r) {
         r.key = "plugin:acme:reports";
         r.dynamic = true;
         r.plugin = "plugin:acme";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new base for each case keeps one edit from leaking into the next.
    Resource r = Base();
    c.edit(r);
    Status s = Validate(r);
    if (*c.error == '\0') {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which requires a failed
      // status.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(AuthzCatalogue, BuiltinsRegisterOnceAndDuplicatesStopTheProcess) {
  Registry& catalogue = Default();
  EXPECT_EQ(catalogue.size(), BuiltinResources().size());
  // The comparison above would still hold if an entry vanished from the table; the fixed number
  // catches that.
  EXPECT_EQ(catalogue.size(), 35u);
  const Resource* plugins = catalogue.Find("plugins");
  ASSERT_NE(plugins, nullptr);
  EXPECT_TRUE(plugins->privileged);
  EXPECT_EQ(plugins->actions.size(), 5u);
  const Resource* creds = catalogue.Find("credentials");
  ASSERT_NE(creds, nullptr);
  EXPECT_TRUE(creds->sensitive);
  EXPECT_EQ(creds->group, "Orvane");
  EXPECT_EQ(catalogue.Find("plugin:anything"), nullptr);

  // Duplicates are tried through Add on a separate registry, which returns the error instead of
  // aborting and leaves the shared catalogue as it was.
  Registry fresh;
  ASSERT_TRUE(fresh.Add(BuiltinResources().front()));
  Status twice = fresh.Add(BuiltinResources().front());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "authz: resource \"analytics\" registered twice");
  // The statement runs in a child process, so the abort does not end this test. The second
  // argument is a pattern matched against the child's stderr, where Register prints its message.
  EXPECT_DEATH(Default().Register(BuiltinResources().front()),
               "authz: resource \"analytics\" registered twice");
  EXPECT_DEATH(fresh.Register(Resource{.key = "x", .label = "X", .group = "Analytics"}),
               "authz: resource \"x\" has no actions");
}

TEST(AuthzCatalogue, ActionsAndGroups) {
  for (std::string_view a : {"read", "write", "delete", "execute", "publish"}) {
    EXPECT_TRUE(Valid(a)) << a;
  }
  for (std::string_view a : {"Read", "", "admin"}) EXPECT_FALSE(Valid(a)) << a;
  EXPECT_EQ(GroupRank("Analytics"), 0);
  // The last of eleven groups, hence rank 10. The longer spelling occurs in resource labels but is
  // no group name.
  EXPECT_EQ(GroupRank("Catalogs"), 10);
  EXPECT_EQ(GroupRank("Catalogues"), -1);
}

}  // namespace
}  // namespace pontrel::pkg::authz
