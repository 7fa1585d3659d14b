/*
 * Answers configuration lookups from one of two sources behind a common interface: SQL tables, or
 * a snapshot message held in memory. CreateProvider picks the source from the gateway mode. The
 * database side builds its queries through two shared helpers and then preloads related rows,
 * while the snapshot side scans the message under a shared lock and converts matches into the same
 * row types. In both, a row with an empty namespace is global and visible to every namespace. The
 * snapshot side fails its lookups until a snapshot has been set, and it refuses token lookups
 * altogether.
 */
#include "internal/providers/provider.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "internal/database/mapper.h"
#include "logger/logger.h"
#include "pkg/config/plugin_config_merge.h"
#include "platform/encoding/hex.h"
#include "proto/config_sync.pb.h"

namespace pontrel::internal::providers {
namespace {

// Holds one placeholder, so each query that includes it must bind the namespace at the matching
// position.
constexpr const char* kNs = "(namespace = '' OR namespace = ?)";

// Returns the SHA-256 of the token as 64 hex characters. Lookups compare this with the token
// column, so the rows are expected to hold digests and not the tokens themselves.
std::string TokenDigest(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return platform::encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest),
                                                        sizeof digest));
}

// A stamp of zero seconds and zero nanos counts as unset and gives a default db::Time. A stamp of
// exactly the Unix epoch therefore cannot be told apart from an unset one.
db::Time FromStamp(const google::protobuf::Timestamp& ts) {
  if (ts.seconds() == 0 && ts.nanos() == 0) return db::Time{};
  return db::Time(std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos()));
}

// A list query's conditions: the namespace (or global rows only / every row
// when none is given, as the kind says) and the active flag.
template <class Row>
Result<std::vector<Row>> List(platform::sql::Executor& e, std::string_view ns, bool active_only,
                              bool no_ns_means_global) {
  // The namespace condition comes first and the active flag second; the bound values below have to
  // keep that order. For "ns-a" with active_only the text is "(namespace = '' OR namespace = ?)
  // AND is_active = ?", bound to "ns-a" and true.
  std::string where;
  if (!ns.empty()) {
    where = kNs;
  } else if (no_ns_means_global) {
    where = "namespace = ''";
  }
  if (active_only) where += where.empty() ? "is_active = ?" : " AND is_active = ?";
  const std::string sql = db::SelectSql<Row>(where, "ORDER BY id");
  // Each combination needs its own call because the number of bound values must equal the number
  // of placeholders. The global-only condition has none, so it shares the branches without a
  // namespace.
  if (!ns.empty() && active_only) return db::Find<Row>(e, platform::sql::Once(sql), ns, true);
  if (!ns.empty()) return db::Find<Row>(e, platform::sql::Once(sql), ns);
  if (active_only) return db::Find<Row>(e, platform::sql::Once(sql), true);
  return db::Find<Row>(e, platform::sql::Once(sql));
}

// Finds the matching row with the lowest id. The caller's condition comes first in the text, so
// its arguments are bound before the namespace. An empty provider namespace adds no condition, and
// rows of every namespace are then candidates. If a global row and a namespaced row both match,
// the lower id decides, not the closer namespace.
template <class Row, class... A>
Result<Row> FirstIn(platform::sql::Executor& e, const std::string& provider_ns, std::string_view cond,
                    const A&... args) {
  std::string where(cond);
  if (!provider_ns.empty()) where += std::string(" AND ") + kNs;
  const std::string sql = db::SelectSql<Row>(where, "ORDER BY id LIMIT 1");
  if (!provider_ns.empty()) return db::First<Row>(e, platform::sql::Once(sql), args..., provider_ns);
  return db::First<Row>(e, platform::sql::Once(sql), args...);
}

}  // namespace

// Global objects match every request, even one without a namespace. An object in "ns-a" matches
// only a request for "ns-a", and an empty request sees global objects alone.
bool DefaultNamespaceFilter::MatchesNamespace(std::string_view object_ns,
                                              std::string_view request_ns) const {
  if (object_ns.empty()) return true;
  return !request_ns.empty() && object_ns == request_ns;
}

