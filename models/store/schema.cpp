/*
 * Describes the record store's tables as specs and hands them to EnsureTables. Small helpers make
 * columns, the deleted_at index and link tables; BuildTables assembles them on the first call of
 * Tables, and Migrate passes the result on. Record tables share a header of id and three times,
 * while link tables hold just two IDs. No spec declares a foreign key, so the IDs that join the
 * tables are plain numbers.
 */
#include "models/store/schema.h"

#include <string>
#include <vector>

namespace pontrel::models::store {
namespace {

using platform::sql::ColumnSpec;
using platform::sql::ColumnType;
using platform::sql::IndexSpec;
using platform::sql::TableSpec;

ColumnSpec Col(std::string name, ColumnType type = ColumnType::kText) {
  return ColumnSpec{.name = std::move(name), .type = type};
}
ColumnSpec Varchar(std::string name, int length) {
  return ColumnSpec{.name = std::move(name), .type = ColumnType::kVarchar, .length = length};
}
// The default is SQL text for the column definition, not a C++ value. It applies only when an
// insert leaves the column out, so an explicit NULL can still be stored unless not_null is set.
ColumnSpec Flag(std::string name, std::string default_sql = "false", bool not_null = false) {
  return ColumnSpec{.name = std::move(name),
                    .type = ColumnType::kBool,
                    .not_null = not_null,
                    .default_sql = std::move(default_sql)};
}

// The row header every record table starts with.
std::vector<ColumnSpec> Header(std::vector<ColumnSpec> rest) {
  std::vector<ColumnSpec> cols = {
      ColumnSpec{.name = "id", .type = ColumnType::kId, .primary_key = true},
      Col("created_at", ColumnType::kTime), Col("updated_at", ColumnType::kTime),
      Col("deleted_at", ColumnType::kTime)};
  // The fixed columns come first and the table's own follow in the given order, so id is column 0
  // in each table built this way.
  for (ColumnSpec& c : rest) cols.push_back(std::move(c));
  return cols;
}

// The table name is part of the index name because SQLite and PostgreSQL keep index names unique
// across a schema, not per table: "tags" gives idx_tags_deleted_at.
IndexSpec Deleted(const std::string& table) {
  return IndexSpec{.name = "idx_" + table + "_deleted_at", .columns = {"deleted_at"}};
}

// A link table: one column per side, each pair once.
TableSpec Link(std::string name, std::string left, std::string right) {
  TableSpec t{.name = name,
              .columns = {Col(left, ColumnType::kUnsigned), Col(right, ColumnType::kUnsigned)}};
  // Two marked columns form one key over the pair: (1, 2) and (1, 3) can both be stored, a second
  // (1, 2) is refused.
  t.columns[0].primary_key = true;
  t.columns[1].primary_key = true;
  // The key leads with the left column and so serves lookups from that side; this index serves the
  // other. For llm_filters it is idx_llm_filters_filter_id, which helps find the LLMs that use a
  // filter.
  t.indexes.push_back(IndexSpec{.name = "idx_" + name + "_" + right, .columns = {right}});
  return t;
}

std::vector<TableSpec> BuildTables() {
  std::vector<TableSpec> t;
  // None of these indexes is unique, so a soft-deleted user does not block a new one with the same
  // email. auth_source and disabled are NOT NULL with a default: an insert may leave them out but
  // not set them to NULL.
  t.push_back(TableSpec{
      .name = "users",
      .columns = Header({Col("email"), Col("name"), Col("password"), Col("session_token"),
                         Col("session_expires_at", ColumnType::kTime), Col("reset_token"),
                         Col("reset_token_expiry", ColumnType::kTime), Flag("email_verified"),
                         Col("verification_token"), Flag("is_admin"), Flag("show_portal"),
                         Flag("show_chat"), Flag("access_to_sso_config"), Flag("skip_quick_start"),
                         Col("api_key"), Flag("notifications_enabled"),
                         Flag("email_notifications_enabled", "true"),
                         ColumnSpec{.name = "auth_source",
                                    .type = ColumnType::kVarchar,
                                    .length = 16,
                                    .not_null = true,
                                    .default_sql = "''"},
                         Varchar("sso_profile_id", 64), Col("last_login_at", ColumnType::kTime),
                         Varchar("last_login_method", 16),
                         Col("api_key_last_used_at", ColumnType::kTime),
                         Flag("disabled", "false", true), Col("disabled_at", ColumnType::kTime),
                         Col("metadata", ColumnType::kJson)}),
      .indexes = {Deleted("users"), IndexSpec{.name = "idx_users_email", .columns = {"email"}},
                  IndexSpec{.name = "idx_users_auth_source", .columns = {"auth_source"}},
                  IndexSpec{.name = "idx_users_disabled", .columns = {"disabled"}},
                  IndexSpec{.name = "idx_users_api_key", .columns = {"api_key"}},
                  IndexSpec{.name = "idx_users_session_token", .columns = {"session_token"}}}});
  t.push_back(TableSpec{.name = "groups", .columns = Header({Col("name")}),
                        .indexes = {Deleted("groups")}});
  t.push_back(TableSpec{.name = "catalogues", .columns = Header({Col("name")}),
                        .indexes = {Deleted("catalogues")}});
  for (const char* name : {"data_catalogues", "tool_catalogues"}) {
    t.push_back(TableSpec{.name = name,
                          .columns = Header({Col("name"), Col("short_description"),
                                             Col("long_description"), Col("icon")}),
                          .indexes = {Deleted(name)}});
  }
  // The name index speeds the lookup by name but is not unique, so the table accepts two tags with
  // one name; GetTagByName then takes the first live one.
  t.push_back(TableSpec{.name = "tags", .columns = Header({Col("name")}),
                        .indexes = {Deleted("tags"),
                                    IndexSpec{.name = "idx_tags_name", .columns = {"name"}}}});
  // active starts true here and in tools, but false in datasources, whose Flag call gives no
  // default.
  t.push_back(TableSpec{
      .name = "llms",
      .columns = Header({Col("name"), Col("api_key"), Col("api_endpoint"), Col("default_model"),
                         Col("vendor"), Flag("active", "true"), Col("namespace"),
                         Col("short_description"), Col("privacy_score", ColumnType::kInteger),
                         Col("metadata", ColumnType::kJson)}),
      .indexes = {Deleted("llms")}});
  t.push_back(TableSpec{
      .name = "datasources",
      .columns = Header({Col("name"), Col("short_description"), Col("db_source_type"),
                         Col("db_conn_api_key"), Col("embed_api_key"), Flag("active"),
                         Col("namespace"), Col("user_id", ColumnType::kUnsigned)}),
      .indexes = {Deleted("datasources")}});
  t.push_back(TableSpec{
      .name = "tools",
      .columns = Header({Col("name"), Col("slug"), Col("description"), Col("auth_key"),
                         Col("available_operations"), Flag("active", "true"), Col("namespace"),
                         Col("user_id", ColumnType::kUnsigned)}),
      .indexes = {Deleted("tools")}});
  // The unique key_id index also counts soft-deleted rows, so a deleted credential's key ID stays
  // taken. secret holds the digest, and its index serves GetBySecret, which has no key ID to
  // search with.
  t.push_back(TableSpec{
      .name = "credentials",
      .columns = Header({Col("key_id"), Col("secret"), Flag("active")}),
      .indexes = {Deleted("credentials"),
                  IndexSpec{.name = "idx_credentials_key_id", .columns = {"key_id"}, .unique = true},
                  IndexSpec{.name = "idx_credentials_secret", .columns = {"secret"}}}});
  t.push_back(TableSpec{
      .name = "apps",
      .columns = Header({Col("name"), Col("description"), Col("user_id", ColumnType::kUnsigned),
                         Col("credential_id", ColumnType::kUnsigned),
                         Col("monthly_budget", ColumnType::kDouble),
                         Col("budget_start_date", ColumnType::kTime), Flag("is_orphaned"),
                         Flag("is_active", "true"), Col("metadata", ColumnType::kJson),
                         Col("namespace")}),
      .indexes = {Deleted("apps"), IndexSpec{.name = "idx_apps_user_id", .columns = {"user_id"}},
                  IndexSpec{.name = "idx_apps_credential_id", .columns = {"credential_id"}}}});
  // The database refuses a second row with the same notification_id, even after the first is
  // soft-deleted. The last index leads with the user, so it serves one user's notifications in
  // order of sent_at but not a search by time alone.
  t.push_back(TableSpec{
      .name = "notifications",
      .columns = Header({Col("notification_id"), Col("type"), Col("title"), Col("content"),
                         Col("user_id", ColumnType::kUnsigned), Flag("read"),
                         Col("sent_at", ColumnType::kTime), Col("link")}),
      .indexes = {Deleted("notifications"),
                  IndexSpec{.name = "idx_notifications_notification_id",
                            .columns = {"notification_id"},
                            .unique = true},
                  IndexSpec{.name = "idx_notifications_user_sent",
                            .columns = {"user_id", "sent_at"}}}});
  // There is no deleted_at here, so a row that no longer applies has to be removed for good. The
  // object index needs both columns because IDs are counted per table: ("llm", 3) and ("tool", 3)
  // are different records. The name index answers the reverse question, which objects use a
  // secret.
  t.push_back(TableSpec{
      .name = "secret_references",
      .columns = {ColumnSpec{.name = "id", .type = ColumnType::kId, .primary_key = true},
                  Varchar("secret_name", 255), Varchar("object_type", 32),
                  Col("object_id", ColumnType::kUnsigned), Col("object_name")},
      .indexes = {IndexSpec{.name = "idx_secret_references_name", .columns = {"secret_name"}},
                  IndexSpec{.name = "idx_secret_references_object",
                            .columns = {"object_type", "object_id"}}}});
  // Both columns hold tool IDs, and the pair has a direction: A to B and B to A are different
  // rows. The table therefore does not stop a cycle; AddDependency does.
  t.push_back(Link("tool_dependencies", "tool_id", "dependency_id"));
  t.push_back(TableSpec{
      .name = "filters",
      .columns = Header({Col("name"), Col("description"), Col("script", ColumnType::kBytes),
                         Flag("response_filter"), Col("namespace")}),
      .indexes = {Deleted("filters"),
                  IndexSpec{.name = "idx_filter_namespace", .columns = {"namespace"}}}});
  t.push_back(Link("llm_filters", "llm_id", "filter_id"));
  t.push_back(TableSpec{
      .name = "file_stores",
      .columns = Header({Col("file_name"), Col("description"), Col("content"),
                         Col("length", ColumnType::kInteger),
                         Col("last_processed_on", ColumnType::kTime)}),
      .indexes = {Deleted("file_stores")}});
  t.push_back(Link("datasource_filestores", "datasource_id", "file_store_id"));
  t.push_back(Link("tool_filestores", "tool_id", "file_store_id"));
  t.push_back(Link("tool_filters", "tool_id", "filter_id"));
  t.push_back(Link("datasource_tags", "datasource_id", "tag_id"));
  // Uniqueness covers the pair, so a model name may have one price under each of several vendors
  // but not two under the same one. Soft-deleted rows count too and keep their pair taken.
  t.push_back(TableSpec{
      .name = "model_prices",
      .columns = Header({Col("model_name"), Col("vendor"), Col("cpt", ColumnType::kDouble),
                         Col("cpit", ColumnType::kDouble), Col("cache_write_pt", ColumnType::kDouble),
                         Col("cache_read_pt", ColumnType::kDouble), Col("currency")}),
      .indexes = {Deleted("model_prices"),
                  IndexSpec{.name = "idx_model_prices_model_vendor",
                            .columns = {"model_name", "vendor"}, .unique = true}}});
  // The flags default to false, so a plugin inserted without them is inactive and has no service
  // access authorized.
  t.push_back(TableSpec{
      .name = "plugins",
      .columns = Header({Col("name"), Col("description"), Col("command"), Col("checksum"),
                         Col("config", ColumnType::kJson), Col("hook_type"),
                         Col("hook_types", ColumnType::kJson), Flag("hook_types_customized"),
                         Flag("is_active"), Col("namespace"), Col("oci_reference"),
                         Col("manifest", ColumnType::kJson), Flag("service_access_authorized"),
                         Col("service_scopes", ColumnType::kJson)}),
      .indexes = {Deleted("plugins")}});
  t.push_back(Link("llm_plugins", "llm_id", "plugin_id"));
  t.push_back(Link("user_groups", "user_id", "group_id"));
  t.push_back(Link("group_catalogues", "group_id", "catalogue_id"));
  t.push_back(Link("group_datacatalogues", "group_id", "data_catalogue_id"));
  t.push_back(Link("group_toolcatalogues", "group_id", "tool_catalogue_id"));
  t.push_back(Link("catalogue_llms", "catalogue_id", "llm_id"));
  t.push_back(Link("data_catalogue_data_sources", "data_catalogue_id", "datasource_id"));
  t.push_back(Link("data_catalogue_tags", "data_catalogue_id", "tag_id"));
  t.push_back(Link("tool_catalogue_tools", "tool_catalogue_id", "tool_id"));
  t.push_back(Link("tool_catalogue_tags", "tool_catalogue_id", "tag_id"));
  t.push_back(Link("app_datasources", "app_id", "datasource_id"));
  t.push_back(Link("app_llms", "app_id", "llm_id"));
  t.push_back(Link("app_tools", "app_id", "tool_id"));
  t.push_back(Link("app_tags", "app_id", "tag_id"));
  return t;
}

}  // namespace

// Both statics are built once, on the first call, and concurrent callers wait for that. tables
// must come before pointers, which holds addresses of its elements. As neither changes afterwards,
// the returned span stays valid until static objects are destroyed at exit.
std::span<const platform::sql::TableSpec* const> Tables() {
  static const std::vector<TableSpec> tables = BuildTables();
  static const std::vector<const TableSpec*> pointers = [] {
    std::vector<const TableSpec*> p;
    for (const TableSpec& t : tables) p.push_back(&t);
    return p;
  }();
  return pointers;
}

// Opens no transaction of its own but works on the executor it is given, so the caller decides
// what else the table changes are grouped with. A failure keeps its cause inside the wrapped
// error.
Status Migrate(platform::sql::Executor& db) {
  if (Status s = platform::sql::EnsureTables(db, Tables()); !s) {
    return Fail(Wrap("failed to migrate record store", s.error()));
  }
  return {};
}

}  // namespace pontrel::models::store
