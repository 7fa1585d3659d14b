/*
 * Builds the "analytics" and "pricing" command trees and holds the actions behind them. An action
 * turns its flags and argument into a request, passes any failure up with a context text, and
 * prints the data or a confirmation on success. Reads that need parameters go through Query, and
 * those that need just an id in the path go through GetAndPrint. Creating and updating a price
 * share one table that maps flags to body members and one divisor. The trees hold only
 * descriptions and actions, so no request is sent while they are built.
 */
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

// Prices are typed per million tokens and stored per token.
constexpr double kTokensPerPriceUnit = 1'000'000;

// Shared by the reads that take parameters. A failed request returns before PrintData, so nothing
// is printed for it; a failure of PrintData itself is returned without the context, which covers
// only the request.
Result<void> Query(Session& session, std::string_view endpoint,
                   const std::map<std::string, std::string>& query, std::string_view context) {
  auto response = Wrapped(session.client.GetWithQuery(endpoint, query), context);
  if (!response) return std::unexpected(response.error());
  return PrintData(session, response->data);
}

// Makes the action for a report over a time span, so that the summary and costs commands differ
// only in endpoint, default span and error text.
Command::Action WindowAction(std::string endpoint, WindowBack back, std::string context) {
  // The capture is by value because the action runs after WindowAction has returned; references to
  // its parameters would dangle by then. Query takes views of the captured strings, which live as
  // long as the action.
  return [=](Session& session, const Invocation& inv) -> Result<void> {
    // The clock is read when the command runs, not when the tree is built, so a default span is
    // counted from the moment of the call.
    auto window = ResolveWindow(inv.Value("start"), inv.Value("end"), back, std::time(nullptr));
    // A refused start or end is returned as it is, without the context text, and no request is
    // sent.
    if (!window) return std::unexpected(window.error());
    // The app id is a query parameter here, not a part of the path. Reading args[0] relies on the
    // command's rule of exactly one argument, so a command that uses WindowAction has to set that
    // rule.
    return Query(session, endpoint,
                 {{"app_id", inv.args[0]}, {"start_time", window->start},
                  {"end_time", window->end}},
                 context);
  };
}

// The price flags and the members they set.
constexpr std::pair<const char*, const char*> kPriceFlags[] = {
    {"output-price", "cpt"},
    {"input-price", "cpit"},
    {"cache-write-price", "cache_write_pt"},
    {"cache-read-price", "cache_read_pt"},
};

// Checks run in a fixed order, vendor, model, input price, output price, and the first one that
// fails decides the message. They all come before the request, so refused input sends nothing.
Result<void> CreatePrice(Session& session, const Invocation& inv) {
  const std::string& vendor = inv.Value("vendor");
  const std::string& model = inv.Value("model");
  if (vendor.empty()) return Fail("vendor is required");
  if (model.empty()) return Fail("model is required");
  // "!(x > 0)" refuses a NaN too.
  if (!(FloatFlag(inv, "input-price") > 0)) return Fail("input-price must be greater than 0");
  // Only the input and output prices have to be positive. The cache prices are not tested, and
  // their default of 0 is accepted.
  if (!(FloatFlag(inv, "output-price") > 0)) return Fail("output-price must be greater than 0");
  json::object body;
  body["vendor"] = vendor;
  body["model_name"] = model;
  // All four members are sent, so a cache price that was not typed goes out as 0. An input price
  // of 3.0 per million becomes cpit 0.000003, and an output price of 15.0 becomes cpt 0.000015.
  for (const auto& [flag, key] : kPriceFlags) body[key] = FloatFlag(inv, flag) / kTokensPerPriceUnit;
  if (const std::string& currency = inv.Value("currency"); !currency.empty())
    body["currency"] = currency;
  // The request gets a pointer to this value, so it must outlive the call. The body has been moved
  // from and must not be used below this line.
  const json::value value(std::move(body));
  auto response = Wrapped(session.client.MakeRequest("POST", "/api/v1/pricing", &value),
                          "failed to create model price");
  if (!response) return std::unexpected(response.error());
  // The confirmation comes before the data, so it is already written if PrintData then refuses the
  // format.
  PrintConfirmation(session, *response);
  return PrintData(session, response->data);
}