DatabaseProvider::DatabaseProvider(std::shared_ptr<platform::sql::Database> db, std::string ns)
    : db_(std::move(db)), namespace_(std::move(ns)) {}

Result<db::LLM> DatabaseProvider::GetLLM(uint64_t id) {
  auto llm = FirstIn<db::LLM>(*db_, namespace_, "id = ?", id);
  if (!llm) return llm;
  if (Status s = db::Preload(*db_, *llm, {"Filters", "Plugins"}); !s) return std::unexpected(s.error());
  // Matters when the provider has no namespace: the query is then unrestricted and may find a row
  // of "ns-a", which this check turns into a not-found error. With a namespace set, the query has
  // already applied the same rule.
  if (!filter_.MatchesNamespace(llm->namespace_, namespace_)) return std::unexpected(db::RecordNotFound());
  return llm;
}

Result<db::LLM> DatabaseProvider::GetLLMBySlug(std::string_view slug) {
  auto llm = FirstIn<db::LLM>(*db_, namespace_, "slug = ?", slug);
  if (!llm) return llm;
  if (Status s = db::Preload(*db_, *llm, {"Filters", "Plugins"}); !s) return std::unexpected(s.error());
  return llm;
}

// An empty ns falls back to the provider's own namespace. If that is empty too, only global rows
// are listed, as the last argument asks; the same holds for ListApps. Filters and Plugins are then
// loaded for the whole list in one call.
Result<std::vector<db::LLM>> DatabaseProvider::ListLLMs(std::string_view ns, bool active_only) {
  auto rows = List<db::LLM>(*db_, ns.empty() ? namespace_ : ns, active_only, true);
  if (!rows) return rows;
  if (Status s = db::Preload(*db_, std::span(*rows), {"Filters", "Plugins"}); !s) {
    return std::unexpected(s.error());
  }
  return rows;
}

Result<db::App> DatabaseProvider::GetApp(uint64_t id) {
  auto app = FirstIn<db::App>(*db_, namespace_, "id = ?", id);
  if (!app) return app;
  if (Status s = db::Preload(*db_, *app, {"LLMs"}); !s) return std::unexpected(s.error());
  return app;
}

Result<std::vector<db::App>> DatabaseProvider::ListApps(std::string_view ns, bool active_only) {
  auto rows = List<db::App>(*db_, ns.empty() ? namespace_ : ns, active_only, true);
  if (!rows) return rows;
  if (Status s = db::Preload(*db_, std::span(*rows), {"LLMs"}); !s) return std::unexpected(s.error());
  return rows;
}

// Hashes the presented token before the query, so the plain token is not part of the SQL
// arguments. The row comes back whatever its active flag or expiry says; those checks belong to
// ValidateToken.
Result<db::APIToken> DatabaseProvider::GetToken(std::string_view token) {
  auto row = FirstIn<db::APIToken>(*db_, namespace_, "token = ?", TokenDigest(token));
  if (!row) return row;
  if (Status s = db::Preload(*db_, *row, {"App"}); !s) return std::unexpected(s.error());
  return row;
}

// Checks in a fixed order: the row exists, the digest matches, the token is active, the token has
// not expired. The first failure decides the error, so a token that is both inactive and expired
// is reported as inactive.
Result<db::APIToken> DatabaseProvider::ValidateToken(std::string_view token) {
  auto row = GetToken(token);
  if (!row) return row;
  const std::string presented = TokenDigest(token);
  // CRYPTO_memcmp takes time that depends on the length and not on where the bytes differ. It
  // reads the same number of bytes from both sides, so the sizes have to be compared first.
  if (row->token.empty() || presented.empty() || row->token.size() != presented.size() ||
      CRYPTO_memcmp(row->token.data(), presented.data(), presented.size()) != 0) {
    return Fail("invalid token");
  }
  if (!row->is_active) return Fail("token is inactive");
  // A token without an expiry does not expire, and one whose expiry equals the current time still
  // passes.
  if (row->expires_at && *row->expires_at < std::chrono::system_clock::now()) {
    return Fail("token is expired");
  }
  return row;
}

