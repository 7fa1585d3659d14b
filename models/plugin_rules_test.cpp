/*
 * Pins down the rules that read a Plugin record: permission keys, hook types and categories,
 * command kinds, service scopes and the access section of a manifest. Most tests walk a table of
 * cases and put the row's name or input in a SCOPED_TRACE, so a failure tells which row broke.
 * Manifest cases start as JSON text that WithManifest parses into a record; the others fill the
 * record's fields directly. Error texts are compared whole, so a change of wording in the rules
 * has to be matched here.
 */
#include "models/plugin_rules.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace pontrel::models {
namespace {

// Sets the row header's ID and leaves the record's own id at 0, so the expected "plugin:id-42"
// shows that the fallback key is built from ID. Malformed JSON or a top-level value that is not an
// object makes Boost.JSON throw, which ends the test instead of yielding an empty manifest.
Plugin WithManifest(std::string_view json, uint64_t id = 42) {
  Plugin p;
  p.ID = id;
  p.manifest = boost::json::parse(json).as_object();
  return p;
}

// Blanks around a manifest id are trimmed away, but a colon, a space or a tab inside it makes the
// id unusable, as does a number or a blank string. In those cases the key falls back to the
// record's ID, so "acme:audit" on plugin 42 gives "plugin:id-42".
TEST(PluginRules, PermissionKeyFromManifestIdOrFallback) {
  struct Case {
    const char* name;
    const char* manifest;  // null: none
    const char* want;
  };
  const Case cases[] = {
      {"trimmed id", R"({"id": "  acme-audit  "})", "plugin:acme-audit"},
      {"colon", R"({"id": "acme:audit"})", "plugin:id-42"},
      {"inner space", R"({"id": "acme audit"})", "plugin:id-42"},
      {"inner tab", "{\"id\": \"acme\\taudit\"}", "plugin:id-42"},
      {"numeric", R"({"id": 7})", "plugin:id-42"},
      {"blank", R"({"id": "   "})", "plugin:id-42"},
      {"no manifest", nullptr, "plugin:id-42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin p;
    p.ID = 42;
    // Both routes end with ID 42, the default of WithManifest, so rows with and without a manifest
    // can expect the same fallback.
    if (c.manifest) p = WithManifest(c.manifest);
    EXPECT_EQ(PermissionKey(&p), c.want);
  }
  EXPECT_EQ(PermissionKey(nullptr), "");
}

TEST(PluginRules, HookTypesCategoriesAndKinds) {
  Plugin p;
  // "auth" stands in both fields to show that it is reported once. "made_up" and the empty entry
  // are dropped by GetAllHookTypes, while ValidateHookTypes refuses the same record and names
  // "made_up".
  p.hook_type = "auth";
  p.hook_types = {"auth", "loomdesk_ui", "made_up", ""};
  EXPECT_EQ(GetAllHookTypes(p), (std::vector<std::string>{"auth", "loomdesk_ui"}));
  EXPECT_EQ(GetCapabilityCategory(p), "Gateway + UI");
  Status invalid = ValidateHookTypes(p);
  // ASSERT rather than EXPECT, because the next check reads the error of a Status that must have
  // failed.
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "invalid hook type 'made_up' - must be one of: [pre_auth auth post_auth on_response "
            "data_collection loomdesk_ui portal_ui agent object_hooks custom_endpoint "
            "resource_provider]");
  EXPECT_TRUE(SupportsHookType(p, "loomdesk_ui"));
  // Hook types match by exact case.
  EXPECT_FALSE(SupportsHookType(p, "Auth"));

  struct Case {
    std::string primary;
    std::vector<std::string> list;
    const char* category;
    // Kept apart from the category because the two do not follow each other: "portal_ui" alone is
    // "Uncategorized" and still has an admin surface.
    bool admin_surface;
  };
  // Categories come from the primary type and the list taken together. "agent" with "loomdesk_ui"
  // and "on_response" covers agent, UI and gateway and so is "Full-Stack Plugin"; without
  // "on_response" it drops to "Agent + UI".
  const Case cases[] = {
      {"portal_ui", {}, "Uncategorized", true},
      {"resource_provider", {}, "Uncategorized", true},
      {"agent", {"loomdesk_ui", "on_response"}, "Full-Stack Plugin", true},
      {"agent", {"custom_endpoint"}, "Gateway + Agent", false},
      {"agent", {"loomdesk_ui"}, "Agent + UI", true},
      {"data_collection", {}, "Gateway Plugin", false},
      {"", {"loomdesk_ui"}, "UI Extension", true},
      {"agent", {}, "Agent Plugin", false},
      {"object_hooks", {}, "Uncategorized", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.primary + "/" + std::to_string(c.list.size()));
    Plugin q;
    q.hook_type = c.primary;
    q.hook_types = c.list;
    EXPECT_EQ(GetCapabilityCategory(q), c.category);
    EXPECT_EQ(HasAdminSurface(&q), c.admin_surface);
  }
  EXPECT_FALSE(HasAdminSurface(nullptr));

  // "pending" passes both checks although it is not among the types listed in the error message
  // above.
  Plugin pending;
  pending.hook_type = "pending";
  EXPECT_TRUE(IsValidHookType(pending));
  EXPECT_TRUE(ValidateHookTypes(pending));
  Plugin none;
  // A list holding just an empty string counts as declaring nothing, so the error is the "at least
  // one" text and not one about an invalid type.
  none.hook_types = {""};
  Status empty = ValidateHookTypes(none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "plugin must declare at least one hook type");
  EXPECT_FALSE(IsValidHookType(none));

  struct Kind {
    const char* command;
    bool oci, grpc, local;
  };
  const Kind kinds[] = {{"oci://registry/acme:1", true, false, false},
                        {"grpc://127.0.0.1:9000", false, true, false},
                        {"/opt/plugins/acme", false, false, true},
                        {"OCI://registry/acme:1", false, false, true}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.command);
    Plugin q;
    q.command = k.command;
    EXPECT_EQ(IsOCIPlugin(q), k.oci);
    EXPECT_EQ(IsGRPCPlugin(q), k.grpc);
    EXPECT_EQ(IsLocalPlugin(q), k.local);
  }
}

