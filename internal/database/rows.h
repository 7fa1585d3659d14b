/*
 * Plain value types carry one database row each between the SQL side and the JSON side, with
 * almost no behaviour of their own. After each struct, BOOST_DESCRIBE_STRUCT records its members
 * for compile-time reflection, and PONTREL_JSON_FIELDS, where present, adjusts how some of them
 * appear in JSON. A new column therefore needs the member, its entry in the described list and, if
 * its key differs, an entry in the field table. Rows hold related rows by value, so definition
 * order matters: a row held directly in an optional must already be complete, while one held in a
 * vector may be only declared.
 */
#pragma once
// The rows of the gateway's own database, one struct per table.
//
// Members are named after their columns; the JSON keys, which the
// management API returns and which mostly differ from the column names
// ("ID", "AppID", "CPT"), are in the field table after each struct.
// Relations are the optional members: empty until loaded (and then written
// as null), filled by a preload of the Repository or the mapper. A loaded
// list is an empty vector when nothing matched, except for the relations
// whose JSON key is left out when empty (Filter::llms, Tool::apps, ...),
// which then stay unset.
//
// Times are UTC; nullable columns are std::optional; a JSON column keeps its
// document as text (Json); bytes columns are base64 in JSON.

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/fields.h"
#include "platform/sql/database.h"

namespace boost::json {
class value;
}

namespace pontrel::internal::database {

using Time = platform::sql::Time;
using Bytes = platform::json::Bytes;

// A JSON document stored in a "json" column, kept as its text. Empty text
// stands for no document: NULL in the database, null in JSON output.
struct Json {
  // Nothing checks this text when it is assigned. Text that does not parse is noticed only on use:
  // PontrelWriteJson then writes null, and Plugin::GetServiceScopes returns an empty list.
  std::string text;
  // Tests for the absence of a document, not for an empty one: the texts {}, [] and null all have
  // characters in them, so they count as present.
  bool empty() const { return text.empty(); }
  // Compares the text character by character, not the documents. {"a":1} and {"a": 1} are unequal
  // because of the space, and so are two objects whose keys stand in a different order.
  friend bool operator==(const Json&, const Json&) = default;
};
// The document itself goes into JSON output, not a quoted string.
void PontrelWriteJson(std::string& out, const Json& v);
// Turns a JSON null into empty text, so null survives a read followed by a write. Any other value,
// whether object, list, number or string, is accepted and serialised again by WriteOrdered;
// spacing from the input is lost, since the parsed value no longer has it. The kind of document is
// not checked, so a column that needs a list must be checked where it is used.
Status PontrelReadJson(const boost::json::value& v, Json& out);

// LLM and App hold lists of each other, so neither could be defined first without these
// declarations. std::vector can be a member while its element type is still incomplete;
// std::optional of a bare struct cannot.
struct LLM;
struct App;
struct Credential;
struct APIToken;
struct BudgetUsage;
struct AnalyticsEvent;
struct Filter;
struct Plugin;
struct Tool;
struct Datasource;
struct ModelPool;
struct PoolVendor;
struct ModelMapping;

// The lists of apps, filters and plugins are links to other tables, whose id pairs are carried by
// AppLLM, LLMFilter and LLMPlugin. Settings that belong to one such pair are in those link rows,
// not here.
struct LLM {
  uint64_t id = 0;
  // The braces give a definite default value, not an absent one. A row built in code has to be
  // given its times; nothing in the struct fills them.
  Time created_at{};
  Time updated_at{};
  // Optional so that a missing time can be told from a real one; test it before dereferencing, as
  // reading an unset optional is undefined behaviour.
  std::optional<Time> deleted_at;
  std::string name;
  std::string slug;
  std::string vendor;
  std::string endpoint;
  // Holds the text as it is stored; the row itself neither encrypts nor decrypts, so code that
  // needs the plain key has to convert it first.
  std::string api_key_encrypted;
  std::string default_model;
  int64_t max_tokens = 0;
  int64_t timeout_seconds = 0;
  int64_t retry_count = 0;
  bool is_active = false;
  double monthly_budget = 0;
  int64_t rate_limit_rpm = 0;
  Json metadata;
  Json governed_metadata;
  Json allowed_models;
  Json failover;
  std::string auth_mechanism;
  Json auth_config;
  // The trailing underscore is needed because namespace is a C++ keyword. The field tables map it
  // back, but not to one spelling: it is "namespace" here and "Namespace" in APIToken, ModelPrice
  // and EdgeInstance, so do not copy an entry from one table to another unchecked.
  std::string namespace_;
  bool dont_log_bodies = false;

