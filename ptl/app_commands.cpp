/*
 * Builds the "app" and "budget" command trees and holds their actions. An action reads its flags,
 * refuses bad input before any request, sends the request and returns its failure wrapped in a
 * context text. Reads print the response's data; creating or updating an app prints a confirmation
 * and then the data, while the other changes print the confirmation alone. The actions differ in
 * how they treat an unset flag: some leave out empty or zero values, others ask whether the flag
 * was changed. That choice decides whether a typed 0 can reach the server.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <ctime>
#include <map>
#include <string>

#include "ptl/actions.h"
#include "ptl/commands.h"
#include "ptl/time_window.h"

namespace pontrel::ptl {
namespace {

namespace json = boost::json;

// "--llm-ids" and "--set": each piece trimmed and read as a 32-bit id; the
// refusal names the piece as it was cut.
Result<json::array> ParseIdList(std::string_view text) {
  json::array ids;
  for (const std::string& piece : SplitCommas(text)) {
    // The view points into piece, so it is valid only within this round of the loop. Trimming lets
    // "1, 2" be read as the ids 1 and 2.
    const std::string_view trimmed = TrimSpace(piece);
    const std::optional<uint32_t> id = ParseId32(trimmed);
    // One bad piece refuses the whole list. For "1, x" the text is: invalid LLM ID ' x': parsing
    // "x": invalid syntax, with the space kept only in the first quotes. An empty piece, as in
    // "1,,2" or after a trailing comma, is refused in the same way.
    if (!id) return Fail("invalid LLM ID '" + piece + "': " + Id32Error(trimmed));
    ids.emplace_back(*id);
  }
  return ids;
}

// Unlike ParseIdList this neither trims nor checks: each piece becomes a string in the array just
// as SplitCommas cut it, spaces included. Callers test for empty text first, because that would
// give an array with one empty string.
json::array AddressList(std::string_view text) {
  json::array list;
  for (const std::string& piece : SplitCommas(text)) list.emplace_back(piece);
  return list;
}

Result<void> ListApps(Session& session, const Invocation& inv) {
  // All three parameters are sent on each call. BoolFlag maps a value other than "true" to false,
  // so active goes out as exactly "true" or "false".
  const std::map<std::string, std::string> query = {
      {"active", BoolFlag(inv, "active") ? "true" : "false"},
      {"page", std::to_string(IntFlag(inv, "page"))},
      {"limit", std::to_string(IntFlag(inv, "limit"))}};
  auto response =
      Wrapped(session.client.GetWithQuery("/api/v1/apps", query), "failed to list apps");
  if (!response) return std::unexpected(response.error());
  return PrintData(session, response->data);
}

// Name and email are checked first and always sent. The optional members are left out when their
// flag is empty or 0, so the request carries only values that say something.
Result<void> CreateApp(Session& session, const Invocation& inv) {
  const std::string& name = inv.Value("name");
  const std::string& email = inv.Value("email");
  if (name.empty()) return Fail("name is required");
  if (email.empty()) return Fail("email is required");
  json::object body;
  body["name"] = name;
  if (const std::string& v = inv.Value("description"); !v.empty()) body["description"] = v;
  body["owner_email"] = email;
  // Here 0 means "not given": a typed 0 and an absent flag both leave the member out. UpdateApp
  // asks Changed instead and can send a 0.
  if (const double v = FloatFlag(inv, "budget"); v != 0) body["monthly_budget"] = v;
  // The create command gives this flag a default of 1, so budget_reset_day is sent as 1 when
  // nothing is typed; only a 0 leaves it out.
  if (const int64_t v = IntFlag(inv, "reset-day"); v != 0) body["budget_reset_day"] = v;
  if (const int64_t v = IntFlag(inv, "rate-limit"); v != 0) body["rate_limit_rpm"] = v;
  if (const std::string& v = inv.Value("allowed-ips"); !v.empty())
    body["allowed_ips"] = AddressList(v);
  if (const std::string& v = inv.Value("llm-ids"); !v.empty()) {
    auto ids = ParseIdList(v);
    // The ids are parsed before the request is made, so a bad id means that no app is created.
    if (!ids) return std::unexpected(ids.error());
    if (!ids->empty()) body["llm_ids"] = std::move(*ids);
  }
  // Holds the finished body for the request, which takes a pointer to it; the value must stay
  // alive until the call returns.
  const json::value value(std::move(body));
  auto response = Wrapped(session.client.MakeRequest("POST", "/api/v1/apps", &value),
                          "failed to create app");
  if (!response) return std::unexpected(response.error());
  PrintConfirmation(session, *response);
  return PrintData(session, response->data);
}

// Two rules decide what goes into the partial body. Text flags and the address list are copied
// when they are not empty, so an empty value leaves the member out. The switch and the numbers are
// copied when changed, so false and 0 can be sent.
Result<void> UpdateApp(Session& session, const Invocation& inv) {
  json::object body;
  // Each pair names a flag and the body member it sets; they differ only for email, which sets
  // owner_email. The loop needs all pairs to have one type, and std::pair deduces const char* for
  // both halves whatever the length of the literals.
  for (const auto& [flag, key] : {std::pair{"name", "name"},
                                  std::pair{"description", "description"},
                                  std::pair{"email", "owner_email"}}) {
    if (const std::string& v = inv.Value(flag); !v.empty()) body[key] = v;
  }
  // The flag's default is true, so copying it without asking Changed would send is_active as true
  // with each unrelated update.
  if (inv.Changed("active")) body["is_active"] = BoolFlag(inv, "active");
  // A changed budget of 0 is sent as 0, which the nonzero test in CreateApp would drop.
  if (inv.Changed("budget")) body["monthly_budget"] = FloatFlag(inv, "budget");
  if (inv.Changed("reset-day")) body["budget_reset_day"] = IntFlag(inv, "reset-day");
  if (inv.Changed("rate-limit")) body["rate_limit_rpm"] = IntFlag(inv, "rate-limit");
  if (const std::string& v = inv.Value("allowed-ips"); !v.empty())
    body["allowed_ips"] = AddressList(v);
  const json::value value(std::move(body));
  auto response =
      Wrapped(session.client.MakeRequest("PUT", IdPath("/api/v1/apps/", inv.args[0]), &value),
              "failed to update app");
  if (!response) return std::unexpected(response.error());
  PrintConfirmation(session, *response);
  return PrintData(session, response->data);
}

// One path serves both directions: without a value for set the command reads the list and prints
// it, and with one it sends a PUT to the same path. Since empty text counts as no value, set can't
// be used to send an empty list.
Result<void> AppLLMs(Session& session, const Invocation& inv) {
  const std::string path = IdPath("/api/v1/apps/", inv.args[0], "/llms");
  const std::string& set = inv.Value("set");
  if (set.empty()) return GetAndPrint(session, path, "failed to get app LLMs");
  auto ids = ParseIdList(set);
  // A refused id returns here, before the PUT, so a list with one bad id changes nothing.
  if (!ids) return std::unexpected(ids.error());
  // Boost.JSON turns a list whose elements are all pairs starting with a string into an object, so
  // both pairs of braces matter. The text "3,7" gives {"llm_ids":[3,7]}.
  const json::value value = {{"llm_ids", std::move(*ids)}};
  auto response =
      Wrapped(session.client.MakeRequest("PUT", path, &value), "failed to update app LLMs");
  if (!response) return std::unexpected(response.error());
  PrintConfirmation(session, *response);
  return {};
}

Result<void> BudgetUsage(Session& session, const Invocation& inv) {
  std::map<std::string, std::string> query;
  // The id is passed on as typed, without the 32-bit check that ParseIdList makes. When it is
  // empty the parameter is left out and the request has no filter.
  if (const std::string& v = inv.Value("llm-id"); !v.empty()) query["llm_id"] = v;
  auto response = Wrapped(
      session.client.GetWithQuery(IdPath("/api/v1/budgets/", inv.args[0], "/usage"), query),
      "failed to get budget usage");
  if (!response) return std::unexpected(response.error());
  return PrintData(session, response->data);
}

// Unlike UpdateApp, which can send a budget of 0, this refuses anything that is not above 0, and
// does so before the request.
Result<void> UpdateBudget(Session& session, const Invocation& inv) {
  const double budget = FloatFlag(inv, "budget");
  // "!(budget > 0)" also refuses a NaN.
  if (!(budget > 0)) return Fail("budget must be greater than 0");
  json::object body;
  body["monthly_budget"] = budget;
  // A day of 0 is taken as "not given" and leaves the member out.
  if (const int64_t day = IntFlag(inv, "reset-day"); day != 0) body["budget_reset_day"] = day;
  const json::value value(std::move(body));
  auto response =
      Wrapped(session.client.MakeRequest("PUT", IdPath("/api/v1/budgets/", inv.args[0]), &value),
              "failed to update budget");
  if (!response) return std::unexpected(response.error());
  PrintConfirmation(session, *response);
  return {};
}

// Resolves the time span first, counted from the time of the call, and returns a refused start or
// end as it is. Only a failure of the request gets the context text.
Result<void> BudgetHistory(Session& session, const Invocation& inv) {
  auto window = ResolveWindow(inv.Value("start"), inv.Value("end"), WindowBack::kThirtyDays,
                              std::time(nullptr));
  if (!window) return std::unexpected(window.error());
  // Both bounds are sent in each request, even when neither flag was typed, because ResolveWindow
  // supplies both. The map is not const, since the filter may still be added below.
  std::map<std::string, std::string> query = {{"start_time", window->start},
                                              {"end_time", window->end}};
  if (const std::string& v = inv.Value("llm-id"); !v.empty()) query["llm_id"] = v;
  auto response = Wrapped(
      session.client.GetWithQuery(IdPath("/api/v1/budgets/", inv.args[0], "/history"), query),
      "failed to get budget history");
  if (!response) return std::unexpected(response.error());
  return PrintData(session, response->data);
}

}  // namespace

Command NewAppCommand() {
  Command app{.use = "app",
              .short_help = "Manage application configurations",
              .long_help = "Manage application configurations in the pontrel.\n"
                           "\n"
                           "Applications represent client applications that use the pontrel to "
                           "access LLM providers.\n"
                           "Each app has its own credentials, budget limits, and LLM access "
                           "permissions.",
              .help_on_unknown_word = true};
  // Shared by get, update, delete and llms, whose actions read args[0] without a size check. The
  // list and create commands work from flags alone.
  const ArgRule one{ArgRule::Kind::kExactly, 1};
  using T = Flag::Type;
  app.children.push_back(
      {.use = "list",
       .short_help = "List application configurations",
       .long_help = "List all application configurations with optional filtering by active "
                    "status.",
       .flags = {{.name = "active", .type = T::kBool, .default_value = "true",
                  .help = "filter by active status"},
                 {.name = "page", .type = T::kInt, .default_value = "1", .help = "page number"},
                 {.name = "limit", .type = T::kInt, .default_value = "20", .help = "items per page"},
                 {.name = "detailed", .type = T::kBool, .default_value = "false",
                  .help = "show all columns (default: compact view)"}},
       .action = &ListApps});
  // Only name and email are required, and CreateApp tests both again for empty text. The defaults
  // matter here because CreateApp looks at values: the 0 of budget and rate-limit keeps them out
  // of the body, while the 1 of reset-day puts it in.
  app.children.push_back(
      {.use = "create",
       .short_help = "Create a new application",
       .long_help = "Create a new application configuration with the specified parameters.",
       .flags = {{.name = "name", .help = "application name (required)", .required = true},
                 {.name = "description", .help = "application description"},
                 {.name = "email", .help = "owner email (required)", .required = true},
                 {.name = "budget", .type = T::kFloat, .default_value = "0",
                  .help = "monthly budget limit"},
                 {.name = "reset-day", .type = T::kInt, .default_value = "1",
                  .help = "budget reset day of month (1-28)"},
                 {.name = "rate-limit", .type = T::kInt, .default_value = "0",
                  .help = "requests per minute limit"},
                 {.name = "allowed-ips", .help = "comma-separated list of allowed IP addresses"},
                 {.name = "llm-ids", .help = "comma-separated list of LLM IDs to associate"}},
       .action = &CreateApp});
  app.children.push_back(
      {.use = "get <id>",
       .short_help = "Get application configuration by ID",
       .long_help = "Retrieve detailed information about a specific application configuration.",
       .args = one,
       .action = [](Session& session, const Invocation& inv) {
         return GetAndPrint(session, IdPath("/api/v1/apps/", inv.args[0]), "failed to get app");
       }});
  // No flag is required. The defaults of the switch and the numbers are not sent, because
  // UpdateApp copies those flags only when changed; changing a default here therefore doesn't
  // change the request.
  app.children.push_back(
      {.use = "update <id>",
       .short_help = "Update application configuration",
       .long_help = "Update an existing application configuration with new parameters.",
       .flags = {{.name = "name", .help = "application name"},
                 {.name = "description", .help = "application description"},
                 {.name = "email", .help = "owner email"},
                 {.name = "active", .type = T::kBool, .default_value = "true",
                  .help = "whether app is active"},
                 {.name = "budget", .type = T::kFloat, .default_value = "0",
                  .help = "monthly budget limit"},
                 {.name = "reset-day", .type = T::kInt, .default_value = "0",
                  .help = "budget reset day of month (1-28)"},
                 {.name = "rate-limit", .type = T::kInt, .default_value = "0",
                  .help = "requests per minute limit"},
                 {.name = "allowed-ips", .help = "comma-separated list of allowed IP addresses"}},
       .args = one,
       .action = &UpdateApp});
  app.children.push_back(
      {.use = "delete <id>",
       .short_help = "Delete application configuration",
       .long_help = "Delete (soft delete) an application configuration. This will disable the "
                    "app but preserve historical data.",
       .args = one,
       .action = [](Session& session, const Invocation& inv) -> Result<void> {
         auto response = Wrapped(
             session.client.MakeRequest("DELETE", IdPath("/api/v1/apps/", inv.args[0])),
             "failed to delete app");
         if (!response) return std::unexpected(response.error());
         // The answer to a delete is reported by its message alone, so its data is not printed and
         // the session's format plays no part.
         PrintConfirmation(session, *response);
         return {};
       }});
  // The optional set flag picks the direction in AppLLMs, so the same command reads or replaces
  // depending on whether it has a value.
  app.children.push_back(
      {.use = "llms <id>",
       .short_help = "Manage LLM associations for an app",
       .long_help = "Get or set LLM associations for an application. Use --set to update "
                    "associations.",
       .flags = {{.name = "set", .help = "comma-separated list of LLM IDs to associate with app"}},
       .args = one,
       .action = &AppLLMs});
  return app;
}

Command NewBudgetCommand() {
  Command budget{.use = "budget",
                 .aliases = {"budgets"},
                 .short_help = "Manage budget configurations and usage",
                 .long_help = "Manage budget configurations and monitor usage across "
                              "applications.\n"
                              "\n"
                              "Budget management allows you to set spending limits, monitor "
                              "usage,\n"
                              "and track costs across different LLM providers and applications.",
                 .help_on_unknown_word = true};
  // Used by usage, update and history, which put the app id into the path. The list command covers
  // all applications and takes no id.
  const ArgRule one{ArgRule::Kind::kExactly, 1};
  using T = Flag::Type;
  budget.children.push_back(
      {.use = "list",
       .short_help = "List budget information for all applications",
       .long_help = "List budget information and usage summary for all applications (admin "
                    "only).",
       .action = [](Session& session, const Invocation&) {
         // The path is fixed, so there is nothing to escape, and the invocation is left unnamed
         // because no flag or argument is read.
         return GetAndPrint(session, "/api/v1/budgets", "failed to list budgets");
       }});
  budget.children.push_back(
      {.use = "usage <app-id>",
       .short_help = "Get budget usage for an application",
       .long_help = "Retrieve current budget usage and status for a specific application.",
       .flags = {{.name = "llm-id", .help = "filter by specific LLM ID"}},
       .args = one,
       .action = &BudgetUsage});
  // The budget's default of 0 is a value that UpdateBudget refuses, so a missing budget can't be
  // sent as 0.
  budget.children.push_back(
      {.use = "update <app-id>",
       .short_help = "Update budget settings for an application",
       .long_help = "Update monthly budget limits and reset day for an application.",
       .flags = {{.name = "budget", .type = T::kFloat, .default_value = "0",
                  .help = "monthly budget limit (required)", .required = true},
                 {.name = "reset-day", .type = T::kInt, .default_value = "1",
                  .help = "budget reset day of month (1-28)"}},
       .args = one,
       .action = &UpdateBudget});
  // The start and end flags have no default, so unset ones arrive as empty text. The 30 days named
  // in the help text come from the kThirtyDays that BudgetHistory passes; keep the two in step.
  budget.children.push_back(
      {.use = "history <app-id>",
       .short_help = "Get budget usage history for an application",
       .long_help = "Retrieve historical budget usage data for a specific application over a "
                    "time period.",
       .flags = {{.name = "start", .help = "start time in RFC3339 format (default: 30 days ago)"},
                 {.name = "end", .help = "end time in RFC3339 format (default: now)"},
                 {.name = "llm-id", .help = "filter by specific LLM ID"}},
       .args = one,
       .action = &BudgetHistory});
  return budget;
}

}  // namespace pontrel::ptl
