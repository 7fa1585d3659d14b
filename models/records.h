#pragma once
// The domain records the proxy, the vendor layer and the analytics path work
// on: in-memory views that the gateway service adapter fills from database
// rows (vendor keys already decrypted) and that the analytics handler turns
// back into rows.
//
// Members are named after their JSON keys; records without keys of their own
// use their field names (ProxyLog::AppID). The field tables below name the
// few whose key differs from the member or that are left out when empty. A
// column is the member's name in snake case (AppID is app_id, TotalTimeMS is
// total_time_ms) unless a comment says otherwise. Column defaults (noted per
// record) apply when a row is inserted with a zero value; in memory a record
// starts zeroed, as a decoded JSON record does.
//
// Records refer to one another by value (an LLM owns copies of its filters
// and plugins). Records are plain values: copy and move them freely; share them across
// threads only read-only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "models/failover.h"
#include "models/json_map.h"
#include "models/row_header.h"
#include "models/vendor.h"
#include "platform/json/fields.h"

namespace pontrel::models {

using platform::json::Bytes;

// A filter script. Table "filters".
struct Filter : RowHeader {
  uint64_t id = 0;
  std::string name;
  std::string description;
  Bytes script;  // the script's source; JSON carries it as Base64
  bool response_filter = false;  // true: runs on responses, not requests
  std::string namespace_;        // column "namespace"; index idx_filter_namespace
};
BOOST_DESCRIBE_STRUCT(Filter, (RowHeader), (id, name, description, script, response_filter, namespace_))
PONTREL_JSON_FIELDS(Filter, {"namespace_", "namespace", 0})

struct Tag : RowHeader {
  uint64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Tag, (RowHeader), (id, name))

struct FileStore : RowHeader {
  uint64_t id = 0;
  std::string file_name;
  std::string description;
  std::string content;  // the file's text
  int64_t length = 0;
  Time last_processed_on{};
};
BOOST_DESCRIBE_STRUCT(FileStore, (RowHeader),
                      (id, file_name, description, content, length, last_processed_on))

// The key pair of an app. KeyID has a unique index; Active defaults to false.
struct Credential : RowHeader {
  uint64_t id = 0;
  std::string key_id;
  std::string secret;
  bool active = false;
};
BOOST_DESCRIBE_STRUCT(Credential, (RowHeader), (id, key_id, secret, active))

struct LLM;

// A plugin record. Table "plugins". It declares its own id and times with
// JSON keys beside the row header's (the same columns).
struct Plugin : RowHeader {
  uint64_t id = 0;
  std::string name;
  std::string description;
  std::string command;  // a path, an "oci://" reference or a "grpc://" address
  std::string checksum;
  JSONMap config;
  std::string hook_type;
  std::vector<std::string> hook_types;
  bool hook_types_customized = false;
  bool is_active = false;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;  // null when not deleted
  std::string namespace_;
  std::string oci_reference;
  JSONMap manifest;
  bool service_access_authorized = false;
  std::vector<std::string> service_scopes;
  std::vector<LLM> llms;  // via llm_plugins
};

// An upstream LLM with its call and failover settings.
struct LLM : RowHeader {
  uint64_t id = 0;
  std::string name;
  std::string api_key;  // the vendor's key, decrypted
  std::string api_endpoint;
  std::string default_model;
  int64_t privacy_score = 0;
  std::string short_description;
  std::string long_description;
  std::string logo_url;  // JSON "logo"
  Vendor vendor;
  bool active = false;
  std::optional<double> monthly_budget;  // whole currency units
  std::optional<Time> budget_start_date;
  std::string namespace_;        // index idx_llm_namespace
  bool dont_log_bodies = false;
  std::vector<Filter> filters;   // via llm_filters
  std::vector<Plugin> plugins;   // via llm_plugins
  std::vector<std::string> allowed_models;  // stored as JSON text
  JSONMap metadata;
  LLMFailover failover;
};
BOOST_DESCRIBE_STRUCT(LLM, (RowHeader),
                      (id, name, api_key, api_endpoint, default_model, privacy_score,
                       short_description, long_description, logo_url, vendor, active,
                       monthly_budget, budget_start_date, namespace_, dont_log_bodies, filters,
                       plugins, allowed_models, metadata, failover))
PONTREL_JSON_FIELDS(LLM, {"logo_url", "logo", 0}, {"namespace_", "namespace", 0})

BOOST_DESCRIBE_STRUCT(Plugin, (RowHeader),
                      (id, name, description, command, checksum, config, hook_type, hook_types,
                       hook_types_customized, is_active, created_at, updated_at, deleted_at,
                       namespace_, oci_reference, manifest, service_access_authorized,
                       service_scopes, llms))
PONTREL_JSON_FIELDS(Plugin, {"namespace_", "namespace", 0}, {"llms", kOmitEmpty})

// A retrieval source: a vector store with its embedding settings.
struct Datasource : RowHeader {
  uint64_t id = 0;
  std::string name;
  std::string short_description;
  std::string long_description;
  std::string icon;
  std::string url;
  int64_t privacy_score = 0;
  uint64_t user_id = 0;
  std::vector<Tag> tags;  // via datasource_tags
  std::string db_conn_string;
  std::string db_source_type;  // the kind of vector store
  std::string db_conn_api_key;
  std::string db_name;
  Vendor embed_vendor;
  std::string embed_url;
  std::string embed_api_key;
  std::string embed_model;
  std::vector<FileStore> files;  // via datasource_filestores
  bool Active = false;           // JSON "Active", column "active"
  std::string namespace_;
  bool community_submitted = false;
  std::optional<uint64_t> submission_id;
  JSONMap metadata;
};
BOOST_DESCRIBE_STRUCT(Datasource, (RowHeader),
                      (id, name, short_description, long_description, icon, url, privacy_score,
                       user_id, tags, db_conn_string, db_source_type, db_conn_api_key, db_name,
                       embed_vendor, embed_url, embed_api_key, embed_model, files, Active,
                       namespace_, community_submitted, submission_id, metadata))
PONTREL_JSON_FIELDS(Datasource, {"namespace_", "namespace", 0})

struct App;

// An operation set of an OpenAPI document that LLM clients may call.
// Active defaults to true at insert.
struct Tool : RowHeader {
  uint64_t id = 0;
  std::string name;
  std::string slug;
  std::string description;
  std::string tool_type;
  std::string oas_spec;              // the OpenAPI document
  std::string available_operations;  // operation names joined by ","
  int64_t privacy_score = 0;
  std::string auth_key;          // the key the tool client presents upstream
  std::string auth_schema_name;  // the security scheme auth_key fills
  bool active = false;
  std::string namespace_;
  std::vector<FileStore> file_stores;  // via tool_filestores
  std::vector<Filter> filters;         // via tool_filters
  std::vector<Tool> dependencies;      // via tool_dependencies (tool_id, dependency_id)
  std::vector<App> apps;               // via app_tools
  uint64_t user_id = 0;
  bool community_submitted = false;
  std::optional<uint64_t> submission_id;
  JSONMap metadata;
};

// A client application. IsActive defaults to true at insert.
struct App : RowHeader {
  uint64_t id = 0;
  std::string name;
  std::string description;
  uint64_t user_id = 0;
  uint64_t credential_id = 0;
  Credential credential;  // the credential credential_id names; JSON "Credential"
  std::optional<double> monthly_budget;  // whole currency units
  std::optional<Time> budget_start_date;
  bool is_orphaned = false;
  bool is_active = false;
  boost::json::object metadata;  // left out of JSON when empty
  std::string namespace_;
  std::vector<Datasource> datasources;  // via app_datasources
  std::vector<LLM> llms;                // via app_llms
  std::vector<Tool> tools;              // via app_tools
  std::vector<Tag> tags;                // via app_tags
};

BOOST_DESCRIBE_STRUCT(Tool, (RowHeader),
                      (id, name, slug, description, tool_type, oas_spec, available_operations,
                       privacy_score, auth_key, auth_schema_name, active, namespace_, file_stores,
                       filters, dependencies, apps, user_id, community_submitted, submission_id,
                       metadata))
PONTREL_JSON_FIELDS(Tool, {"namespace_", "namespace", 0})

BOOST_DESCRIBE_STRUCT(App, (RowHeader),
                      (id, name, description, user_id, credential_id, credential, monthly_budget,
                       budget_start_date, is_orphaned, is_active, metadata, namespace_,
                       datasources, llms, tools, tags))
PONTREL_JSON_FIELDS(App, {"credential", "Credential", 0}, {"metadata", kOmitEmpty}, {"namespace_", "namespace", 0})

using Apps = std::vector<App>;

// The price of one model at one vendor (unique on model_name and vendor).
// The header's ID is the record's primary key and its JSON "ID".
struct ModelPrice : RowHeader {
  std::string model_name;
  std::string vendor;
  double cpt = 0;             // per response (output) token
  double cpit = 0;            // per prompt (input) token
  double cache_write_pt = 0;  // per prompt token written to the vendor's cache
  double cache_read_pt = 0;   // per prompt token read from the vendor's cache
  std::string currency;  // "USD" for prices created on first sight of a model
};
BOOST_DESCRIBE_STRUCT(ModelPrice, (RowHeader),
                      (model_name, vendor, cpt, cpit, cache_write_pt, cache_read_pt, currency))

// One proxied request. Members carry their JSON names (no JSON keys of their
// own); the header's ID is the primary key.
struct ProxyLog : RowHeader {
  uint64_t AppID = 0;
  uint64_t UserID = 0;
  Time TimeStamp{};
  uint64_t LLMID = 0;
  std::string Vendor;
  std::string ModelName;
  std::string RequestBody;
  std::string ResponseBody;
  int64_t ResponseCode = 0;
  std::optional<uint64_t> FailoverFromLLMID;  // the LLM the request failed over from
  int64_t FailoverAttempt = 0;                // the attempt that produced this log
};
BOOST_DESCRIBE_STRUCT(ProxyLog, (RowHeader),
                      (AppID, UserID, TimeStamp, LLMID, Vendor, ModelName, RequestBody,
                       ResponseBody, ResponseCode, FailoverFromLLMID, FailoverAttempt))

// Usage and cost of one LLM call.
struct LLMChatRecord : RowHeader {
  std::string Name;  // the model's name
  std::string Vendor;
  uint64_t LLMID = 0;
  int64_t TotalTimeMS = 0;  // column total_time_ms
  int64_t PromptTokens = 0;
  int64_t ResponseTokens = 0;
  int64_t TotalTokens = 0;
  Time TimeStamp{};
  uint64_t UserID = 0;
  int64_t Choices = 0;    // choices in the answer
  int64_t ToolCalls = 0;  // tool calls in the answer
  std::string ChatID;
  uint64_t AppID = 0;
  double Cost = 0;  // ten-thousandths of the currency unit
  std::string Currency;
  std::string InteractionType;  // an InteractionType; stored as "chat" when empty
  int64_t CacheWritePromptTokens = 0;
  int64_t CacheReadPromptTokens = 0;
};
BOOST_DESCRIBE_STRUCT(LLMChatRecord, (RowHeader),
                      (Name, Vendor, LLMID, TotalTimeMS, PromptTokens, ResponseTokens,
                       TotalTokens, TimeStamp, UserID, Choices, ToolCalls, ChatID, AppID, Cost,
                       Currency, InteractionType, CacheWritePromptTokens, CacheReadPromptTokens))

// One logged exchange.
struct LLMChatLogEntry : RowHeader {
  std::string Name;
  std::string Vendor;
  Time TimeStamp{};
  std::string Prompt;
  std::string Response;
  int64_t Tokens = 0;
  uint64_t UserID = 0;
  std::string ChatID;
  std::string SessionID;
};
BOOST_DESCRIBE_STRUCT(LLMChatLogEntry, (RowHeader),
                      (Name, Vendor, TimeStamp, Prompt, Response, Tokens, UserID, ChatID,
                       SessionID))

// A finding of a filter or policy.
struct ComplianceEvent : RowHeader {
  uint64_t app_id = 0;
  uint64_t user_id = 0;
  uint64_t llm_id = 0;
  std::string filter_name;
  std::string filter_scope;
  std::string event_type;
  std::string severity;
  std::string description;
  std::string metadata;
  std::string vendor;
  std::string model_name;
  Time timestamp{};  // column time_stamp
};
BOOST_DESCRIBE_STRUCT(ComplianceEvent, (RowHeader),
                      (app_id, user_id, llm_id, filter_name, filter_scope, event_type, severity,
                       description, metadata, vendor, model_name, timestamp))

// An OAuth access token as the proxy sees it.
struct AccessToken : RowHeader {
  std::string Token;     // the presented token; the gateway stores only a digest
  std::string ClientID;
  uint64_t UserID = 0;
  std::string Scope;     // scopes separated by spaces
  Time ExpiresAt{};
  std::optional<uint64_t> AppID;
};
BOOST_DESCRIBE_STRUCT(AccessToken, (RowHeader), (Token, ClientID, UserID, Scope, ExpiresAt, AppID))

// A registered OAuth client. The gateway keeps only a hash of the secret.
struct OAuthClient : RowHeader {
  std::string ClientID;
  std::string ClientSecret;
  std::string ClientName;
  std::string RedirectURIs;
  std::optional<uint64_t> UserID;
  std::string Scope;
};
BOOST_DESCRIBE_STRUCT(OAuthClient, (RowHeader),
                      (ClientID, ClientSecret, ClientName, RedirectURIs, UserID, Scope))

// A budget's state for one entity (an app or an LLM).
struct BudgetUsage {
  uint64_t entity_id = 0;
  std::string name;
  std::string entity_type;
  std::optional<double> budget;
  double spent = 0;
  double usage = 0;
  std::optional<Time> budget_start_date;
  double total_cost = 0;
  int64_t total_tokens = 0;
  uint64_t user_id = 0;
  std::optional<std::string> user_email;
};
BOOST_DESCRIBE_STRUCT(BudgetUsage, (),
                      (entity_id, name, entity_type, budget, spent, usage, budget_start_date,
                       total_cost, total_tokens, user_id, user_email))

// A message to a user. Table "notifications"; it carries its own header
// with JSON keys, and never writes its deletion time.
struct Notification {
  uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> deleted_at;
  std::string notification_id;  // unique
  std::string type;
  std::string title;
  std::string content;
  uint64_t user_id = 0;
  bool read = false;
  Time sent_at{};
  std::string link;
};
BOOST_DESCRIBE_STRUCT(Notification, (),
                      (id, created_at, updated_at, deleted_at, notification_id, type, title,
                       content, user_id, read, sent_at, link))
PONTREL_JSON_FIELDS(Notification, {"deleted_at", kSkip})

}  // namespace pontrel::models
