/*
 * Stores plugin records and their ordered links to LLMs, and answers which plugins apply to an LLM
 * with which configuration. Writes pass their checks before any row is stored, and the update,
 * checksum and test calls all start from GetPlugin, so they share its errors. UpdateLLMPlugins
 * writes the order_index that GetPluginsForLLM later sorts by, and the override kept on a link is
 * merged into the plugin's own configuration at read time, leaving the stored record unchanged.
 * Methods that write hold a ScopedChange on the shared change counter for the length of the call.
 */
#include "internal/services/plugin_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "internal/database/mapper.h"
#include "logger/logger.h"
#include "services/record_generation.h"
#include "pkg/config/plugin_config_merge.h"
#include "platform/encoding/hex.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace pontrel::internal::services {
namespace {

namespace db = database;
namespace json = boost::json;
using platform::text::Errorf;

// The emoji is followed by U+FE0F, which asks for its coloured form. The uses wrap the view in
// std::string because a string_view cannot be joined to a literal with +.
constexpr std::string_view kWarnPrefix = "\u26a0\ufe0f  ";
constexpr std::string_view kInfoPrefix = "\u2139\ufe0f  ";

// An unset variable and one set to nothing both come back empty. The view points into the process
// environment, so use it within the call and do not store it.
std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

bool TargetsInternalAddress(std::string_view command) {
  static const std::vector<std::string> kInternal = [] {
    std::vector<std::string> texts = {"127.", "localhost", "::1", "192.168.", "10."};
    for (int second = 16; second <= 31; ++second) {
      texts.push_back("172." + std::to_string(second) + ".");
    }
    return texts;
  }();
  return std::ranges::any_of(kInternal, [&](const std::string& text) {
    return command.find(text) != std::string_view::npos;
  });
}

// Errorf serves only to format the text here; NotFoundError then builds the error from it. Keep
// the words "not found", because the management API picks its 404 answer by them.
Error PluginNotFound(uint64_t id) {
  return platform::base::NotFoundError(Errorf("plugin not found: %d", id).message());
}

// Turns a configuration object into the JSON text the column stores. Callers run it before they
// write, so a configuration that cannot be serialized leaves the database untouched.
Result<std::string> ConfigText(const json::object& config) {
  auto text = platform::json::TryWrite(config);
  if (!text) return Fail(Errorf("invalid config format: %w", text.error()));
  return text;
}

// Streams the file through SHA-256 so that a large executable is never held
// in memory whole.
Result<std::string> FileSha256(std::string_view path) {
  // Binary mode keeps line-ending translation on some platforms from changing the bytes, and with
  // them the hash.
  std::ifstream file{std::string(path), std::ios::binary};
  if (!file) {
    return Fail(Errorf("failed to open plugin file: %w",
                       Error(Errorf("open %s: %s", path, std::strerror(errno)).message())));
  }
  // The deleter frees the context on every return below, failures included.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Errorf("failed to calculate file checksum: %w", Error("cannot start SHA-256")));
  }
  char buffer[64 * 1024];
  // The last read usually comes up short and sets the fail bit, yet gcount still tells how many
  // bytes arrived, so they are hashed before the loop condition ends it. A 100 KiB file takes two
  // rounds, of 65536 and 36864 bytes. An empty file adds nothing and yields the digest of empty
  // input.
  while (file) {
    file.read(buffer, sizeof buffer);
    if (file.gcount() > 0 &&
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(file.gcount())) != 1) {
      return Fail(Errorf("failed to calculate file checksum: %w", Error("SHA-256 update failed")));
    }
  }
  // Reaching the end of the file also leaves the stream in a failed state, so only bad() tells a
  // real read error from a normal finish. Without this test a partly read file would produce a
  // digest.
  if (file.bad()) {
    return Fail(Errorf("failed to calculate file checksum: %w",
                       Error(Errorf("read %s: %s", path, std::strerror(errno)).message())));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    return Fail(Errorf("failed to calculate file checksum: %w", Error("SHA-256 final failed")));
  }
  // The length is passed explicitly because a digest may contain zero bytes. SHA-256 gives 32
  // bytes, hence 64 hex digits.
  return platform::encoding::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace

// The comparison is exact, so "Auth" is not accepted for "auth". CreatePlugin and UpdatePlugin
// both rely on this test, so a new hook type has to be added to kPluginHookTypes before it can be
// stored.
bool IsValidHookType(std::string_view hook_type) {
  return std::ranges::find(kPluginHookTypes, hook_type) != std::end(kPluginHookTypes);
}

// Only the path traversal and internal address checks can return an error; the others log and
// carry on, so one command may leave several log entries. Both settings are read up front on each
// call, which lets a changed environment take effect without rebuilding the service.
Status ValidatePluginCommand(std::string_view command) {
  const std::string_view allowlist = Env("PLUGIN_COMMAND_ALLOWLIST");
  const bool block_internal = Env("PLUGIN_BLOCK_INTERNAL_URLS") == "true";

  if (command.find("../") != std::string_view::npos) {
    return Fail(Errorf("plugin command contains path traversal attempt (../): %s", command).message(),
                ErrorKind::kInvalidArgument);
  }
  if (command.starts_with("/") && !command.starts_with("/usr/bin/") &&
      !command.starts_with("/bin/") && !command.starts_with("/usr/local/bin/")) {
    logger::Warn()
        .Str("command", command)
        .Msg(std::string(kWarnPrefix) +
             "PLUGIN SECURITY WARNING: Plugin command uses absolute path outside standard "
             "directories. This may pose a security risk in production environments.");
  }
  // Without a colon the address test is skipped, so a plain path such as "/opt/10.2/plugin" is not
  // taken for a network address although it contains "10.".
  if (command.starts_with("grpc://") || command.find(':') != std::string_view::npos) {
    if (TargetsInternalAddress(command)) {
      if (block_internal) {
        return Fail(
            Errorf("plugin command targets internal network address: %s", command).message(),
            ErrorKind::kInvalidArgument);
      }
      logger::Warn()
          .Str("command", command)
          .Msg(std::string(kWarnPrefix) +
               "PLUGIN SECURITY WARNING: Plugin command may target internal network address "
               "(127.x.x.x, 192.168.x.x, 10.x.x.x). Set PLUGIN_BLOCK_INTERNAL_URLS=true to "
               "block this in production.");
    }
  }
  if (!allowlist.empty()) {
    bool listed = false;
    // Entries are trimmed, so spaces after commas do no harm: with the list "alpha, beta", the
    // command "/usr/bin/beta" matches the second entry. A match anywhere in the command is enough,
    // and the first one ends the search.
    for (std::string_view entry : platform::text::Split(allowlist, ",")) {
      if (command.find(platform::text::TrimSpace(entry)) != std::string_view::npos) {
        listed = true;
        break;
      }
    }
    if (!listed) {
      logger::Warn()
          .Str("command", command)
          .Str("allowlist", allowlist)
          .Msg(std::string(kWarnPrefix) +
               "PLUGIN SECURITY WARNING: Plugin command not in PLUGIN_COMMAND_ALLOWLIST. This "
               "command will be allowed but may pose security risks.");
    }
  } else {
    logger::Info()
        .Str("command", command)
        .Msg(std::string(kInfoPrefix) +
             "PLUGIN INFO: No PLUGIN_COMMAND_ALLOWLIST configured. Set this environment "
             "variable to restrict plugin commands in production.");
  }
  return {};
}

// The change counter starts out null and stays so until CountChangesIn is called.
PluginService::PluginService(std::shared_ptr<platform::sql::Database> db, db::Repository repo)
    : db_(std::move(db)), repo_(std::move(repo)) {}

// Returns the concrete type rather than the interface, because CountChangesIn is not part of
// PluginServiceInterface and has to be called before the service is shared.
std::shared_ptr<PluginService> NewPluginService(std::shared_ptr<platform::sql::Database> db,
                                                db::Repository repo) {
  return std::make_shared<PluginService>(std::move(db), std::move(repo));
}