  // Relations are independent copies, not references. Copying an LLM copies each loaded list with
  // everything nested in it, and changing an App in this list leaves other copies of the same App
  // as they were.
  std::optional<std::vector<App>> apps;
  std::optional<std::vector<Filter>> filters;
  std::optional<std::vector<Plugin>> plugins;
  std::optional<std::vector<BudgetUsage>> usage;
  std::optional<std::vector<AnalyticsEvent>> events;
};
// The empty parentheses say that there are no base classes. A misspelled name in the list fails to
// compile, but a member left out compiles silently and stays invisible to code that walks the
// description. Boost.Describe keeps the order given here, so moving a name also changes the order
// in which such code meets the members.
BOOST_DESCRIBE_STRUCT(LLM, (),
                      (id, created_at, updated_at, deleted_at, name, slug, vendor, endpoint,
                       api_key_encrypted, default_model, max_tokens, timeout_seconds, retry_count,
                       is_active, monthly_budget, rate_limit_rpm, metadata, governed_metadata,
                       allowed_models, failover, auth_mechanism, auth_config, namespace_,
                       dont_log_bodies, apps, filters, plugins, usage, events))
PONTREL_JSON_FIELDS(LLM, {"id", "ID"}, {"created_at", "CreatedAt"}, {"updated_at", "UpdatedAt"},
                    {"deleted_at", "DeletedAt"}, {"namespace_", "namespace"}, {"apps", "Apps"},
                    {"filters", "Filters"}, {"plugins", "Plugins"}, {"usage", "Usage"},
                    {"events", "Events"})

struct App {
  uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
  std::string name;
  std::string description;
  std::string owner_email;
  // A plain number, so no user can only be expressed as 0; the optional ids in BudgetUsage and
  // AnalyticsEvent can be truly absent.
  uint64_t user_id = 0;
  bool is_active = false;
  double monthly_budget = 0;
  // Unset is different from a default Time: code that works out a budget period has to handle the
  // missing date as a case of its own.
  std::optional<Time> budget_start_date;
  int64_t budget_reset_day = 0;
  int64_t rate_limit_rpm = 0;
  Json allowed_ips;
  Json metadata;
  Json plugin_resources_json;
  std::string namespace_;

  // Credential and APIToken each can hold an App in turn. This cannot become an endless cycle,
  // because each level is a separate value and nesting ends where a relation is unset.
  std::optional<std::vector<Credential>> credentials;
  std::optional<std::vector<APIToken>> tokens;
  std::optional<std::vector<LLM>> llms;
  std::optional<std::vector<Tool>> tools;
  std::optional<std::vector<Datasource>> datasources;
  std::optional<std::vector<BudgetUsage>> budget_usage;
  std::optional<std::vector<AnalyticsEvent>> events;
};
BOOST_DESCRIBE_STRUCT(App, (),
                      (id, created_at, updated_at, deleted_at, name, description, owner_email,
                       user_id, is_active, monthly_budget, budget_start_date, budget_reset_day,
                       rate_limit_rpm, allowed_ips, metadata, plugin_resources_json, namespace_,
                       credentials, tokens, llms, tools, datasources, budget_usage, events))
PONTREL_JSON_FIELDS(App, {"id", "ID"}, {"created_at", "CreatedAt"}, {"updated_at", "UpdatedAt"},
                    {"deleted_at", "DeletedAt"}, {"namespace_", "namespace"},
                    {"credentials", "Credentials"}, {"tokens", "Tokens"}, {"llms", "LLMs"},
                    {"tools", "Tools"}, {"datasources", "Datasources"},
                    {"budget_usage", "BudgetUsage"}, {"events", "Events"})

struct Filter {
  uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
  std::string name;
  std::string description;
  std::string script;
  bool response_filter = false;
  bool is_active = false;
  // LLMFilter has an order_index and an is_active of its own for one LLM and filter pair; changing
  // these members does not change those.
  int64_t order_index = 0;
  std::string namespace_;

