/*
 * Builds the system and token subtrees of ptl's command tree. The two builders only assemble data:
 * names, help, flags and argument rules, with an action on every leaf. No request is sent until an
 * action runs with a Session and the parsed Invocation. An action then usually sends one request
 * through session.client, returns a failure with a short prefix added, and prints the reply to the
 * session. Actions keep no state of their own between runs; what they share is the Session passed
 * in.
 */
#include "ptl/commands.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "ptl/actions.h"
#include "ptl/duration.h"

namespace pontrel::ptl {
namespace {

namespace json = boost::json;

// health and ready report a failure on their own line and end with status 0.
Command::Action CheckAction(std::string endpoint, std::string good, std::string failed) {
  // Captured by value because the returned action outlives the three parameters; captured by
  // reference, the strings would dangle as soon as this function returns.
  return [=](Session& session, const Invocation&) -> Result<void> {
    auto response = session.client.MakeRequest("GET", endpoint);
    // Only the request's failure is turned into success; an error from PrintData below is still
    // returned to the caller.
    if (!response) {
      session.out << "❌ Error: " << Wrap(failed, response.error()).message << "\n";
      return {};
    }
    session.out << "✅ " << good << "\n";
    return PrintData(session, response->data);
  };
}

// "--scopes": split at "," with white space trimmed, empty pieces kept.
std::vector<std::string> SplitScopes(std::string_view scopes) {
  // Each pass takes the text from start to the next comma. The last pass finds none, so the count
  // is npos and the piece runs to the end. "admin, read" gives "admin" and "read"; "a,,b" gives
  // "a", "" and "b"; "a," ends with an empty piece. Empty input would give one empty piece, which
  // is why CreateToken calls this only for a non-empty flag.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = scopes.find(',', start);
    out.emplace_back(TrimSpace(scopes.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Checks the flags while building the body, so a bad value ends the command before any request
// goes out. scopes and expires_in are added only when given, so the service sees them as absent
// rather than empty.
Result<void> CreateToken(Session& session, const Invocation& inv) {
  // The parser has checked the value.
  const uint64_t app_id = ParseUnsigned(inv.Value("app-id")).value_or(0);
  // Zero stands for a missing id: it is the flag's default and also what value_or yields when the
  // text does not parse.
  if (app_id == 0) return Fail("app-id is required");
  const std::string& name = inv.Value("name");
  if (name.empty()) return Fail("name is required");
  json::object body;
  body["app_id"] = app_id;
  body["name"] = name;
  if (const std::string& scopes = inv.Value("scopes"); !scopes.empty()) {
    json::array list;
    for (const std::string& scope : SplitScopes(scopes)) list.emplace_back(scope);
    body["scopes"] = std::move(list);
  }
  // ParseDuration counts in nanoseconds and the number is sent unscaled, so "7d" goes out as
  // 604800000000000. A duration of "0" leaves expires_in out, just as if the flag had not been
  // given.
  if (const std::string& expires = inv.Value("expires"); !expires.empty()) {
    auto duration = ParseDuration(expires);
    if (!duration)
      return std::unexpected(
          Wrap("invalid expires duration (use format like '24h', '7d', '30m')", duration.error()));
    if (*duration != 0) body["expires_in"] = *duration;
  }
  // MakeRequest takes the body by address, so it needs a named value that lives through the call.
  // The object is moved into it, so body must not be read after this.
  const json::value value(std::move(body));
  auto response =
      Wrapped(session.client.MakeRequest("POST", "/api/v1/tokens", &value), "failed to create token");
  // Past this point the request has succeeded, so an error returned by PrintData concerns the
  // output, not the creation.
  if (!response) return std::unexpected(response.error());
  PrintConfirmation(session, *response);
  session.out << "\u26A0\uFE0F  Save the token - it won't be shown again!\n";
  return PrintData(session, response->data);
}

}  // namespace

Command NewSystemCommand() {
  Command system{.use = "system",
                 .aliases = {"sys"},
                 .short_help = "System health and information commands",
                 .long_help =
                     "System commands for checking pontrel health, readiness, and configuration.\n"
                     "\n"
                     "These commands help monitor the pontrel service status and retrieve\n"
                     "system-level information for monitoring and debugging purposes."};
  // The order of these push_back calls is the order in which completion offers the words. The
  // completion test compares that order exactly, so adding or moving a child means changing its
  // expected text.
  system.children.push_back(
      {.use = "health",
       .short_help = "Check pontrel health status",
       .long_help = "Check the basic health status of the pontrel service.",
       .action = CheckAction("/health", "Pontrel is healthy", "health check failed")});
  system.children.push_back(
      {.use = "ready",
       .short_help = "Check pontrel readiness status",
       .long_help = "Check if the pontrel service is ready to accept requests (includes "
                    "dependency checks).",
       .action = CheckAction("/ready", "Pontrel is ready", "readiness check failed")});
  system.children.push_back(
      {.use = "metrics",
       .short_help = "Get system metrics",
       .long_help = "Retrieve Prometheus-format metrics from the pontrel service.",
       .action = [](Session& session, const Invocation&) -> Result<void> {
         // The metrics arrive as text and are written unchanged, without PrintData, so
         // session.format plays no part here. An error is returned as the client made it, with no
         // prefix.
         auto text = session.client.GetMetrics();
         if (!text) return std::unexpected(text.error());
         session.out << *text;
         return {};
       }});
  system.children.push_back(
      {.use = "config",
       .short_help = "Show CLI configuration",
       .long_help = "Display current CLI configuration including API URL, authentication, and "
                    "output format.",
       .action = [](Session& session, const Invocation&) -> Result<void> {
         // Filled from the session without sending a request. It reports only whether a token is
         // set; the token itself stays out of the output.
         json::object settings;
         settings["api_url"] = session.client.base_url();
         settings["format"] = session.format;
         settings["verbose"] = session.verbose;
         settings["token_set"] = session.client.has_token();
         return PrintData(session, settings);
       }});
  system.children.push_back(
      {.use = "version",
       .short_help = "Get pontrel version information",
       .long_help = "Retrieve version information from the running pontrel service.",
       .action = [](Session& session, const Invocation&) -> Result<void> {
         // The version is read from the service's root path, so it describes the server that the
         // URL points to and not this program.
         auto response =
             Wrapped(session.client.MakeRequest("GET", "/"), "failed to get version info");
         if (!response) return std::unexpected(response.error());
         return PrintData(session, response->data);
       }});
  system.children.push_back(
      {.use = "reload",
       .short_help = "Reload AI Gateway configuration",
       .long_help =
           "Reload the AI Gateway configuration to pick up changes to LLMs, filters, and their "
           "associations.\n"
           "\n"
           "This is required after:\n"
           "- Creating, updating, or activating LLMs\n"
           "- Creating or modifying filters \n"
           "- Adding or removing filter associations with LLMs\n"
           "- Any database changes that affect gateway routing\n"
           "\n"
           "The reload is instant and doesn't require restarting the pontrel process.",
       .action = [](Session& session, const Invocation&) -> Result<void> {
         // The body argument is left out, as the reload needs no input. On success only the
         // confirmation is printed; the reply's data is not.
         auto response = Wrapped(session.client.MakeRequest("POST", "/api/v1/system/reload"),
                                 "failed to reload configuration");
         if (!response) return std::unexpected(response.error());
         PrintConfirmation(session, *response);
         return {};
       }});
  return system;
}

// revoke, info and validate take the token as their one argument, while list and create work from
// flags.
Command NewTokenCommand() {
  Command token{.use = "token",
                .aliases = {"tokens"},
                .short_help = "Manage API tokens",
                .long_help =
                    "Manage API tokens for authentication with the pontrel.\n"
                    "\n"
                    "API tokens are used to authenticate requests to the pontrel API and gateway "
                    "endpoints.\n"
                    "Tokens can have different scopes and expiration times."};
  token.children.push_back(
      {.use = "list",
       .short_help = "List API tokens",
       .long_help = "List all API tokens, optionally filtered by application ID.",
       .flags = {{.name = "app-id", .help = "filter by application ID"}},
       .action = [](Session& session, const Invocation& inv) -> Result<void> {
         // An empty app-id means no filter, and the query map stays empty. The flag is not
         // declared kUint as it is in create; its text goes into the query as typed.
         std::map<std::string, std::string> query;
         if (const std::string& app_id = inv.Value("app-id"); !app_id.empty())
           query["app_id"] = app_id;
         auto response = Wrapped(session.client.GetWithQuery("/api/v1/tokens", query),
                                 "failed to list tokens");
         if (!response) return std::unexpected(response.error());
         return PrintData(session, response->data);
       }});
  // The flag names must match the strings that CreateToken passes to inv.Value. The default "0"
  // for app-id is a value CreateToken rejects, so the action enforces the requirement itself as
  // well.
  token.children.push_back(
      {.use = "create",
       .short_help = "Create a new API token",
       .long_help =
           "Create a new API token for an application with specified scopes and expiration.",
       .flags = {{.name = "app-id", .type = Flag::Type::kUint, .default_value = "0",
                  .help = "application ID (required)", .required = true},
                 {.name = "name", .help = "token name (required)", .required = true},
                 {.name = "scopes", .help = "comma-separated list of scopes (e.g., 'admin,read')"},
                 {.name = "expires", .help = "expiration duration (e.g., '24h', '7d', '30m')"}},
       .action = &CreateToken});
  token.children.push_back(
      {.use = "revoke <token>",
       .short_help = "Revoke an API token",
       .long_help = "Revoke an API token, immediately invalidating it for all future requests.",
       .args = {ArgRule::Kind::kExactly, 1},
       .action = [](Session& session, const Invocation& inv) -> Result<void> {
         // The rule of exactly one argument is what makes args[0] valid here. The token is escaped
         // as a path segment so that a "/" in it cannot split the path.
         auto response = Wrapped(
             session.client.MakeRequest("DELETE", "/api/v1/tokens/" + EscapePathSegment(inv.args[0])),
             "failed to revoke token");
         if (!response) return std::unexpected(response.error());
         PrintConfirmation(session, *response);
         return {};
       }});
  token.children.push_back(
      {.use = "info <token>",
       .short_help = "Get API token information",
       .long_help = "Retrieve information about an API token including its scopes and expiration.",
       .args = {ArgRule::Kind::kExactly, 1},
       .action = [](Session& session, const Invocation& inv) -> Result<void> {
         // The path is the same as for revoke; only the method, GET instead of DELETE, separates
         // reading a token from revoking it.
         auto response = Wrapped(
             session.client.MakeRequest("GET", "/api/v1/tokens/" + EscapePathSegment(inv.args[0])),
             "failed to get token info");
         if (!response) return std::unexpected(response.error());
         return PrintData(session, response->data);
       }});
  token.children.push_back(
      {.use = "validate <token>",
       .short_help = "Validate an API token",
       .long_help = "Check if an API token is valid and retrieve its authentication details.",
       .args = {ArgRule::Kind::kExactly, 1},
       .action = [](Session& session, const Invocation& inv) -> Result<void> {
         // The nested braces make a JSON object with the single member token. The token travels in
         // the body, so it needs no path escaping.
         const json::value body = {{"token", inv.args[0]}};
         auto response =
             Wrapped(session.client.MakeRequest("POST", "/api/v1/auth/validate", &body),
                     "failed to validate token");
         if (!response) return std::unexpected(response.error());
         return PrintData(session, response->data);
       }});
  return token;
}

}  // namespace pontrel::ptl