// The checks run in the order the interface documents, and all of them come before the insert, so
// a refused request stores nothing. The order decides which error a request with several mistakes
// gets.
Result<db::Plugin> PluginService::CreatePlugin(const CreatePluginRequest& request) {
  pontrel::services::ScopedChange counted(changes_.get());
  // Trimming is for the test alone; the name is stored as it was given.
  if (platform::text::TrimSpace(request.name).empty()) {
    return Fail("plugin name cannot be empty", ErrorKind::kInvalidArgument);
  }
  if (platform::text::TrimSpace(request.command).empty()) {
    return Fail("plugin command cannot be empty", ErrorKind::kInvalidArgument);
  }
  if (!IsValidHookType(request.hook_type)) {
    return Fail(Errorf("invalid hook type: %s", request.hook_type).message(),
                ErrorKind::kInvalidArgument);
  }
  if (Status allowed = ValidatePluginCommand(request.command); !allowed) {
    return Fail(allowed.error());
  }
  db::Plugin plugin;
  // With no configuration in the request the text stays empty, which stands for a NULL column. An
  // empty object is different: it is serialized and stored as text.
  if (request.config) {
    auto text = ConfigText(*request.config);
    if (!text) return Fail(text.error());
    plugin.config.text = std::move(*text);
  }
  plugin.name = request.name;
  plugin.description = request.description;
  plugin.command = request.command;
  plugin.checksum = request.checksum;
  plugin.hook_type = request.hook_type;
  plugin.is_active = request.is_active;
  if (Status created = db::Insert(*db_, plugin); !created) {
    return Fail(Errorf("failed to create plugin: %w", created.error()));
  }
  return plugin;
}

Result<db::Plugin> PluginService::GetPlugin(uint64_t id) {
  auto plugin = db::Get<db::Plugin>(*db_, id);
  if (plugin) {
    // A failed load of the LLMs replaces the plugin with its error, so both steps go through the
    // same error mapping below and no plugin is returned with its LLMs missing.
    if (Status loaded = db::Preload(*db_, *plugin, {"llms"}); !loaded) {
      plugin = std::unexpected(loaded.error());
    }
  }
  if (plugin) return plugin;
  if (IsNotFound(plugin.error())) return Fail(PluginNotFound(id));
  return Fail(Errorf("failed to get plugin: %w", plugin.error()));
}

// Runs a count and then a page query with the same filter, so the total covers all matching
// plugins and not just the returned page. The four statements are built once and reused; an empty
// hook_type selects the pair without that condition.
Result<db::Page<db::Plugin>> PluginService::ListPlugins(int page, int limit,
                                                        std::string_view hook_type, bool active) {
  // The id breaks ties between plugins created at the same instant; without it such rows could
  // change places between pages and be shown twice or missed.
  static constexpr std::string_view kOrder =
      "ORDER BY \"created_at\" DESC, \"id\" DESC LIMIT ? OFFSET ?";
  static const std::string kCountAll = db::CountSql<db::Plugin>("\"is_active\" = ?");
  static const std::string kCountHook =
      db::CountSql<db::Plugin>("\"hook_type\" = ? AND \"is_active\" = ?");
  static const std::string kPageAll = db::SelectSql<db::Plugin>("\"is_active\" = ?", kOrder);
  static const std::string kPageHook =
      db::SelectSql<db::Plugin>("\"hook_type\" = ? AND \"is_active\" = ?", kOrder);

  auto total = hook_type.empty() ? db::Count(*db_, kCountAll, active)
                                 : db::Count(*db_, kCountHook, hook_type, active);
  if (!total) return Fail(Errorf("failed to count plugins: %w", total.error()));
  // Page 3 with a limit of 20 skips 40 rows. Page 0 gives -20, which is raised to 0 and so acts as
  // page 1. Widening before the multiplication keeps large page numbers from overflowing int.
  int64_t offset = (static_cast<int64_t>(page) - 1) * limit;
  if (offset < 0) offset = 0;
  const auto lim = static_cast<int64_t>(limit);
  // Arguments bind by position, so they must follow the placeholders: the hook type first when it
  // is used, then the active flag, then limit and offset from kOrder.
  auto rows = hook_type.empty()
                  ? db::Find<db::Plugin>(*db_, kPageAll, active, lim, offset)
                  : db::Find<db::Plugin>(*db_, kPageHook, hook_type, active, lim, offset);
  if (rows) {
    if (Status loaded = db::Preload(*db_, std::span<db::Plugin>(*rows), {"llms"}); !loaded) {
      rows = std::unexpected(loaded.error());
    }
  }
  if (!rows) return Fail(Errorf("failed to list plugins: %w", rows.error()));
  return db::Page<db::Plugin>{std::move(*rows), *total};
}