  // Since this list stays unset when nothing matched, an unset value here does not tell whether
  // the relation was loaded at all. The lists of LLM and App do tell the two cases apart.
  std::optional<std::vector<LLM>> llms;
};
BOOST_DESCRIBE_STRUCT(Filter, (),
                      (id, created_at, updated_at, deleted_at, name, description, script,
                       response_filter, is_active, order_index, namespace_, llms))
PONTREL_JSON_FIELDS(Filter, {"namespace_", "namespace"}, {"llms", kOmitEmpty})

struct Plugin {
  uint64_t id = 0;
  std::string name;
  std::string description;
  std::string command;
  std::string checksum;
  Json config;
  // A single hook type as text, next to hook_types, which holds a JSON document. Nothing in the
  // struct keeps the two in step, so code that changes one must consider the other.
  std::string hook_type;
  Json hook_types;
  bool hook_types_customized = false;
  bool is_active = false;
  // Must be a JSON list made up of strings only. One item of another kind voids the whole list:
  // for ["a", 5], GetServiceScopes collects a, meets 5 and returns nothing, so the plugin ends up
  // with no scope instead of a partial set.
  Json service_scopes;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
  std::string namespace_;

  std::optional<std::vector<LLM>> llms;

  // The parsed service_scopes list; empty when the column is empty or is not
  // a JSON list of texts.
  std::vector<std::string> GetServiceScopes() const;
  // True for ["a"]; false for [], null, {"a":1} and unparsable text, which all give an empty list.
  // The column is parsed anew on each call, here and in HasServiceScope, so a changed
  // service_scopes takes effect at once, but code testing many scopes should fetch the list once.
  bool HasServiceAccess() const { return !GetServiceScopes().empty(); }
  // Exact, case-sensitive match against the parsed list.
  bool HasServiceScope(std::string_view scope) const;
};
BOOST_DESCRIBE_STRUCT(Plugin, (),
                      (id, name, description, command, checksum, config, hook_type, hook_types,
                       hook_types_customized, is_active, service_scopes, created_at, updated_at,
                       deleted_at, namespace_, llms))
PONTREL_JSON_FIELDS(Plugin, {"namespace_", "namespace"}, {"llms", kOmitEmpty})

struct Tool {
  uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
  std::string name;
  std::string slug;
  std::string description;
  std::string tool_type;
  std::string oas_spec;
  // A plain string, not Json, so JSON output carries it as a quoted text even if its content
  // happens to look like a document. Changing the type would change what API clients receive.
  std::string available_operations;
  int64_t privacy_score = 0;
  std::string auth_key_encrypted;
  std::string auth_schema_name;
  // Named active, as in Datasource, where LLM, App, Filter and Plugin have is_active. Members
  // follow the column names, so making them alike here would break the match with the table.
  bool active = false;
  std::string namespace_;
  Json governed_metadata;

  // Both lists are left out of the JSON when empty, so a reader of the answer must accept a
  // missing key as well as a filled list.
  std::optional<std::vector<Filter>> filters;
  std::optional<std::vector<App>> apps;
};
BOOST_DESCRIBE_STRUCT(Tool, (),
                      (id, created_at, updated_at, deleted_at, name, slug, description, tool_type,
                       oas_spec, available_operations, privacy_score, auth_key_encrypted,
                       auth_schema_name, active, namespace_, governed_metadata, filters, apps))
PONTREL_JSON_FIELDS(Tool, {"id", "ID"}, {"created_at", "CreatedAt"}, {"updated_at", "UpdatedAt"},
                    {"deleted_at", "DeletedAt"}, {"namespace_", "namespace"},
                    {"filters", kOmitEmpty}, {"apps", kOmitEmpty})

struct Datasource {
  uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
  std::string name;
  std::string short_description;
  std::string long_description;
  std::string icon;
  std::string url;
  int64_t privacy_score = 0;
  std::string db_source_type;
  std::string db_conn_string_encrypted;
  std::string db_conn_api_key_encrypted;
  std::string db_name;
  std::string embed_vendor;
  std::string embed_url;
  std::string embed_api_key_encrypted;
  std::string embed_model;
  bool active = false;
  std::string namespace_;
  Json governed_metadata;