// Builds a partial body: a member is present only if its flag was changed. With no flag changed
// the body is an empty object, and the request is still sent.
Result<void> UpdatePrice(Session& session, const Invocation& inv) {
  json::object body;
  for (const auto& [flag, key] : kPriceFlags) {
    // Asking Changed, not the value, tells a typed 0 from the default "0"; testing for nonzero
    // would make it impossible to set a price to 0. A changed input price of 2.5 is sent as cpit
    // 0.0000025.
    if (inv.Changed(flag)) body[key] = FloatFlag(inv, flag) / kTokensPerPriceUnit;
  }
  if (inv.Changed("currency")) body["currency"] = inv.Value("currency");
  const json::value value(std::move(body));
  auto response =
      Wrapped(session.client.MakeRequest("PUT", IdPath("/api/v1/pricing/", inv.args[0]), &value),
              "failed to update model price");
  if (!response) return std::unexpected(response.error());
  // As in CreatePrice, the confirmation is written first and the result of printing the data is
  // what the command returns.
  PrintConfirmation(session, *response);
  return PrintData(session, response->data);
}

}  // namespace

Command NewAnalyticsCommand() {
  Command analytics{.use = "analytics",
                    .aliases = {"stats", "reports"},
                    .short_help = "View analytics and usage reports",
                    .long_help = "View analytics data and usage reports for applications.\n"
                                 "\n"
                                 "Analytics provide insights into API usage patterns, costs, "
                                 "performance,\n"
                                 "and error rates across different LLM providers and "
                                 "applications.",
                    .help_on_unknown_word = true};
  // Each command in this tree takes this rule, and their actions read args[0] with no size check
  // of their own. A command added without it must not read args[0].
  const ArgRule one{ArgRule::Kind::kExactly, 1};
  using T = Flag::Type;
  // Designated initializers have to follow the order in which Command declares its members, so
  // flags stay before args and args before action here and in the entries below.
  analytics.children.push_back(
      {.use = "events <app-id>",
       .short_help = "Get analytics events for an application",
       .long_help = "Retrieve detailed analytics events for a specific application with "
                    "pagination support.",
       .flags = {{.name = "page", .type = T::kInt, .default_value = "1", .help = "page number"},
                 {.name = "limit", .type = T::kInt, .default_value = "50",
                  .help = "items per page"}},
       .args = one,
       .action = [](Session& session, const Invocation& inv) {
         // Page and limit are read as numbers and written back as text, so what is sent is a plain
         // decimal. Without flags the request asks for page 1 with 50 items.
         return Query(session, "/api/v1/analytics/events",
                      {{"app_id", inv.args[0]},
                       {"page", std::to_string(IntFlag(inv, "page"))},
                       {"limit", std::to_string(IntFlag(inv, "limit"))}},
                      "failed to get analytics events");
       }});
  // The event id is a path segment, unlike the app id of the other reports: id 42 gives
  // /api/v1/analytics/events/42/request.
  analytics.children.push_back(
      {.use = "request <event-id>",
       .short_help = "Show request details for an analytics event",
       .long_help = "Display the full request payload for a specific analytics event (if "
                    "detailed analytics is enabled).",
       .args = one,
       .action = [](Session& session, const Invocation& inv) {
         return GetAndPrint(session, IdPath("/api/v1/analytics/events/", inv.args[0], "/request"),
                          "failed to get request details");
       }});
  // Differs from the request command only in the last path segment and the texts.
  analytics.children.push_back(
      {.use = "response <event-id>",
       .short_help = "Show response details for an analytics event",
       .long_help = "Display the full response payload for a specific analytics event (if "
                    "detailed analytics is enabled).",
       .args = one,
       .action = [](Session& session, const Invocation& inv) {
         return GetAndPrint(session, IdPath("/api/v1/analytics/events/", inv.args[0], "/response"),
                          "failed to get response details");
       }});
  // Neither time flag has a default value, so an unset one reaches ResolveWindow as empty text.
  // The help text repeats the span that kSevenDays selects; change both together.
  analytics.children.push_back(
      {.use = "summary <app-id>",
       .short_help = "Get analytics summary for an application",
       .long_help = "Retrieve aggregated analytics summary for a specific application over a "
                    "time period.",
       .flags = {{.name = "start", .help = "start time in RFC3339 format (default: 7 days ago)"},
                 {.name = "end", .help = "end time in RFC3339 format (default: now)"}},
       .args = one,
       .action = WindowAction("/api/v1/analytics/summary", WindowBack::kSevenDays,
                              "failed to get analytics summary")});
  // Uses kOneMonth, a different choice from the kThirtyDays of the budget history, so the two
  // default spans are set independently.
  analytics.children.push_back(
      {.use = "costs <app-id>",
       .short_help = "Get cost analysis for an application",
       .long_help = "Retrieve detailed cost analysis and breakdown for a specific application "
                    "over a time period.",
       .flags = {{.name = "start",
                  .help = "start time in RFC3339 format (default: one month ago)"},
                 {.name = "end", .help = "end time in RFC3339 format (default: now)"}},
       .args = one,
       .action = WindowAction("/api/v1/analytics/costs", WindowBack::kOneMonth,
                              "failed to get cost analysis")});
  return analytics;
}