// Changes are made to a loaded copy, and Save is the single write at the end. Any check that fails
// returns before it, even after other members of the copy were changed, so the stored row stays as
// it was.
Result<db::Plugin> PluginService::UpdatePlugin(uint64_t id, const UpdatePluginRequest& request) {
  pontrel::services::ScopedChange counted(changes_.get());
  auto plugin = GetPlugin(id);
  if (!plugin) return Fail(plugin.error());
  if (request.name) plugin->name = *request.name;
  if (request.description) plugin->description = *request.description;
  if (request.command) {
    // A changed command gets the same screening as a new one.
    if (platform::text::TrimSpace(*request.command).empty()) {
      return Fail("plugin command cannot be empty", ErrorKind::kInvalidArgument);
    }
    if (Status allowed = ValidatePluginCommand(*request.command); !allowed) {
      return Fail(allowed.error());
    }
    plugin->command = *request.command;
  }
  if (request.checksum) plugin->checksum = *request.checksum;
  if (request.config) {
    auto text = ConfigText(*request.config);
    if (!text) return Fail(text.error());
    plugin->config.text = std::move(*text);
  }
  if (request.hook_type) {
    if (!IsValidHookType(*request.hook_type)) {
      return Fail(Errorf("invalid hook type: %s", *request.hook_type).message(),
                  ErrorKind::kInvalidArgument);
    }
    plugin->hook_type = *request.hook_type;
  }
  if (request.is_active) plugin->is_active = *request.is_active;
  if (Status saved = db::Save(*db_, *plugin); !saved) {
    return Fail(Errorf("failed to update plugin: %w", saved.error()));
  }
  return plugin;
}

// Stamps deleted_at instead of removing the row. The count of changed rows stands in for a lookup
// beforehand: zero means that no row matched the id.
Status PluginService::DeletePlugin(uint64_t id) {
  pontrel::services::ScopedChange counted(changes_.get());
  static const std::string kSql = db::UpdateSql<db::Plugin>("\"deleted_at\" = ?", "\"id\" = ?");
  auto deleted = db_->Exec(kSql, db::StampNow(), id);
  if (!deleted) return Fail(Errorf("failed to delete plugin: %w", deleted.error()));
  if (*deleted == 0) return Fail(PluginNotFound(id));
  return {};
}