Result<db::ModelPrice> DatabaseProvider::GetModelPrice(std::string_view vendor, std::string_view model) {
  return FirstIn<db::ModelPrice>(*db_, namespace_, "vendor = ? AND model_name = ?", vendor, model);
}

// Passing false for the last argument means that with no namespace at all, every row is listed and
// not just the global ones. ListFilters and ListPlugins do the same.
Result<std::vector<db::ModelPrice>> DatabaseProvider::ListModelPrices(std::string_view ns) {
  return List<db::ModelPrice>(*db_, ns.empty() ? namespace_ : ns, false, false);
}

Result<db::Filter> DatabaseProvider::GetFilter(uint64_t id) {
  return FirstIn<db::Filter>(*db_, namespace_, "id = ?", id);
}

Result<std::vector<db::Filter>> DatabaseProvider::GetFiltersForLLM(uint64_t llm_id) {
  // Run only for its error: an LLM that is missing or outside the namespace gives a failure here,
  // not an empty list.
  if (auto llm = GetLLM(llm_id); !llm) return std::unexpected(llm.error());
  // Both the link and the filter itself must be active. The placeholders are, in order, the LLM
  // id, the link's flag, the filter's flag and, if the provider has one, the namespace.
  std::string where =
      "id IN (SELECT filter_id FROM llm_filters WHERE llm_id = ? AND is_active = ?) AND is_active = ?";
  if (!namespace_.empty()) where += std::string(" AND ") + kNs;
  const std::string sql = db::SelectSql<db::Filter>(where, "");
  auto rows = namespace_.empty()
                  ? db::Find<db::Filter>(*db_, platform::sql::Once(sql), llm_id, true, true)
                  : db::Find<db::Filter>(*db_, platform::sql::Once(sql), llm_id, true, true, namespace_);
  if (!rows) return rows;
  // In the order of the links.
  std::vector<std::pair<int64_t, uint64_t>> order;
  Status q = db_->Query(
      "SELECT order_index, filter_id FROM llm_filters WHERE llm_id = ? AND is_active = ? "
      "ORDER BY order_index ASC",
      [&](const platform::sql::Row& r) -> Status {
        order.emplace_back(r.Int64(0), static_cast<uint64_t>(r.Int64(1)));
        return {};
      },
      llm_id, true);
  if (!q) return std::unexpected(q.error());
  std::vector<db::Filter> out;
  // The filter query has no order, so the result is rebuilt by walking the sorted links. Links
  // with order 1 to filter 8 and order 2 to filter 3 give 8, then 3. A link whose filter was left
  // out above, being inactive or in another namespace, adds nothing.
  for (const auto& link : order) {
    for (const db::Filter& f : *rows) {
      if (f.id == link.second) out.push_back(f);
    }
  }
  return out;
}

Result<std::vector<db::Filter>> DatabaseProvider::ListFilters(std::string_view ns, bool active_only) {
  return List<db::Filter>(*db_, ns.empty() ? namespace_ : ns, active_only, false);
}

Result<db::Plugin> DatabaseProvider::GetPlugin(uint64_t id) {
  return FirstIn<db::Plugin>(*db_, namespace_, "id = ?", id);
}