Command NewPricingCommand() {
  Command pricing{.use = "pricing",
                  .aliases = {"price", "prices"},
                  .short_help = "Manage model pricing configurations",
                  .long_help = "Manage pricing configurations for LLM models.\n"
                               "\n"
                               "Model pricing is used for accurate cost calculation in analytics "
                               "and budget tracking.\n"
                               "Different models from the same vendor can have different "
                               "pricing structures.",
                  .help_on_unknown_word = true};
  // Used by get, update and delete, which read an id from args[0]. The list and create commands
  // read flags only and leave the rule out.
  const ArgRule one{ArgRule::Kind::kExactly, 1};
  using T = Flag::Type;
  pricing.children.push_back(
      {.use = "list",
       .short_help = "List model pricing configurations",
       .long_help = "List all model pricing configurations, optionally filtered by vendor.",
       .flags = {{.name = "vendor", .help = "filter by vendor (anthropic, openai, google, etc.)"}},
       .action = [](Session& session, const Invocation& inv) {
         std::map<std::string, std::string> query;
         // The parameter is added only for a non-empty vendor; otherwise the query map stays empty
         // and no vendor filter is sent.
         if (const std::string& v = inv.Value("vendor"); !v.empty()) query["vendor"] = v;
         return Query(session, "/api/v1/pricing", query, "failed to list model prices");
       }});
  // Four flags are marked as required, and CreatePrice still tests their values, since a flag can
  // be given with empty text or a price of 0. The currency default of USD is sent unless another
  // value is given.
  pricing.children.push_back(
      {.use = "create",
       .short_help = "Create a new model pricing configuration",
       .long_help = "Create pricing configuration for a specific model and vendor combination.",
       .flags = {{.name = "vendor", .help = "vendor name (required)", .required = true},
                 {.name = "model", .help = "model name (required)", .required = true},
                 {.name = "input-price", .type = T::kFloat, .default_value = "0",
                  .help = "cost per million input tokens (e.g., 3.0 for $3.00/MTok)",
                  .required = true},
                 {.name = "output-price", .type = T::kFloat, .default_value = "0",
                  .help = "cost per million output tokens (e.g., 15.0 for $15.00/MTok)",
                  .required = true},
                 {.name = "cache-write-price", .type = T::kFloat, .default_value = "0",
                  .help = "cost per million cache write tokens"},
                 {.name = "cache-read-price", .type = T::kFloat, .default_value = "0",
                  .help = "cost per million cache read tokens"},
                 {.name = "currency", .default_value = "USD", .help = "currency code"}},
       .action = &CreatePrice});
  pricing.children.push_back(
      {.use = "get <id>",
       .short_help = "Get model pricing configuration by ID",
       .long_help = "Retrieve detailed information about a specific model pricing "
                    "configuration.",
       .args = one,
       .action = [](Session& session, const Invocation& inv) {
         return GetAndPrint(session, IdPath("/api/v1/pricing/", inv.args[0]),
                          "failed to get model price");
       }});
  // No flag is required. The "0" defaults don't reach the body, because UpdatePrice copies only
  // changed flags, and the currency has no default, unlike in the create command.
  pricing.children.push_back(
      {.use = "update <id>",
       .short_help = "Update model pricing configuration",
       .long_help = "Update an existing model pricing configuration with new rates.",
       .flags = {{.name = "input-price", .type = T::kFloat, .default_value = "0",
                  .help = "cost per million input tokens"},
                 {.name = "output-price", .type = T::kFloat, .default_value = "0",
                  .help = "cost per million output tokens"},
                 {.name = "cache-write-price", .type = T::kFloat, .default_value = "0",
                  .help = "cost per million cache write tokens"},
                 {.name = "cache-read-price", .type = T::kFloat, .default_value = "0",
                  .help = "cost per million cache read tokens"},
                 {.name = "currency", .help = "currency code"}},
       .args = one,
       .action = &UpdatePrice});
  pricing.children.push_back(
      {.use = "delete <id>",
       .short_help = "Delete model pricing configuration",
       .long_help = "Delete a model pricing configuration. This will affect cost calculations "
                    "for future requests.",
       .args = one,
       .action = [](Session& session, const Invocation& inv) -> Result<void> {
         auto response = Wrapped(
             session.client.MakeRequest("DELETE", IdPath("/api/v1/pricing/", inv.args[0])),
             "failed to delete model price");
         if (!response) return std::unexpected(response.error());
         // Only the confirmation is printed after a delete; the response's data is not shown.
         PrintConfirmation(session, *response);
         return {};
       }});
  return pricing;
}

}  // namespace pontrel::ptl