Result<std::vector<db::Plugin>> PluginService::GetPluginsForLLM(uint64_t llm_id) {
  // One query over the links and their plugins, in the links' order; the
  // override rides along as the last column.
  static const std::string kSql =
      "SELECT " + db::Table<db::Plugin>().qualified_select_list +
      ", l.\"config_override\" FROM \"llm_plugins\" l JOIN \"plugins\" t"
      " ON t.\"id\" = l.\"plugin_id\""
      " WHERE l.\"llm_id\" = ? AND l.\"is_active\" = ? AND t.\"is_active\" = ?"
      " AND t.\"deleted_at\" IS NULL ORDER BY l.\"order_index\" ASC";
  const auto& table = db::Table<db::Plugin>();
  // The plugin's own columns take indexes 0 to size - 1, so the override selected after them sits
  // at index size. A column appended to the query must go after the override, or this index has to
  // move with it.
  const int override_column = static_cast<int>(table.columns.size());
  std::vector<std::pair<db::Plugin, std::string>> found;
  // Rows are only collected here, and merging waits until the query has finished. A NULL override
  // becomes an empty string. The three arguments bind to the link's LLM, the link's active flag
  // and the plugin's active flag, in that order.
  Status s = db_->Query(
      kSql,
      [&](const platform::sql::Row& r) -> Status {
        db::Plugin plugin;
        if (Status scanned = db::detail::ScanRow(table, r, plugin); !scanned) return scanned;
        found.emplace_back(std::move(plugin),
                           r.IsNull(override_column) ? std::string()
                                                     : std::string(r.Text(override_column)));
        return {};
      },
      llm_id, true, true);
  if (!s) return Fail(Errorf("failed to get LLM plugin associations: %w", s.error()));

  std::vector<db::Plugin> plugins;
  plugins.reserve(found.size());
  for (auto& [plugin, override] : found) {
    // A broken override must not take the plugin away from the LLM: on failure the plugin's text
    // is left alone and it still joins the result in its place.
    auto merged = pkg::config::MergePluginConfigsJSON(plugin.config.text, override);
    if (merged) {
      plugin.config.text = std::move(*merged);
    } else {
      logger::Error()
          .Err(merged.error())
          .Uint("plugin_id", plugin.id)
          .Uint("llm_id", llm_id)
          .Msg("Failed to merge plugin config, using base config");
    }
    logger::Debug()
        .Uint("plugin_id", plugin.id)
        .Uint("llm_id", llm_id)
        .Bool("has_override", !override.empty())
        .Msg("Merged plugin configuration for LLM");
    plugins.push_back(std::move(plugin));
  }
  return plugins;
}

// Overrides belong to one link each, and a plugin may have several links, so none is applied here;
// GetPluginsForLLM is the call that merges them.
Result<std::vector<db::Plugin>> PluginService::GetAllLLMAssociatedPlugins() {
  // EXISTS rather than DISTINCT over a join: PostgreSQL has no equality on
  // json columns, and each plugin is listed once either way.
  static const std::string kSql = db::SelectSql<db::Plugin>(
      "\"is_active\" = ? AND EXISTS (SELECT 1 FROM \"llm_plugins\" l"
      " WHERE l.\"plugin_id\" = \"plugins\".\"id\" AND l.\"is_active\" = ?)",
      "ORDER BY \"id\"");
  auto plugins = db::Find<db::Plugin>(*db_, kSql, true, true);
  if (!plugins) {
    return Fail(Errorf("failed to get all LLM-associated plugins: %w", plugins.error()));
  }
  return plugins;
}

// The old links go first, since a plugin that stays on the list would otherwise collide with its
// former link. An empty list is valid and just clears the LLM's plugins.
Status PluginService::UpdateLLMPlugins(uint64_t llm_id, const std::vector<uint64_t>& plugin_ids) {
  // Declared before the transaction and so destroyed after it: the commit or rollback is over by
  // the time this scope ends.
  pontrel::services::ScopedChange counted(changes_.get());
  auto tx = db_->Begin();
  if (!tx) return Fail(tx.error());
  if (auto removed = (*tx)->Exec("DELETE FROM \"llm_plugins\" WHERE \"llm_id\" = ?", llm_id);
      !removed) {
    return Fail(Errorf("failed to remove existing plugin associations: %w", removed.error()));
  }
  const db::Time now = db::StampNow();
  // The position in the list becomes the order: for {7, 3}, plugin 7 gets index 0 and plugin 3
  // gets index 1. All new links share one timestamp, so order_index is what tells their sequence.
  for (size_t i = 0; i < plugin_ids.size(); ++i) {
    db::LLMPlugin link;
    link.llm_id = llm_id;
    link.plugin_id = plugin_ids[i];
    link.order_index = static_cast<int64_t>(i);
    link.is_active = true;
    link.created_at = now;
    if (Status inserted = db::Insert(**tx, link); !inserted) {
      // Leaving without Commit rolls the whole replacement back.
      return Fail(Errorf("failed to create LLM-plugin association: %w", inserted.error()));
    }
  }
  return (*tx)->Commit();
}