  // The links behind this list are AppDatasource rows, which hold just the two ids and a creation
  // time.
  std::optional<std::vector<App>> apps;
};
BOOST_DESCRIBE_STRUCT(Datasource, (),
                      (id, created_at, updated_at, deleted_at, name, short_description,
                       long_description, icon, url, privacy_score, db_source_type,
                       db_conn_string_encrypted, db_conn_api_key_encrypted, db_name, embed_vendor,
                       embed_url, embed_api_key_encrypted, embed_model, active, namespace_,
                       governed_metadata, apps))
PONTREL_JSON_FIELDS(Datasource, {"id", "ID"}, {"created_at", "CreatedAt"},
                    {"updated_at", "UpdatedAt"}, {"deleted_at", "DeletedAt"},
                    {"namespace_", "namespace"}, {"apps", kOmitEmpty})

struct Credential {
  uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
  // The stored reference to the owner. It is separate from the app member below: assigning a
  // loaded App does not update this id, and changing the id leaves an already loaded App in place.
  uint64_t app_id = 0;
  std::string key_id;
  std::string secret_hash;
  std::string name;
  bool is_active = false;
  // No expiry when unset. The struct has no check of its own, so the caller compares the time and
  // must test for a value first.
  std::optional<Time> expires_at;
  std::optional<Time> last_used_at;

  // Held directly in an optional, which needs the complete type; this is why Credential is defined
  // after App, while App refers back through a vector.
  std::optional<App> app;
};
BOOST_DESCRIBE_STRUCT(Credential, (),
                      (id, created_at, updated_at, deleted_at, app_id, key_id, secret_hash, name,
                       is_active, expires_at, last_used_at, app))
PONTREL_JSON_FIELDS(Credential, {"id", "ID"}, {"created_at", "CreatedAt"},
                    {"updated_at", "UpdatedAt"}, {"deleted_at", "DeletedAt"},
                    {"app_id", "AppID"}, {"key_id", "KeyID"}, {"secret_hash", "SecretHash"},
                    {"name", "Name"}, {"is_active", "IsActive"}, {"expires_at", "ExpiresAt"},
                    {"last_used_at", "LastUsedAt"}, {"app", "App"})

struct APIToken {
  uint64_t id = 0;
  // SHA-256 digest of the token value, 64 lower-case hex characters.
  std::string token;
  std::string name;
  uint64_t app_id = 0;
  // Kept as a JSON document and not parsed by this struct; empty text stands for no document,
  // which is not the same as the empty list [].
  Json scopes;
  bool is_active = false;
  std::optional<Time> expires_at;
  std::optional<Time> last_used_at;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
  std::string namespace_;

  std::optional<App> app;
};
BOOST_DESCRIBE_STRUCT(APIToken, (),
                      (id, token, name, app_id, scopes, is_active, expires_at, last_used_at,
                       created_at, updated_at, deleted_at, namespace_, app))
PONTREL_JSON_FIELDS(APIToken, {"id", "ID"}, {"token", "Token"}, {"name", "Name"},
                    {"app_id", "AppID"}, {"scopes", "Scopes"}, {"is_active", "IsActive"},
                    {"expires_at", "ExpiresAt"}, {"last_used_at", "LastUsedAt"},
                    {"created_at", "CreatedAt"}, {"updated_at", "UpdatedAt"},
                    {"deleted_at", "DeletedAt"}, {"namespace_", "Namespace"}, {"app", "App"})

struct AppLLM {
  // A link row without an id of its own, found by its pair of ids. It carries settings for one App
  // on one LLM, apart from the settings in either of those rows.
  uint64_t app_id = 0;
  uint64_t llm_id = 0;
  bool is_active = false;
  // Not optional, so a budget of 0 and a budget that was never filled in look the same.
  double custom_budget = 0;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(AppLLM, (), (app_id, llm_id, is_active, custom_budget, created_at))
PONTREL_JSON_FIELDS(AppLLM, {"app_id", "AppID"}, {"llm_id", "LLMID"}, {"is_active", "IsActive"},
                    {"custom_budget", "CustomBudget"}, {"created_at", "CreatedAt"})

struct ModelPrice {
  uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
  std::string model_name;
  std::string vendor;
  // The prices are four separate numbers, each starting at 0; the struct does not derive one from
  // another, so a price left unfilled reads as zero.
  double cpt = 0;
  double cpit = 0;
  double cache_write_pt = 0;
  double cache_read_pt = 0;
  std::string currency;
  std::string namespace_;
};
BOOST_DESCRIBE_STRUCT(ModelPrice, (),
                      (id, created_at, updated_at, deleted_at, model_name, vendor, cpt, cpit,
                       cache_write_pt, cache_read_pt, currency, namespace_))
PONTREL_JSON_FIELDS(ModelPrice, {"id", "ID"}, {"created_at", "CreatedAt"},
                    {"updated_at", "UpdatedAt"}, {"deleted_at", "DeletedAt"},
                    {"model_name", "ModelName"}, {"vendor", "Vendor"}, {"cpt", "CPT"},
                    {"cpit", "CPIT"}, {"cache_write_pt", "CacheWritePT"},
                    {"cache_read_pt", "CacheReadPT"}, {"currency", "Currency"},
                    {"namespace_", "Namespace"})

struct BudgetUsage {
  uint64_t id = 0;
  uint64_t app_id = 0;
  // Unset when the usage is not tied to one LLM. Test it before use, and do not replace it with 0,
  // which would be a set value.
  std::optional<uint64_t> llm_id;
  Time period_start{};
  Time period_end{};
  int64_t tokens_used = 0;
  int64_t requests_count = 0;
  // For example, 12500 stands for 1.25 units of the currency. Divide by 10000 before showing it or
  // comparing it with an amount in whole units.
  double total_cost = 0;  // ten-thousandths of the currency unit
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  Time created_at{};
  Time updated_at{};