TEST(PluginRules, ServiceAccessScopes) {
  Plugin p;
  // Scopes are set without authorization first, so the refused update can be seen to leave "old"
  // in place.
  p.service_scopes = {"old"};
  Status refused = UpdateServiceScopes(p, {"llms:read"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "service access not authorized for plugin");
  EXPECT_EQ(p.service_scopes, std::vector<std::string>{"old"});
  AuthorizeServiceAccess(p, {"apps:read"});
  EXPECT_TRUE(HasServiceAccess(p));
  ASSERT_TRUE(UpdateServiceScopes(p, {"llms:read", "apps:read"}));
  EXPECT_TRUE(HasServiceScope(p, "llms:read"));
  // A scope matches as a whole string; "llms" is not taken as a prefix covering "llms:read".
  EXPECT_FALSE(HasServiceScope(p, "llms"));
  // Revoking clears the scopes along with the flag.
  RevokeServiceAccess(p);
  EXPECT_FALSE(HasServiceAccess(p));
  EXPECT_TRUE(p.service_scopes.empty());
}

TEST(PluginRules, ManifestAccessSectionValidation) {
  struct Case {
    const char* name;
    const char* rbac;
    const char* error;  // empty: valid
  };
  // Rows differ from a valid section in one point, so the expected text shows which rule caught
  // it. "read twice" passes the rule that "read" comes first and then fails as a duplicate; "a--b"
  // uses permitted characters only and is refused for the doubled dash.
  const Case cases[] = {
      {"read then write",
       R"({"resources": [{"key": "reports", "label": "Reports", "actions": ["read", "write"]}]})",
       ""},
      {"write then read",
       R"({"resources": [{"key": "reports", "label": "R", "actions": ["write", "read"]}]})",
       "rbac.resources entry \"reports\" must list \"read\" as its first action"},
      {"no actions", R"({"resources": [{"key": "reports", "label": "R", "actions": []}]})",
       "rbac.resources entry \"reports\" must list \"read\" as its first action"},
      {"read twice", R"({"resources": [{"key": "reports", "label": "R", "actions": ["read", "read"]}]})",
       "rbac.resources entry \"reports\" has invalid or duplicate action \"read\""},
      {"unknown action",
       R"({"resources": [{"key": "reports", "label": "R", "actions": ["read", "approve"]}]})",
       "rbac.resources entry \"reports\" has invalid or duplicate action \"approve\""},
      {"bad key", R"({"resources": [{"key": "Reports", "label": "R", "actions": ["read"]}]})",
       "rbac.resources key \"Reports\" must be lowercase letters, digits, '-' or '_'"},
      {"double dash", R"({"resources": [{"key": "a--b", "label": "R", "actions": ["read"]}]})",
       "rbac.resources key \"a--b\" must be lowercase letters, digits, '-' or '_'"},
      {"twice",
       R"({"resources": [{"key": "a", "label": "A", "actions": ["read"]}, {"key": "a", "label": "B", "actions": ["read"]}]})",
       "rbac.resources key \"a\" declared twice"},
      {"blank label", R"({"resources": [{"key": "a", "label": "  ", "actions": ["read"]}]})",
       "rbac.resources entry \"a\" needs a label"},
      {"bare action", R"({"rpc_methods": {"List": "read"}})", ""},
      {"undeclared well-formed resource", R"({"rpc_methods": {"List": "reports:read"}})", ""},
      {"resource with upper case", R"({"rpc_methods": {"List": "Reports:read"}})",
       "rbac.rpc_methods[\"List\"] refers to undeclared resource \"Reports\""},
      {"resource with space", R"({"rpc_methods": {"List": "my reports:read"}})",
       "rbac.rpc_methods[\"List\"] refers to undeclared resource \"my reports\""},
      {"plugin prefix skips the resource test", R"({"rpc_methods": {"List": "plugin:read"}})", ""},
      {"three parts", R"({"rpc_methods": {"List": "plugin:Acme X:read"}})", ""},
      {"unknown last action", R"({"rpc_methods": {"List": "reports:approve"}})",
       "rbac.rpc_methods[\"List\"] \"reports:approve\" must end in a known action"},
      {"empty permission", R"({"rpc_methods": {"List": "  "}})",
       "rbac.rpc_methods entries need a method name and a permission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the row's text as the "rbac" member of a manifest, so the section goes through
    // GetManifestRBAC before Validate sees it.
    Plugin p = WithManifest(std::string(R"({"rbac": )") + c.rbac + "}");
    std::optional<ManifestRBAC> rbac = GetManifestRBAC(&p);
    ASSERT_TRUE(rbac);
    Status s = Validate(&*rbac);
    if (*c.error == '\0') {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // A missing section is valid: a plugin need not declare one.
  EXPECT_TRUE(Validate(nullptr));
}

TEST(PluginRules, ManifestAccessSectionReading) {
  // The \n in the raw string is a JSON escape, so the parsed permission ends in a real newline,
  // which must be trimmed together with the spaces.
  Plugin p = WithManifest(R"({"rbac": {"rpc_methods": {"List": "  reports:read \n"}}})");
  EXPECT_EQ(RPCMethodPermission(&p, "List"), "reports:read");
  EXPECT_EQ(RPCMethodPermission(&p, "Other"), "");
  // One member of the wrong type drops the entire section: a numeric resource key gives no
  // ManifestRBAC at all rather than one with that resource left out. The method lookup then
  // answers "".
  for (const char* manifest : {R"({"rbac": null})", R"({})", R"({"rbac": "all"})",
                               R"({"rbac": {"sensitive": "yes"}})",
                               R"({"rbac": {"resources": [{"key": 1}]}})"}) {
    SCOPED_TRACE(manifest);
    Plugin q = WithManifest(manifest);
    EXPECT_FALSE(GetManifestRBAC(&q));
    EXPECT_EQ(RPCMethodPermission(&q, "List"), "");
  }
  EXPECT_FALSE(GetManifestRBAC(nullptr));
}

}  // namespace
}  // namespace pontrel::models
