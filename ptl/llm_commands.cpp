/*
 * Builds the "llm" command with its subcommands and holds the actions they run. NewLLMCommand ties
 * flags, argument rules and actions together; an action later turns the invocation into a path,
 * query or JSON body, sends it through session.client and prints the reply or returns the wrapped
 * error. Create and update differ in how they treat zero values. The four commands that add or
 * remove filters and plugins share one function, which reads the LLM's list and writes it back
 * changed.
 */
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <string>

#include "ptl/actions.h"
#include "ptl/commands.h"

namespace pontrel::ptl {
namespace {

namespace json = boost::json;

// What sets an LLM's filters or plugins: the route, the body member, and
// the words of the texts.
struct Association {
  // Starts the error texts, as in "filter 7 is already associated with LLM 3".
  std::string_view noun;    // "filter"
  // Serves both as a word in the error text and as the last segment of the route, so it has to
  // match the server's path: "/filters" after the LLM's id.
  std::string_view plural;  // "filters"
  // The key of the one member in the PUT body.
  std::string_view member;  // "filter_ids"
};
// AssociationAction keeps a reference to one of these, so they have to live as long as the
// commands do; at namespace scope they last for the whole program.
constexpr Association kFilters{"filter", "filters", "filter_ids"};
constexpr Association kPlugins{"plugin", "plugins", "plugin_ids"};

// The active filter is sent on every call, as "true" or "false", while an empty vendor is left
// out. With the defaults declared in NewLLMCommand the query is active=true, page=1 and limit=20.
Result<void> ListLLMs(Session& session, const Invocation& inv) {
  std::map<std::string, std::string> query;
  if (const std::string& vendor = inv.Value("vendor"); !vendor.empty()) query["vendor"] = vendor;
  query["active"] = BoolFlag(inv, "active") ? "true" : "false";
  query["page"] = std::to_string(IntFlag(inv, "page"));
  query["limit"] = std::to_string(IntFlag(inv, "limit"));
  auto response =
      Wrapped(session.client.GetWithQuery("/api/v1/llms", query), "failed to list LLMs");
  if (!response) return std::unexpected(response.error());
  return PrintData(session, response->data);
}

// Keeps the order of the values. Both callers leave the member out when the list is empty, so an
// empty array is not sent for allowed_models.
json::array StringList(const std::vector<std::string>& values) {
  json::array list;
  for (const std::string& v : values) list.emplace_back(v);
  return list;
}

// The three required values are tested for being empty before anything is sent, so a flag given as
// an empty string is refused as well. The tests run in the order name, vendor, model, and the
// first one that fails decides the message.
Result<void> CreateLLM(Session& session, const Invocation& inv) {
  const std::string& name = inv.Value("name");
  const std::string& vendor = inv.Value("vendor");
  const std::string& model = inv.Value("model");
  if (name.empty()) return Fail("name is required");
  if (vendor.empty()) return Fail("vendor is required");
  if (model.empty()) return Fail("model is required");
  json::object body;
  body["name"] = name;
  body["vendor"] = vendor;
  if (const std::string& v = inv.Value("endpoint"); !v.empty()) body["endpoint"] = v;
  if (const std::string& v = inv.Value("api-key"); !v.empty()) body["api_key"] = v;
  body["default_model"] = model;
  // Zero means the member is left out: max-tokens 4096 with timeout 0 sends max_tokens and no
  // timeout_seconds. UpdateLLM treats zero differently.
  for (const auto& [flag, key] : {std::pair{"max-tokens", "max_tokens"},
                                  std::pair{"timeout", "timeout_seconds"},
                                  std::pair{"retries", "retry_count"}}) {
    if (const int64_t v = IntFlag(inv, flag); v != 0) body[key] = v;
  }
  // Sent even when false, so an LLM can be created inactive.
  body["is_active"] = BoolFlag(inv, "active");
  // The declared default of budget and rate-limit is 0, so neither member appears unless the user
  // gives another value.
  if (const double v = FloatFlag(inv, "budget"); v != 0) body["monthly_budget"] = v;
  if (const int64_t v = IntFlag(inv, "rate-limit"); v != 0) body["rate_limit_rpm"] = v;
  if (auto models = ListFlag(inv, "allowed-models"); !models.empty())
    body["allowed_models"] = StringList(models);
  // MakeRequest takes a pointer, so the body needs a named value that lives through the call. The
  // object is moved into it and must not be used afterwards.
  const json::value value(std::move(body));
  auto response = Wrapped(session.client.MakeRequest("POST", "/api/v1/llms", &value),
                          "failed to create LLM");
  if (!response) return std::unexpected(response.error());
  PrintConfirmation(session, *response);
  return PrintData(session, response->data);
}

// Sends just the fields the user gave, so the body is a partial one. The vendor is not among them,
// and the id comes from args[0], which relies on the command's rule of exactly one argument.
Result<void> UpdateLLM(Session& session, const Invocation& inv) {
  json::object body;
  // Strings are present when not empty; the others when given at all.
  for (const auto& [flag, key] :
       {std::pair{"name", "name"}, std::pair{"endpoint", "endpoint"},
        std::pair{"api-key", "api_key"}, std::pair{"model", "default_model"}}) {
    // A string flag given as "" counts as not given and leaves its member out.
    if (const std::string& v = inv.Value(flag); !v.empty()) body[key] = v;
  }
  // Changed tells a zero the user typed from a flag left alone. Giving retries as 0 sends
  // retry_count 0 here, where CreateLLM would drop it.
  for (const auto& [flag, key] : {std::pair{"max-tokens", "max_tokens"},
                                  std::pair{"timeout", "timeout_seconds"},
                                  std::pair{"retries", "retry_count"}}) {
    if (inv.Changed(flag)) body[key] = IntFlag(inv, flag);
  }
  // The flag's default is true, so without the Changed test an update of the name alone would also
  // send is_active true and could switch an inactive LLM back on.
  if (inv.Changed("active")) body["is_active"] = BoolFlag(inv, "active");
  if (inv.Changed("budget")) body["monthly_budget"] = FloatFlag(inv, "budget");
  if (inv.Changed("rate-limit")) body["rate_limit_rpm"] = IntFlag(inv, "rate-limit");
  // The list follows the rule for strings: it is sent when it has entries, whether or not the flag
  // was given.
  if (auto models = ListFlag(inv, "allowed-models"); !models.empty())
    body["allowed_models"] = StringList(models);
  const json::value value(std::move(body));
  auto response =
      Wrapped(session.client.MakeRequest("PUT", IdPath("/api/v1/llms/", inv.args[0]), &value),
              "failed to update LLM");
  if (!response) return std::unexpected(response.error());
  PrintConfirmation(session, *response);
  return PrintData(session, response->data);
}

// Reads the LLM's current list, adds or removes one id, and writes the
// whole list back. The server lists only active associations of active
// filters and plugins and its write replaces all of them, so inactive ones
// are dropped by any change made here.
Result<void> ChangeAssociation(Session& session, const Invocation& inv, const Association& kind,
                               bool add) {
  // Both arguments are taken by position, LLM first and then filter or plugin, and rely on the
  // rule of exactly two arguments set in NewLLMCommand.
  const std::string& llm_id = inv.args[0];
  const std::string& item_arg = inv.args[1];
  // One path serves the GET that reads the list and the PUT that replaces it.
  const std::string path = IdPath("/api/v1/llms/", llm_id, "/" + std::string(kind.plural));
  const std::string noun(kind.noun);
  auto current = Wrapped(session.client.MakeRequest("GET", path),
                         "failed to get current " + std::string(kind.plural));
  if (!current) return std::unexpected(current.error());
  std::vector<uint64_t> ids;
  // Data that is not an array, such as null, counts as an empty list: an add then writes just the
  // new id, and a remove fails with "is not associated".
  if (current->data.is_array()) {
    for (const json::value& item : current->data.get_array()) {
      // An entry that is no object or has no numeric id adds nothing to ids, so it is not part of
      // the list written back.
      if (!item.is_object()) continue;
      const json::value* id = item.get_object().if_contains("id");
      if (id == nullptr || !id->is_number()) continue;
      // A negative or oversized id names no row; it is skipped rather than
      // wrapped around into one.
      if (id->is_uint64()) {
        ids.push_back(id->get_uint64());
      } else if (id->is_int64()) {
        // Boost.JSON's parser stores 7 as int64 and turns to uint64 just for integers too large
        // for that, so ordinary ids come through here. Without the test, -1 would be cast to
        // 18446744073709551615.
        if (id->get_int64() >= 0) ids.push_back(static_cast<uint64_t>(id->get_int64()));
      } else if (const double d = id->get_double(); d >= 0 && d < 0x1p64) {
        // The bounds keep the cast defined. 0x1p64 is one more than the largest uint64_t and is
        // therefore excluded, and NaN fails the comparison. An id of 7.0 becomes 7.
        ids.push_back(static_cast<uint64_t>(d));
      }
    }
  }
  // The typed id has to fit 32 bits, while ids read from the server keep 64, so a larger one in
  // the list is written back unchanged. Parsing comes after the GET, so when both would fail the
  // user sees the error of the GET.
  const std::optional<uint32_t> wanted = ParseId32(item_arg);
  if (!wanted) return Fail("invalid " + noun + " ID: " + item_arg);
  // The iterator is used just for the two tests below; push_back and erase may invalidate it, so
  // it must not be read after them.
  const auto found = std::find(ids.begin(), ids.end(), *wanted);
  // Both refusals return before the PUT, so adding an id that is there or removing one that is not
  // leaves the server's list as it was.
  if (add) {
    if (found != ids.end())
      return Fail(noun + " " + item_arg + " is already associated with LLM " + llm_id);
    // The order read from the server is kept and the new id goes last: 4, 7 with 9 added becomes
    // 4, 7, 9.
    ids.push_back(*wanted);
  } else {
    if (found == ids.end())
      return Fail(noun + " " + item_arg + " is not associated with LLM " + llm_id);
    // Removes every copy of the id, not just the one found: 4, 7, 7 without 7 becomes 4.
    std::erase(ids, *wanted);
  }
  json::object body;
  // Only a remove can get here with no ids, since an add has just appended one. Taking away the
  // last filter sends filter_ids as null, not as an empty array.
  if (ids.empty()) {
    body[kind.member] = nullptr;
  } else {
    json::array list;
    for (uint64_t id : ids) list.emplace_back(id);
    body[kind.member] = std::move(list);
  }
  const json::value value(std::move(body));
  auto response = Wrapped(session.client.MakeRequest("PUT", path, &value),
                          std::string(add ? "failed to add " : "failed to remove ") + noun);
  if (!response) return std::unexpected(response.error());
  PrintConfirmation(session, *response);
  return {};
}

// Binds the kind and the direction, so that one function serves four commands with the signature
// an action needs. The kind is captured by reference and has to outlive the returned action, so
// pass kFilters or kPlugins and never a temporary.
Command::Action AssociationAction(const Association& kind, bool add) {
  return [&kind, add](Session& session, const Invocation& inv) {
    return ChangeAssociation(session, inv, kind, add);
  };
}

// Shared by create and update, so their help texts stay the same.
constexpr char kAllowedModelsHelp[] = "regex patterns for allowed models (e.g. gpt-4.*,claude-.*)";

}  // namespace

// Sends nothing itself; requests are made when an action runs. Actions look flags up by name, so a
// flag renamed here has to be renamed in its action too.
Command NewLLMCommand() {
  Command llm{.use = "llm",
              .short_help = "Manage LLM configurations",
              .long_help = "Manage LLM (Large Language Model) configurations in the pontrel.\n"
                           "\n"
                           "This command allows you to create, list, update, and delete LLM "
                           "configurations,\n"
                           "as well as view usage statistics for each LLM provider.",
              .help_on_unknown_word = true};
  // These rules are what lets the actions index args without testing its size: one covers args[0],
  // two covers args[0] and args[1].
  const ArgRule one{ArgRule::Kind::kExactly, 1};
  const ArgRule two{ArgRule::Kind::kExactly, 2};
  using T = Flag::Type;
  // Defaults are written as text and read back by type: "20" with T::kInt reaches ListLLMs through
  // IntFlag.
  llm.children.push_back(
      {.use = "list",
       .short_help = "List LLM configurations",
       .long_help = "List all LLM configurations with optional filtering by vendor and active "
                    "status.",
       .flags = {{.name = "vendor",
                  .help = "filter by vendor (openai, anthropic, google, vertex, ollama)"},
                 {.name = "active", .type = T::kBool, .default_value = "true",
                  .help = "filter by active status"},
                 {.name = "page", .type = T::kInt, .default_value = "1", .help = "page number"},
                 {.name = "limit", .type = T::kInt, .default_value = "20", .help = "items per page"},
                 {.name = "detailed", .type = T::kBool, .default_value = "false",
                  .help = "show all columns (default: compact view)"}},
       .action = &ListLLMs});
  // With the optional flags left alone, the defaults make CreateLLM send max_tokens 4096,
  // timeout_seconds 30, retry_count 3 and is_active true, but no budget or rate limit, because
  // those are zero.
  llm.children.push_back(
      {.use = "create",
       .short_help = "Create a new LLM configuration",
       .long_help = "Create a new LLM configuration with the specified parameters.",
       .flags = {{.name = "name", .help = "LLM name (required)", .required = true},
                 {.name = "vendor",
                  .help = "LLM vendor: openai, anthropic, google, vertex, ollama (required)",
                  .required = true},
                 {.name = "endpoint", .help = "API endpoint URL (required for ollama)"},
                 {.name = "api-key", .help = "API key (required for openai, anthropic)"},
                 {.name = "model", .help = "default model name (required)", .required = true},
                 {.name = "max-tokens", .type = T::kInt, .default_value = "4096",
                  .help = "maximum tokens per request"},
                 {.name = "timeout", .type = T::kInt, .default_value = "30",
                  .help = "request timeout in seconds"},
                 {.name = "retries", .type = T::kInt, .default_value = "3",
                  .help = "retry count for failed requests"},
                 {.name = "active", .type = T::kBool, .default_value = "true",
                  .help = "whether LLM is active"},
                 {.name = "budget", .type = T::kFloat, .default_value = "0",
                  .help = "monthly budget limit"},
                 {.name = "rate-limit", .type = T::kInt, .default_value = "0",
                  .help = "requests per minute limit"},
                 {.name = "allowed-models", .type = T::kStrings, .help = kAllowedModelsHelp}},
       .action = &CreateLLM});
  llm.children.push_back({.use = "get <id>",
                          .short_help = "Get LLM configuration by ID",
                          .long_help =
                              "Retrieve detailed information about a specific LLM configuration.",
                          .args = one,
                          .action = [](Session& session, const Invocation& inv) {
                            return GetAndPrint(session, IdPath("/api/v1/llms/", inv.args[0]),
                                             "failed to get LLM");
                          }});
  // The defaults of these flags do not get into the body, since UpdateLLM sends numbers and active
  // only when they were given. That is why the zeros here can differ from the defaults of create.
  llm.children.push_back(
      {.use = "update <id>",
       .short_help = "Update LLM configuration",
       .long_help = "Update an existing LLM configuration with new parameters.",
       .flags = {{.name = "name", .help = "LLM name"},
                 {.name = "endpoint", .help = "API endpoint URL"},
                 {.name = "api-key", .help = "API key"},
                 {.name = "model", .help = "default model name"},
                 {.name = "max-tokens", .type = T::kInt, .default_value = "0",
                  .help = "maximum tokens per request"},
                 {.name = "timeout", .type = T::kInt, .default_value = "0",
                  .help = "request timeout in seconds"},
                 {.name = "retries", .type = T::kInt, .default_value = "0",
                  .help = "retry count for failed requests"},
                 {.name = "active", .type = T::kBool, .default_value = "true",
                  .help = "whether LLM is active"},
                 {.name = "budget", .type = T::kFloat, .default_value = "0",
                  .help = "monthly budget limit"},
                 {.name = "rate-limit", .type = T::kInt, .default_value = "0",
                  .help = "requests per minute limit"},
                 {.name = "allowed-models", .type = T::kStrings, .help = kAllowedModelsHelp}},
       .args = one,
       .action = &UpdateLLM});
  // The lambda names its return type because its returns differ in type, an unexpected error and
  // an empty result, and none could be deduced. On success just the confirmation is printed, not
  // the data.
  llm.children.push_back(
      {.use = "delete <id>",
       .short_help = "Delete LLM configuration",
       .long_help = "Delete (soft delete) an LLM configuration. This will disable the LLM but "
                    "preserve historical data.",
       .args = one,
       .action = [](Session& session, const Invocation& inv) -> Result<void> {
         auto response = Wrapped(
             session.client.MakeRequest("DELETE", IdPath("/api/v1/llms/", inv.args[0])),
             "failed to delete LLM");
         if (!response) return std::unexpected(response.error());
         PrintConfirmation(session, *response);
         return {};
       }});
  llm.children.push_back({.use = "stats <id>",
                          .short_help = "Get LLM usage statistics",
                          .long_help = "Retrieve usage statistics for a specific LLM including "
                                       "request counts, token usage, and costs.",
                          .args = one,
                          .action = [](Session& session, const Invocation& inv) {
                            return GetAndPrint(session,
                                             IdPath("/api/v1/llms/", inv.args[0], "/stats"),
                                             "failed to get LLM stats");
                          }});
  // Reads the same route that add-filter and remove-filter start from, so it shows the list they
  // would change.
  llm.children.push_back({.use = "filters <llm-id>",
                          .short_help = "Show filters associated with an LLM",
                          .long_help = "Display all filters currently associated with a "
                                       "specific LLM.",
                          .args = one,
                          .action = [](Session& session, const Invocation& inv) {
                            return GetAndPrint(session,
                                             IdPath("/api/v1/llms/", inv.args[0], "/filters"),
                                             "failed to get LLM filters");
                          }});
  llm.children.push_back({.use = "add-filter <llm-id> <filter-id>",
                          .short_help = "Add a filter to an LLM",
                          .long_help = "Associate a filter with an LLM. The filter will be "
                                       "applied to all requests to this LLM.",
                          .args = two,
                          .action = AssociationAction(kFilters, true)});
  // Differs from add-filter only in the false passed on, which selects the erase branch and the
  // "failed to remove" text.
  llm.children.push_back({.use = "remove-filter <llm-id> <filter-id>",
                          .short_help = "Remove a filter from an LLM",
                          .long_help = "Remove filter association from an LLM.",
                          .args = two,
                          .action = AssociationAction(kFilters, false)});
  llm.children.push_back({.use = "plugins <llm-id>",
                          .short_help = "Show plugins associated with an LLM",
                          .long_help = "Display all plugins currently associated with a "
                                       "specific LLM, ordered by execution order.",
                          .args = one,
                          .action = [](Session& session, const Invocation& inv) {
                            return GetAndPrint(session,
                                             IdPath("/api/v1/llms/", inv.args[0], "/plugins"),
                                             "failed to get LLM plugins");
                          }});
  // Works as add-filter does, with kPlugins supplying the "/plugins" route and the plugin_ids
  // member.
  llm.children.push_back({.use = "add-plugin <llm-id> <plugin-id>",
                          .short_help = "Add a plugin to an LLM",
                          .long_help = "Associate a plugin with an LLM. The plugin will be "
                                       "executed during requests to this LLM.",
                          .args = two,
                          .action = AssociationAction(kPlugins, true)});
  llm.children.push_back({.use = "remove-plugin <llm-id> <plugin-id>",
                          .short_help = "Remove a plugin from an LLM",
                          .long_help = "Remove plugin association from an LLM.",
                          .args = two,
                          .action = AssociationAction(kPlugins, false)});
  return llm;
}

}  // namespace pontrel::ptl