  std::optional<App> app;
  std::optional<LLM> llm;
};
BOOST_DESCRIBE_STRUCT(BudgetUsage, (),
                      (id, app_id, llm_id, period_start, period_end, tokens_used, requests_count,
                       total_cost, prompt_tokens, completion_tokens, created_at, updated_at, app,
                       llm))
PONTREL_JSON_FIELDS(BudgetUsage, {"id", "ID"}, {"app_id", "AppID"}, {"llm_id", "LLMID"},
                    {"period_start", "PeriodStart"}, {"period_end", "PeriodEnd"},
                    {"tokens_used", "TokensUsed"}, {"requests_count", "RequestsCount"},
                    {"total_cost", "TotalCost"}, {"prompt_tokens", "PromptTokens"},
                    {"completion_tokens", "CompletionTokens"}, {"created_at", "CreatedAt"},
                    {"updated_at", "UpdatedAt"}, {"app", "App"}, {"llm", "LLM"})

struct AnalyticsEvent {
  uint64_t id = 0;
  std::string request_id;
  uint64_t app_id = 0;
  // A zero LLM or credential id means none and is stored as NULL.
  std::optional<uint64_t> llm_id;
  std::optional<uint64_t> credential_id;
  // Unlike the two optional ids above, this has no unset state, so 0 stays a number in the row.
  uint64_t user_id = 0;
  std::string name;
  std::string vendor;
  std::string interaction_type;
  int64_t choices = 0;
  int64_t tool_calls = 0;
  std::string chat_id;
  std::string currency;
  std::string endpoint;
  std::string method;
  int64_t status_code = 0;
  // The token counts are stored side by side and not computed from each other; whoever fills the
  // row must set total_tokens too, as nothing here adds them up.
  int64_t prompt_tokens = 0;
  int64_t response_tokens = 0;
  int64_t total_tokens = 0;
  int64_t cache_write_prompt_tokens = 0;
  int64_t cache_read_prompt_tokens = 0;
  // Same unit as BudgetUsage::total_cost, so values can be added to it without scaling: events of
  // 25 and 75 add up to 100, which is 0.01 of the currency unit.
  double cost = 0;  // ten-thousandths of the currency unit
  int64_t total_time_ms = 0;
  std::string error_message;
  // Goes into JSON output as a nested document, while the request and response bodies below are
  // plain strings and come out quoted, even when they hold JSON.
  Json metadata;
  std::string request_body;
  std::string response_body;
  std::string router_slug;
  std::string router_pool_name;
  std::string router_source_model;
  std::string router_target_model;
  std::string router_selection_algo;
  // Absent when no other LLM came before; failover_attempt is a separate plain counter and does
  // not become unset with it.
  std::optional<uint64_t> failover_from_llm_id;
  int64_t failover_attempt = 0;
  Time time_stamp{};
  Time created_at{};

