/*
 * Reads the configuration rows of one namespace from SQL and copies them into a protobuf snapshot.
 * BuildConfigurationSnapshot handles LLMs, apps, filters, plugins and prices in turn: SelectMain
 * fetches the rows, GroupedIds fetches the link ids of all those rows with one query per relation,
 * and SetIds puts each row's list into its message. A failing main query ends the build, while a
 * failing relation or budget query only leaves its ids or figures out. SnapshotChecksum has to run
 * last, since it hashes the fields set before it.
 */
#include "internal/grpc/snapshot_builder.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <vector>

#include <boost/json/parse.hpp>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "internal/services/budget_service.h"
#include "internal/services/crypto_service.h"
#include "logger/logger.h"
#include "platform/time/time.h"

namespace pontrel::internal::grpc {
namespace {

namespace db = database;
namespace sql = platform::sql;
using IdLists = std::unordered_map<uint64_t, std::vector<uint32_t>>;

// The main rows of a kind: active ones of the namespace and global ones.
template <class Row, bool active_only>
Result<std::vector<Row>> SelectMain(sql::Executor& exec, std::string_view ns) {
  // Each instantiation builds its statements once and reuses them. Their placeholders have to stay
  // in step with the arguments bound below.
  static const std::string kGlobal = db::SelectSql<Row>(
      active_only ? "\"is_active\" = ? AND \"namespace\" = ''" : "\"namespace\" = ''",
      "ORDER BY \"id\"");
  // The brackets round the OR matter because AND binds tighter: without them an inactive row of
  // the namespace would be selected.
  static const std::string kScoped = db::SelectSql<Row>(
      active_only ? "\"is_active\" = ? AND (\"namespace\" = '' OR \"namespace\" = ?)"
                  : "(\"namespace\" = '' OR \"namespace\" = ?)",
      "ORDER BY \"id\"");
  // Arguments follow placeholder order, the flag before the namespace. An empty ns takes the
  // global statement, which has no namespace placeholder to bind.
  if constexpr (active_only) {
    return ns.empty() ? db::Find<Row>(exec, kGlobal, true) : db::Find<Row>(exec, kScoped, true, ns);
  } else {
    return ns.empty() ? db::Find<Row>(exec, kGlobal) : db::Find<Row>(exec, kScoped, ns);
  }
}

// One query for all `keys`: `select` names two columns (key, value) and
// ends in "IN"; the placeholders follow, then `tail`. With `active`, true is
// bound after the keys for an "is_active = ?" in `tail`. Lists differ in
// length from call to call, so the statement is not cached.
Result<IdLists> GroupedIds(sql::Executor& exec, std::string_view select,
                           const std::vector<uint64_t>& keys, std::string_view tail, bool active) {
  // `keys` must not be empty, as the text would then hold "IN ()", which PostgreSQL rejects; the
  // callers check their rows first. Three keys give "IN (?,?,?) " followed by the tail.
  std::string text(select);
  text += " (";
  for (size_t i = 0; i < keys.size(); ++i) text += i == 0 ? "?" : ",?";
  text += ") ";
  text += tail;
  std::vector<sql::Value> args;
  args.reserve(keys.size() + 1);
  for (uint64_t k : keys) args.emplace_back(static_cast<int64_t>(k));
  // The flag's placeholder stands in `tail`, behind the key list, so it is bound last. `active`
  // and `tail` have to agree, or the argument count is wrong.
  if (active) args.emplace_back(true);
  IdLists out;
  Status s = exec.Select(sql::Once(text), args, [&](const sql::Row& r) -> Status {
    // Ids are appended as the rows arrive, so each list keeps the ORDER BY of `tail`. Keys stay
    // 64-bit for the lookup in SetIds; values are narrowed to the messages' 32-bit ids.
    out[static_cast<uint64_t>(r.Int64(0))].push_back(static_cast<uint32_t>(r.Int64(1)));
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

// A relation whose query failed is empty for every row, after a warning.
IdLists RelationOrEmpty(Result<IdLists> ids, std::string_view warning) {
  if (ids) return std::move(*ids);
  logger::Warn().Err(ids.error()).Msg(warning);
  return {};
}

template <class Rows>
std::vector<uint64_t> IdsOf(const Rows& rows) {
  std::vector<uint64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// Rounds down, not towards zero, so the nanos stay in 0 to 999999999 even before 1970, as
// Timestamp requires: 0.25 s before the epoch becomes seconds -1 and nanos 750000000. The
// remainder's tick count is stored as it is, so sql::Time has to tick in nanoseconds.
void SetTime(google::protobuf::Timestamp* out, sql::Time t) {
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  out->set_seconds(secs.count());
  out->set_nanos(static_cast<int32_t>((since - secs).count()));
}

// A row without links has no entry in `lists`, and its field is left empty.
template <class Field>
void SetIds(Field* field, const IdLists& lists, uint64_t id) {
  auto it = lists.find(id);
  if (it == lists.end()) return;
  field->Add(it->second.begin(), it->second.end());
}

// A JSON list of texts; anything else gives no entries.
std::vector<std::string> TextList(const db::Json& column) {
  std::vector<std::string> out;
  if (column.text.empty()) return out;
  boost::system::error_code ec;
  // With the error code passed in, malformed text is reported through `ec` instead of an
  // exception.
  boost::json::value v = boost::json::parse(column.text, ec);
  if (ec || !v.is_array()) return out;
  for (const auto& item : v.as_array()) {
    // One entry that is not a text voids the whole list: ["a",1] gives nothing, not ["a"].
    if (!item.is_string()) return {};
    out.emplace_back(item.as_string());
  }
  return out;
}

// Each app's spend in its current budget period, whole units. One query for
// all apps; each app's row is the one of its own period (periods differ by
// budget start date).
std::unordered_map<uint64_t, double> CurrentPeriodUsage(sql::Executor& exec,
                                                        const std::vector<db::App>& apps) {
  // An app gets an entry only when a row matches its current period, so the caller has to look ids
  // up with find.
  std::unordered_map<uint64_t, double> out;
  if (apps.empty()) return out;
  // One instant serves all apps, so no two periods are worked out on different sides of a
  // boundary.
  const sql::Time now = platform::time::Now();
  std::unordered_map<uint64_t, services::BudgetPeriod> periods;
  for (const db::App& app : apps) {
    services::BudgetPeriod p = services::CalculateBudgetPeriod(app.budget_start_date, now);
    // The bounds are compared for equality with stored ones below. PostgreSQL keeps timestamps to
    // the microsecond, so a finer part left here would make the match fail.
    p.start = std::chrono::floor<std::chrono::microseconds>(p.start);
    p.end = std::chrono::floor<std::chrono::microseconds>(p.end);
    periods.emplace(app.id, p);
  }
  std::string text =
      "SELECT \"app_id\", \"period_start\", \"period_end\", \"total_cost\" FROM \"budget_usage\" "
      "WHERE \"app_id\" IN (";
  for (size_t i = 0; i < apps.size(); ++i) text += i == 0 ? "?" : ",?";
  text += ") ORDER BY \"id\"";
  std::vector<sql::Value> args;
  for (const db::App& app : apps) args.emplace_back(static_cast<int64_t>(app.id));
  Status s = exec.Select(sql::Once(text), args, [&](const sql::Row& r) -> Status {
    const uint64_t app_id = static_cast<uint64_t>(r.Int64(0));
    auto start = r.TimeAt(1);
    auto end = r.TimeAt(2);
    // A row whose bounds do not both come out as times is passed over; returning success keeps the
    // scan going.
    if (!start || !end) return {};
    const services::BudgetPeriod& p = periods[app_id];
    // Costs are stored in ten-thousandths of a unit: 125000 adds 12.5. Other periods are dropped
    // here, not in the SQL, because the bounds differ from app to app. Several rows for the same
    // period are summed.
    if (*start == p.start && *end == p.end) out[app_id] += r.Double(3) / 10000.0;
    return {};
  });
  // Sums gathered before the failure are thrown away too, so no app is sent with a partial figure.
  if (!s) {
    logger::Warn().Err(s.error()).Msg("Failed to bulk query app budget usage");
    return {};
  }
  return out;
}

}  // namespace

// The first four kinds follow one pattern: main rows, an early return on error, relation queries
// only if there are rows, then one message for each row. The number of queries thus depends on
// which kinds have rows, not on how many rows there are.
Result<::pontrel::ConfigurationSnapshot> BuildConfigurationSnapshot(sql::Executor& exec,
                                                                     std::string_view ns) {
  ::pontrel::ConfigurationSnapshot snap;
  const sql::Time now = platform::time::Now();
  // The version has whole-second resolution, so two builds within one second carry the same one;
  // the checksum is what tells their content apart.
  snap.set_version("v1.0.0-" + std::to_string(platform::time::ToUnixSeconds(now)));
  snap.set_edge_namespace(std::string(ns));
  SetTime(snap.mutable_snapshot_time(), platform::time::Now());

  auto llms = SelectMain<db::LLM, true>(exec, ns);
  // Returning here drops the partly filled snapshot: the caller gets all five kinds of rows or an
  // error.
  if (!llms) return std::unexpected(Wrap("failed to query LLMs", llms.error()));
  if (!llms->empty()) {
    const std::vector<uint64_t> ids = IdsOf(*llms);
    // The first column is the key and the second the listed id; the apps below read the same join
    // table with the two swapped. Links are not checked against the snapshot's own rows, so an id
    // may point to an app that is not in it.
    IdLists apps = RelationOrEmpty(
        GroupedIds(exec, "SELECT \"llm_id\", \"app_id\" FROM \"app_llms\" WHERE \"llm_id\" IN", ids,
                   "AND \"is_active\" = ? ORDER BY \"llm_id\", \"app_id\"", true),
        "Failed to bulk query app_llms join table");
    IdLists plugins = RelationOrEmpty(
        GroupedIds(exec, "SELECT \"llm_id\", \"plugin_id\" FROM \"llm_plugins\" WHERE \"llm_id\" IN",
                   ids, "AND \"is_active\" = ? ORDER BY \"llm_id\", \"plugin_id\"", true),
        "Failed to bulk query llm_plugins join table");
    IdLists filters = RelationOrEmpty(
        GroupedIds(exec, "SELECT \"llm_id\", \"filter_id\" FROM \"llm_filters\" WHERE \"llm_id\" IN",
                   ids, "AND \"is_active\" = ? ORDER BY \"llm_id\", \"filter_id\"", true),
        "Failed to bulk query llm_filters join table");
    for (const db::LLM& l : *llms) {
      ::pontrel::LLMConfig* c = snap.add_llms();
      // Narrowed to 32 bits in the same way as the link ids in GroupedIds, so the two still agree
      // with each other.
      c->set_id(static_cast<uint32_t>(l.id));
      c->set_name(l.name);
      c->set_slug(l.slug);
      c->set_vendor(l.vendor);
      c->set_endpoint(l.endpoint);
      c->set_api_key_encrypted(l.api_key_encrypted);
      c->set_default_model(l.default_model);
      c->set_max_tokens(static_cast<int32_t>(l.max_tokens));
      c->set_timeout_seconds(static_cast<int32_t>(l.timeout_seconds));
      c->set_retry_count(static_cast<int32_t>(l.retry_count));
      c->set_is_active(l.is_active);
      c->set_monthly_budget(l.monthly_budget);
      c->set_rate_limit_rpm(static_cast<int32_t>(l.rate_limit_rpm));
      // JSON columns travel as raw text. Nothing parses them here, so malformed JSON does not stop
      // the build.
      c->set_metadata(l.metadata.text);
      c->set_allowed_models(l.allowed_models.text);
      c->set_auth_mechanism(l.auth_mechanism);
      c->set_auth_config(l.auth_config.text);
      c->set_namespace_(l.namespace_);
      SetTime(c->mutable_created_at(), l.created_at);
      SetTime(c->mutable_updated_at(), l.updated_at);
      SetIds(c->mutable_app_ids(), apps, l.id);
      SetIds(c->mutable_filter_ids(), filters, l.id);
      SetIds(c->mutable_plugin_ids(), plugins, l.id);
      // Left out, an edge would log bodies of LLMs that forbid it and lose
      // the governed metadata.
      c->set_dont_log_bodies(l.dont_log_bodies);
      c->set_governed_metadata(l.governed_metadata.text);
      c->set_failover(l.failover.text);
      logger::Debug()
          .Int("llm_id", static_cast<int64_t>(l.id))
          .Str("llm_slug", l.slug)
          .Int("app_count", c->app_ids_size())
          .Int("filter_count", c->filter_ids_size())
          .Int("plugin_count", c->plugin_ids_size())
          .Msg("LLM relationships embedded in sync");
    }
  }

  auto apps = SelectMain<db::App, true>(exec, ns);
  if (!apps) return std::unexpected(Wrap("failed to query Apps", apps.error()));
  if (!apps->empty()) {
    const std::vector<uint64_t> ids = IdsOf(*apps);
    IdLists llm_ids = RelationOrEmpty(
        GroupedIds(exec, "SELECT \"app_id\", \"llm_id\" FROM \"app_llms\" WHERE \"app_id\" IN", ids,
                   "AND \"is_active\" = ? ORDER BY \"app_id\", \"llm_id\"", true),
        "Failed to bulk query app_llms join table");
    // Credentials are filtered by deletion alone, so inactive ones are listed as well. The tail
    // has no is_active placeholder, hence the false at the end.
    IdLists credentials = RelationOrEmpty(
        GroupedIds(exec, "SELECT \"app_id\", \"id\" FROM \"credentials\" WHERE \"app_id\" IN", ids,
                   "AND \"deleted_at\" IS NULL ORDER BY \"app_id\", \"id\"", false),
        "Failed to bulk query app credentials");
    IdLists tokens = RelationOrEmpty(
        GroupedIds(exec, "SELECT \"app_id\", \"id\" FROM \"api_tokens\" WHERE \"app_id\" IN", ids,
                   "AND \"deleted_at\" IS NULL ORDER BY \"app_id\", \"id\"", false),
        "Failed to bulk query app tokens");
    // Without it an edge would start every budget period afresh at zero.
    std::unordered_map<uint64_t, double> usage = CurrentPeriodUsage(exec, *apps);
    for (const db::App& a : *apps) {
      ::pontrel::AppConfig* c = snap.add_apps();
      c->set_id(static_cast<uint32_t>(a.id));
      c->set_name(a.name);
      c->set_description(a.description);
      c->set_owner_email(a.owner_email);
      c->set_is_active(a.is_active);
      c->set_monthly_budget(a.monthly_budget);
      if (a.budget_start_date) c->set_budget_start_date(platform::time::FormatRFC3339(*a.budget_start_date));
      c->set_budget_reset_day(static_cast<int32_t>(a.budget_reset_day));
      c->set_rate_limit_rpm(static_cast<int32_t>(a.rate_limit_rpm));
      c->set_allowed_ips(a.allowed_ips.text);
      c->set_metadata(a.metadata.text);
      c->set_namespace_(a.namespace_);
      c->set_user_id(static_cast<uint32_t>(a.user_id));
      SetTime(c->mutable_created_at(), a.created_at);
      SetTime(c->mutable_updated_at(), a.updated_at);
      SetIds(c->mutable_llm_ids(), llm_ids, a.id);
      SetIds(c->mutable_credential_ids(), credentials, a.id);
      SetIds(c->mutable_token_ids(), tokens, a.id);
      // No entry means no row for the current period or a failed usage query; either way the field
      // stays at its default of 0.
      if (auto it = usage.find(a.id); it != usage.end()) c->set_current_period_usage(it->second);
      logger::Debug()
          .Int("app_id", static_cast<int64_t>(a.id))
          .Str("app_name", a.name)
          .Int("llm_count", c->llm_ids_size())
          .Int("credential_count", c->credential_ids_size())
          .Int("token_count", c->token_ids_size())
          .Msg("App relationships embedded in sync");
    }
  }

  auto filters = SelectMain<db::Filter, true>(exec, ns);
  if (!filters) return std::unexpected(Wrap("failed to query Filters", filters.error()));
  if (!filters->empty()) {
    // The reverse of the LLMs' filter ids, read by a query of its own. If just one of the two
    // fails, the LLMs and the filters in the snapshot no longer mirror each other.
    IdLists llm_ids = RelationOrEmpty(
        GroupedIds(exec, "SELECT \"filter_id\", \"llm_id\" FROM \"llm_filters\" WHERE \"filter_id\" IN",
                   IdsOf(*filters), "AND \"is_active\" = ? ORDER BY \"filter_id\", \"llm_id\"", true),
        "Failed to bulk query llm_filters join table");
    for (const db::Filter& f : *filters) {
      ::pontrel::FilterConfig* c = snap.add_filters();
      c->set_id(static_cast<uint32_t>(f.id));
      c->set_name(f.name);
      c->set_description(f.description);
      c->set_script(f.script);
      c->set_is_active(f.is_active);
      // The list itself is in id order, so a filter's position in it says nothing about this
      // value.
      c->set_order_index(static_cast<int32_t>(f.order_index));
      c->set_namespace_(f.namespace_);
      SetIds(c->mutable_llm_ids(), llm_ids, f.id);
      SetTime(c->mutable_created_at(), f.created_at);
      SetTime(c->mutable_updated_at(), f.updated_at);
      // Left out, an edge would run a response filter on requests.
      c->set_response_filter(f.response_filter);
      logger::Debug()
          .Int("filter_id", static_cast<int64_t>(f.id))
          .Str("filter_name", f.name)
          .Int("llm_count", c->llm_ids_size())
          .Msg("Filter relationships embedded in sync");
    }
  }

  auto plugins = SelectMain<db::Plugin, true>(exec, ns);
  if (!plugins) return std::unexpected(Wrap("failed to query Plugins", plugins.error()));
  if (!plugins->empty()) {
    // order_index sorts before llm_id within each plugin: links with order 2 for LLM 1 and order 0
    // for LLM 2 give [2, 1]. Only the ids are sent, so their sequence is all that is left of
    // order_index.
    IdLists llm_ids = RelationOrEmpty(
        GroupedIds(exec, "SELECT \"plugin_id\", \"llm_id\" FROM \"llm_plugins\" WHERE \"plugin_id\" IN",
                   IdsOf(*plugins),
                   "AND \"is_active\" = ? ORDER BY \"plugin_id\", \"order_index\" ASC, \"llm_id\"",
                   true),
        "Failed to bulk query llm_plugins join table");
    for (const db::Plugin& p : *plugins) {
      ::pontrel::PluginConfig* c = snap.add_plugins();
      c->set_id(static_cast<uint32_t>(p.id));
      c->set_name(p.name);
      c->set_description(p.description);
      c->set_command(p.command);
      c->set_checksum(p.checksum);
      c->set_config(p.config.text);
      // Set apart from hook_types: if TextList finds no usable list below, this one is still sent.
      c->set_hook_type(p.hook_type);
      c->set_is_active(p.is_active);
      c->set_namespace_(p.namespace_);
      SetIds(c->mutable_llm_ids(), llm_ids, p.id);
      SetTime(c->mutable_created_at(), p.created_at);
      SetTime(c->mutable_updated_at(), p.updated_at);
      // Left out, an edge's plugins would lose their call-back rights and
      // every hook but the primary one.
      for (std::string& scope : p.GetServiceScopes()) c->add_service_scopes(std::move(scope));
      for (std::string& hook : TextList(p.hook_types)) c->add_hook_types(std::move(hook));
      logger::Debug()
          .Int("plugin_id", static_cast<int64_t>(p.id))
          .Str("plugin_name", p.name)
          .Str("hook_type", p.hook_type)
          .Int("llm_count", c->llm_ids_size())
          .Msg("Plugin relationships embedded in sync");
    }
  }

  // Prices are read without an activity test. They have no relations, so an empty result needs no
  // guard before the loop.
  auto prices = SelectMain<db::ModelPrice, false>(exec, ns);
  if (!prices) return std::unexpected(Wrap("failed to query ModelPrices", prices.error()));
  for (const db::ModelPrice& m : *prices) {
    ::pontrel::ModelPriceConfig* c = snap.add_model_prices();
    c->set_id(static_cast<uint32_t>(m.id));
    c->set_vendor(m.vendor);
    c->set_model_name(m.model_name);
    c->set_cpt(m.cpt);
    c->set_cpit(m.cpit);
    c->set_cache_write_pt(m.cache_write_pt);
    c->set_cache_read_pt(m.cache_read_pt);
    c->set_currency(m.currency);
    c->set_namespace_(m.namespace_);
    SetTime(c->mutable_created_at(), m.created_at);
    SetTime(c->mutable_updated_at(), m.updated_at);
    logger::Debug()
        .Int("price_id", static_cast<int64_t>(m.id))
        .Str("vendor", m.vendor)
        .Str("model", m.model_name)
        .Msg("Model price synced");
  }

  // Has to follow the last change to the hashed fields, or the stored value would not match a
  // later SnapshotChecksum of the same snapshot. Ids lost to a failed relation query change the
  // checksum as well.
  snap.set_checksum(SnapshotChecksum(snap));
  logger::Info()
      .Str("namespace", ns)
      .Str("version", snap.version())
      .Int("llm_count", snap.llms_size())
      .Int("app_count", snap.apps_size())
      .Int("filter_count", snap.filters_size())
      .Int("plugin_count", snap.plugins_size())
      .Int("model_price_count", snap.model_prices_size())
      .Msg("Created complete configuration snapshot (tokens validated on-demand)");
  return snap;
}

// Works on a copy, so the argument keeps its version, time and checksum. Clearing the checksum
// makes the result the same before and after it is stored in the snapshot.
std::string SnapshotChecksum(const ::pontrel::ConfigurationSnapshot& snapshot) {
  ::pontrel::ConfigurationSnapshot copy = snapshot;
  copy.clear_version();
  copy.clear_snapshot_time();
  copy.clear_checksum();
  std::string bytes;
  {
    // The inner block ends both streams before `bytes` is read: CodedOutputStream works ahead in a
    // buffer, and its destructor gives the unused part back. Hashing earlier could take in surplus
    // or incomplete bytes.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    // Map fields have no fixed order in ordinary serialisation; this sorts them by key, so equal
    // messages give equal bytes within one build of the program.
    out.SetSerializationDeterministic(true);
    copy.SerializeToCodedStream(&out);
  }
  return services::Sha256Hex(bytes);
}

}  // namespace pontrel::internal::grpc
