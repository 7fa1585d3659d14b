/*
 * Stores plugins together with their links to LLMs, and counts them for reports. A plugin's lists
 * and maps are kept as JSON text in its row, while the LLM links are rows of llm_plugins, read by
 * joins from either side. Changes to service access go first through the rules in models and then
 * through Update, the one place that writes plugin rows. Deleted rows stay in the tables, so the
 * reads and counts here filter on deleted_at.
 */
#include "models/store/plugins.h"

#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "models/plugin_rules.h"
#include "models/store/internal.h"
#include "models/store/resources.h"
#include "platform/json/writer.h"
#include "platform/time/time.h"

namespace pontrel::models::store {
namespace {

using platform::sql::Row;
using platform::sql::Value;
namespace in = internal;

// ReadPlugin takes these by position, so both must change together. The table prefix is needed
// because the list is also used in a join, where a bare column name could be ambiguous.
constexpr std::string_view kColumns =
    "plugins.id, plugins.created_at, plugins.updated_at, plugins.name, plugins.description, "
    "plugins.command, plugins.checksum, plugins.config, plugins.hook_type, plugins.hook_types, "
    "plugins.hook_types_customized, plugins.is_active, plugins.namespace, plugins.oci_reference, "
    "plugins.manifest, plugins.service_access_authorized, plugins.service_scopes";

std::string ListText(const std::vector<std::string>& list) {
  boost::json::array a;
  for (const std::string& s : list) a.emplace_back(s);
  return platform::json::Write(boost::json::value(std::move(a)));
}

// Lenient on purpose of reading: text that isn't a JSON array gives an empty list, and elements
// that aren't strings are skipped, so ["a", 1, "b"] reads as "a" and "b".
std::vector<std::string> ReadList(std::string_view text) {
  std::vector<std::string> out;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const boost::json::value& e : v.as_array()) {
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

Plugin ReadPlugin(const Row& r) {
  Plugin p;
  p.ID = p.id = static_cast<uint64_t>(r.Int64(0));
  p.CreatedAt = p.created_at = in::ReadTime(r, 1);
  p.UpdatedAt = p.updated_at = in::ReadTime(r, 2);
  p.name = r.Text(3);
  p.description = r.Text(4);
  p.command = r.Text(5);
  p.checksum = r.Text(6);
  p.config = in::ReadJsonMap(r.Text(7));
  p.hook_type = r.Text(8);
  p.hook_types = ReadList(r.Text(9));
  p.hook_types_customized = r.Bool(10);
  p.is_active = r.Bool(11);
  p.namespace_ = r.Text(12);
  p.oci_reference = r.Text(13);
  p.manifest = in::ReadJsonMap(r.Text(14));
  p.service_access_authorized = r.Bool(15);
  p.service_scopes = ReadList(r.Text(16));
  return p;
}

// `condition` follows an existing WHERE clause, so it must be empty or start with " AND".
Result<int64_t> CountWhere(Executor& db, std::string_view condition,
                           std::span<const Value> args) {
  int64_t n = 0;
  Status s = db.Select(platform::sql::Sql("SELECT COUNT(*) FROM plugins WHERE deleted_at IS NULL" +
                                          std::string(condition)),
                       args, [&](const Row& r) -> Status {
                         n = r.Int64(0);
                         return {};
                       });
  if (!s) return Fail(s.error());
  return n;
}

}  // namespace

namespace internal {
// Only the plugin's own deletion is checked, not that of the LLM. Ordering by id keeps the result
// stable between calls.
Result<std::vector<Plugin>> PluginsOfLLM(Executor& db, uint64_t llm_id) {
  std::vector<Plugin> out;
  Status s = db.Query("SELECT " + std::string(kColumns) +
                          " FROM plugins JOIN llm_plugins ON llm_plugins.plugin_id = plugins.id "
                          "WHERE llm_plugins.llm_id = ? AND plugins.deleted_at IS NULL ORDER BY "
                          "plugins.id",
                      [&](const Row& r) -> Status {
                        out.push_back(ReadPlugin(r));
                        return {};
                      },
                      llm_id);
  if (!s) return Fail(s.error());
  return out;
}
}  // namespace internal

Status Create(Executor& db, Plugin& p) {
  // Both copies of the key are cleared, but it is ID that Update tests to choose the insert.
  p.ID = p.id = 0;
  return Update(db, p);
}

Status Update(Executor& db, Plugin& p) {
  Time now = platform::time::Now();
  p.UpdatedAt = p.updated_at = now;
  // These texts are named locals because Values needs its arguments to outlive the statement; they
  // serve the insert and the update alike.
  const std::string config = in::JsonText(p.config), manifest = in::JsonText(p.manifest);
  const std::string hook_types = ListText(p.hook_types), scopes = ListText(p.service_scopes);
  if (p.ID == 0) {
    p.CreatedAt = p.created_at = now;
    const auto args = in::Values(p.CreatedAt, p.UpdatedAt, p.name, p.description, p.command,
                                 p.checksum, config, p.hook_type, hook_types,
                                 p.hook_types_customized, p.is_active, p.namespace_,
                                 p.oci_reference, manifest, p.service_access_authorized, scopes);
    auto id = in::InsertReturningId(
        db,
        "INSERT INTO plugins (created_at, updated_at, name, description, command, checksum, "
        "config, hook_type, hook_types, hook_types_customized, is_active, namespace, "
        "oci_reference, manifest, service_access_authorized, service_scopes) VALUES (?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        args);
    if (!id) return Fail(id.error());
    p.ID = p.id = *id;
  } else {
    auto r = db.Exec(
        "UPDATE plugins SET updated_at = ?, name = ?, description = ?, command = ?, checksum = "
        "?, config = ?, hook_type = ?, hook_types = ?, hook_types_customized = ?, is_active = ?, "
        "namespace = ?, oci_reference = ?, manifest = ?, service_access_authorized = ?, "
        "service_scopes = ? WHERE id = ?",
        p.UpdatedAt, p.name, p.description, p.command, p.checksum, config, p.hook_type,
        hook_types, p.hook_types_customized, p.is_active, p.namespace_, p.oci_reference,
        manifest, p.service_access_authorized, scopes, p.ID);
    if (!r) return Fail(r.error());
  }
  // Runs after the plugin's row is written because a link needs p.ID, which a new plugin gets only
  // from the insert. LLMs without an ID are created first, which fills in l.ID; those with one are
  // just linked, and their own fields are not saved. Links are added but not removed, so dropping
  // an LLM from p.llms doesn't unlink it. The first failure ends the loop, with earlier statements
  // already run.
  for (LLM& l : p.llms) {
    if (l.ID == 0) {
      if (Status s = Create(db, l); !s) return s;
    }
    if (Status s = AddPluginToLLM(db, l, p); !s) return s;
  }
  return {};
}

// The rows in llm_plugins stay; PluginsOfLLM hides a deleted plugin by its own test on deleted_at.
Status Delete(Executor& db, Plugin& p) { return in::SoftDelete(db, "plugins", p.ID); }

Status Get(Executor& db, uint64_t id, Plugin& p) {
  // The result is collected here and moved to `p` only after both queries succeed, so on failure
  // the caller's record is unchanged.
  std::optional<Plugin> found;
  Status s = db.Query("SELECT " + std::string(kColumns) +
                          " FROM plugins WHERE id = ? AND deleted_at IS NULL",
                      [&](const Row& r) -> Status {
                        found = ReadPlugin(r);
                        return {};
                      },
                      id);
  if (!s) return s;
  if (!found) return Fail(in::RecordNotFound());
  std::vector<LLM> llms;
  Status linked = db.Query("SELECT " + std::string(in::kLLMColumns) +
                               " FROM llms JOIN llm_plugins ON llm_plugins.llm_id = llms.id WHERE "
                               "llm_plugins.plugin_id = ? AND llms.deleted_at IS NULL ORDER BY "
                               "llms.id",
                           [&](const Row& r) -> Status {
                             llms.push_back(in::ReadLLM(r));
                             return {};
                           },
                           id);
  if (!linked) return linked;
  found->llms = std::move(llms);
  // Replaces the whole record, including any LLMs the caller had put into it.
  p = std::move(*found);
  return {};
}

Result<int64_t> CountPlugins(Executor& db) { return CountWhere(db, "", {}); }

Result<int64_t> CountActivePlugins(Executor& db) {
  const auto args = in::Values(true);
  return CountWhere(db, " AND is_active = ?", args);
}

// Counts active plugins by the single hook_type column, not by the hook_types list. A plugin with
// hook_type "x" and hook_types "x" and "y" is counted for "x" but not for "y".
Result<int64_t> CountPluginsByHookType(Executor& db, std::string_view hook_type) {
  const bool active = true;
  const auto args = in::Values(hook_type, active);
  return CountWhere(db, " AND hook_type = ? AND is_active = ?", args);
}

// The rule changes `p` in memory, and Update then writes the full record, not just the access
// fields. Other unsaved changes in `p` are stored with it, and if the write fails, `p` keeps the
// new access state.
Status AuthorizeServiceAccess(Executor& db, Plugin& p, std::vector<std::string> scopes) {
  models::AuthorizeServiceAccess(p, std::move(scopes));
  return Update(db, p);
}

Status RevokeServiceAccess(Executor& db, Plugin& p) {
  models::RevokeServiceAccess(p);
  return Update(db, p);
}

Status UpdateServiceScopes(Executor& db, Plugin& p, std::vector<std::string> scopes) {
  // This rule can refuse the scopes; its error is returned before anything is written.
  if (Status s = models::UpdateServiceScopes(p, std::move(scopes)); !s) return s;
  return Update(db, p);
}

// Both records must already be stored, since only their IDs are used. Linking a pair twice leaves
// the existing link as it is, which lets Update run this for LLMs that are linked already.
Status AddPluginToLLM(Executor& db, const LLM& llm, const Plugin& plugin) {
  return in::AddLink(db, "llm_plugins", "llm_id", "plugin_id", llm.ID, plugin.ID);
}

}  // namespace pontrel::models::store
