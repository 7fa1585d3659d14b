/*
 * Builds the "plugin" command with its subcommands and holds the actions they run.
 * NewPluginCommand declares flags and argument rules; the actions check what was typed, build a
 * query or JSON body, send it through session.client and print the reply or return the wrapped
 * error. Create and update refuse a bad hook type before any request goes out. Create sends its
 * text fields even when empty, while update sends just what was given.
 */
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>

#include "ptl/actions.h"
#include "ptl/commands.h"
#include "ptl/plugin_config.h"

namespace pontrel::ptl {
namespace {

namespace json = boost::json;

// Compared exactly: "Auth" is not a hook type.
bool IsHookType(std::string_view s) {
  // The same four names stand in the message of InvalidHookType and in kHookTypes, so a new hook
  // type has to be added in all three places.
  return s == "pre_auth" || s == "auth" || s == "post_auth" || s == "on_response";
}

// Returns a bare Error, so callers wrap it in std::unexpected themselves.
Error InvalidHookType(const std::string& s) {
  return Error{"invalid hook-type: " + s + ". Valid types: pre_auth, auth, post_auth, on_response"};
}

// The active filter, page and limit are sent on every call; the hook type is added only when
// given, and goes out as typed without the IsHookType test.
Result<void> ListPlugins(Session& session, const Invocation& inv) {
  std::map<std::string, std::string> query = {
      {"active", BoolFlag(inv, "active") ? "true" : "false"},
      {"page", std::to_string(IntFlag(inv, "page"))},
      {"limit", std::to_string(IntFlag(inv, "limit"))}};
  if (const std::string& v = inv.Value("hook-type"); !v.empty()) query["hook_type"] = v;
  auto response =
      Wrapped(session.client.GetWithQuery("/api/v1/plugins", query), "failed to list plugins");
  if (!response) return std::unexpected(response.error());
  return PrintData(session, response->data);
}

// Everything that can fail locally comes before the POST: required values, the hook type, then the
// config file. A failure in one of them means no plugin is created.
Result<void> CreatePlugin(Session& session, const Invocation& inv) {
  // Each pair holds a flag and the message for it, and the first empty value in this order ends
  // the command. An empty string counts as missing.
  for (const auto& [flag, text] :
       {std::pair{"name", "name is required"}, std::pair{"slug", "slug is required"},
        std::pair{"command", "command is required"},
        std::pair{"hook-type", "hook-type is required"}}) {
    if (inv.Value(flag).empty()) return Fail(text);
  }
  // Runs after the test for empty values, so a missing hook type is reported as required and not
  // as invalid.
  if (!IsHookType(inv.Value("hook-type")))
    return std::unexpected(InvalidHookType(inv.Value("hook-type")));
  json::object body;
  // Nothing is left out here: without a description or checksum the body still carries those
  // members as empty strings.
  for (const auto& [flag, key] :
       {std::pair{"name", "name"}, std::pair{"slug", "slug"},
        std::pair{"description", "description"}, std::pair{"command", "command"},
        std::pair{"checksum", "checksum"}, std::pair{"hook-type", "hook_type"}}) {
    body[key] = inv.Value(flag);
  }
  body["is_active"] = BoolFlag(inv, "active");
  // The config member exists only when a file was named. Its contents are moved into the body, so
  // config must not be read after that.
  if (const std::string& path = inv.Value("config-file"); !path.empty()) {
    auto config = LoadPluginConfig(path);
    if (!config) return std::unexpected(Wrap("failed to parse config file", config.error()));
    body["config"] = std::move(*config);
    // Printed before the request is sent, so this line can be followed by an error from the POST.
    session.out << "✓ Loaded configuration from " << path << "\n";
  }
  const json::value value(std::move(body));
  auto response = Wrapped(session.client.MakeRequest("POST", "/api/v1/plugins", &value),
                          "failed to create plugin");
  if (!response) return std::unexpected(response.error());
  PrintConfirmation(session, *response);
  return PrintData(session, response->data);
}

// Builds a partial body from the flags that were given. An empty string leaves its member out, so
// a description cannot be blanked this way, and the slug is not among the fields.
Result<void> UpdatePlugin(Session& session, const Invocation& inv) {
  json::object body;
  for (const auto& [flag, key] :
       {std::pair{"name", "name"}, std::pair{"description", "description"},
        std::pair{"command", "command"}, std::pair{"checksum", "checksum"}}) {
    if (const std::string& v = inv.Value(flag); !v.empty()) body[key] = v;
  }
  // An empty hook type means no change and skips the test; any other value has to pass it, or the
  // command ends with nothing sent.
  if (const std::string& hook = inv.Value("hook-type"); !hook.empty()) {
    if (!IsHookType(hook)) return std::unexpected(InvalidHookType(hook));
    body["hook_type"] = hook;
  }
  // The default is true, so without the Changed test each update would send is_active true, even
  // one that just renames an inactive plugin.
  if (inv.Changed("active")) body["is_active"] = BoolFlag(inv, "active");
  // Has to follow all the fields above. Giving only an empty description fails here, as nothing
  // was added to the body, while active set to false is enough to go on.
  if (body.empty()) return Fail("no fields specified to update");
  const json::value value(std::move(body));
  auto response = Wrapped(
      session.client.MakeRequest("PUT", IdPath("/api/v1/plugins/", inv.args[0]), &value),
      "failed to update plugin");
  if (!response) return std::unexpected(response.error());
  PrintConfirmation(session, *response);
  return PrintData(session, response->data);
}

// Without test-file the body stays an empty object and is still sent, so the POST carries {} and
// not a missing body.
Result<void> TestPlugin(Session& session, const Invocation& inv) {
  json::object body;
  // The path is sent as typed; the server reads no file.
  if (const std::string& v = inv.Value("test-file"); !v.empty()) body["test_file"] = v;
  const json::value value(std::move(body));
  auto response = Wrapped(
      session.client.MakeRequest("POST", IdPath("/api/v1/plugins/", inv.args[0], "/test"), &value),
      "failed to test plugin");
  if (!response) return std::unexpected(response.error());
  PrintConfirmation(session, *response);
  return PrintData(session, response->data);
}

// Used in the help of list, create and update. Those texts start from a std::string because two
// character arrays cannot be joined with +.
constexpr char kHookTypes[] = "pre_auth, auth, post_auth, on_response";

}  // namespace

// Only describes the commands; requests are made when an action runs. Flag names here have to
// match the ones the actions look up.
Command NewPluginCommand() {
  Command plugin{.use = "plugin",
                 .short_help = "Manage plugin configurations",
                 .long_help = "Manage plugin configurations in the pontrel.\n"
                              "\n"
                              "This command allows you to create, list, update, and delete "
                              "plugin configurations,\n"
                              "as well as manage plugin associations with LLMs.",
                 .help_on_unknown_word = true};
  // The commands that take an id share this rule, and their actions rely on it when they read
  // args[0] without testing the size.
  const ArgRule one{ArgRule::Kind::kExactly, 1};
  using T = Flag::Type;
  plugin.children.push_back(
      {.use = "list",
       .short_help = "List plugin configurations",
       .long_help = "List all plugin configurations with optional filtering by hook type and "
                    "active status.",
       .flags = {{.name = "hook-type",
                  .help = std::string("filter by hook type (") + kHookTypes + ")"},
                 {.name = "active", .type = T::kBool, .default_value = "true",
                  .help = "filter by active status"},
                 {.name = "page", .type = T::kInt, .default_value = "1", .help = "page number"},
                 {.name = "limit", .type = T::kInt, .default_value = "20", .help = "items per page"},
                 {.name = "detailed", .type = T::kBool, .default_value = "false",
                  .help = "show all columns (default: compact view)"}},
       .action = &ListPlugins});
  // The four flags marked required are the ones CreatePlugin tests again for empty values, so the
  // two sets should change together.
  plugin.children.push_back(
      {.use = "create",
       .short_help = "Create a new plugin configuration",
       .long_help = "Create a new plugin configuration with the specified parameters.",
       .flags = {{.name = "name", .help = "Plugin name (required)", .required = true},
                 {.name = "slug", .help = "Plugin slug (required)", .required = true},
                 {.name = "description", .help = "Plugin description"},
                 {.name = "command", .help = "Plugin executable command (required)",
                  .required = true},
                 {.name = "checksum", .help = "Plugin file checksum (SHA256)"},
                 {.name = "hook-type",
                  .help = std::string("Plugin hook type: ") + kHookTypes + " (required)",
                  .required = true},
                 {.name = "active", .type = T::kBool, .default_value = "true",
                  .help = "Whether plugin is active"},
                 {.name = "config-file", .help = "YAML config file for plugin"}},
       .action = &CreatePlugin});
  // The return type is written out because the lambda returns an unexpected error in one place and
  // PrintData's result in the other, which could not be deduced as one type.
  plugin.children.push_back(
      {.use = "get <id>",
       .short_help = "Get plugin configuration by ID",
       .long_help = "Retrieve detailed information about a specific plugin configuration.",
       .args = one,
       .action = [](Session& session, const Invocation& inv) -> Result<void> {
         auto response = Wrapped(
             session.client.MakeRequest("GET", IdPath("/api/v1/plugins/", inv.args[0])),
             "failed to get plugin");
         if (!response) return std::unexpected(response.error());
         return PrintData(session, response->data);
       }});
  // The default of active is not sent by itself; UpdatePlugin adds is_active only when the flag
  // was given.
  plugin.children.push_back(
      {.use = "update <id>",
       .short_help = "Update plugin configuration",
       .long_help = "Update an existing plugin configuration with new parameters.",
       .flags = {{.name = "name", .help = "Plugin name"},
                 {.name = "description", .help = "Plugin description"},
                 {.name = "command", .help = "Plugin executable command"},
                 {.name = "checksum", .help = "Plugin file checksum (SHA256)"},
                 {.name = "hook-type", .help = std::string("Plugin hook type: ") + kHookTypes},
                 {.name = "active", .type = T::kBool, .default_value = "true",
                  .help = "Whether plugin is active"}},
       .args = one,
       .action = &UpdatePlugin});
  // Prints the server's confirmation and no data, unlike create and update, which print both.
  plugin.children.push_back(
      {.use = "delete <id>",
       .short_help = "Delete plugin configuration",
       .long_help = "Delete (soft delete) a plugin configuration. This will disable the plugin "
                    "but preserve historical data.",
       .args = one,
       .action = [](Session& session, const Invocation& inv) -> Result<void> {
         auto response = Wrapped(
             session.client.MakeRequest("DELETE", IdPath("/api/v1/plugins/", inv.args[0])),
             "failed to delete plugin");
         if (!response) return std::unexpected(response.error());
         PrintConfirmation(session, *response);
         return {};
       }});
  plugin.children.push_back(
      {.use = "test <id>",
       .short_help = "Test plugin functionality",
       .long_help = "Test a plugin by loading it and running basic checks.",
       .flags = {{.name = "test-file", .help = "JSON file containing test data"}},
       .args = one,
       .action = &TestPlugin});
  return plugin;
}

}  // namespace pontrel::ptl