  // These three are held directly, so App, LLM and Credential must all be defined above this
  // struct.
  std::optional<App> app;
  std::optional<LLM> llm;
  std::optional<Credential> credential;
};
BOOST_DESCRIBE_STRUCT(AnalyticsEvent, (),
                      (id, request_id, app_id, llm_id, credential_id, user_id, name, vendor,
                       interaction_type, choices, tool_calls, chat_id, currency, endpoint, method,
                       status_code, prompt_tokens, response_tokens, total_tokens,
                       cache_write_prompt_tokens, cache_read_prompt_tokens, cost, total_time_ms,
                       error_message, metadata, request_body, response_body, router_slug,
                       router_pool_name, router_source_model, router_target_model,
                       router_selection_algo, failover_from_llm_id, failover_attempt, time_stamp,
                       created_at, app, llm, credential))
PONTREL_JSON_FIELDS(AnalyticsEvent, {"id", "ID"}, {"request_id", "RequestID"},
                    {"app_id", "AppID"}, {"llm_id", "LLMID"}, {"credential_id", "CredentialID"},
                    {"user_id", "UserID"}, {"name", "Name"}, {"vendor", "Vendor"},
                    {"interaction_type", "InteractionType"}, {"choices", "Choices"},
                    {"tool_calls", "ToolCalls"}, {"chat_id", "ChatID"}, {"currency", "Currency"},
                    {"endpoint", "Endpoint"}, {"method", "Method"}, {"status_code", "StatusCode"},
                    {"prompt_tokens", "PromptTokens"}, {"response_tokens", "ResponseTokens"},
                    {"total_tokens", "TotalTokens"},
                    {"cache_write_prompt_tokens", "CacheWritePromptTokens"},
                    {"cache_read_prompt_tokens", "CacheReadPromptTokens"}, {"cost", "Cost"},
                    {"total_time_ms", "TotalTimeMS"}, {"error_message", "ErrorMessage"},
                    {"metadata", "Metadata"}, {"request_body", "RequestBody"},
                    {"response_body", "ResponseBody"}, {"router_slug", "RouterSlug"},
                    {"router_pool_name", "RouterPoolName"},
                    {"router_source_model", "RouterSourceModel"},
                    {"router_target_model", "RouterTargetModel"},
                    {"router_selection_algo", "RouterSelectionAlgo"},
                    {"failover_from_llm_id", "FailoverFromLLMID"},
                    {"failover_attempt", "FailoverAttempt"}, {"time_stamp", "TimeStamp"},
                    {"created_at", "CreatedAt"}, {"app", "App"}, {"llm", "LLM"},
                    {"credential", "Credential"})

struct LLMFilter {
  uint64_t llm_id = 0;
  uint64_t filter_id = 0;
  // Applies to this one pairing; the filter's own is_active is a separate flag, and nothing here
  // combines the two.
  bool is_active = false;
  int64_t order_index = 0;
  Time created_at{};
};
// With no field table after it, this struct has no renamed keys, and namespace-style or
// capitalised keys used by other rows do not apply.
BOOST_DESCRIBE_STRUCT(LLMFilter, (), (llm_id, filter_id, is_active, order_index, created_at))

struct LLMPlugin {
  uint64_t llm_id = 0;
  uint64_t plugin_id = 0;
  int64_t order_index = 0;
  bool is_active = false;
  // Sits beside Plugin::config as a second document for one LLM. The struct does not merge them;
  // empty text means that no override is stored.
  Json config_override;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(LLMPlugin, (),
                      (llm_id, plugin_id, order_index, is_active, config_override, created_at))

struct PluginKV {
  uint64_t id = 0;
  std::string key;
  Bytes value;
  uint64_t plugin_id = 0;
  // Leave it unset for an entry that does not expire. A default Time is a set value and would be
  // compared with the clock like any other.
  std::optional<Time> expire_at;
  Time created_at{};
  Time updated_at{};

  std::optional<Plugin> plugin;

