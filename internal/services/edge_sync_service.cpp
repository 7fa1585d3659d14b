/*
 * Replaces an edge's local copy of the gateway configuration with the contents of one snapshot,
 * inside a single database transaction. SyncConfiguration takes a process-wide lock, sorts the
 * snapshot's ids by namespace, clears the rows this edge owns and then runs the table steps in a
 * fixed order, committing only when all of them succeed. The steps share one transaction, one
 * timestamp and the id sets, so the sets must be filled before a step writes links. Budget usage
 * is the exception to replacement: its rows survive the clear and are merged with the reported
 * spend.
 */
#include "internal/services/edge_sync_service.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "internal/services/budget_service.h"
#include "logger/logger.h"
#include "platform/encoding/base64.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "proto/config_sync.pb.h"
#include "services/record_generation.h"

namespace pontrel::internal::services {
namespace {

namespace db = pontrel::internal::database;
using platform::sql::Executor;
using platform::sql::Time;
using platform::text::Sprintf;

// One apply at a time in the process: the start-up's first apply and the
// receive task's later ones would otherwise interleave their clear steps.
std::mutex& ApplyMutex() {
  // The static is built once, on first use, and C++ makes that construction thread-safe. Since it
  // belongs to the function and not to a service object, two EdgeSyncService objects in one
  // process also wait for each other.
  static std::mutex mu;
  return mu;
}

// Joins seconds and nanoseconds and rounds down to whole microseconds: 5 s and 1999 ns become 5 s
// and 1 µs. Floor rounds towards the past even before 1970, where a plain cast would round towards
// zero. A timestamp the message does not set reads as zero seconds, which gives the epoch and not
// an absent value.
Time FromTimestamp(const google::protobuf::Timestamp& ts) {
  const auto ns = std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos());
  return std::chrono::floor<std::chrono::microseconds>(Time(ns));
}

// Wraps the text as it is. Nothing is parsed or checked here, so malformed JSON in the snapshot
// gets past this point unchanged.
db::Json JsonText(const std::string& text) { return db::Json{text}; }

// Builds a JSON array of strings, with AppendString writing each element: the items a and b give
// ["a","b"]. An empty list gives empty text and not "[]", so a reader of the column has to accept
// both an array and no text.
std::string JsonList(const google::protobuf::RepeatedPtrField<std::string>& items) {
  if (items.empty()) return {};
  std::string out = "[";
  for (int i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    platform::json::AppendString(out, items[i]);
  }
  out += ']';
  return out;
}

// An object without a namespace belongs to every edge. One with a namespace belongs only to the
// edge of exactly that name, so "eu" is refused on edge "us", and an edge with an empty namespace
// takes only objects that have none. Clear deletes by the same rule; change both together, or rows
// are left behind or removed without being rewritten.
bool InNamespace(const std::string& object_ns, const std::string& edge_ns) {
  return object_ns.empty() || object_ns == edge_ns;
}

// Runs `step` under a savepoint: a failure is undone alone and the
// transaction goes on (PostgreSQL aborts the whole transaction at the first
// failed statement otherwise).
template <class Step>
Status UnderSavepoint(Executor& tx, const char* name, Step&& step) {
  // The name is pasted into the SQL text, as a savepoint name cannot be a bound parameter, so pass
  // a fixed plain identifier. If the savepoint cannot be taken, the step does not run at all and
  // that error is returned.
  const std::string take = std::string("SAVEPOINT ") + name;
  if (auto r = tx.Exec(platform::sql::Once(take)); !r) return std::unexpected(r.error());
  Status s = step();
  // Rolling back to a savepoint undoes the work but leaves the savepoint in place. That is why the
  // release below runs on both paths; without it, repeated calls under one name would stack up
  // savepoints until the transaction ends.
  if (!s) {
    (void)tx.Exec(platform::sql::Once(std::string("ROLLBACK TO SAVEPOINT ") + name));
  }
  (void)tx.Exec(platform::sql::Once(std::string("RELEASE SAVEPOINT ") + name));
  // The caller gets the step's own result; the outcomes of the rollback and the release are not
  // reported.
  return s;
}

// Insert options for rows copied from the snapshot. The rows carry times set by the steps, so
// stamping is turned off; otherwise the control side's created_at and updated_at would be lost.
db::InsertOptions CopyOptions() {
  db::InsertOptions o;
  // These are columns where false or empty text is a real value. An inactive LLM must arrive as
  // inactive, and an object without a namespace must be stored with '' because Clear finds such
  // rows by namespace = ''. A new column whose zero value carries meaning belongs in this list
  // too.
  o.keep_zero = {"is_active", "active", "dont_log_bodies", "response_filter",
                 "hook_types_customized", "namespace"};
  o.stamp_times = false;
  return o;
}

// The ids of the snapshot's rows per kind, split into those written (the
// edge's namespace or none) and those skipped (another namespace).
struct IdSets {
  // Only kinds that links refer to have a set here. Prices and routers are tested against the
  // namespace directly in their own steps.
  std::unordered_set<uint64_t> llms, apps, filters, plugins, tools, datasources;
};

// Carries one apply from clearing to the last insert. It keeps references to the transaction and
// to the namespace string inside the options, so both must outlive it. Call CollectKept first,
// then Clear, then the table steps; a step that runs before CollectKept finds empty sets and skips
// every row that is looked up in them.
class Applier {
 public:
  Applier(Executor& tx, const EdgeSyncOptions& options, Time now)
      : tx_(tx), ns_(options.namespace_), now_(now) {}

