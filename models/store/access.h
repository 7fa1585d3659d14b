#pragma once
// The access model of the record store: users, the groups they belong to,
// and the three kinds of catalogue through which a group reaches LLMs,
// datasources and tools.
//
// Access is never stored on a user: it is resolved at query time through
// user -> user_groups -> group link -> catalogue link -> resource. Every
// operation takes the executor (the database or a transaction) and the record
// it works on, keeps no state and returns the database's error unchanged
// unless its comment names a text. Deleting a record only stamps its
// deletion time, and every read skips stamped rows; link rows carry no
// stamps and are removed outright. Creating or saving a record also stores
// the links to the members in its lists (adding missing links, removing
// none) and first inserts members that have no key yet.
//
// Records are plain values, used by one thread at a time. Multi-step
// operations run without a transaction unless the caller passes one.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "models/json_map.h"
#include "models/records.h"
#include "models/row_header.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "platform/sql/database.h"

namespace pontrel::models::store {

using platform::sql::Executor;

struct Group;

// Table "users". Password, the three tokens and APIKey hold digests or
// hashes only, never the secret itself.
struct User : RowHeader {
  std::string email;
  std::string name;
  std::string password;       // bcrypt hash
  std::string session_token;  // SHA-256 digest (hex) of the session token
  Time session_expires_at{};  // when the session token stops being accepted
  std::string reset_token;    // digest of the password-reset token
  Time reset_token_expiry{};
  bool email_verified = false;
  std::string verification_token;  // digest of the e-mail verification token
  bool is_admin = false;
  bool show_portal = false;
  bool show_chat = false;
  bool access_to_sso_config = false;
  bool skip_quick_start = false;
  std::string api_key;  // SHA-256 digest (hex) of the user's API key; empty for none
  bool notifications_enabled = false;
  // Defaults to true at insert (a false value takes the column default).
  bool email_notifications_enabled = true;
  std::vector<Group> groups;  // via user_groups
  std::string auth_source;    // "sso" for accounts made by single sign-on
  std::string sso_profile_id;
  std::optional<Time> last_login_at;
  std::string last_login_method;
  std::optional<Time> api_key_last_used_at;
  bool disabled = false;
  std::optional<Time> disabled_at;
  JSONMap metadata;
};
// JSON form: members under their own names except where the table says;
// the password hash, the token digests, the session expiry and the API key
// digest are never written out (nor read).
BOOST_DESCRIBE_STRUCT(User, (RowHeader),
                      (email, name, password, session_token, session_expires_at, reset_token,
                       reset_token_expiry, email_verified, verification_token, is_admin,
                       show_portal, show_chat, access_to_sso_config, skip_quick_start, api_key,
                       notifications_enabled, email_notifications_enabled, groups, auth_source,
                       sso_profile_id, last_login_at, last_login_method, api_key_last_used_at,
                       disabled, disabled_at, metadata))
PONTREL_JSON_FIELDS(User, {"ID", "id", 0}, {"name", "Name", 0}, {"password", kSkip},
                    {"session_token", kSkip}, {"session_expires_at", kSkip},
                    {"reset_token", kSkip}, {"reset_token_expiry", "ResetTokenExpiry", 0},
                    {"email_verified", "EmailVerified", 0}, {"verification_token", kSkip},
                    {"is_admin", "IsAdmin", 0}, {"show_portal", "ShowPortal", 0},
                    {"show_chat", "ShowChat", 0},
                    {"access_to_sso_config", "AccessToSSOConfig", 0},
                    {"skip_quick_start", "SkipQuickStart", 0}, {"api_key", kSkip})

struct Catalogue : RowHeader {
  std::string name;
  std::vector<LLM> llms;  // via catalogue_llms
};
BOOST_DESCRIBE_STRUCT(Catalogue, (RowHeader), (name, llms))
PONTREL_JSON_FIELDS(Catalogue, {"ID", "id", 0}, {"llms", "LLMs", 0})

struct DataCatalogue : RowHeader {
  std::string name;
  std::string short_description;
  std::string long_description;
  std::string icon;
  std::vector<Datasource> datasources;  // via data_catalogue_data_sources
  std::vector<Tag> tags;                // via data_catalogue_tags
};
BOOST_DESCRIBE_STRUCT(DataCatalogue, (RowHeader),
                      (name, short_description, long_description, icon, datasources, tags))
PONTREL_JSON_FIELDS(DataCatalogue, {"ID", "id", 0}, {"datasources", "data_sources", 0})

struct ToolCatalogue : RowHeader {
  std::string name;
  std::string short_description;
  std::string long_description;
  std::string icon;
  std::vector<Tool> tools;  // via tool_catalogue_tools
  std::vector<Tag> tags;    // via tool_catalogue_tags
};
BOOST_DESCRIBE_STRUCT(ToolCatalogue, (RowHeader),
                      (name, short_description, long_description, icon, tools, tags))
PONTREL_JSON_FIELDS(ToolCatalogue, {"ID", "id", 0})

struct Group : RowHeader {
  std::string name;  // "Default" names the default group
  std::vector<User> users;                     // via user_groups
  std::vector<Catalogue> catalogues;           // via group_catalogues
  std::vector<DataCatalogue> data_catalogues;  // via group_datacatalogues
  std::vector<ToolCatalogue> tool_catalogues;  // via group_toolcatalogues
};
BOOST_DESCRIBE_STRUCT(Group, (RowHeader),
                      (name, users, catalogues, data_catalogues, tool_catalogues))
PONTREL_JSON_FIELDS(Group, {"ID", "id", 0})

// A member count a caller computed for one group.
struct GroupMemberCount {
  uint64_t group_id = 0;
  int64_t count = 0;
};

// One association of a group and whether it changed; get_value gives the
// group's member list of that association as it is when called.
struct AssociationData {
  std::string name;  // "Users", "Catalogues", "DataCatalogues" or "ToolCatalogues"
  bool needs_update = false;
  std::function<std::vector<uint64_t>()> get_value;
};

// --- the plain family -------------------------------------------------------
// Create inserts (the database assigns the key); Update saves every field
// (inserting when the key is 0); Delete stamps the deletion time; Get loads
// the record with that key or fails with a not-found error.

Status Create(Executor& db, User& user);
Status Update(Executor& db, User& user);
Status Delete(Executor& db, User& user);
// `preloads` may name "Groups".
Status Get(Executor& db, uint64_t id, User& user, std::span<const std::string_view> preloads = {});

Status Create(Executor& db, Group& group);
Status Update(Executor& db, Group& group);
Status Delete(Executor& db, Group& group);
// `preloads` may name "Users", "Catalogues", "DataCatalogues", "ToolCatalogues".
Status Get(Executor& db, uint64_t id, Group& group,
           std::span<const std::string_view> preloads = {});

Status Create(Executor& db, Catalogue& catalogue);
Status Update(Executor& db, Catalogue& catalogue);
Status Delete(Executor& db, Catalogue& catalogue);
// Loads the catalogue's active LLMs only.
Status Get(Executor& db, uint64_t id, Catalogue& catalogue);

Status Create(Executor& db, DataCatalogue& catalogue);
Status Update(Executor& db, DataCatalogue& catalogue);
Status Delete(Executor& db, DataCatalogue& catalogue);
// Loads the active datasources only, and all tags.
Status Get(Executor& db, uint64_t id, DataCatalogue& catalogue);

Status Create(Executor& db, ToolCatalogue& catalogue);
Status Update(Executor& db, ToolCatalogue& catalogue);
Status Delete(Executor& db, ToolCatalogue& catalogue);
// Loads all tools (inactive ones too) and all tags.
Status Get(Executor& db, uint64_t id, ToolCatalogue& catalogue);

// --- links ------------------------------------------------------------------
// Add links by the member's key (an existing link stays single); Remove
// drops the link row and leaves both records.

Status AddUser(Executor& db, const Group& group, const User& user);
Status RemoveUser(Executor& db, const Group& group, const User& user);
Status GetGroupUsers(Executor& db, Group& group);
Status AddCatalogue(Executor& db, const Group& group, const Catalogue& catalogue);
Status RemoveCatalogue(Executor& db, const Group& group, const Catalogue& catalogue);
Status GetCatalogues(Executor& db, Group& group);
Status AddDataCatalogue(Executor& db, const Group& group, const DataCatalogue& catalogue);
Status RemoveDataCatalogue(Executor& db, const Group& group, const DataCatalogue& catalogue);
// Each data catalogue comes with its datasources' id and name only.
Status GetDataCatalogues(Executor& db, Group& group);
Status AddToolCatalogue(Executor& db, const Group& group, const ToolCatalogue& catalogue);
Status RemoveToolCatalogue(Executor& db, const Group& group, const ToolCatalogue& catalogue);

struct PageCount {
  int64_t total = 0;
  int64_t pages = 0;
};
// One page of the group's tool catalogues into group.tool_catalogues, each
// with its tools' id and name only. Pages are the total divided by
// page_size, rounded up (0 for no rows), also with `all`. page_size must be
// positive (else an invalid-argument error); a page number below 1 reads as 1.
Result<PageCount> GetToolCatalogues(Executor& db, Group& group, int page_size, int page_number,
                                    bool all);

Status AddLLM(Executor& db, const Catalogue& catalogue, const LLM& llm);
Status RemoveLLM(Executor& db, const Catalogue& catalogue, const LLM& llm);
// All linked LLMs, active or not.
Status GetCatalogueLLMs(Executor& db, Catalogue& catalogue);
Status AddDatasource(Executor& db, const DataCatalogue& catalogue, const Datasource& datasource);
Status RemoveDatasource(Executor& db, const DataCatalogue& catalogue,
                        const Datasource& datasource);
Status AddTag(Executor& db, const DataCatalogue& catalogue, const Tag& tag);
Status RemoveTag(Executor& db, const DataCatalogue& catalogue, const Tag& tag);
Status AddTool(Executor& db, const ToolCatalogue& catalogue, const Tool& tool);
Status RemoveTool(Executor& db, const ToolCatalogue& catalogue, const Tool& tool);
Status AddTag(Executor& db, const ToolCatalogue& catalogue, const Tag& tag);
Status RemoveTag(Executor& db, const ToolCatalogue& catalogue, const Tag& tag);

// --- users ------------------------------------------------------------------

// The first user with that e-mail (exact match).
Status GetByEmail(Executor& db, std::string_view email, User& user);
// The user whose stored digest is that of `api_key`. An empty key is not
// found at once, so users without a key never match.
Status GetByAPIKey(Executor& db, std::string_view api_key, User& user);
// A new key (32 random bytes, URL-safe Base64 with padding, 44 characters):
// user.api_key becomes its digest and the key itself is returned, to be
// shown once; the caller saves. On a random-source failure nothing changes.
Result<std::string> GenerateAPIKey(User& user);
// Stamps api_key_last_used_at (and updated_at) of that user with now.
Status TouchAPIKeyUse(Executor& db, uint64_t user_id);
// In memory; the caller saves.
void StampLogin(User& user, std::string_view method);
bool IsSSOOrigin(const User& user);
bool AdminFlag(const User* user);
// Replaces the hash through the record library's password wrapper
// (HashUserPassword); on error the old hash stays.
Status SetPassword(User& user, std::string_view password);
bool DoesPasswordMatch(const User& user, std::string_view password);
// "Super Admin" (administrator with ID 1), "Admin", "Developer" (portal
// user) or "Chat user".
std::string GetRole(const User& user);

// Resolved access. LLMs and datasources must be active; tools are reached
// whatever their state; each record appears once; no order.
Result<std::vector<Catalogue>> GetAccessibleCatalogues(Executor& db, const User& user);
Result<std::vector<DataCatalogue>> GetAccessibleDataCatalogues(Executor& db, const User& user);
Result<std::vector<ToolCatalogue>> GetAccessibleToolCatalogues(Executor& db, const User& user);
Result<std::vector<Datasource>> GetAccessibleDataSources(Executor& db, const User& user);
Result<std::vector<LLM>> GetAccessibleLLMs(Executor& db, const User& user);
Result<std::vector<Tool>> GetAccessibleTools(Executor& db, const User& user);

// Makes the user's memberships exactly the existing groups among
// `group_ids` (decimal texts; unknown IDs are dropped). Errors: "invalid
// group ID: %s" and "failed to find groups: %w" (nothing written), "failed
// to update user group memberships: %w".
Status UpdateGroupMemberships(Executor& db, User& user, std::span<const std::string> group_ids);
// user.groups becomes one stub (only the ID) per identifier, in order.
void ParseGroupAssociations(User& user, std::span<const uint64_t> group_ids);
std::vector<uint64_t> ExtractGroupIDs(const User& user);
// Nothing when `group_ids` holds the same members as the current groups
// (order ignored, repetitions counted); else user.groups becomes their
// stubs, which are returned.
std::optional<std::vector<Group>> GetGroupsToUpdate(User& user,
                                                    std::span<const uint64_t> group_ids);
Status ReplaceGroupAssociation(Executor& db, User& user, std::vector<Group> groups);
Status DeleteGroupAssociation(Executor& db, User& user);

// --- groups -----------------------------------------------------------------

// Makes the group's links of the named association exactly `ids`
// ("Users", "Catalogues", "DataCatalogues", "ToolCatalogues"); another name
// is an invalid-argument error.
Status ReplaceAssociation(Executor& db, Group& group, std::string_view association,
                          std::span<const uint64_t> ids);
void ParseAssociations(Group& group, std::span<const uint64_t> user_ids,
                       std::span<const uint64_t> catalogue_ids,
                       std::span<const uint64_t> data_catalogue_ids,
                       std::span<const uint64_t> tool_catalogue_ids);
struct AssociationIDs {
  std::vector<uint64_t> users, catalogues, data_catalogues, tool_catalogues;
};
AssociationIDs ExtractAssociationsIDs(const Group& group);
// Four entries, always in the order Users, Catalogues, DataCatalogues,
// ToolCatalogues; the group's lists become stubs of the new identifiers.
// get_value reads the group, which must outlive the entries.
std::vector<AssociationData> GetAssociationsToUpdate(Group& group,
                                                     std::span<const uint64_t> user_ids,
                                                     std::span<const uint64_t> catalogue_ids,
                                                     std::span<const uint64_t> data_catalogue_ids,
                                                     std::span<const uint64_t> tool_catalogue_ids);
// Removes the links of all four associations, stopping at the first error.
Status ClearAssociations(Executor& db, Group& group);
int64_t GetMembersCount(const Group& group, std::span<const GroupMemberCount> counts);

// True when the name is exactly "Default".
inline bool IsDefault(std::string_view name) { return name == "Default"; }
std::vector<std::string> LLMNames(const Catalogue& catalogue);

// Same members: equal length and equal counts of every identifier.
bool SameMembers(std::span<const uint64_t> a, std::span<const uint64_t> b);

}  // namespace pontrel::models::store