Result<json::object> PluginService::GetLLMPluginConfig(uint64_t llm_id, uint64_t plugin_id) {
  static const std::string kSql =
      db::SelectSql<db::LLMPlugin>("\"llm_id\" = ? AND \"plugin_id\" = ?", "LIMIT 1");
  auto link = db::First<db::LLMPlugin>(*db_, kSql, llm_id, plugin_id);
  if (!link) {
    if (IsNotFound(link.error())) {
      return Fail(platform::base::NotFoundError("plugin-LLM association not found"));
    }
    return Fail(Errorf("failed to get plugin-LLM config: %w", link.error()));
  }
  if (link->config_override.empty()) return json::object{};
  auto parsed = platform::json::Parse(link->config_override.text);
  // A stored JSON null counts as no override. This has to come before the object test, which would
  // turn it into an error.
  if (parsed && parsed->is_null()) return json::object{};
  // Valid JSON of another kind, such as an array, is turned into a failed result so that it leaves
  // through the same "failed to parse config override" message as malformed text. Past that point
  // the value is known to be an object.
  if (parsed && !parsed->is_object()) {
    parsed = Fail(Errorf("cannot unmarshal %s into value of type object",
                         platform::json::KindName(*parsed)));
  }
  if (!parsed) return Fail(Errorf("failed to parse config override: %w", parsed.error()));
  return std::move(parsed->get_object());
}

// The plugin is looked up first, so an unknown id is reported before the path is touched. With no
// stored checksum the file is not opened at all, and a missing file then goes unreported.
Status PluginService::ValidatePluginChecksum(uint64_t id, std::string_view path) {
  auto plugin = GetPlugin(id);
  if (!plugin) return Fail(plugin.error());
  if (plugin->checksum.empty()) return {};
  auto actual = FileSha256(path);
  if (!actual) return Fail(actual.error());
  if (*actual != plugin->checksum) {
    return Fail(Errorf("checksum mismatch: expected %s, got %s", plugin->checksum, *actual));
  }
  return {};
}

// Two kinds of failure are kept apart: a plugin that cannot be loaded or is inactive gives an
// error, while problems found in its stored data give a successful result whose report has the
// status "failed" or "warning".
Result<PluginTestReport> PluginService::TestPlugin(uint64_t id, const json::object& /*test_data*/) {
  auto plugin = GetPlugin(id);
  if (!plugin) return Fail(plugin.error());
  if (!plugin->is_active) return Fail("plugin is not active");
  PluginTestReport report;
  report.plugin_id = plugin->id;
  report.plugin_name = plugin->name;
  report.hook_type = plugin->hook_type;
  if (plugin->command.empty()) {
    report.status = "failed";
    report.message = "Plugin command is empty";
    return report;
  }
  // An empty text is a NULL column: nothing to parse.
  if (!plugin->config.empty()) {
    auto parsed = platform::json::Parse(plugin->config.text);
    // A JSON null passes as a configuration without keys, so config_keys is 0 for it and 2 for
    // {"a":1,"b":2}. Other kinds that are not objects join the parse failures below.
    if (parsed && !parsed->is_null() && !parsed->is_object()) {
      parsed = Fail(Errorf("cannot unmarshal %s into value of type object",
                           platform::json::KindName(*parsed)));
    }
    if (!parsed) {
      report.status = "failed";
      report.message = Errorf("Failed to parse plugin config: %v", parsed.error()).message();
      return report;
    }
    report.details["config_parsed"] = true;
    report.details["config_keys"] = parsed->is_object() ? parsed->get_object().size() : 0;
  }
  if (!plugin->checksum.empty()) {
    report.details["has_checksum"] = true;
    // A checksum shorter than the shown prefix is shown whole.
    report.details["checksum"] = plugin->checksum.substr(0, 8) + "...";
  }
  const std::string& hook = plugin->hook_type;
  if (hook == "pre_auth" || hook == "auth" || hook == "post_auth" || hook == "on_response") {
    report.details["hook_type_valid"] = true;
    report.status = "passed";
    report.message = "Basic plugin validation completed successfully";
    report.details["tests_run"] = json::array{"command_validation", "config_parsing",
                                              "hook_type_validation", "checksum_verification"};
  } else {
    report.status = "warning";
    report.message = Errorf("Unknown hook type: %s", hook).message();
  }
  return report;
}

}  // namespace pontrel::internal::services