Result<std::vector<db::Plugin>> DatabaseProvider::GetPluginsForLLM(uint64_t llm_id) {
  if (auto llm = GetLLM(llm_id); !llm) return std::unexpected(llm.error());
  static const std::string kLinks = "SELECT llm_id, plugin_id, order_index, is_active, config_override, "
                                    "created_at FROM llm_plugins WHERE llm_id = ? AND is_active = ? "
                                    "ORDER BY order_index ASC";
  auto links = db::Find<db::LLMPlugin>(*db_, kLinks, llm_id, true);
  if (!links) return std::unexpected(Wrap("failed to get LLM plugin associations", links.error()));
  // Without links the answer is known, so the plugin query is skipped.
  if (links->empty()) return std::vector<db::Plugin>{};
  auto plugins = List<db::Plugin>(*db_, namespace_, true, false);
  if (!plugins) return std::unexpected(Wrap("failed to get plugins", plugins.error()));
  std::vector<db::Plugin> out;
  for (const db::LLMPlugin& link : *links) {
    auto it = std::find_if(plugins->begin(), plugins->end(),
                           [&](const db::Plugin& p) { return p.id == link.plugin_id; });
    // The list holds only active plugins in the visible namespaces, so a link to any other plugin
    // is passed over without an error.
    if (it == plugins->end()) continue;
    // Works on a copy, so that the override changes the returned configuration and leaves the
    // loaded list as it was.
    db::Plugin p = *it;
    if (!link.config_override.empty()) {
      auto merged = pkg::config::MergePluginConfigsJSON(p.config.text, link.config_override.text);
      if (merged) {
        p.config.text = *merged;
      } else {
        // A failed merge does not fail the lookup: the plugin is still returned with its base
        // configuration.
        logger::Error().Err(merged.error()).Uint("plugin_id", p.id).Uint("llm_id", llm_id)
            .Msg("Failed to merge plugin config, using base config");
      }
    }
    logger::Debug().Uint("plugin_id", p.id).Uint("llm_id", llm_id)
        .Bool("has_override", !link.config_override.empty())
        .Msg("Merged plugin configuration for LLM in database provider");
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<db::Plugin>> DatabaseProvider::GetAllLLMAssociatedPlugins() {
  auto rows = List<db::Plugin>(*db_, namespace_, true, false);
  if (!rows) return std::unexpected(Wrap("failed to get all LLM-associated plugins", rows.error()));
  return rows;
}

Result<std::vector<db::Plugin>> DatabaseProvider::ListPlugins(std::string_view ns,
                                                              std::string_view hook_type,
                                                              bool active_only) {
  auto rows = List<db::Plugin>(*db_, ns.empty() ? namespace_ : ns, active_only, false);
  if (!rows || hook_type.empty()) return rows;
  // The hook type is applied in memory after the query, and an empty one keeps every plugin.
  std::erase_if(*rows, [&](const db::Plugin& p) { return p.hook_type != hook_type; });
  return rows;
}

bool DatabaseProvider::IsHealthy() { return static_cast<bool>(db_->Ping(std::chrono::milliseconds(0))); }

GRPCProvider::GRPCProvider(std::string ns) : namespace_(std::move(ns)) {}

// Marks the provider as connected but supplies no data, so IsHealthy stays false until a snapshot
// is set as well.
void GRPCProvider::SetEdgeClient(std::shared_ptr<void> client) {
  std::unique_lock lock(mu_);
  edge_client_ = std::move(client);
  connected_ = true;
}

// Replaces the whole snapshot at once. The exclusive lock waits for lookups still scanning the old
// one, so no lookup sees a mixture of both. A null pointer leaves the provider connected but
// unhealthy, and lookups fail as they did before the first snapshot.
void GRPCProvider::SetConfigurationCache(std::shared_ptr<const ::pontrel::ConfigurationSnapshot> snapshot) {
  std::unique_lock lock(mu_);
  cache_ = std::move(snapshot);
  connected_ = true;
}

bool GRPCProvider::IsHealthy() {
  std::shared_lock lock(mu_);
  return connected_ && cache_ != nullptr;
}

namespace {

Error NoCache() { return Error("no configuration cache available"); }

// The ToRow overloads copy a message into a row by value, so results stay valid after the snapshot
// is replaced. Row fields that are not assigned keep their defaults, and related rows such as an
// LLM's filters are not filled in.
db::LLM ToRow(const ::pontrel::LLMConfig& m) {
  db::LLM r;
  r.id = m.id();
  r.created_at = FromStamp(m.created_at());
  r.updated_at = FromStamp(m.updated_at());
  r.name = m.name();
  r.slug = m.slug();
  r.vendor = m.vendor();
  r.endpoint = m.endpoint();
  r.api_key_encrypted = m.api_key_encrypted();
  r.default_model = m.default_model();
  r.max_tokens = m.max_tokens();
  r.timeout_seconds = m.timeout_seconds();
  r.retry_count = m.retry_count();
  r.is_active = m.is_active();
  r.monthly_budget = m.monthly_budget();
  r.rate_limit_rpm = m.rate_limit_rpm();
  r.namespace_ = m.namespace_();
  r.governed_metadata = db::Json{m.governed_metadata()};
  r.failover = db::Json{m.failover()};
  return r;
}

db::App ToRow(const ::pontrel::AppConfig& m) {
  db::App r;
  r.id = m.id();
  r.created_at = FromStamp(m.created_at());
  r.updated_at = FromStamp(m.updated_at());
  r.name = m.name();
  r.description = m.description();
  r.owner_email = m.owner_email();
  r.is_active = m.is_active();
  r.monthly_budget = m.monthly_budget();
  r.budget_reset_day = m.budget_reset_day();
  r.rate_limit_rpm = m.rate_limit_rpm();
  r.namespace_ = m.namespace_();
  return r;
}

db::ModelPrice ToRow(const ::pontrel::ModelPriceConfig& m) {
  db::ModelPrice r;
  r.id = m.id();
  r.created_at = FromStamp(m.created_at());
  r.updated_at = FromStamp(m.updated_at());
  r.model_name = m.model_name();
  r.vendor = m.vendor();
  r.cpt = m.cpt();
  r.cpit = m.cpit();
  r.cache_write_pt = m.cache_write_pt();
  r.cache_read_pt = m.cache_read_pt();
  r.currency = m.currency();
  r.namespace_ = m.namespace_();
  return r;
}

db::Filter ToRow(const ::pontrel::FilterConfig& m) {
  db::Filter r;
  r.id = m.id();
  r.created_at = FromStamp(m.created_at());
  r.updated_at = FromStamp(m.updated_at());
  r.name = m.name();
  r.description = m.description();
  r.script = m.script();
  r.is_active = m.is_active();
  r.order_index = m.order_index();
  r.namespace_ = m.namespace_();
  return r;
}

db::Plugin ToRow(const ::pontrel::PluginConfig& m) {
  db::Plugin r;
  r.id = m.id();
  r.created_at = FromStamp(m.created_at());
  r.updated_at = FromStamp(m.updated_at());
  r.name = m.name();
  r.description = m.description();
  r.command = m.command();
  r.checksum = m.checksum();
  r.hook_type = m.hook_type();
  r.is_active = m.is_active();
  r.namespace_ = m.namespace_();
  return r;
}

// Links are stored on the filter or plugin message as a list of LLM ids. ToRow does not carry that
// list over, so this test has to run on the message before conversion.
template <class Msg>
bool ListsLLM(const Msg& m, uint64_t llm_id) {
  return std::find(m.llm_ids().begin(), m.llm_ids().end(), llm_id) != m.llm_ids().end();
}

}  // namespace

// Declares lock and s in the calling method's own scope, which is why this is a macro and not a
// function. The shared lock then lasts until the method returns and keeps s valid during the scan,
// while other readers can run alongside. It also returns from the method when there is no
// snapshot.
#define PONTREL_SNAPSHOT_OR_FAIL()           \
  std::shared_lock lock(mu_);                \
  if (!cache_) return std::unexpected(NoCache()); \
  const ::pontrel::ConfigurationSnapshot& s = *cache_

// The first match in snapshot order wins. An object in a foreign namespace gives the same
// not-found error as one that does not exist.
Result<db::LLM> GRPCProvider::GetLLM(uint64_t id) {
  PONTREL_SNAPSHOT_OR_FAIL();
  for (const auto& m : s.llms()) {
    if (m.id() == id && filter_.MatchesNamespace(m.namespace_(), namespace_)) return ToRow(m);
  }
  return std::unexpected(db::RecordNotFound());
}

Result<db::LLM> GRPCProvider::GetLLMBySlug(std::string_view slug) {
  PONTREL_SNAPSHOT_OR_FAIL();
  for (const auto& m : s.llms()) {
    if (m.slug() == slug && filter_.MatchesNamespace(m.namespace_(), namespace_)) return ToRow(m);
  }
  return std::unexpected(db::RecordNotFound());
}

Result<std::vector<db::LLM>> GRPCProvider::ListLLMs(std::string_view ns, bool active_only) {
  PONTREL_SNAPSHOT_OR_FAIL();
  // A namespace passed by the caller replaces the provider's own instead of adding to it. Global
  // rows match either way, and if both are empty only global rows are listed.
  const std::string_view want = ns.empty() ? std::string_view(namespace_) : ns;
  std::vector<db::LLM> out;
  for (const auto& m : s.llms()) {
    if (filter_.MatchesNamespace(m.namespace_(), want) && (!active_only || m.is_active())) {
      out.push_back(ToRow(m));
    }
  }
  return out;
}

Result<db::App> GRPCProvider::GetApp(uint64_t id) {
  PONTREL_SNAPSHOT_OR_FAIL();
  for (const auto& m : s.apps()) {
    if (m.id() == id && filter_.MatchesNamespace(m.namespace_(), namespace_)) return ToRow(m);
  }
  return std::unexpected(db::RecordNotFound());
}

Result<std::vector<db::App>> GRPCProvider::ListApps(std::string_view ns, bool active_only) {
  PONTREL_SNAPSHOT_OR_FAIL();
  const std::string_view want = ns.empty() ? std::string_view(namespace_) : ns;
  std::vector<db::App> out;
  for (const auto& m : s.apps()) {
    if (filter_.MatchesNamespace(m.namespace_(), want) && (!active_only || m.is_active())) {
      out.push_back(ToRow(m));
    }
  }
  return out;
}

Result<db::ModelPrice> GRPCProvider::GetModelPrice(std::string_view vendor, std::string_view model) {
  PONTREL_SNAPSHOT_OR_FAIL();
  for (const auto& m : s.model_prices()) {
    if (m.vendor() == vendor && m.model_name() == model &&
        filter_.MatchesNamespace(m.namespace_(), namespace_)) {
      return ToRow(m);
    }
  }
  return std::unexpected(db::RecordNotFound());
}

Result<std::vector<db::ModelPrice>> GRPCProvider::ListModelPrices(std::string_view ns) {
  PONTREL_SNAPSHOT_OR_FAIL();
  const std::string_view want = ns.empty() ? std::string_view(namespace_) : ns;
  std::vector<db::ModelPrice> out;
  for (const auto& m : s.model_prices()) {
    if (filter_.MatchesNamespace(m.namespace_(), want)) out.push_back(ToRow(m));
  }
  return out;
}

Result<db::Filter> GRPCProvider::GetFilter(uint64_t id) {
  PONTREL_SNAPSHOT_OR_FAIL();
  for (const auto& m : s.filters()) {
    if (m.id() == id && filter_.MatchesNamespace(m.namespace_(), namespace_)) return ToRow(m);
  }
  return std::unexpected(db::RecordNotFound());
}

// Results keep snapshot order. The LLM itself is not looked up, so an unknown id gives an empty
// list and not an error.
Result<std::vector<db::Filter>> GRPCProvider::GetFiltersForLLM(uint64_t llm_id) {
  PONTREL_SNAPSHOT_OR_FAIL();
  std::vector<db::Filter> out;
  for (const auto& m : s.filters()) {
    if (filter_.MatchesNamespace(m.namespace_(), namespace_) && m.is_active() && ListsLLM(m, llm_id)) {
      out.push_back(ToRow(m));
    }
  }
  return out;
}

Result<std::vector<db::Filter>> GRPCProvider::ListFilters(std::string_view ns, bool active_only) {
  PONTREL_SNAPSHOT_OR_FAIL();
  const std::string_view want = ns.empty() ? std::string_view(namespace_) : ns;
  std::vector<db::Filter> out;
  for (const auto& m : s.filters()) {
    if (filter_.MatchesNamespace(m.namespace_(), want) && (!active_only || m.is_active())) {
      out.push_back(ToRow(m));
    }
  }
  return out;
}

Result<db::Plugin> GRPCProvider::GetPlugin(uint64_t id) {
  PONTREL_SNAPSHOT_OR_FAIL();
  for (const auto& m : s.plugins()) {
    if (m.id() == id && filter_.MatchesNamespace(m.namespace_(), namespace_)) return ToRow(m);
  }
  return std::unexpected(db::RecordNotFound());
}

Result<std::vector<db::Plugin>> GRPCProvider::GetPluginsForLLM(uint64_t llm_id) {
  PONTREL_SNAPSHOT_OR_FAIL();
  std::vector<db::Plugin> out;
  for (const auto& m : s.plugins()) {
    if (filter_.MatchesNamespace(m.namespace_(), namespace_) && m.is_active() && ListsLLM(m, llm_id)) {
      out.push_back(ToRow(m));
    }
  }
  return out;
}

Result<std::vector<db::Plugin>> GRPCProvider::GetAllLLMAssociatedPlugins() {
  PONTREL_SNAPSHOT_OR_FAIL();
  std::vector<db::Plugin> out;
  std::unordered_set<uint64_t> seen;
  for (const auto& m : s.plugins()) {
    // The id goes into the set only after the other conditions hold, so a skipped entry does not
    // block a later usable one. If id 7 appears first as inactive and then as active with links,
    // the second entry is returned; a third such entry would be dropped.
    if (filter_.MatchesNamespace(m.namespace_(), namespace_) && m.is_active() && !m.llm_ids().empty() &&
        seen.insert(m.id()).second) {
      out.push_back(ToRow(m));
    }
  }
  return out;
}

Result<std::vector<db::Plugin>> GRPCProvider::ListPlugins(std::string_view ns, std::string_view hook_type,
                                                          bool active_only) {
  PONTREL_SNAPSHOT_OR_FAIL();
  const std::string_view want = ns.empty() ? std::string_view(namespace_) : ns;
  std::vector<db::Plugin> out;
  for (const auto& m : s.plugins()) {
    if (filter_.MatchesNamespace(m.namespace_(), want) && (!active_only || m.is_active()) &&
        (hook_type.empty() || m.hook_type() == hook_type)) {
      out.push_back(ToRow(m));
    }
  }
  return out;
}

#undef PONTREL_SNAPSHOT_OR_FAIL

Result<db::APIToken> GRPCProvider::GetToken(std::string_view) {
  return Fail("token lookup not supported - tokens are validated on-demand via control instance");
}

Result<db::APIToken> GRPCProvider::ValidateToken(std::string_view) {
  return Fail("token validation not supported - tokens are validated on-demand via control instance");
}

// The edge mode ignores db and makes no health check, because its provider cannot be healthy
// before a snapshot arrives. The two database modes must answer a ping first. Any other mode,
// including an empty one, is an error.
Result<std::shared_ptr<ConfigurationProvider>> CreateProvider(
    const config::Config& config, std::shared_ptr<platform::sql::Database> db) {
  const std::string& mode = config.HubSpoke.Mode;
  if (mode == "edge") {
    logger::Debug()
        .Str("control_endpoint", config.HubSpoke.ControlEndpoint)
        .Str("edge_namespace", config.HubSpoke.EdgeNamespace)
        .Msg("Creating gRPC configuration provider");
    auto p = std::make_shared<GRPCProvider>(config.HubSpoke.EdgeNamespace);
    logger::Debug().Msg("gRPC configuration provider created - will be connected to edge client");
    return std::shared_ptr<ConfigurationProvider>(std::move(p));
  }
  if (mode == "control" || mode == "standalone") {
    logger::Debug().Str("mode", mode).Msg("Creating database configuration provider");
    // The empty namespace leaves lookups of single rows without a namespace condition in their
    // SQL.
    auto p = std::make_shared<DatabaseProvider>(std::move(db), "");
    if (!p->IsHealthy()) return Fail("database provider health check failed");
    return std::shared_ptr<ConfigurationProvider>(std::move(p));
  }
  return Fail("unsupported gateway mode: " + mode);
}

}  // namespace pontrel::internal::providers