  // False without an expiry; else true once expire_at lies strictly before
  // `now`.
  bool IsExpired(Time now) const { return expire_at && *expire_at < now; }
  // Reads the system clock and passes the result to the overload above. An entry expiring at
  // 12:00:00 is still valid at exactly that instant and expired one tick later. When testing many
  // entries, take the time once and use the overload, so that all are judged by the same instant.
  // As the system clock can be set back, an expired entry may later count as valid again.
  bool IsExpired() const;
};
BOOST_DESCRIBE_STRUCT(PluginKV, (),
                      (id, key, value, plugin_id, expire_at, created_at, updated_at, plugin))
PONTREL_JSON_FIELDS(PluginKV, {"id", "ID"}, {"key", "Key"}, {"value", "Value"},
                    {"plugin_id", "PluginID"}, {"expire_at", "ExpireAt"},
                    {"created_at", "CreatedAt"}, {"updated_at", "UpdatedAt"},
                    {"plugin", "Plugin"})

struct EdgeInstance {
  uint64_t id = 0;
  std::string edge_id;
  std::string namespace_;
  std::string version;
  std::string build_hash;
  Json metadata;
  // Unset if no heartbeat is recorded, so code that measures the age of an instance needs a
  // separate branch for that case.
  std::optional<Time> last_heartbeat;
  std::string status;
  std::string session_id;
  Time created_at{};
  Time updated_at{};
};
BOOST_DESCRIBE_STRUCT(EdgeInstance, (),
                      (id, edge_id, namespace_, version, build_hash, metadata, last_heartbeat,
                       status, session_id, created_at, updated_at))
PONTREL_JSON_FIELDS(EdgeInstance, {"id", "ID"}, {"edge_id", "EdgeID"},
                    {"namespace_", "Namespace"}, {"version", "Version"},
                    {"build_hash", "BuildHash"}, {"metadata", "Metadata"},
                    {"last_heartbeat", "LastHeartbeat"}, {"status", "Status"},
                    {"session_id", "SessionID"}, {"created_at", "CreatedAt"},
                    {"updated_at", "UpdatedAt"})

struct ControlPayload {
  uint64_t id = 0;
  uint64_t plugin_id = 0;
  Bytes payload;
  std::string correlation_id;
  Json metadata;
  // The flag and sent_at are not tied together by the struct; code that marks a payload as sent
  // has to set both.
  bool sent = false;
  std::optional<Time> sent_at;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(ControlPayload, (),
                      (id, plugin_id, payload, correlation_id, metadata, sent, sent_at, created_at))
PONTREL_JSON_FIELDS(ControlPayload, {"id", "ID"}, {"plugin_id", "PluginID"},
                    {"payload", "Payload"}, {"correlation_id", "CorrelationID"},
                    {"metadata", "Metadata"}, {"sent", "Sent"}, {"sent_at", "SentAt"},
                    {"created_at", "CreatedAt"})

struct SyncState {
  uint64_t id = 0;
  std::string topic;
  // Unsigned, so compare before subtracting: 3 minus 5 wraps round to a huge number instead of
  // giving -2.
  uint64_t sequence_number = 0;
  Time last_sync_at{};
  Time created_at{};
  Time updated_at{};
};
BOOST_DESCRIBE_STRUCT(SyncState, (),
                      (id, topic, sequence_number, last_sync_at, created_at, updated_at))
PONTREL_JSON_FIELDS(SyncState, {"id", "ID"}, {"topic", "Topic"},
                    {"sequence_number", "SequenceNumber"}, {"last_sync_at", "LastSyncAt"},
                    {"created_at", "CreatedAt"}, {"updated_at", "UpdatedAt"})

struct ModelMapping {
  uint64_t id = 0;
  // Refers to the PoolVendor row that lists this mapping, not to the vendor text of an LLM.
  uint64_t vendor_id = 0;
  std::string source_model;
  std::string target_model;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
};
BOOST_DESCRIBE_STRUCT(ModelMapping, (),
                      (id, vendor_id, source_model, target_model, created_at, updated_at,
                       deleted_at))

struct PoolVendor {
  uint64_t id = 0;
  uint64_t pool_id = 0;
  uint64_t llm_id = 0;
  // A copy of the slug beside llm_id. It does not follow a change to the slug in the LLM row, so
  // the two can differ.
  std::string llm_slug;
  int64_t weight = 0;
  bool is_active = false;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;