  // Each of these returns at its first required failure and leaves earlier work in the open
  // transaction, so the caller must not commit after an error.
  Status Clear();
  Status LLMs(const ::pontrel::ConfigurationSnapshot& s);
  Status Apps(const ::pontrel::ConfigurationSnapshot& s);
  Status Filters(const ::pontrel::ConfigurationSnapshot& s);
  Status Plugins(const ::pontrel::ConfigurationSnapshot& s);
  Status ModelPrices(const ::pontrel::ConfigurationSnapshot& s);
  Status ModelRouters(const ::pontrel::ConfigurationSnapshot& s);
  Status Tools(const ::pontrel::ConfigurationSnapshot& s);
  Status Datasources(const ::pontrel::ConfigurationSnapshot& s);
  Status OAuthClients(const ::pontrel::ConfigurationSnapshot& s);
  Status AccessTokens(const ::pontrel::ConfigurationSnapshot& s);

  void CollectKept(const ::pontrel::ConfigurationSnapshot& s);

 private:
  // Returns nothing on purpose: a failed seed is logged and the apply goes on.
  void SeedBudget(const ::pontrel::AppConfig& app, std::optional<Time> start_date);

  Executor& tx_;
  const std::string& ns_;
  // One moment for the whole apply. Link rows and router children all get it as their creation
  // time, and it also picks the budget period, so every app is judged at the same instant.
  Time now_;
  IdSets kept_;
  IdSets skipped_;
};

// Sorts every id before anything is written, because links point forwards as well as back: the LLM
// step already asks whether a filter was skipped, long before the filter step runs. An id that
// occurs under two namespaces can end up in both sets, and then Skipped lets the kept one win.
void Applier::CollectKept(const ::pontrel::ConfigurationSnapshot& s) {
  for (const auto& m : s.llms()) {
    (InNamespace(m.namespace_(), ns_) ? kept_ : skipped_).llms.insert(m.id());
  }
  for (const auto& m : s.apps()) {
    (InNamespace(m.namespace_(), ns_) ? kept_ : skipped_).apps.insert(m.id());
  }
  for (const auto& m : s.filters()) {
    (InNamespace(m.namespace_(), ns_) ? kept_ : skipped_).filters.insert(m.id());
  }
  for (const auto& m : s.plugins()) {
    (InNamespace(m.namespace_(), ns_) ? kept_ : skipped_).plugins.insert(m.id());
  }
  for (const auto& m : s.tools()) {
    (InNamespace(m.namespace_(), ns_) ? kept_ : skipped_).tools.insert(m.id());
  }
  for (const auto& m : s.datasources()) {
    (InNamespace(m.namespace_(), ns_) ? kept_ : skipped_).datasources.insert(m.id());
  }
}

// A link naming a skipped row is skipped too; an id the snapshot does not
// carry at all is linked as given (no link is tested against its rows).
bool Skipped(const std::unordered_set<uint64_t>& kept, const std::unordered_set<uint64_t>& skipped,
             uint64_t id) {
  // With id 7 only in the skipped set the result is true and the link is dropped. With 7 in both
  // sets, or in neither, it is false and the link is written.
  return !kept.contains(id) && skipped.contains(id);
}

// Deletes the rows this edge would write itself, meaning those of its own namespace or of none.
// Rows of other namespaces stay, as do the links of their apps, LLMs and tools. budget_usage is
// not in the lists, so locally counted spend outlives each apply.
Status Applier::Clear() {
  logger::Debug().Str("namespace", ns_).Msg("Clearing existing configuration data");
  // `bind` tells whether the statement has a placeholder for the namespace. `what` is the error
  // prefix for a required step and the log message for a tolerated one.
  struct Step {
    const char* sql;
    const char* what;
    bool bind;
  };
  // Link tables come first because their deletes find the rows through apps, llms and tools. If a
  // parent table were emptied earlier, the subselect would match nothing and the old links would
  // remain. The last two tables are emptied whole, matching the steps that refill them without a
  // namespace test.
  static const Step kRequired[] = {
      {"DELETE FROM app_llms WHERE app_id IN (SELECT id FROM apps WHERE namespace = ? OR namespace = '')",
       "failed to clear app_llms", true},
      {"DELETE FROM llm_plugins WHERE llm_id IN (SELECT id FROM llms WHERE namespace = ? OR namespace = '')",
       "failed to clear llm_plugins", true},
      {"DELETE FROM llm_filters WHERE llm_id IN (SELECT id FROM llms WHERE namespace = ? OR namespace = '')",
       "failed to clear llm_filters", true},
      {"DELETE FROM app_tools WHERE app_id IN (SELECT id FROM apps WHERE namespace = ? OR namespace = '')",
       "failed to clear app_tools", true},
      {"DELETE FROM app_datasources WHERE app_id IN (SELECT id FROM apps WHERE namespace = ? OR namespace = '')",
       "failed to clear app_datasources", true},
      {"DELETE FROM tool_filters WHERE tool_id IN (SELECT id FROM tools WHERE namespace = ? OR namespace = '')",
       "failed to clear tool_filters", true},
      {"DELETE FROM apps WHERE namespace = ? OR namespace = ''", "failed to clear apps", true},
      {"DELETE FROM llms WHERE namespace = ? OR namespace = ''", "failed to clear llms", true},
      {"DELETE FROM filters WHERE namespace = ? OR namespace = ''", "failed to clear filters", true},
      {"DELETE FROM plugins WHERE namespace = ? OR namespace = ''", "failed to clear plugins", true},
      {"DELETE FROM model_prices WHERE namespace = ? OR namespace = ''",
       "failed to clear model_prices", true},
      {"DELETE FROM tools WHERE namespace = ? OR namespace = ''", "failed to clear tools", true},
      {"DELETE FROM datasources WHERE namespace = ? OR namespace = ''",
       "failed to clear datasources", true},
      {"DELETE FROM oauth_clients", "failed to clear oauth_clients", false},
      {"DELETE FROM access_tokens", "failed to clear access_tokens", false},
  };
  for (const Step& step : kRequired) {
    // A value is passed only where the statement has a placeholder for it.
    auto r = step.bind ? tx_.Exec(step.sql, ns_) : tx_.Exec(step.sql);
    if (!r) return std::unexpected(Wrap(step.what, r.error()));
  }
  // Ordered from the deepest child to the router for the same reason: mappings are found through
  // vendors, vendors through pools, and pools through routers. Every statement has exactly one
  // placeholder.
  static const Step kTolerated[] = {
      {"DELETE FROM model_mappings WHERE vendor_id IN (SELECT id FROM pool_vendors WHERE pool_id IN "
       "(SELECT id FROM model_pools WHERE router_id IN (SELECT id FROM model_routers WHERE "
       "namespace = ? OR namespace = '')))",
       "Failed to clear model_mappings (table may not exist)", true},
      {"DELETE FROM pool_vendors WHERE pool_id IN (SELECT id FROM model_pools WHERE router_id IN "
       "(SELECT id FROM model_routers WHERE namespace = ? OR namespace = ''))",
       "Failed to clear pool_vendors (table may not exist)", true},
      {"DELETE FROM model_pools WHERE router_id IN (SELECT id FROM model_routers WHERE namespace = ? "
       "OR namespace = '')",
       "Failed to clear model_pools (table may not exist)", true},
      {"DELETE FROM model_routers WHERE namespace = ? OR namespace = ''",
       "Failed to clear model_routers (table may not exist)", true},
  };
  for (const Step& step : kTolerated) {
    // Each delete has its own savepoint, so a missing table costs only a warning and the remaining
    // deletes still run. Without it, PostgreSQL would refuse every later statement of the apply.
    Status s = UnderSavepoint(tx_, "edge_clear_routers", [&]() -> Status {
      auto r = tx_.Exec(step.sql, ns_);
      if (!r) return std::unexpected(r.error());
      return {};
    });
    if (!s) logger::Warn().Err(s.error()).Msg(step.what);
  }
  logger::Debug().Msg("Existing configuration data cleared");
  return {};
}

// Writes each kept LLM and, straight after it, the links to its filters. The Filters step relies
// on these links being there already, so this step has to run before it.
Status Applier::LLMs(const ::pontrel::ConfigurationSnapshot& s) {
  logger::Debug().Int("count", s.llms_size()).Msg("Syncing LLMs to local SQLite");
  for (const auto& m : s.llms()) {
    // Rows of another namespace are passed over silently; the count logged above still includes
    // them.
    if (!kept_.llms.contains(m.id())) continue;
    db::LLM row;
    row.id = m.id();
    row.created_at = FromTimestamp(m.created_at());
    row.updated_at = FromTimestamp(m.updated_at());
    row.name = m.name();
    row.slug = m.slug();
    row.vendor = m.vendor();
    row.endpoint = m.endpoint();
    row.default_model = m.default_model();
    // Copied exactly as it arrives; nothing here encrypts or decrypts it.
    row.api_key_encrypted = m.api_key_encrypted();
    row.max_tokens = m.max_tokens();
    row.timeout_seconds = m.timeout_seconds();
    row.retry_count = m.retry_count();
    row.is_active = m.is_active();
    row.monthly_budget = m.monthly_budget();
    row.rate_limit_rpm = m.rate_limit_rpm();
    row.namespace_ = m.namespace_();
    row.dont_log_bodies = m.dont_log_bodies();
    row.governed_metadata = JsonText(m.governed_metadata());
    row.metadata = JsonText(m.metadata());
    row.allowed_models = JsonText(m.allowed_models());
    row.failover = JsonText(m.failover());
    row.auth_config = JsonText(m.auth_config());
    row.auth_mechanism = m.auth_mechanism();
    if (Status st = db::Insert(tx_, row, CopyOptions()); !st) {
      return std::unexpected(Wrap(Sprintf("failed to insert LLM %d", m.id()), st.error()));
    }
    int64_t position = 0;
    int filter_count = 0;
    for (uint32_t filter_id : m.filter_ids()) {
      // The position advances even for a skipped filter, so the order stays that of the snapshot
      // but may have gaps: for filters 5, 6 and 7 with 6 skipped, the links get 0 and 2. Readers
      // should sort by order_index and not expect consecutive numbers.
      const int64_t order = position++;
      if (Skipped(kept_.filters, skipped_.filters, filter_id)) continue;
      // The snapshot gives only the filter's id, so the link takes the time of the apply.
      db::LLMFilter link{.llm_id = m.id(), .filter_id = filter_id, .is_active = true,
                         .order_index = order, .created_at = now_};
      if (Status st = db::Insert(tx_, link, CopyOptions()); !st) {
        return std::unexpected(Wrap(
            Sprintf("failed to create llm_filter for LLM %d, Filter %d", m.id(), filter_id),
            st.error()));
      }
      ++filter_count;
    }
    logger::Debug()
        .Uint("llm_id", m.id())
        .Str("llm_slug", m.slug())
        .Int("filter_count", filter_count)
        .Msg("LLM synced to SQLite with filters");
  }
  return {};
}

// Brings the control side's reported spend into the local row for the app's current budget period,
// creating the row if there is none. It runs under a savepoint, so a failure here loses only this
// seed and not the app that was just inserted.
void Applier::SeedBudget(const ::pontrel::AppConfig& app, std::optional<Time> start_date) {
  const BudgetPeriod period = CalculateBudgetPeriod(start_date, now_);
  // The stored cost is in ten-thousandths of the currency unit, so a reported usage of 12.5
  // becomes 125000.
  const double cost = app.current_period_usage() * 10000.0;
  // Starts as the reported cost, which is right for a new row and for the log lines; the lambda
  // changes it only when a row already exists.
  double stored = cost;
  Status s = UnderSavepoint(tx_, "edge_seed_budget", [&]() -> Status {
    static const std::string kFind =
        db::SelectSql<db::BudgetUsage>("app_id = ? AND period_start = ?", "ORDER BY id LIMIT 1");
    // The lookup needs the exact period start. Once a new period begins, no row matches and a
    // fresh one is inserted, while the old period's row stays untouched.
    auto found = db::First<db::BudgetUsage>(tx_, kFind, app.id(), period.start);
    if (found) {
      // The edge counts its own spend into this row; a control side that
      // reports less must not undo what was counted here.
      stored = std::max(found->total_cost, cost);
      // With 130000 counted locally and 125000 reported, 130000 is written back; with 140000
      // reported, the row rises to 140000. Applying the same snapshot again therefore does not add
      // the spend twice.
      auto r = tx_.Exec(
          "UPDATE budget_usage SET total_cost = ?, updated_at = ? WHERE id = ?", stored,
          db::StampNow(), found->id);
      if (!r) return std::unexpected(r.error());
      return {};
    }
    // Only "not found" leads on to the insert. Any other lookup error ends the seed, since the row
    // may well exist.
    if (!IsNotFound(found.error())) return std::unexpected(found.error());
    // Unlike the copied rows, this one is local: it sets neither an id nor times and is inserted
    // with the default options instead of CopyOptions.
    db::BudgetUsage row;
    row.app_id = app.id();
    row.period_start = period.start;
    row.period_end = period.end;
    row.total_cost = cost;
    return db::Insert(tx_, row);
  });
  if (!s) {
    logger::Warn()
        .Err(s.error())
        .Uint("app_id", app.id())
        .Float("current_usage", app.current_period_usage())
        .Float("stored_cost", stored)
        .Msg("Failed to initialize budget usage from control server");
    return;
  }
  logger::Debug()
      .Uint("app_id", app.id())
      .Float("current_usage_dollars", app.current_period_usage())
      .Float("stored_cost", stored)
      .Float("monthly_budget", app.monthly_budget())
      .Str("period_start", platform::time::FormatRFC3339(period.start))
      .Msg("Initialized budget usage from control server snapshot");
}

// Turns the app's plugin resources into a JSON array, leaving out each field that is zero or
// empty. Plugin 3 with the single instance id "a" gives [{"plugin_id":3,"instance_ids":["a"]}],
// and an entry with nothing set gives {}. No resources at all give empty text and not "[]".
std::string PluginResourcesJson(const ::pontrel::AppConfig& app) {
  if (app.plugin_resources().empty()) return {};
  std::string out = "[";
  bool first_assoc = true;
  for (const auto& a : app.plugin_resources()) {
    if (!first_assoc) out += ',';
    first_assoc = false;
    out += '{';
    bool first = true;
    // Writes the comma before a key and not after a value, because any field may be missing and
    // none knows whether another follows. The flag starts afresh for each entry.
    auto key = [&](std::string_view k) {
      if (!first) out += ',';
      first = false;
      platform::json::AppendString(out, k);
      out += ':';
    };
    if (a.plugin_id() != 0) {
      key("plugin_id");
      out += std::to_string(a.plugin_id());
    }
    if (!a.resource_type_slug().empty()) {
      key("resource_type_slug");
      platform::json::AppendString(out, a.resource_type_slug());
    }
    if (!a.instance_ids().empty()) {
      key("instance_ids");
      out += '[';
      for (int i = 0; i < a.instance_ids_size(); ++i) {
        if (i > 0) out += ',';
        platform::json::AppendString(out, a.instance_ids(i));
      }
      out += ']';
    }
    if (!a.instances().empty()) {
      key("instances");
      out += '[';
      for (int i = 0; i < a.instances_size(); ++i) {
        const auto& inst = a.instances(i);
        if (i > 0) out += ',';
        out += '{';
        bool f = true;
        // The same comma rule one level down, with its own flag so that an instance's keys do not
        // disturb those of the entry around it.
        auto k2 = [&](std::string_view k) {
          if (!f) out += ',';
          f = false;
          platform::json::AppendString(out, k);
          out += ':';
        };
        if (!inst.id().empty()) {
          k2("id");
          platform::json::AppendString(out, inst.id());
        }
        if (!inst.name().empty()) {
          k2("name");
          platform::json::AppendString(out, inst.name());
        }
        if (inst.privacy_score() != 0) {
          k2("privacy_score");
          out += std::to_string(inst.privacy_score());
        }
        if (!inst.metadata().empty()) {
          k2("metadata");
          // The metadata goes out as Base64 inside a JSON string, so arbitrary bytes cannot break
          // the JSON. A reader has to decode it before use.
          platform::json::AppendString(out, platform::encoding::Base64Encode(inst.metadata()));
        }
        out += '}';
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
  return out;
}

// Inserts the kept apps one by one and gathers their links across all apps, so that the three link
// tables can be filled in batches after the loop. Budget seeding happens inside the loop, right
// after the app's own row.
Status Applier::Apps(const ::pontrel::ConfigurationSnapshot& s) {
  logger::Debug().Int("count", s.apps_size()).Msg("Syncing Apps to local SQLite");
  std::vector<db::AppLLM> app_llms;
  std::vector<db::AppTool> app_tools;
  std::vector<db::AppDatasource> app_datasources;
  for (const auto& m : s.apps()) {
    if (!kept_.apps.contains(m.id())) continue;
    db::App row;
    row.id = m.id();
    row.created_at = FromTimestamp(m.created_at());
    row.updated_at = FromTimestamp(m.updated_at());
    row.name = m.name();
    row.description = m.description();
    row.owner_email = m.owner_email();
    row.user_id = m.user_id();
    row.monthly_budget = m.monthly_budget();
    row.rate_limit_rpm = m.rate_limit_rpm();
    row.namespace_ = m.namespace_();
    row.is_active = m.is_active();
    row.budget_reset_day = m.budget_reset_day();
    std::optional<Time> start_date;
    // An empty date, or one that does not parse as RFC 3339, leaves start_date absent. The app is
    // still written, and its budget period is then computed without a start date.
    if (!m.budget_start_date().empty()) {
      if (auto t = platform::time::ParseRFC3339(m.budget_start_date())) start_date = *t;
    }
    row.budget_start_date = start_date;
    row.allowed_ips = JsonText(m.allowed_ips());
    row.metadata = JsonText(m.metadata());
    row.plugin_resources_json = JsonText(PluginResourcesJson(m));
    if (Status st = db::Insert(tx_, row, CopyOptions()); !st) {
      return std::unexpected(Wrap(Sprintf("failed to insert App %d", m.id()), st.error()));
    }
    const Time t = now_;
    int llm_count = 0, tool_count = 0, ds_count = 0;
    for (uint32_t id : m.llm_ids()) {
      // The counters below grow only for links that pass this test, so the log shows what was
      // linked and not what the snapshot listed.
      if (Skipped(kept_.llms, skipped_.llms, id)) continue;
      app_llms.push_back({.app_id = m.id(), .llm_id = id, .is_active = true, .custom_budget = 0,
                          .created_at = t});
      ++llm_count;
    }
    for (uint32_t id : m.tool_ids()) {
      if (Skipped(kept_.tools, skipped_.tools, id)) continue;
      app_tools.push_back({.app_id = m.id(), .tool_id = id, .created_at = t});
      ++tool_count;
    }
    for (uint32_t id : m.datasource_ids()) {
      if (Skipped(kept_.datasources, skipped_.datasources, id)) continue;
      app_datasources.push_back({.app_id = m.id(), .datasource_id = id, .created_at = t});
      ++ds_count;
    }
    logger::Debug()
        .Uint("app_id", m.id())
        .Str("app_name", m.name())
        .Int("llm_access_count", llm_count)
        .Int("tool_access_count", tool_count)
        .Int("ds_access_count", ds_count)
        .Msg("App synced to SQLite with LLM/Tool/Datasource access relationships");
    // An app with a zero budget gets no usage row from the snapshot, whatever usage is reported
    // for it.
    if (m.monthly_budget() > 0) SeedBudget(m, start_date);
  }
  // The batches are skipped when there is nothing to link, for instance when every app belongs to
  // another namespace.
  if (!app_llms.empty()) {
    if (Status st = db::InsertBatch(tx_, std::span(app_llms), 100, CopyOptions()); !st) {
      return std::unexpected(Wrap("failed to batch insert app_llms", st.error()));
    }
  }
  if (!app_tools.empty()) {
    if (Status st = db::InsertBatch(tx_, std::span(app_tools), 100, CopyOptions()); !st) {
      return std::unexpected(Wrap("failed to batch insert app_tools", st.error()));
    }
  }
  if (!app_datasources.empty()) {
    if (Status st = db::InsertBatch(tx_, std::span(app_datasources), 100, CopyOptions()); !st) {
      return std::unexpected(Wrap("failed to batch insert app_datasources", st.error()));
    }
  }
  return {};
}

// Writes the kept filters, then adds the LLM links that only the filter's side names. The same
// pair can be listed on both sides of the snapshot, and the link written from the LLM's side takes
// precedence.
Status Applier::Filters(const ::pontrel::ConfigurationSnapshot& s) {
  logger::Debug().Int("count", s.filters_size()).Msg("Syncing Filters to local SQLite");
  for (const auto& m : s.filters()) {
    if (!kept_.filters.contains(m.id())) continue;
    db::Filter row;
    row.id = m.id();
    row.created_at = FromTimestamp(m.created_at());
    row.updated_at = FromTimestamp(m.updated_at());
    row.name = m.name();
    row.description = m.description();
    row.script = m.script();
    row.response_filter = m.response_filter();
    row.order_index = m.order_index();
    row.namespace_ = m.namespace_();
    row.is_active = m.is_active();
    if (Status st = db::Insert(tx_, row, CopyOptions()); !st) {
      return std::unexpected(Wrap(Sprintf("failed to insert Filter %d", m.id()), st.error()));
    }
    for (uint32_t llm_id : m.llm_ids()) {
      if (Skipped(kept_.llms, skipped_.llms, llm_id)) continue;
      auto wrap = [&](const Error& e) {
        return std::unexpected(Wrap(
            Sprintf("failed to create llm_filter relationship (llm=%d, filter=%d)", llm_id, m.id()),
            e));
      };
      // Example: LLM 1 lists filters 7 and 9, so the link to 9 already exists with order 1. When
      // filter 9 names LLM 1 in turn, the count is 1 and that order stays. The count runs in the
      // same transaction, so it also sees links added earlier in this loop and a repeated LLM id
      // is linked once.
      int64_t existing = 0;
      Status q = tx_.Query(
          "SELECT count(*) FROM llm_filters WHERE llm_id = ? AND filter_id = ?",
          [&](const platform::sql::Row& r) -> Status {
            existing = r.Int64(0);
            return {};
          },
          llm_id, m.id());
      if (!q) return wrap(q.error());
      if (existing > 0) continue;
      // There is no position to use from this side, so the link takes the filter's own
      // order_index.
      db::LLMFilter link{.llm_id = llm_id, .filter_id = m.id(), .is_active = true,
                         .order_index = m.order_index(), .created_at = now_};
      if (Status st = db::Insert(tx_, link, CopyOptions()); !st) return wrap(st.error());
    }
  }
  return {};
}

// Writes each kept plugin followed by its links to LLMs. Clear has removed the old links through
// the LLMs they belong to, so both steps have to agree on which LLMs are this edge's.
Status Applier::Plugins(const ::pontrel::ConfigurationSnapshot& s) {
  logger::Debug().Int("count", s.plugins_size()).Msg("Syncing Plugins to local SQLite");
  for (const auto& m : s.plugins()) {
    if (!kept_.plugins.contains(m.id())) continue;
    db::Plugin row;
    row.id = m.id();
    row.created_at = FromTimestamp(m.created_at());
    row.updated_at = FromTimestamp(m.updated_at());
    row.name = m.name();
    row.description = m.description();
    row.command = m.command();
    row.checksum = m.checksum();
    row.hook_type = m.hook_type();
    row.namespace_ = m.namespace_();
    row.is_active = m.is_active();
    row.config = JsonText(m.config());
    // Repeated strings are flattened into one JSON text column; a plugin without hook types gets
    // empty text there.
    row.hook_types = JsonText(JsonList(m.hook_types()));
    row.service_scopes = JsonText(JsonList(m.service_scopes()));
    row.hook_types_customized = false;
    if (Status st = db::Insert(tx_, row, CopyOptions()); !st) {
      return std::unexpected(Wrap(Sprintf("failed to insert Plugin %d", m.id()), st.error()));
    }
    int64_t position = 0;
    for (uint32_t llm_id : m.llm_ids()) {
      const int64_t order = position++;
      if (Skipped(kept_.llms, skipped_.llms, llm_id)) continue;
      db::LLMPlugin link{.llm_id = llm_id, .plugin_id = m.id(), .order_index = order,
                         .is_active = true, .config_override = {}, .created_at = now_};
      if (Status st = db::Insert(tx_, link, CopyOptions()); !st) {
        return std::unexpected(Wrap(
            Sprintf("failed to create llm_plugin relationship (llm=%d, plugin=%d)", llm_id, m.id()),
            st.error()));
      }
    }
  }
  return {};
}

Status Applier::ModelPrices(const ::pontrel::ConfigurationSnapshot& s) {
  logger::Debug().Int("count", s.model_prices_size()).Msg("Syncing Model Prices to local SQLite");
  for (const auto& m : s.model_prices()) {
    // Tested directly against the namespace, since no link in the snapshot refers to a price and
    // so no id set is kept for them.
    if (!InNamespace(m.namespace_(), ns_)) continue;
    db::ModelPrice row;
    row.id = m.id();
    row.created_at = FromTimestamp(m.created_at());
    row.updated_at = FromTimestamp(m.updated_at());
    row.model_name = m.model_name();
    row.vendor = m.vendor();
    row.cpt = m.cpt();
    row.cpit = m.cpit();
    row.cache_write_pt = m.cache_write_pt();
    row.cache_read_pt = m.cache_read_pt();
    row.namespace_ = m.namespace_();
    row.currency = m.currency();
    if (Status st = db::Insert(tx_, row, CopyOptions()); !st) {
      return std::unexpected(Wrap(Sprintf("failed to insert ModelPrice %d", m.id()), st.error()));
    }
    logger::Debug()
        .Uint("price_id", m.id())
        .Str("vendor", m.vendor())
        .Str("model", m.model_name())
        .Msg("Model price synced to SQLite");
  }
  return {};
}

// Walks each router of this edge down through pools, vendors and mappings, inserting every parent
// before its children. The namespace is tested on the router alone and the children follow it.
// Clearing these tables may fail with a warning, but a failed insert ends the apply, so an edge
// without the tables can take only snapshots that bring it no routers.
Status Applier::ModelRouters(const ::pontrel::ConfigurationSnapshot& s) {
  logger::Debug().Int("count", s.model_routers_size()).Msg("Syncing Model Routers to local SQLite");
  for (const auto& m : s.model_routers()) {
    if (!InNamespace(m.namespace_(), ns_)) continue;
    db::ModelRouter router;
    router.id = m.id();
    router.name = m.name();
    router.slug = m.slug();
    router.description = m.description();
    router.namespace_ = m.namespace_();
    router.api_compat = m.api_compat();
    router.is_active = m.is_active();
    router.created_at = FromTimestamp(m.created_at());
    router.updated_at = FromTimestamp(m.updated_at());
    if (Status st = db::Insert(tx_, router, CopyOptions()); !st) {
      return std::unexpected(Wrap(Sprintf("failed to insert ModelRouter %d", m.id()), st.error()));
    }
    for (const auto& p : m.pools()) {
      db::ModelPool pool;
      pool.id = p.id();
      pool.router_id = m.id();
      pool.name = p.name();
      pool.model_pattern = p.model_pattern();
      pool.selection_algorithm = p.selection_algorithm();
      pool.priority = p.priority();
      // Pools, vendors and mappings take the time of the apply for both columns; only the router
      // carries times from the snapshot.
      pool.created_at = pool.updated_at = now_;
      if (Status st = db::Insert(tx_, pool, CopyOptions()); !st) {
        return std::unexpected(
            Wrap(Sprintf("failed to insert ModelPool %d for router %d", p.id(), m.id()), st.error()));
      }
      for (const auto& v : p.vendors()) {
        db::PoolVendor vendor;
        vendor.id = v.id();
        vendor.pool_id = p.id();
        vendor.llm_id = v.llm_id();
        vendor.llm_slug = v.llm_slug();
        vendor.weight = v.weight();
        vendor.is_active = v.is_active();
        vendor.created_at = vendor.updated_at = now_;
        if (Status st = db::Insert(tx_, vendor, CopyOptions()); !st) {
          return std::unexpected(Wrap(
              Sprintf("failed to insert PoolVendor %d for pool %d", v.id(), p.id()), st.error()));
        }
        for (const auto& mm : v.mappings()) {
          db::ModelMapping mapping;
          mapping.id = mm.id();
          mapping.vendor_id = v.id();
          mapping.source_model = mm.source_model();
          mapping.target_model = mm.target_model();
          mapping.created_at = mapping.updated_at = now_;
          if (Status st = db::Insert(tx_, mapping, CopyOptions()); !st) {
            return std::unexpected(Wrap(
                Sprintf("failed to insert ModelMapping %d for vendor %d", mm.id(), v.id()),
                st.error()));
          }
        }
      }
    }
    logger::Debug()
        .Uint("router_id", m.id())
        .Str("router_slug", m.slug())
        .Int("pool_count", m.pools_size())
        .Msg("Model Router synced to SQLite");
  }
  return {};
}

// Collects tools and their filter links in one pass, then inserts the tools before the links. With
// no tools in the snapshot it returns at once, and the table stays as Clear left it.
Status Applier::Tools(const ::pontrel::ConfigurationSnapshot& s) {
  if (s.tools().empty()) return {};
  logger::Debug().Int("count", s.tools_size()).Msg("Syncing Tools to local SQLite");
  std::vector<db::Tool> tools;
  std::vector<db::ToolFilter> links;
  for (const auto& m : s.tools()) {
    if (!kept_.tools.contains(m.id())) continue;
    db::Tool row;
    row.id = m.id();
    row.created_at = FromTimestamp(m.created_at());
    row.updated_at = FromTimestamp(m.updated_at());
    row.name = m.name();
    row.slug = m.slug();
    row.description = m.description();
    row.tool_type = m.tool_type();
    row.oas_spec = m.oas_spec();
    row.available_operations = m.available_operations();
    row.privacy_score = m.privacy_score();
    row.auth_schema_name = m.auth_schema_name();
    row.namespace_ = m.namespace_();
    row.auth_key_encrypted = m.auth_key_encrypted();
    row.active = m.is_active();
    row.governed_metadata = JsonText(m.governed_metadata());
    // The row is moved from here, so the links below read the id from the message and not from the
    // row.
    tools.push_back(std::move(row));
    const Time t = now_;
    for (uint32_t filter_id : m.filter_ids()) {
      if (Skipped(kept_.filters, skipped_.filters, filter_id)) continue;
      links.push_back({.tool_id = m.id(), .filter_id = filter_id, .created_at = t});
    }
  }
  // The snapshot may list tools while none belongs to this edge, so the list can be empty here in
  // spite of the early return.
  if (!tools.empty()) {
    if (Status st = db::InsertBatch(tx_, std::span(tools), 100, CopyOptions()); !st) {
      return std::unexpected(Wrap("failed to batch insert tools", st.error()));
    }
  }
  if (!links.empty()) {
    if (Status st = db::InsertBatch(tx_, std::span(links), 100, CopyOptions()); !st) {
      return std::unexpected(Wrap("failed to batch insert tool_filters", st.error()));
    }
  }
  logger::Debug()
      .Int("tool_count", static_cast<int64_t>(tools.size()))
      .Int("filter_count", static_cast<int64_t>(links.size()))
      .Msg("Tools batch synced to SQLite");
  return {};
}

// Datasources have no links of their own to write; the links from apps were already inserted by
// the Apps step. The encrypted columns are copied as they arrive.
Status Applier::Datasources(const ::pontrel::ConfigurationSnapshot& s) {
  if (s.datasources().empty()) return {};
  logger::Debug().Int("count", s.datasources_size()).Msg("Syncing Datasources to local SQLite");
  std::vector<db::Datasource> rows;
  for (const auto& m : s.datasources()) {
    if (!kept_.datasources.contains(m.id())) continue;
    db::Datasource row;
    row.id = m.id();
    row.created_at = FromTimestamp(m.created_at());
    row.updated_at = FromTimestamp(m.updated_at());
    row.name = m.name();
    row.short_description = m.short_description();
    row.long_description = m.long_description();
    row.icon = m.icon();
    row.url = m.url();
    row.privacy_score = m.privacy_score();
    row.db_source_type = m.db_source_type();
    row.db_name = m.db_name();
    row.embed_vendor = m.embed_vendor();
    row.embed_url = m.embed_url();
    row.embed_model = m.embed_model();
    row.namespace_ = m.namespace_();
    row.db_conn_string_encrypted = m.db_conn_string_encrypted();
    row.db_conn_api_key_encrypted = m.db_conn_api_key_encrypted();
    row.embed_api_key_encrypted = m.embed_api_key_encrypted();
    row.active = m.is_active();
    row.governed_metadata = JsonText(m.governed_metadata());
    rows.push_back(std::move(row));
  }
  if (!rows.empty()) {
    if (Status st = db::InsertBatch(tx_, std::span(rows), 100, CopyOptions()); !st) {
      return std::unexpected(Wrap("failed to batch insert datasources", st.error()));
    }
  }
  logger::Debug().Int("count", static_cast<int64_t>(rows.size()))
      .Msg("Datasources batch synced to SQLite");
  return {};
}

// Clients carry no namespace, so every edge stores all of them, which is why Clear empties the
// whole table. No row is passed over, so after the early return the batch cannot be empty.
Status Applier::OAuthClients(const ::pontrel::ConfigurationSnapshot& s) {
  if (s.oauth_clients().empty()) return {};
  logger::Debug().Int("count", s.oauth_clients_size()).Msg("Syncing OAuth Clients to local SQLite");
  std::vector<db::OAuthClientEdge> rows;
  for (const auto& m : s.oauth_clients()) {
    db::OAuthClientEdge row;
    row.id = m.id();
    row.created_at = FromTimestamp(m.created_at());
    row.updated_at = FromTimestamp(m.updated_at());
    row.client_id = m.client_id();
    row.client_name = m.client_name();
    row.redirect_uris = m.redirect_uris();
    row.user_id = m.user_id();
    row.scope = m.scope();
    // Despite its name, the column holds the hash from the snapshot and not the secret itself.
    row.client_secret = m.client_secret_hash();
    rows.push_back(std::move(row));
  }
  if (Status st = db::InsertBatch(tx_, std::span(rows), 100, CopyOptions()); !st) {
    return std::unexpected(Wrap("failed to batch insert OAuth clients", st.error()));
  }
  logger::Debug().Int("count", static_cast<int64_t>(rows.size()))
      .Msg("OAuth Clients batch synced to SQLite");
  return {};
}

// Like the OAuth clients, tokens are copied without a namespace test into a table that Clear has
// emptied. A token's app_id is stored as given, even if that app was skipped on this edge.
Status Applier::AccessTokens(const ::pontrel::ConfigurationSnapshot& s) {
  if (s.access_tokens().empty()) return {};
  logger::Debug().Int("count", s.access_tokens_size()).Msg("Syncing Access Tokens to local SQLite");
  std::vector<db::AccessTokenEdge> rows;
  for (const auto& m : s.access_tokens()) {
    db::AccessTokenEdge row;
    row.id = m.id();
    row.created_at = FromTimestamp(m.created_at());
    row.updated_at = FromTimestamp(m.updated_at());
    row.expires_at = FromTimestamp(m.expires_at());
    row.token_hash = m.token_hash();
    row.token_encrypted = m.token_encrypted();
    row.client_id = m.client_id();
    row.user_id = m.user_id();
    row.app_id = m.app_id();
    row.scope = m.scope();
    rows.push_back(std::move(row));
  }
  if (Status st = db::InsertBatch(tx_, std::span(rows), 100, CopyOptions()); !st) {
    return std::unexpected(Wrap("failed to batch insert access tokens", st.error()));
  }
  logger::Debug().Int("count", static_cast<int64_t>(rows.size()))
      .Msg("Access Tokens batch synced to SQLite");
  return {};
}

}  // namespace

EdgeSyncService::EdgeSyncService(std::shared_ptr<platform::sql::Database> db,
                                 EdgeSyncOptions options)
    : db_(std::move(db)), options_(std::move(options)) {}

// Applies the snapshot as a whole: any returned error means that Commit was not reached or did not
// succeed. Every error is wrapped with the name of the stage that failed.
Status EdgeSyncService::SyncConfiguration(const ::pontrel::ConfigurationSnapshot& snapshot) {
  logger::Debug()
      .Str("version", snapshot.version())
      .Str("namespace", options_.namespace_)
      .Int("llm_count", snapshot.llms_size())
      .Int("app_count", snapshot.apps_size())
      .Msg("Starting configuration sync to local SQLite");
  // Held until the function returns, so a second apply starts only after this one has committed or
  // given up. The clock is read after the wait, not before it.
  std::lock_guard serial(ApplyMutex());
  // The clock can be replaced through the options. Rounding down to microseconds gives it the same
  // precision as the times made by FromTimestamp.
  const Time now = std::chrono::floor<std::chrono::microseconds>(
      options_.now ? options_.now() : platform::time::Now());
  auto tx = db_->Begin();
  if (!tx) return std::unexpected(Wrap("failed to start transaction", tx.error()));
  // The applier keeps references into the transaction and options_, and both outlive it here. The
  // id sets are filled before Clear and the steps, as those steps depend on them.
  Applier applier(**tx, options_, now);
  applier.CollectKept(snapshot);
  if (Status s = applier.Clear(); !s) {
    return std::unexpected(Wrap("failed to clear existing data", s.error()));
  }
  struct Step {
    Status (Applier::*run)(const ::pontrel::ConfigurationSnapshot&);
    const char* wrap;
  };
  // The order matters: LLMs must come before Filters, because the filter step looks for links the
  // LLM step has written and adds only those missing. Swapped, it would put in links with the
  // filter's own order first, and the LLM step, which does not look for existing ones, would
  // insert the same pairs again.
  static const Step kSteps[] = {
      {&Applier::LLMs, "failed to sync LLMs"},
      {&Applier::Apps, "failed to sync Apps"},
      {&Applier::Filters, "failed to sync Filters"},
      {&Applier::Plugins, "failed to sync Plugins"},
      {&Applier::ModelPrices, "failed to sync ModelPrices"},
      {&Applier::ModelRouters, "failed to sync ModelRouters"},
      {&Applier::Tools, "failed to sync Tools"},
      {&Applier::Datasources, "failed to sync Datasources"},
      {&Applier::OAuthClients, "failed to sync OAuthClients"},
      {&Applier::AccessTokens, "failed to sync AccessTokens"},
  };
  for (const Step& step : kSteps) {
    if (Status s = (applier.*step.run)(snapshot); !s) {
      return std::unexpected(Wrap(step.wrap, s.error()));
    }
  }
  if (Status s = (*tx)->Commit(); !s) {
    return std::unexpected(Wrap("failed to commit sync transaction", s.error()));
  }
  // Bumped only after the commit, so whoever reacts by reading the database finds the new rows. A
  // failed apply returns earlier and announces nothing.
  if (options_.changes) options_.changes->Bump();
  logger::Debug()
      .Str("version", snapshot.version())
      .Str("namespace", options_.namespace_)
      .Msg("Configuration sync to local SQLite completed successfully");
  return {};
}

}  // namespace pontrel::internal::services
