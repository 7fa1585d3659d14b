/*
 * Stores users, groups and three kinds of catalogue in SQL tables and answers which catalogues,
 * LLMs, datasources and tools a user can reach. Access runs along join tables: a user belongs to
 * groups, groups hold catalogues, catalogues hold resources. A save stamps the times, writes the
 * record's own row to have its ID, then inserts members that have no ID yet and links them all;
 * saving adds links, and removing them takes the Replace, Clear, Delete or Remove functions. Reads
 * decode columns by position, so a column list and its reader must change together. Operations of
 * several statements stop at the first error, after the earlier statements have run.
 */
#include "models/store/access.h"

#include <charconv>
#include <map>

#include "models/password.h"
#include "models/store/internal.h"
#include "models/store/resources.h"
#include "platform/text/format.h"
#include "platform/time/time.h"

namespace pontrel::models::store {
namespace {

using platform::sql::Row;
using platform::sql::Value;
using platform::text::Errorf;
namespace in = internal;

// Stores an unset time as NULL instead of as a date. It serves the plain Time fields of a user,
// where a default-constructed value means "not set"; the optional ones go through
// in::OptionalTime.
Value TimeOrNull(Time t) {
  if (t == Time{}) return platform::sql::Null{};
  return t;
}

template <typename T, typename Read>
Status LoadOne(Executor& db, const std::string& sql, std::span<const Value> args, T& out,
               Read read) {
  // Takes the first row and ignores the rest, so a query that can match several rows decides the
  // winner by its ORDER BY. Without a row the result is the record-not-found error and out keeps
  // its old value.
  bool found = false;
  Status s = db.Select(platform::sql::Sql(sql), args, [&](const Row& r) -> Status {
    if (!found) out = read(r);
    found = true;
    return {};
  });
  if (!s) return s;
  if (!found) return Fail(in::RecordNotFound());
  return {};
}

template <typename T, typename Read>
Result<std::vector<T>> LoadAll(Executor& db, const std::string& sql, std::span<const Value> args,
                               Read read) {
  // No rows is a success with an empty list, unlike LoadOne. If the query fails midway, the rows
  // read so far are discarded with the error.
  std::vector<T> out;
  Status s = db.Select(platform::sql::Sql(sql), args, [&](const Row& r) -> Status {
    out.push_back(read(r));
    return {};
  });
  if (!s) return Fail(s.error());
  return out;
}

// Relies on every column list here starting with id, created_at and updated_at, so a record's own
// columns begin at position 3. DeletedAt is not read and stays empty.
void ReadHeader(const Row& r, RowHeader& h) {
  h.ID = static_cast<uint64_t>(r.Int64(0));
  h.CreatedAt = in::ReadTime(r, 1);
  h.UpdatedAt = in::ReadTime(r, 2);
}

// --- users ------------------------------------------------------------------

constexpr std::string_view kUserColumns =
    "users.id, users.created_at, users.updated_at, users.email, users.name, users.password, "
    "users.session_token, users.session_expires_at, users.reset_token, "
    "users.reset_token_expiry, users.email_verified, users.verification_token, users.is_admin, "
    "users.show_portal, users.show_chat, users.access_to_sso_config, users.skip_quick_start, "
    "users.api_key, users.notifications_enabled, users.email_notifications_enabled, "
    "users.auth_source, users.sso_profile_id, users.last_login_at, users.last_login_method, "
    "users.api_key_last_used_at, users.disabled, users.disabled_at, users.metadata";

// Positions follow kUserColumns: 28 columns, id at 0 to metadata at 27. A column added in the
// middle shifts all later ones, so append it at the end or renumber the reads. The user's groups
// are not part of the row and come back empty.
User ReadUser(const Row& r) {
  User u;
  ReadHeader(r, u);
  u.email = r.Text(3);
  u.name = r.Text(4);
  u.password = r.Text(5);
  u.session_token = r.Text(6);
  u.session_expires_at = in::ReadTime(r, 7);
  u.reset_token = r.Text(8);
  u.reset_token_expiry = in::ReadTime(r, 9);
  u.email_verified = r.Bool(10);
  u.verification_token = r.Text(11);
  u.is_admin = r.Bool(12);
  u.show_portal = r.Bool(13);
  u.show_chat = r.Bool(14);
  u.access_to_sso_config = r.Bool(15);
  u.skip_quick_start = r.Bool(16);
  u.api_key = r.Text(17);
  u.notifications_enabled = r.Bool(18);
  u.email_notifications_enabled = r.Bool(19);
  u.auth_source = r.Text(20);
  u.sso_profile_id = r.Text(21);
  u.last_login_at = in::ReadOptionalTime(r, 22);
  u.last_login_method = r.Text(23);
  u.api_key_last_used_at = in::ReadOptionalTime(r, 24);
  u.disabled = r.Bool(25);
  u.disabled_at = in::ReadOptionalTime(r, 26);
  u.metadata = in::ReadJsonMap(r.Text(27));
  return u;
}

Group ReadGroup(const Row& r) {
  Group g;
  ReadHeader(r, g);
  g.name = r.Text(3);
  return g;
}
// The table name is quoted because GROUPS is an SQL keyword. Functions that take a table name as
// text must be given the quotes too, as the calls of WriteNamed and in::SoftDelete for groups do.
constexpr std::string_view kGroupColumns =
    "\"groups\".id, \"groups\".created_at, \"groups\".updated_at, \"groups\".name";

Catalogue ReadCatalogue(const Row& r) {
  Catalogue c;
  ReadHeader(r, c);
  c.name = r.Text(3);
  return c;
}
constexpr std::string_view kCatalogueColumns =
    "catalogues.id, catalogues.created_at, catalogues.updated_at, catalogues.name";

template <typename C>
C ReadDescribedCatalogue(const Row& r) {
  // Shared by data and tool catalogues, which have the same seven columns; the positions follow
  // DescribedColumns.
  C c;
  ReadHeader(r, c);
  c.name = r.Text(3);
  c.short_description = r.Text(4);
  c.long_description = r.Text(5);
  c.icon = r.Text(6);
  return c;
}
std::string DescribedColumns(std::string_view table) {
  // Qualifies every column with the table, for instance "tool_catalogues.id,
  // tool_catalogues.created_at", so the list stays unambiguous in joins. The name goes into the
  // SQL as plain text, so pass fixed table names, not input.
  std::string t(table);
  return t + ".id, " + t + ".created_at, " + t + ".updated_at, " + t + ".name, " + t +
         ".short_description, " + t + ".long_description, " + t + ".icon";
}

// Inserts the members without a key, then links every member.
template <typename M, typename CreateFn>
Status SaveMembers(Executor& db, std::vector<M>& members, std::string_view table,
                   std::string_view left_column, std::string_view right_column, uint64_t owner,
                   CreateFn create) {
  // A member that already has an ID is just linked; its other fields are not written, so a stub
  // carrying nothing but an ID is enough. Links of members absent from the list stay in the table,
  // which means saving a shorter list removes nothing.
  for (M& m : members) {
    // The create function must leave the new key in m.ID, since the link below is made from it.
    if (m.ID == 0) {
      if (Status s = create(db, m); !s) return s;
    }
    if (Status s = in::AddLink(db, table, left_column, right_column, owner, m.ID); !s) return s;
  }
  return {};
}

// Creating a member never follows the member's own lists back to its owner.
Status CreateBareGroup(Executor& db, Group& g) {
  // Only the name goes into the copy, so Create finds no member lists to save. The new key and
  // times are copied back, while the lists of g stay in memory unsaved.
  Group bare;
  bare.name = g.name;
  if (Status s = Create(db, bare); !s) return s;
  g.ID = bare.ID;
  g.CreatedAt = bare.CreatedAt;
  g.UpdatedAt = bare.UpdatedAt;
  return {};
}
Status CreateBareUser(Executor& db, User& u) {
  // Takes the groups out while the user is inserted, because Create would otherwise save and link
  // them as well. They are put back whether or not the insert succeeded.
  std::vector<Group> groups = std::exchange(u.groups, {});
  Status s = Create(db, u);
  u.groups = std::move(groups);
  return s;
}

template <typename C>
Status CreateBareCatalogue(Executor& db, C& c) {
  // Works on a copy whose member lists are emptied, so Create writes just the catalogue's row. The
  // requires tests are settled at compile time and pick the lists the type has: llms for a
  // Catalogue, datasources and tags for a DataCatalogue, tools and tags for a ToolCatalogue.
  C bare = c;
  if constexpr (requires { bare.llms; }) bare.llms.clear();
  if constexpr (requires { bare.datasources; }) bare.datasources.clear();
  if constexpr (requires { bare.tools; }) bare.tools.clear();
  if constexpr (requires { bare.tags; }) bare.tags.clear();
  if (Status s = Create(db, bare); !s) return s;
  c.ID = bare.ID;
  c.CreatedAt = bare.CreatedAt;
  c.UpdatedAt = bare.UpdatedAt;
  return {};
}

// The same user_groups rows are written from the other side by SaveGroupMembers, with the two
// columns exchanged.
Status SaveUserMembers(Executor& db, User& u) {
  return SaveMembers(db, u.groups, "user_groups", "user_id", "group_id", u.ID, CreateBareGroup);
}

// Serves both Create and Update. The caller chooses with insert, not this function by the ID:
// Create inserts even when the user carries an ID and then overwrites it with the one the database
// gives.
Status WriteUser(Executor& db, User& u, bool insert) {
  // Read once, so a new row has equal creation and update times.
  Time now = platform::time::Now();
  u.UpdatedAt = now;
  const std::string metadata = in::JsonText(u.metadata);
  const Value last_login = in::OptionalTime(u.last_login_at);
  const Value key_used = in::OptionalTime(u.api_key_last_used_at);
  const Value disabled_at = in::OptionalTime(u.disabled_at);
  const Value session_expires = TimeOrNull(u.session_expires_at);
  const Value reset_expiry = TimeOrNull(u.reset_token_expiry);
  // The caller's value of email_notifications_enabled is lost here, in the record as well as in
  // the row. To store a user with it off, insert first, then clear it and call Update.
  if (insert) {
    u.CreatedAt = now;
    // The column default (true) applies to a false value at insert.
    u.email_notifications_enabled = true;
    // 27 values in the order of the column list in the statement below: the columns of
    // kUserColumns without id. A new column needs a name, a placeholder and a value, all at the
    // same place.
    const auto args = in::Values(
        u.CreatedAt, u.UpdatedAt, u.email, u.name, u.password, u.session_token, session_expires,
        u.reset_token, reset_expiry, u.email_verified, u.verification_token, u.is_admin,
        u.show_portal, u.show_chat, u.access_to_sso_config, u.skip_quick_start, u.api_key,
        u.notifications_enabled, u.email_notifications_enabled, u.auth_source, u.sso_profile_id,
        last_login, u.last_login_method, key_used, u.disabled, disabled_at, metadata);
    auto id = in::InsertReturningId(
        db,
        "INSERT INTO users (created_at, updated_at, email, name, password, session_token, "
        "session_expires_at, reset_token, reset_token_expiry, email_verified, "
        "verification_token, is_admin, show_portal, show_chat, access_to_sso_config, "
        "skip_quick_start, api_key, notifications_enabled, email_notifications_enabled, "
        "auth_source, sso_profile_id, last_login_at, last_login_method, api_key_last_used_at, "
        "disabled, disabled_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        args);
    if (!id) return Fail(id.error());
    u.ID = *id;
  } else {
    // Writes every column except created_at from the record, so a partly filled User would blank
    // the rest; load the user first. An ID that matches no row is not reported as an error.
    auto r = db.Exec(
        "UPDATE users SET updated_at = ?, email = ?, name = ?, password = ?, session_token = ?, "
        "session_expires_at = ?, reset_token = ?, reset_token_expiry = ?, email_verified = ?, "
        "verification_token = ?, is_admin = ?, show_portal = ?, show_chat = ?, "
        "access_to_sso_config = ?, skip_quick_start = ?, api_key = ?, "
        "notifications_enabled = ?, email_notifications_enabled = ?, auth_source = ?, "
        "sso_profile_id = ?, last_login_at = ?, last_login_method = ?, "
        "api_key_last_used_at = ?, disabled = ?, disabled_at = ?, metadata = ? WHERE id = ?",
        u.UpdatedAt, u.email, u.name, u.password, u.session_token, session_expires, u.reset_token,
        reset_expiry, u.email_verified, u.verification_token, u.is_admin, u.show_portal,
        u.show_chat, u.access_to_sso_config, u.skip_quick_start, u.api_key,
        u.notifications_enabled, u.email_notifications_enabled, u.auth_source, u.sso_profile_id,
        last_login, u.last_login_method, key_used, u.disabled, disabled_at, metadata, u.ID);
    if (!r) return Fail(r.error());
  }
  // Comes last because the links need u.ID, which a new user has only after the insert.
  return SaveUserMembers(db, u);
}

Result<std::vector<Group>> UserGroups(Executor& db, uint64_t user_id) {
  // Deleted groups are left out even while their links still exist.
  const auto args = in::Values(user_id);
  return LoadAll<Group>(db,
                        "SELECT " + std::string(kGroupColumns) +
                            " FROM \"groups\" JOIN user_groups ON user_groups.group_id = "
                            "\"groups\".id WHERE user_groups.user_id = ? AND "
                            "\"groups\".deleted_at IS NULL ORDER BY \"groups\".id",
                        args, ReadGroup);
}

// The live rows of `table` linked to `owner` through a join table.
template <typename T, typename Read>
Result<std::vector<T>> Linked(Executor& db, std::string_view columns, std::string_view table,
                              std::string_view join, std::string_view join_right,
                              std::string_view join_left, uint64_t owner,
                              std::string_view extra, Read read) {
  // join_right is the join table's column for the wanted rows, join_left the one for the owner.
  // For a group's users this gives "FROM users JOIN user_groups ON user_groups.user_id = users.id
  // WHERE user_groups.group_id = ? AND users.deleted_at IS NULL ORDER BY users.id". extra is
  // pasted in before the ORDER BY, so it must be empty or begin with " AND ". Only the owner's ID
  // is bound; the other parts must be fixed text.
  const std::string t(table), j(join);
  std::string sql = "SELECT " + std::string(columns) + " FROM " + t + " JOIN " + j + " ON " + j +
                    "." + std::string(join_right) + " = " + t + ".id WHERE " + j + "." +
                    std::string(join_left) + " = ? AND " + t + ".deleted_at IS NULL" +
                    std::string(extra) + " ORDER BY " + t + ".id";
  const auto args = in::Values(owner);
  return LoadAll<T>(db, sql, args, read);
}

}  // namespace

// --- User -------------------------------------------------------------------

Status Create(Executor& db, User& user) { return WriteUser(db, user, true); }
// A user without an ID is inserted, so this works as a save for new and existing users.
Status Update(Executor& db, User& user) { return WriteUser(db, user, user.ID == 0); }
// Acts on the users row alone; the links in user_groups are not cleared here.
Status Delete(Executor& db, User& user) { return in::SoftDelete(db, "users", user.ID); }

// Association names are checked before any query, so a misspelt one fails as an invalid argument
// instead of returning a user with silently missing groups.
Status Get(Executor& db, uint64_t id, User& user, std::span<const std::string_view> preloads) {
  for (std::string_view p : preloads) {
    if (p != "Groups") {
      return Fail(platform::base::InvalidArgumentError(
          platform::text::Sprintf("unsupported association %s of users", p)));
    }
  }
  const auto args = in::Values(id);
  // Filled locally and moved out at the end, so on any error the caller's record keeps its old
  // contents.
  User loaded;
  if (Status s = LoadOne(db,
                         "SELECT " + std::string(kUserColumns) +
                             " FROM users WHERE users.id = ? AND users.deleted_at IS NULL",
                         args, loaded, ReadUser);
      !s) {
    return s;
  }
  // "Groups" is the one name that passed the check above, so a non-empty list means groups are
  // wanted; naming it twice still costs one query.
  if (!preloads.empty()) {
    auto groups = UserGroups(db, id);
    if (!groups) return Fail(groups.error());
    loaded.groups = std::move(*groups);
  }
  user = std::move(loaded);
  return {};
}

// If several live users share the address, the one with the lowest ID is returned. The record is
// replaced as a whole, so its groups list ends up empty.
Status GetByEmail(Executor& db, std::string_view email, User& user) {
  const auto args = in::Values(email);
  return LoadOne(db,
                 "SELECT " + std::string(kUserColumns) +
                     " FROM users WHERE email = ? AND users.deleted_at IS NULL ORDER BY users.id",
                 args, user, ReadUser);
}

Status GetByAPIKey(Executor& db, std::string_view api_key, User& user) {
  // An empty key is answered as not found without asking the database.
  if (api_key.empty()) return Fail(in::RecordNotFound());
  // The api_key column holds a digest, so the presented key is digested in the same way before the
  // comparison. This must stay the function GenerateAPIKey uses, or issued keys stop matching.
  const std::string digest = in::DigestHex(api_key);
  const auto args = in::Values(digest);
  return LoadOne(db,
                 "SELECT " + std::string(kUserColumns) +
                     " FROM users WHERE api_key = ? AND users.deleted_at IS NULL ORDER BY "
                     "users.id",
                 args, user, ReadUser);
}

// Hands back the plain key and leaves its digest in the record. The key cannot be read from the
// record afterwards, so the caller has to pass it on now, and must save the user for it to work.
// If no token can be made, the old digest stays.
Result<std::string> GenerateAPIKey(User& user) {
  auto key = in::RandomToken();
  if (!key) return Fail(key.error());
  user.api_key = in::DigestHex(*key);
  return *key;
}

// Changes two columns directly instead of going through Update, which would write back the whole
// user and need a loaded record. Deleted users are not touched.
Status TouchAPIKeyUse(Executor& db, uint64_t user_id) {
  Time now = platform::time::Now();
  auto r = db.Exec(
      "UPDATE users SET api_key_last_used_at = ?, updated_at = ? WHERE id = ? AND deleted_at "
      "IS NULL",
      now, now, user_id);
  if (!r) return Fail(r.error());
  return {};
}

// Changes the record in memory; the caller saves it.
void StampLogin(User& user, std::string_view method) {
  user.last_login_at = platform::time::Now();
  user.last_login_method = std::string(method);
}

bool IsSSOOrigin(const User& user) { return user.auth_source == "sso"; }
// A missing user counts as no admin, so callers need no null check.
bool AdminFlag(const User* user) { return user != nullptr && user->is_admin; }

// Stores the hash in the record without saving it. When hashing fails, the old password stays in
// force.
Status SetPassword(User& user, std::string_view password) {
  auto hash = HashUserPassword(password);
  if (!hash) return Fail(hash.error());
  user.password = std::move(*hash);
  return {};
}

bool DoesPasswordMatch(const User& user, std::string_view password) {
  // The plain password goes first and the stored hash second; both are strings, so the compiler
  // would not notice a swap.
  return IsPasswordValid(password, user.password);
}

// The first match wins, so an admin with portal access is "Admin" and not "Developer". ID 1 alone
// is not enough for "Super Admin": without is_admin that user is ranked by show_portal like anyone
// else.
std::string GetRole(const User& user) {
  if (user.is_admin && user.ID == 1) return "Super Admin";
  if (user.is_admin) return "Admin";
  if (user.show_portal) return "Developer";
  return "Chat user";
}

// --- access resolution ------------------------------------------------------

Result<std::vector<Catalogue>> GetAccessibleCatalogues(Executor& db, const User& user) {
  // A catalogue held by two of the user's groups yields two identical joined rows, which DISTINCT
  // folds into one. No order is requested, so callers must not rely on one.
  const auto args = in::Values(user.ID);
  return LoadAll<Catalogue>(
      db,
      "SELECT DISTINCT " + std::string(kCatalogueColumns) +
          " FROM catalogues JOIN group_catalogues ON group_catalogues.catalogue_id = "
          "catalogues.id JOIN user_groups ON user_groups.group_id = group_catalogues.group_id "
          "WHERE user_groups.user_id = ? AND catalogues.deleted_at IS NULL",
      args, ReadCatalogue);
}

Result<std::vector<DataCatalogue>> GetAccessibleDataCatalogues(Executor& db, const User& user) {
  // Same path as for plain catalogues, through group_datacatalogues. The datasources and tags of
  // the catalogues are not loaded.
  const auto args = in::Values(user.ID);
  return LoadAll<DataCatalogue>(
      db,
      "SELECT DISTINCT " + DescribedColumns("data_catalogues") +
          " FROM data_catalogues JOIN group_datacatalogues ON "
          "group_datacatalogues.data_catalogue_id = data_catalogues.id JOIN user_groups ON "
          "user_groups.group_id = group_datacatalogues.group_id WHERE user_groups.user_id = ? "
          "AND data_catalogues.deleted_at IS NULL",
      args, ReadDescribedCatalogue<DataCatalogue>);
}

Result<std::vector<ToolCatalogue>> GetAccessibleToolCatalogues(Executor& db, const User& user) {
  // Same path again, through group_toolcatalogues; tools and tags stay unloaded.
  const auto args = in::Values(user.ID);
  return LoadAll<ToolCatalogue>(
      db,
      "SELECT DISTINCT " + DescribedColumns("tool_catalogues") +
          " FROM tool_catalogues JOIN group_toolcatalogues ON "
          "group_toolcatalogues.tool_catalogue_id = tool_catalogues.id JOIN user_groups ON "
          "user_groups.group_id = group_toolcatalogues.group_id WHERE user_groups.user_id = ? "
          "AND tool_catalogues.deleted_at IS NULL",
      args, ReadDescribedCatalogue<ToolCatalogue>);
}

// Each resource once: the inner query finds the IDs, the outer reads the
// rows (PostgreSQL refuses GROUP BY over columns it cannot prove unique).
Result<std::vector<LLM>> GetAccessibleLLMs(Executor& db, const User& user) {
  // The inner query follows user_groups, group_catalogues and catalogue_llms and keeps active
  // LLMs; the outer one drops deleted rows. An LLM reachable through several catalogues or groups
  // has its ID there once, owing to the GROUP BY.
  const bool active = true;
  const auto args = in::Values(user.ID, active);
  return LoadAll<LLM>(
      db,
      "SELECT " + std::string(in::kLLMColumns) +
          " FROM llms WHERE llms.deleted_at IS NULL AND llms.id IN (SELECT llms.id FROM llms "
          "JOIN catalogue_llms ON catalogue_llms.llm_id = llms.id JOIN catalogues ON "
          "catalogues.id = catalogue_llms.catalogue_id JOIN group_catalogues ON "
          "group_catalogues.catalogue_id = catalogues.id JOIN user_groups ON "
          "user_groups.group_id = group_catalogues.group_id WHERE user_groups.user_id = ? AND "
          "llms.active = ? GROUP BY llms.id)",
      args, in::ReadLLM);
}

Result<std::vector<Datasource>> GetAccessibleDataSources(Executor& db, const User& user) {
  // Built like the LLM query, along user_groups, group_datacatalogues and
  // data_catalogue_data_sources, and again limited to active rows.
  const bool active = true;
  const auto args = in::Values(user.ID, active);
  return LoadAll<Datasource>(
      db,
      "SELECT " + std::string(in::kDatasourceColumns) +
          " FROM datasources WHERE datasources.deleted_at IS NULL AND datasources.id IN (SELECT "
          "datasources.id FROM datasources JOIN data_catalogue_data_sources ON "
          "data_catalogue_data_sources.datasource_id = datasources.id JOIN data_catalogues ON "
          "data_catalogues.id = data_catalogue_data_sources.data_catalogue_id JOIN "
          "group_datacatalogues ON group_datacatalogues.data_catalogue_id = data_catalogues.id "
          "JOIN user_groups ON user_groups.group_id = group_datacatalogues.group_id WHERE "
          "user_groups.user_id = ? AND datasources.active = ? GROUP BY datasources.id)",
      args, in::ReadDatasource);
}

Result<std::vector<Tool>> GetAccessibleTools(Executor& db, const User& user) {
  // The tool query has no condition on the active column, so inactive tools are returned too and
  // the caller has to look at the flag if it matters.
  const auto args = in::Values(user.ID);
  return LoadAll<Tool>(
      db,
      "SELECT " + std::string(in::kToolColumns) +
          " FROM tools WHERE tools.deleted_at IS NULL AND tools.id IN (SELECT tools.id FROM "
          "tools JOIN tool_catalogue_tools ON tool_catalogue_tools.tool_id = tools.id JOIN "
          "tool_catalogues ON tool_catalogues.id = tool_catalogue_tools.tool_catalogue_id JOIN "
          "group_toolcatalogues ON group_toolcatalogues.tool_catalogue_id = tool_catalogues.id "
          "JOIN user_groups ON user_groups.group_id = group_toolcatalogues.group_id WHERE "
          "user_groups.user_id = ? GROUP BY tools.id)",
      args, in::ReadTool);
}

// --- memberships ------------------------------------------------------------

bool SameMembers(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  // Compares as multisets: order does not matter, but repetition does. {1, 2, 2} equals {2, 1, 2},
  // while {1, 1, 2} against {1, 2, 2} leaves +1 for 1 and -1 for 2 and so differs.
  if (a.size() != b.size()) return false;
  std::map<uint64_t, int64_t> counts;
  for (uint64_t id : a) ++counts[id];
  for (uint64_t id : b) --counts[id];
  for (const auto& [id, n] : counts) {
    if (n != 0) return false;
  }
  return true;
}

// Fills the list with stubs that have an ID and no name, which is all that linking needs. An ID of
// 0 would later be taken for a group still to be created.
void ParseGroupAssociations(User& user, std::span<const uint64_t> group_ids) {
  user.groups.clear();
  for (uint64_t id : group_ids) {
    Group g;
    g.ID = id;
    user.groups.push_back(std::move(g));
  }
}

std::vector<uint64_t> ExtractGroupIDs(const User& user) {
  std::vector<uint64_t> ids;
  for (const Group& g : user.groups) ids.push_back(g.ID);
  return ids;
}

std::optional<std::vector<Group>> GetGroupsToUpdate(User& user,
                                                    std::span<const uint64_t> group_ids) {
  if (SameMembers(ExtractGroupIDs(user), group_ids)) return std::nullopt;
  ParseGroupAssociations(user, group_ids);
  return user.groups;
}

Status ReplaceGroupAssociation(Executor& db, User& user, std::vector<Group> groups) {
  // Missing groups are created before the old links are cleared, so a failure here leaves the
  // present memberships as they were.
  for (Group& g : groups) {
    if (g.ID == 0) {
      if (Status s = CreateBareGroup(db, g); !s) return s;
    }
  }
  // Clearing has to come before adding, or it would remove the new links as well. The list in
  // memory is replaced only after all links are in, so on an error it still shows the old groups.
  if (Status s = in::ClearLinks(db, "user_groups", "user_id", user.ID); !s) return s;
  for (const Group& g : groups) {
    if (Status s = in::AddLink(db, "user_groups", "user_id", "group_id", user.ID, g.ID); !s) {
      return s;
    }
  }
  user.groups = std::move(groups);
  return {};
}

Status DeleteGroupAssociation(Executor& db, User& user) {
  if (Status s = in::ClearLinks(db, "user_groups", "user_id", user.ID); !s) return s;
  // Reached only when the links are gone, which keeps record and table in step.
  user.groups.clear();
  return {};
}

Status UpdateGroupMemberships(Executor& db, User& user, std::span<const std::string> group_ids) {
  // All texts are parsed before the first statement, so one bad entry leaves the memberships
  // unchanged.
  std::vector<uint64_t> ids;
  for (const std::string& text : group_ids) {
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must be a decimal number that fits 64 bits. from_chars skips no blanks and
    // takes no sign for unsigned types, and the end test catches trailing characters: "12a" stops
    // at the "a" and is refused.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return Fail(Errorf("invalid group ID: %s", text));
    }
    ids.push_back(id);
  }
  std::vector<Group> groups;
  // No IDs means leaving every group. The query is skipped, as "IN ()" is not valid in standard
  // SQL, and the empty list goes on to the replacement.
  if (!ids.empty()) {
    // One placeholder per identifier; every value is bound.
    std::string sql = "SELECT " + std::string(kGroupColumns) +
                      " FROM \"groups\" WHERE \"groups\".id IN (";
    std::vector<Value> args;
    for (size_t i = 0; i < ids.size(); ++i) {
      // Three IDs give "?, ?, ?"; the comma goes before every placeholder but the first.
      sql += i ? ", ?" : "?";
      args.push_back(platform::sql::ToValue(ids[i]));
    }
    sql += ") AND \"groups\".deleted_at IS NULL ORDER BY \"groups\".id";
    auto found = LoadAll<Group>(db, sql, args, ReadGroup);
    if (!found) return Fail(Errorf("failed to find groups: %w", found.error()));
    // Holds just the live groups that were found, each once. For {3, 3, 99} with no group 99 the
    // user ends up in group 3, with no error for the missing one.
    groups = std::move(*found);
  }
  if (Status s = ReplaceGroupAssociation(db, user, std::move(groups)); !s) {
    return Fail(Errorf("failed to update user group memberships: %w", s.error()));
  }
  return {};
}

// --- Group ------------------------------------------------------------------

namespace {

Status SaveGroupMembers(Executor& db, Group& g) {
  // Saved in a fixed order that ends at the first failure, so lists after the failing one are not
  // written. Each type has its bare create function, which keeps a new member from saving its own
  // lists.
  if (Status s = SaveMembers(db, g.users, "user_groups", "group_id", "user_id", g.ID,
                             CreateBareUser);
      !s) {
    return s;
  }
  if (Status s = SaveMembers(db, g.catalogues, "group_catalogues", "group_id", "catalogue_id",
                             g.ID, CreateBareCatalogue<Catalogue>);
      !s) {
    return s;
  }
  if (Status s = SaveMembers(db, g.data_catalogues, "group_datacatalogues", "group_id",
                             "data_catalogue_id", g.ID, CreateBareCatalogue<DataCatalogue>);
      !s) {
    return s;
  }
  return SaveMembers(db, g.tool_catalogues, "group_toolcatalogues", "group_id",
                     "tool_catalogue_id", g.ID, CreateBareCatalogue<ToolCatalogue>);
}

// Writes the row of a group or a plain catalogue, whose one own column is the name. An ID of 0
// selects the insert and is then replaced by the new key. The table name is pasted into the SQL,
// so it must be fixed text, already quoted where needed.
Status WriteNamed(Executor& db, RowHeader& h, std::string_view table, const std::string& name) {
  Time now = platform::time::Now();
  h.UpdatedAt = now;
  if (h.ID == 0) {
    h.CreatedAt = now;
    const auto args = in::Values(h.CreatedAt, h.UpdatedAt, name);
    auto id = in::InsertReturningId(
        db,
        "INSERT INTO " + std::string(table) + " (created_at, updated_at, name) VALUES (?, ?, ?)",
        args);
    if (!id) return Fail(id.error());
    h.ID = *id;
    return {};
  }
  auto r = db.Exec("UPDATE " + std::string(table) + " SET updated_at = ?, name = ? WHERE id = ?",
                   h.UpdatedAt, name, h.ID);
  if (!r) return Fail(r.error());
  return {};
}

template <typename C>
Status WriteDescribed(Executor& db, C& c, std::string_view table) {
  // The counterpart of WriteNamed for data and tool catalogues, with the same choice by ID. The
  // columns match those ReadDescribedCatalogue reads back, apart from the id.
  Time now = platform::time::Now();
  c.UpdatedAt = now;
  if (c.ID == 0) {
    c.CreatedAt = now;
    const auto args = in::Values(c.CreatedAt, c.UpdatedAt, c.name, c.short_description,
                                 c.long_description, c.icon);
    auto id = in::InsertReturningId(db,
                                    "INSERT INTO " + std::string(table) +
                                        " (created_at, updated_at, name, short_description, "
                                        "long_description, icon) VALUES (?, ?, ?, ?, ?, ?)",
                                    args);
    if (!id) return Fail(id.error());
    c.ID = *id;
    return {};
  }
  auto r = db.Exec("UPDATE " + std::string(table) +
                       " SET updated_at = ?, name = ?, short_description = ?, "
                       "long_description = ?, icon = ? WHERE id = ?",
                   c.UpdatedAt, c.name, c.short_description, c.long_description, c.icon, c.ID);
  if (!r) return Fail(r.error());
  return {};
}

// Maps an association's public name to its join table and the two columns in it: the group's and
// the member's.
struct AssociationTable {
  std::string_view name, table, owner_column, member_column;
};
// One list for three uses: the names Get accepts as preloads, the names ReplaceAssociation
// accepts, and the tables ClearAssociations empties. A name added here also needs a branch in Get,
// or the preload is accepted and loads nothing.
constexpr AssociationTable kGroupAssociations[] = {
    {"Users", "user_groups", "group_id", "user_id"},
    {"Catalogues", "group_catalogues", "group_id", "catalogue_id"},
    {"DataCatalogues", "group_datacatalogues", "group_id", "data_catalogue_id"},
    {"ToolCatalogues", "group_toolcatalogues", "group_id", "tool_catalogue_id"},
};

template <typename M>
std::vector<M> Stubs(std::span<const uint64_t> ids) {
  // Makes records that carry just an ID, in the given order and with repeats kept, which suffices
  // for linking and comparing.
  std::vector<M> out;
  for (uint64_t id : ids) {
    M m;
    m.ID = id;
    out.push_back(std::move(m));
  }
  return out;
}

template <typename M>
std::vector<uint64_t> IDs(const std::vector<M>& list) {
  // The reverse of Stubs.
  std::vector<uint64_t> out;
  for (const M& m : list) out.push_back(m.ID);
  return out;
}

}  // namespace

Status Create(Executor& db, Group& group) {
  // Resetting the ID forces the insert branch of WriteNamed, so passing a loaded group creates a
  // second one with the same name and links its members to that one.
  group.ID = 0;
  if (Status s = WriteNamed(db, group, "\"groups\"", group.name); !s) return s;
  return SaveGroupMembers(db, group);
}
Status Update(Executor& db, Group& group) {
  // Inserts when the ID is 0. Members in the lists gain links, but those taken out of the lists
  // keep theirs; ReplaceAssociation is the way to drop them.
  if (Status s = WriteNamed(db, group, "\"groups\"", group.name); !s) return s;
  return SaveGroupMembers(db, group);
}
Status Delete(Executor& db, Group& group) { return in::SoftDelete(db, "\"groups\"", group.ID); }

Status Get(Executor& db, uint64_t id, Group& group, std::span<const std::string_view> preloads) {
  // All names are checked before the first query, so an unknown one costs no database work.
  for (std::string_view p : preloads) {
    bool known = false;
    for (const AssociationTable& a : kGroupAssociations) known = known || a.name == p;
    if (!known) {
      return Fail(platform::base::InvalidArgumentError(
          platform::text::Sprintf("unsupported association %s of groups", p)));
    }
  }
  const auto args = in::Values(id);
  Group loaded;
  if (Status s = LoadOne(db,
                         "SELECT " + std::string(kGroupColumns) +
                             " FROM \"groups\" WHERE id = ? AND deleted_at IS NULL",
                         args, loaded, ReadGroup);
      !s) {
    return s;
  }
  for (std::string_view p : preloads) {
    // Starts as success and is changed only by the branch that matches p, so one test at the end
    // of the loop covers them all.
    Status s;
    if (p == "Users") s = GetGroupUsers(db, loaded);
    if (p == "Catalogues") s = GetCatalogues(db, loaded);
    // Loads the catalogues' own columns only. GetDataCatalogues would add a query per catalogue
    // for its datasources, so callers who need those use it instead.
    if (p == "DataCatalogues") {
      auto list = Linked<DataCatalogue>(db, DescribedColumns("data_catalogues"),
                                        "data_catalogues", "group_datacatalogues",
                                        "data_catalogue_id", "group_id", id, "",
                                        ReadDescribedCatalogue<DataCatalogue>);
      if (list) loaded.data_catalogues = std::move(*list);
      else s = Fail(list.error());
    }
    // Loads the whole list without paging and without the tools, in contrast to GetToolCatalogues.
    if (p == "ToolCatalogues") {
      auto list = Linked<ToolCatalogue>(db, DescribedColumns("tool_catalogues"),
                                        "tool_catalogues", "group_toolcatalogues",
                                        "tool_catalogue_id", "group_id", id, "",
                                        ReadDescribedCatalogue<ToolCatalogue>);
      if (list) loaded.tool_catalogues = std::move(*list);
      else s = Fail(list.error());
    }
    if (!s) return s;
  }
  group = std::move(loaded);
  return {};
}

// Only the two IDs are used, so stubs will do, and g.users in memory does not change. The same
// holds for the other Add and Remove functions below.
Status AddUser(Executor& db, const Group& g, const User& u) {
  return in::AddLink(db, "user_groups", "group_id", "user_id", g.ID, u.ID);
}
Status RemoveUser(Executor& db, const Group& g, const User& u) {
  return in::RemoveLink(db, "user_groups", "group_id", "user_id", g.ID, u.ID);
}
// Includes every live user of the group, disabled ones too. The list in g is replaced only after
// the query succeeded.
Status GetGroupUsers(Executor& db, Group& g) {
  auto users = Linked<User>(db, kUserColumns, "users", "user_groups", "user_id", "group_id", g.ID,
                            "", ReadUser);
  if (!users) return Fail(users.error());
  g.users = std::move(*users);
  return {};
}
Status AddCatalogue(Executor& db, const Group& g, const Catalogue& c) {
  return in::AddLink(db, "group_catalogues", "group_id", "catalogue_id", g.ID, c.ID);
}
Status RemoveCatalogue(Executor& db, const Group& g, const Catalogue& c) {
  return in::RemoveLink(db, "group_catalogues", "group_id", "catalogue_id", g.ID, c.ID);
}
// Leaves the LLMs of the catalogues unloaded; GetCatalogueLLMs fills them for one catalogue.
Status GetCatalogues(Executor& db, Group& g) {
  auto list = Linked<Catalogue>(db, kCatalogueColumns, "catalogues", "group_catalogues",
                                "catalogue_id", "group_id", g.ID, "", ReadCatalogue);
  if (!list) return Fail(list.error());
  g.catalogues = std::move(*list);
  return {};
}
Status AddDataCatalogue(Executor& db, const Group& g, const DataCatalogue& c) {
  return in::AddLink(db, "group_datacatalogues", "group_id", "data_catalogue_id", g.ID, c.ID);
}
Status RemoveDataCatalogue(Executor& db, const Group& g, const DataCatalogue& c) {
  return in::RemoveLink(db, "group_datacatalogues", "group_id", "data_catalogue_id", g.ID, c.ID);
}
Status GetDataCatalogues(Executor& db, Group& g) {
  auto list = Linked<DataCatalogue>(db, DescribedColumns("data_catalogues"), "data_catalogues",
                                    "group_datacatalogues", "data_catalogue_id", "group_id", g.ID,
                                    "", ReadDescribedCatalogue<DataCatalogue>);
  if (!list) return Fail(list.error());
  // One further query per catalogue. It selects ID and name alone, so the other fields of these
  // datasources keep their defaults and the records are fit for display, not for saving. Inactive
  // datasources are included.
  for (DataCatalogue& c : *list) {
    auto sources = Linked<Datasource>(
        db, "datasources.id, datasources.name", "datasources", "data_catalogue_data_sources",
        "datasource_id", "data_catalogue_id", c.ID, "", [](const Row& r) {
          Datasource d;
          // The record has two members for the same column, the header's ID and its own id, and
          // whoever reads a row must set both.
          d.ID = d.id = static_cast<uint64_t>(r.Int64(0));
          d.name = r.Text(1);
          return d;
        });
    if (!sources) return Fail(sources.error());
    c.datasources = std::move(*sources);
  }
  g.data_catalogues = std::move(*list);
  return {};
}
Status AddToolCatalogue(Executor& db, const Group& g, const ToolCatalogue& c) {
  return in::AddLink(db, "group_toolcatalogues", "group_id", "tool_catalogue_id", g.ID, c.ID);
}
Status RemoveToolCatalogue(Executor& db, const Group& g, const ToolCatalogue& c) {
  return in::RemoveLink(db, "group_toolcatalogues", "group_id", "tool_catalogue_id", g.ID, c.ID);
}

Result<PageCount> GetToolCatalogues(Executor& db, Group& g, int page_size, int page_number,
                                    bool all) {
  // Checked even when all is true, because the page count below is still worked out from the page
  // size.
  if (Status s = in::CheckPageSize(page_size); !s) return Fail(s.error());
  PageCount out;
  const auto args = in::Values(g.ID);
  // Shared by the count and the list, so the total describes the same set of rows that the pages
  // are cut from.
  constexpr std::string_view kFrom =
      " FROM tool_catalogues JOIN group_toolcatalogues ON "
      "group_toolcatalogues.tool_catalogue_id = tool_catalogues.id WHERE "
      "group_toolcatalogues.group_id = ? AND tool_catalogues.deleted_at IS NULL";
  Status counted = db.Select(platform::sql::Sql("SELECT COUNT(*)" + std::string(kFrom)), args,
                             [&](const Row& r) -> Status {
                               out.total = r.Int64(0);
                               return {};
                             });
  if (!counted) return Fail(counted.error());
  out.pages = in::PagesFor(out.total, page_size);
  // The fixed order is what makes paging work: without it LIMIT and OFFSET could repeat or skip
  // rows between pages.
  std::string sql = "SELECT " + DescribedColumns("tool_catalogues") + std::string(kFrom) +
                    " ORDER BY tool_catalogues.id";
  if (!all) {
    // Both numbers are formatted from integers, so joining them into the text cannot bring in
    // other SQL.
    sql += " LIMIT " + std::to_string(page_size) + " OFFSET " +
           std::to_string(in::OffsetFor(page_size, page_number));
  }
  auto list = LoadAll<ToolCatalogue>(db, sql, args, ReadDescribedCatalogue<ToolCatalogue>);
  if (!list) return Fail(list.error());
  // Runs one query for each catalogue on the page, again with ID and name alone, so a large page
  // or all set to true means many queries.
  for (ToolCatalogue& c : *list) {
    auto tools = Linked<Tool>(db, "tools.id, tools.name", "tools", "tool_catalogue_tools",
                              "tool_id", "tool_catalogue_id", c.ID, "", [](const Row& r) {
                                Tool t;
                                t.ID = t.id = static_cast<uint64_t>(r.Int64(0));
                                t.name = r.Text(1);
                                return t;
                              });
    if (!tools) return Fail(tools.error());
    c.tools = std::move(*tools);
  }
  // Holds just the requested page unless all is set, while the returned total counts the whole
  // set.
  g.tool_catalogues = std::move(*list);
  return out;
}

// Removes all links of one association, then adds the given ones; an empty list therefore clears
// it. Only the tables change, and the lists in group stay as they were. An unknown name fails
// without touching any table.
Status ReplaceAssociation(Executor& db, Group& group, std::string_view association,
                          std::span<const uint64_t> ids) {
  for (const AssociationTable& a : kGroupAssociations) {
    if (a.name != association) continue;
    if (Status s = in::ClearLinks(db, a.table, a.owner_column, group.ID); !s) return s;
    for (uint64_t id : ids) {
      if (Status s = in::AddLink(db, a.table, a.owner_column, a.member_column, group.ID, id); !s) {
        return s;
      }
    }
    return {};
  }
  return Fail(platform::base::InvalidArgumentError(
      platform::text::Sprintf("unknown association %s", association)));
}

void ParseAssociations(Group& group, std::span<const uint64_t> user_ids,
                       std::span<const uint64_t> catalogue_ids,
                       std::span<const uint64_t> data_catalogue_ids,
                       std::span<const uint64_t> tool_catalogue_ids) {
  // All four lists are overwritten with stubs, so names and other loaded details are lost from the
  // record.
  group.users = Stubs<User>(user_ids);
  group.catalogues = Stubs<Catalogue>(catalogue_ids);
  group.data_catalogues = Stubs<DataCatalogue>(data_catalogue_ids);
  group.tool_catalogues = Stubs<ToolCatalogue>(tool_catalogue_ids);
}

AssociationIDs ExtractAssociationsIDs(const Group& group) {
  // The order must match the members of AssociationIDs, as the braces fill them by position.
  return {IDs(group.users), IDs(group.catalogues), IDs(group.data_catalogues),
          IDs(group.tool_catalogues)};
}

std::vector<AssociationData> GetAssociationsToUpdate(Group& group,
                                                     std::span<const uint64_t> user_ids,
                                                     std::span<const uint64_t> catalogue_ids,
                                                     std::span<const uint64_t> data_catalogue_ids,
                                                     std::span<const uint64_t> tool_catalogue_ids) {
  // Must come before ParseAssociations, which overwrites the lists; taken afterwards, the old and
  // new IDs would be the same and no change would show.
  AssociationIDs current = ExtractAssociationsIDs(group);
  ParseAssociations(group, user_ids, catalogue_ids, data_catalogue_ids, tool_catalogue_ids);
  // The returned functions keep this pointer and read the group when called, so the group must
  // outlive the result, and later changes to its lists show through.
  Group* g = &group;
  // All four associations are listed, changed or not, with a flag for the difference. If the group
  // had users {1, 2} and gets {2, 3}, "Users" is flagged and its function returns {2, 3}; passing
  // {2, 1} would leave the flag false.
  return {
      {"Users", !SameMembers(current.users, user_ids), [g] { return IDs(g->users); }},
      {"Catalogues", !SameMembers(current.catalogues, catalogue_ids),
       [g] { return IDs(g->catalogues); }},
      {"DataCatalogues", !SameMembers(current.data_catalogues, data_catalogue_ids),
       [g] { return IDs(g->data_catalogues); }},
      {"ToolCatalogues", !SameMembers(current.tool_catalogues, tool_catalogue_ids),
       [g] { return IDs(g->tool_catalogues); }},
  };
}

Status ClearAssociations(Executor& db, Group& group) {
  // Clears the four join tables for this group; the group's own row and its lists in memory are
  // untouched.
  for (const AssociationTable& a : kGroupAssociations) {
    if (Status s = in::ClearLinks(db, a.table, a.owner_column, group.ID); !s) return s;
  }
  return {};
}

// Prefers a count worked out beforehand, so a list of groups need not have its users loaded.
// Without an entry for the group it counts the users in memory, which is 0 if they were not
// loaded.
int64_t GetMembersCount(const Group& group, std::span<const GroupMemberCount> counts) {
  for (const GroupMemberCount& c : counts) {
    if (c.group_id == group.ID) return c.count;
  }
  return static_cast<int64_t>(group.users.size());
}

// --- catalogues -------------------------------------------------------------

Status Create(Executor& db, Catalogue& c) {
  // An ID of 0 makes Update insert a new row, so both functions share one path for saving members.
  c.ID = 0;
  return Update(db, c);
}
Status Update(Executor& db, Catalogue& c) {
  if (Status s = WriteNamed(db, c, "catalogues", c.name); !s) return s;
  // The lambda is needed because Create is overloaded, and its bare name could not be deduced as a
  // template argument.
  return SaveMembers(db, c.llms, "catalogue_llms", "catalogue_id", "llm_id", c.ID,
                     [](Executor& e, LLM& l) { return Create(e, l); });
}
Status Delete(Executor& db, Catalogue& c) { return in::SoftDelete(db, "catalogues", c.ID); }
Status Get(Executor& db, uint64_t id, Catalogue& c) {
  const auto args = in::Values(id);
  Catalogue loaded;
  if (Status s = LoadOne(db,
                         "SELECT " + std::string(kCatalogueColumns) +
                             " FROM catalogues WHERE id = ? AND deleted_at IS NULL",
                         args, loaded, ReadCatalogue);
      !s) {
    return s;
  }
  // Only active LLMs are loaded, unlike in GetCatalogueLLMs. Saving the result does not unlink the
  // inactive ones, since Update adds links and removes none.
  auto llms = Linked<LLM>(db, in::kLLMColumns, "llms", "catalogue_llms", "llm_id",
                          "catalogue_id", id, " AND llms.active = true", in::ReadLLM);
  if (!llms) return Fail(llms.error());
  loaded.llms = std::move(*llms);
  c = std::move(loaded);
  return {};
}
Status AddLLM(Executor& db, const Catalogue& c, const LLM& l) {
  return in::AddLink(db, "catalogue_llms", "catalogue_id", "llm_id", c.ID, l.ID);
}
Status RemoveLLM(Executor& db, const Catalogue& c, const LLM& l) {
  return in::RemoveLink(db, "catalogue_llms", "catalogue_id", "llm_id", c.ID, l.ID);
}
// For callers that need every linked LLM, inactive ones included.
Status GetCatalogueLLMs(Executor& db, Catalogue& c) {
  auto llms = Linked<LLM>(db, in::kLLMColumns, "llms", "catalogue_llms", "llm_id",
                          "catalogue_id", c.ID, "", in::ReadLLM);
  if (!llms) return Fail(llms.error());
  c.llms = std::move(*llms);
  return {};
}
// Reads the list in memory, so the LLMs have to be loaded beforehand; otherwise the result is
// empty.
std::vector<std::string> LLMNames(const Catalogue& c) {
  std::vector<std::string> names;
  for (const LLM& l : c.llms) names.push_back(l.name);
  return names;
}

Status Create(Executor& db, DataCatalogue& c) {
  c.ID = 0;
  return Update(db, c);
}
Status Update(Executor& db, DataCatalogue& c) {
  // The row comes first, because a new catalogue has no ID to link to until it is written.
  // Datasources follow and tags come last, so an error among the datasources leaves the tags
  // unsaved.
  if (Status s = WriteDescribed(db, c, "data_catalogues"); !s) return s;
  if (Status s = SaveMembers(db, c.datasources, "data_catalogue_data_sources",
                             "data_catalogue_id", "datasource_id", c.ID,
                             [](Executor& e, Datasource& d) { return Create(e, d); });
      !s) {
    return s;
  }
  return SaveMembers(db, c.tags, "data_catalogue_tags", "data_catalogue_id", "tag_id", c.ID,
                     [](Executor& e, Tag& t) { return Create(e, t); });
}
Status Delete(Executor& db, DataCatalogue& c) {
  return in::SoftDelete(db, "data_catalogues", c.ID);
}
Status Get(Executor& db, uint64_t id, DataCatalogue& c) {
  const auto args = in::Values(id);
  DataCatalogue loaded;
  if (Status s = LoadOne(db,
                         "SELECT " + DescribedColumns("data_catalogues") +
                             " FROM data_catalogues WHERE id = ? AND deleted_at IS NULL",
                         args, loaded, ReadDescribedCatalogue<DataCatalogue>);
      !s) {
    return s;
  }
  // Limited to active datasources; GetDataCatalogues, which lists them for a group, shows the
  // inactive ones as well.
  auto sources = Linked<Datasource>(db, in::kDatasourceColumns, "datasources",
                                    "data_catalogue_data_sources", "datasource_id",
                                    "data_catalogue_id", id, " AND datasources.active = true",
                                    in::ReadDatasource);
  if (!sources) return Fail(sources.error());
  auto tags = Linked<Tag>(db, in::kTagColumns, "tags", "data_catalogue_tags", "tag_id",
                          "data_catalogue_id", id, "", in::ReadTag);
  if (!tags) return Fail(tags.error());
  // Datasources and tags are both in hand before the caller's record is replaced, so it is not
  // left half loaded.
  loaded.datasources = std::move(*sources);
  loaded.tags = std::move(*tags);
  c = std::move(loaded);
  return {};
}
Status AddDatasource(Executor& db, const DataCatalogue& c, const Datasource& d) {
  return in::AddLink(db, "data_catalogue_data_sources", "data_catalogue_id", "datasource_id",
                     c.ID, d.ID);
}
Status RemoveDatasource(Executor& db, const DataCatalogue& c, const Datasource& d) {
  return in::RemoveLink(db, "data_catalogue_data_sources", "data_catalogue_id", "datasource_id",
                        c.ID, d.ID);
}
// Overloaded with the version for tool catalogues below; the type of c selects the join table.
Status AddTag(Executor& db, const DataCatalogue& c, const Tag& t) {
  return in::AddLink(db, "data_catalogue_tags", "data_catalogue_id", "tag_id", c.ID, t.ID);
}
Status RemoveTag(Executor& db, const DataCatalogue& c, const Tag& t) {
  return in::RemoveLink(db, "data_catalogue_tags", "data_catalogue_id", "tag_id", c.ID, t.ID);
}

Status Create(Executor& db, ToolCatalogue& c) {
  c.ID = 0;
  return Update(db, c);
}
Status Update(Executor& db, ToolCatalogue& c) {
  if (Status s = WriteDescribed(db, c, "tool_catalogues"); !s) return s;
  // New tools and tags are inserted in full through their own Create, whereas existing ones are
  // linked without being written.
  if (Status s = SaveMembers(db, c.tools, "tool_catalogue_tools", "tool_catalogue_id", "tool_id",
                             c.ID, [](Executor& e, Tool& t) { return Create(e, t); });
      !s) {
    return s;
  }
  return SaveMembers(db, c.tags, "tool_catalogue_tags", "tool_catalogue_id", "tag_id", c.ID,
                     [](Executor& e, Tag& t) { return Create(e, t); });
}
// Marks the catalogue's row; reads then skip it by deleted_at, though its links stay in the join
// tables.
Status Delete(Executor& db, ToolCatalogue& c) {
  return in::SoftDelete(db, "tool_catalogues", c.ID);
}
Status Get(Executor& db, uint64_t id, ToolCatalogue& c) {
  const auto args = in::Values(id);
  ToolCatalogue loaded;
  if (Status s = LoadOne(db,
                         "SELECT " + DescribedColumns("tool_catalogues") +
                             " FROM tool_catalogues WHERE id = ? AND deleted_at IS NULL",
                         args, loaded, ReadDescribedCatalogue<ToolCatalogue>);
      !s) {
    return s;
  }
  // Loads tools whether active or not, matching GetAccessibleTools, which does not filter on the
  // flag either.
  auto tools = Linked<Tool>(db, in::kToolColumns, "tools", "tool_catalogue_tools", "tool_id",
                            "tool_catalogue_id", id, "", in::ReadTool);
  if (!tools) return Fail(tools.error());
  auto tags = Linked<Tag>(db, in::kTagColumns, "tags", "tool_catalogue_tags", "tag_id",
                          "tool_catalogue_id", id, "", in::ReadTag);
  if (!tags) return Fail(tags.error());
  loaded.tools = std::move(*tools);
  loaded.tags = std::move(*tags);
  c = std::move(loaded);
  return {};
}
Status AddTool(Executor& db, const ToolCatalogue& c, const Tool& t) {
  return in::AddLink(db, "tool_catalogue_tools", "tool_catalogue_id", "tool_id", c.ID, t.ID);
}
Status RemoveTool(Executor& db, const ToolCatalogue& c, const Tool& t) {
  return in::RemoveLink(db, "tool_catalogue_tools", "tool_catalogue_id", "tool_id", c.ID, t.ID);
}
Status AddTag(Executor& db, const ToolCatalogue& c, const Tag& t) {
  return in::AddLink(db, "tool_catalogue_tags", "tool_catalogue_id", "tag_id", c.ID, t.ID);
}
Status RemoveTag(Executor& db, const ToolCatalogue& c, const Tag& t) {
  return in::RemoveLink(db, "tool_catalogue_tags", "tool_catalogue_id", "tag_id", c.ID, t.ID);
}

}  // namespace pontrel::models::store