  // The JSON treats the two relations differently: an unset llm loses its key, while unset
  // mappings are written as null.
  std::optional<LLM> llm;
  std::optional<std::vector<ModelMapping>> mappings;
};
BOOST_DESCRIBE_STRUCT(PoolVendor, (),
                      (id, pool_id, llm_id, llm_slug, weight, is_active, created_at, updated_at,
                       deleted_at, llm, mappings))
PONTREL_JSON_FIELDS(PoolVendor, {"llm", kOmitEmpty})

struct ModelPool {
  uint64_t id = 0;
  uint64_t router_id = 0;
  std::string name;
  std::string model_pattern;
  std::string selection_algorithm;
  int64_t priority = 0;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;

  // Pools, vendors and mappings nest by value, so a loaded router holds its whole tree, and
  // replacing this list discards the mappings beneath it as well.
  std::optional<std::vector<PoolVendor>> vendors;
};
BOOST_DESCRIBE_STRUCT(ModelPool, (),
                      (id, router_id, name, model_pattern, selection_algorithm, priority,
                       created_at, updated_at, deleted_at, vendors))

struct ModelRouter {
  uint64_t id = 0;
  std::string name;
  std::string slug;
  std::string description;
  std::string api_compat;
  bool is_active = false;
  std::string namespace_;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;

  std::optional<std::vector<ModelPool>> pools;
};
BOOST_DESCRIBE_STRUCT(ModelRouter, (),
                      (id, name, slug, description, api_compat, is_active, namespace_, created_at,
                       updated_at, deleted_at, pools))
PONTREL_JSON_FIELDS(ModelRouter, {"namespace_", "namespace"})

struct OAuthClientEdge {
  uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
  std::string client_id;
  std::string client_secret;
  std::string client_name;
  // One string even though it may name several addresses; it is not a Json member, so it comes out
  // as quoted text and not as a list.
  std::string redirect_uris;
  uint64_t user_id = 0;
  std::string scope;
};
BOOST_DESCRIBE_STRUCT(OAuthClientEdge, (),
                      (id, created_at, updated_at, deleted_at, client_id, client_secret,
                       client_name, redirect_uris, user_id, scope))
PONTREL_JSON_FIELDS(OAuthClientEdge, {"id", "ID"}, {"created_at", "CreatedAt"},
                    {"updated_at", "UpdatedAt"}, {"deleted_at", "DeletedAt"})

struct AccessTokenEdge {
  uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
  std::string token_hash;
  std::string token_encrypted;
  std::string client_id;
  uint64_t user_id = 0;
  uint64_t app_id = 0;
  std::string scope;
  // Not optional, unlike the expiry of APIToken: this row cannot express a token without expiry,
  // and the time must be set before the row is used.
  Time expires_at{};
};
BOOST_DESCRIBE_STRUCT(AccessTokenEdge, (),
                      (id, created_at, updated_at, deleted_at, token_hash, token_encrypted,
                       client_id, user_id, app_id, scope, expires_at))
PONTREL_JSON_FIELDS(AccessTokenEdge, {"id", "ID"}, {"created_at", "CreatedAt"},
                    {"updated_at", "UpdatedAt"}, {"deleted_at", "DeletedAt"})

struct AppTool {
  // Only the two ids and a time: with no is_active flag, the link exists exactly when the row
  // does. AppDatasource and ToolFilter work the same way, whereas AppLLM can be switched off while
  // its row stays.
  uint64_t app_id = 0;
  uint64_t tool_id = 0;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(AppTool, (), (app_id, tool_id, created_at))
PONTREL_JSON_FIELDS(AppTool, {"app_id", "AppID"}, {"tool_id", "ToolID"},
                    {"created_at", "CreatedAt"})

struct AppDatasource {
  uint64_t app_id = 0;
  uint64_t datasource_id = 0;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(AppDatasource, (), (app_id, datasource_id, created_at))
PONTREL_JSON_FIELDS(AppDatasource, {"app_id", "AppID"}, {"datasource_id", "DatasourceID"},
                    {"created_at", "CreatedAt"})

struct ToolFilter {
  uint64_t tool_id = 0;
  uint64_t filter_id = 0;
  Time created_at{};
};
BOOST_DESCRIBE_STRUCT(ToolFilter, (), (tool_id, filter_id, created_at))
PONTREL_JSON_FIELDS(ToolFilter, {"tool_id", "ToolID"}, {"filter_id", "FilterID"},
                    {"created_at", "CreatedAt"})

}  // namespace pontrel::internal::database
