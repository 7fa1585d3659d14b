/*
 * Turns a router slug and a model name into one vendor and the model name that vendor expects, and
 * holds routing decisions until they are collected. LoadRouters reads the rows, Compile sorts and
 * checks each router, and the finished table replaces the old one under a lock. SelectVendor works
 * on that table: first matching pool, one active vendor, first mapping for the model.
 * RouterMetadataStore stands apart, with its own mutex and clock, and shares no state with the
 * service.
 */
#include "internal/services/model_router_service.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "internal/database/mapper.h"
#include "logger/logger.h"
#include "platform/text/format.h"

namespace pontrel::internal::services {
namespace {

namespace db = internal::database;
using platform::text::Sprintf;

// Both the sweep and TakeDecision compare with >=, so a decision aged exactly 60 s already counts
// as expired.
constexpr auto kDecisionLifetime = std::chrono::seconds(60);

Error BadPattern() { return Error("syntax error in pattern", ErrorKind::kInvalidArgument); }

// Length of the UTF-8 sequence that starts at s[0] (1 for a stray byte).
size_t RuneLength(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The leading bits give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE4 >> 4 is 0xe, so 3. The min
  // below keeps a sequence cut off at the end of the name from running past it. The caller must
  // pass a non-empty view.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  return std::min(n, s.size());
}

// One class member character (after an optional "\"); `pos` moves past it.
Result<char> ClassChar(std::string_view p, size_t& pos) {
  // A bare "-" or "]" is a syntax error here, so a class that wants either one has to quote it
  // with a backslash.
  if (pos >= p.size() || p[pos] == '-' || p[pos] == ']') return Fail(BadPattern());
  if (p[pos] == '\\') {
    ++pos;
    if (pos >= p.size()) return Fail(BadPattern());
  }
  return p[pos++];
}

// Parses the class that starts after "[" at `pos`; sets `matched` for `c`
// and moves `pos` past "]".
Status MatchClass(std::string_view p, size_t& pos, char c, bool& matched) {
  bool negated = false;
  if (pos < p.size() && p[pos] == '^') {
    negated = true;
    ++pos;
  }
  bool in = false;
  int ranges = 0;
  for (;;) {
    // "]" closes the class only after at least one member. In "[]" it falls through to ClassChar,
    // which rejects it, and so does a class that runs out of pattern; that is what ends this
    // otherwise endless loop.
    if (pos < p.size() && p[pos] == ']' && ranges > 0) {
      ++pos;
      break;
    }
    auto lo = ClassChar(p, pos);
    if (!lo) return Fail(lo.error());
    // A single character is treated as the range lo..lo, so one comparison serves both "[a]" and
    // "[a-z]".
    char hi = *lo;
    if (pos < p.size() && p[pos] == '-') {
      ++pos;
      auto h = ClassChar(p, pos);
      if (!h) return Fail(h.error());
      hi = *h;
    }
    if (*lo <= c && c <= hi) in = true;
    ++ranges;
  }
  // For "[^0-9]" and 'x', in is false and negated is true, so it matches; for '4' both are true
  // and it does not.
  matched = in != negated;
  return {};
}

// Checks the rest of a piece for syntax errors.
Status Validate(std::string_view p, size_t pos) {
  while (pos < p.size()) {
    char ch = p[pos];
    if (ch == '\\') {
      if (pos + 1 >= p.size()) return Fail(BadPattern());
      pos += 2;
    } else if (ch == '[') {
      ++pos;
      bool ignored = false;
      // Only the syntax matters here, so the class is tested against a dummy character and the
      // outcome is dropped.
      if (Status s = MatchClass(p, pos, '\0', ignored); !s) return s;
    } else {
      ++pos;
    }
  }
  return {};
}

// Glob over the whole name; backtracks over "*" only.
Result<bool> MatchPiece(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0;
  size_t star_p = std::string_view::npos, star_s = 0;
  // Runs until name and pattern are both used up. If just one is left over, the body ends in the
  // mismatch step, except that a trailing "*" is still consumed.
  while (si < s.size() || pi < p.size()) {
    if (pi < p.size()) {
      char ch = p[pi];
      if (ch == '*') {
        // Remembers where to resume: the pattern after the star, and the name position up to which
        // the star has eaten. The star starts out matching nothing. A later star overwrites this,
        // so only the latest one is ever retried.
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (si < s.size()) {
        if (ch == '?') {
          if (s[si] != '/') {
            ++pi;
            // Steps over a whole UTF-8 character, so "?" matches one accented letter even though
            // it takes two bytes.
            si += RuneLength(s.substr(si));
            continue;
          }
        } else if (ch == '[') {
          size_t pos = pi + 1;
          bool matched = false;
          if (Status st = MatchClass(p, pos, s[si], matched); !st) return Fail(st.error());
          if (matched) {
            pi = pos;
            ++si;
            continue;
          }
        } else if (ch == '\\') {
          if (pi + 1 >= p.size()) return Fail(BadPattern());
          if (p[pi + 1] == s[si]) {
            pi += 2;
            ++si;
            continue;
          }
        } else if (ch == s[si]) {
          ++pi;
          ++si;
          continue;
        }
      }
    }
    // Mismatch: let the last "*" take one more character, unless that
    // would cross a "/".
    if (star_p != std::string_view::npos && star_s < s.size() && s[star_s] != '/') {
      // "*" against "meta/x" grows over "meta" one byte at a time, then stops at the "/" and the
      // match fails. The pattern goes back to just after the star on each retry.
      ++star_s;
      pi = star_p;
      si = star_s;
      continue;
    }
    // The name has failed, but a syntax error further on must still be reported: "gpt-[" against
    // "test" fails at 'g', and this scan then finds the open class.
    if (Status st = Validate(p, pi); !st) return Fail(st.error());
    return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Hands out the shared generator together with its mutex. The engine changes state on each draw,
// so the caller must hold the mutex while using it.
std::mt19937_64& Random(std::mutex*& mu) {
  static std::mutex m;
  static std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  mu = &m;
  return rng;
}

// Draws r from 0 to total - 1 and walks the running sum. With weights 3 and 1 the total is 4: r of
// 0, 1 or 2 picks the first vendor, 3 the second. A zero or negative weight counts as 1, so such a
// vendor can still be drawn. The list must not be empty, which SelectVendor checks beforehand.
const db::PoolVendor* SelectWeighted(const std::vector<const db::PoolVendor*>& vendors) {
  int64_t total = 0;
  for (const db::PoolVendor* v : vendors) total += v->weight > 0 ? v->weight : 1;
  std::mutex* mu = nullptr;
  std::mt19937_64& rng = Random(mu);
  int64_t r;
  {
    std::lock_guard lock(*mu);
    r = std::uniform_int_distribution<int64_t>(0, total - 1)(rng);
  }
  int64_t sum = 0;
  for (const db::PoolVendor* v : vendors) {
    sum += v->weight > 0 ? v->weight : 1;
    if (r < sum) return v;
  }
  // Not reached in practice, since r is below the total and the last sum equals it.
  return vendors.back();
}

Result<std::shared_ptr<const CompiledRouter>> Compile(db::ModelRouter row) {
  auto compiled = std::make_shared<CompiledRouter>();
  std::vector<db::ModelPool> pools =
      row.pools ? std::move(*row.pools) : std::vector<db::ModelPool>{};
  // The pools have moved out; clearing the field keeps an emptied list from looking like a router
  // with no pools.
  row.pools.reset();
  compiled->router = std::move(row);
  // Stable, so pools of equal priority keep the order in which they were loaded.
  std::stable_sort(pools.begin(), pools.end(), [](const db::ModelPool& a, const db::ModelPool& b) {
    return a.priority > b.priority;
  });
  for (db::ModelPool& pool : pools) {
    // Matches a fixed name just to find syntax errors; whether it matches is irrelevant. Matching
    // stops at the first piece that fits, so a bad piece behind it, as in "*, gpt-[", goes
    // unnoticed until selection.
    auto checked = MatchModelPattern(pool.model_pattern, "test");
    if (!checked) return Fail(checked.error());
    auto cp = std::make_unique<CompiledPool>();
    // The pool must be in its final place before the loop below takes addresses of its vendors.
    // Holding each CompiledPool by unique_ptr keeps those addresses fixed while the outer vector
    // grows.
    cp->pool = std::move(pool);
    if (cp->pool.vendors) {
      for (const db::PoolVendor& v : *cp->pool.vendors) {
        if (v.is_active) cp->active_vendors.push_back(&v);
      }
    }
    compiled->pools.push_back(std::move(cp));
  }
  return std::shared_ptr<const CompiledRouter>(std::move(compiled));
}

}  // namespace

// Cuts the pattern at commas, trims each piece and tries them from left to right. Empty pieces are
// skipped, so "a, ,b" equals "a,b" and an empty pattern matches nothing. A comma inside "[...]" or
// after a backslash still separates pieces.
Result<bool> MatchModelPattern(std::string_view pattern, std::string_view model) {
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t comma = pattern.find(',', start);
    std::string_view piece = Trim(pattern.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      auto matched = MatchPiece(piece, model);
      if (!matched) return matched;
      if (*matched) return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// ---- decision store ----

std::string RouterMetadataStore::NewDecisionId() {
  // The process start in the id keeps ids of a restarted process apart in
  // logs; the counter keeps them unique within it.
  static const int64_t kEpoch = platform::time::ToUnixNanos(platform::time::Now());
  // Relaxed order is enough: the atomic increment alone makes each number distinct, and no other
  // data depends on it.
  return Sprintf("%x-%d", kEpoch, next_id_.fetch_add(1, std::memory_order_relaxed));
}

// Takes the lock because the store reads now_ under it.
void RouterMetadataStore::SetClockForTesting(platform::time::Time (*now)()) {
  std::lock_guard lock(mu_);
  now_ = now;
}

// The caller must hold mu_. Scans the whole map, but at most once per second of clock time, so
// expired entries can linger until a later call.
void RouterMetadataStore::SweepLocked(platform::time::Time now) {
  if (now - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    if (now - it->second.stored_at >= kDecisionLifetime) {
      auto alias = by_second_.find(it->second.second);
      // A newer decision may have taken over this second; its alias then has to stay.
      if (alias != by_second_.end() && alias->second == it->first) by_second_.erase(alias);
      it = by_id_.erase(it);
    } else {
      ++it;
    }
  }
}

void RouterMetadataStore::StoreDecision(std::string_view decision_id, int64_t unix_second,
                                        RouterMetadata metadata) {
  std::lock_guard lock(mu_);
  const platform::time::Time now = now_();
  SweepLocked(now);
  std::string id(decision_id);
  // The id is copied as the key here and moved only in the next statement, so these two lines
  // cannot be swapped.
  by_id_[id] = Entry{std::move(metadata), now, unix_second};
  by_second_[unix_second] = std::move(id);
}

// Returns nothing when the decision is unknown, already taken or expired. With an id given,
// unix_second is ignored, and the alias is cleaned up through the second saved in the entry.
std::optional<RouterMetadata> RouterMetadataStore::TakeDecision(std::string_view decision_id,
                                                                int64_t unix_second) {
  std::lock_guard lock(mu_);
  const platform::time::Time now = now_();
  SweepLocked(now);
  std::string id;
  if (!decision_id.empty()) {
    id = std::string(decision_id);
  } else {
    auto alias = by_second_.find(unix_second);
    if (alias == by_second_.end()) return std::nullopt;
    id = alias->second;
  }
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  by_id_.erase(it);
  auto alias = by_second_.find(entry.second);
  if (alias != by_second_.end() && alias->second == id) by_second_.erase(alias);
  // The sweep may have been skipped within the last second, so the age is checked again. An
  // expired entry is still removed.
  if (now - entry.stored_at >= kDecisionLifetime) return std::nullopt;
  return std::move(entry.metadata);
}

// Can include expired entries that no sweep has reached yet.
size_t RouterMetadataStore::size() {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

RouterMetadataStore& GetRouterMetadataStore() {
  // Allocated once and not deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static RouterMetadataStore* store = new RouterMetadataStore();
  return *store;
}

// ---- service ----

ModelRouterService::ModelRouterService(std::shared_ptr<platform::sql::Database> db)
    : db_(std::move(db)), routers_(std::make_shared<const Table>()) {}

std::shared_ptr<ModelRouterService> NewModelRouterService(
    std::shared_ptr<platform::sql::Database> db) {
  return std::make_shared<ModelRouterService>(std::move(db));
}

// Loads in three steps, routers with pools, then vendors, then each vendor's llm and mappings, and
// builds the new table aside. An error in any step returns before the swap.
Status ModelRouterService::LoadRouters(std::string_view namespace_) {
  logger::Debug().Str("namespace", namespace_).Msg("Loading model routers from database");
  static const std::string kAll =
      db::SelectSql<db::ModelRouter>("is_active = ?", "ORDER BY \"id\"");
  static const std::string kNamespaced = db::SelectSql<db::ModelRouter>(
      "is_active = ? AND (namespace = ? OR namespace = '')", "ORDER BY \"id\"");
  auto rows = namespace_.empty() ? db::Find<db::ModelRouter>(*db_, kAll, true)
                                 : db::Find<db::ModelRouter>(*db_, kNamespaced, true, namespace_);
  Status loaded = rows ? db::Preload(*db_, std::span<db::ModelRouter>(*rows), {"pools"})
                       : Status(std::unexpected(rows.error()));
  if (loaded) {
    std::vector<db::ModelPool*> pools;
    for (db::ModelRouter& r : *rows) {
      for (db::ModelPool& p : *r.pools) pools.push_back(&p);
    }
    // Preload works on contiguous rows: gather, load, and scatter back.
    std::vector<db::ModelPool> flat;
    // Moves the pools into one vector while the pointers keep their home slots. The rows must not
    // be resized until everything is moved back.
    for (db::ModelPool* p : pools) flat.push_back(std::move(*p));
    loaded = db::Preload(*db_, std::span<db::ModelPool>(flat), {"vendors"});
    std::vector<db::PoolVendor> vendors;
    if (loaded) {
      for (db::ModelPool& p : flat) {
        for (db::PoolVendor& v : *p.vendors) vendors.push_back(std::move(v));
      }
      loaded = db::Preload(*db_, std::span<db::PoolVendor>(vendors), {"llm", "mappings"});
    }
    if (loaded) {
      // Vendors go back in the order they were gathered. Moving elements out left each pool's
      // vendor count unchanged, so next lines up with the right slot.
      size_t next = 0;
      for (db::ModelPool& p : flat) {
        for (db::PoolVendor& v : *p.vendors) v = std::move(vendors[next++]);
      }
      // Comes after the vendors are restored, since the pools carry them home.
      for (size_t i = 0; i < pools.size(); ++i) *pools[i] = std::move(flat[i]);
    }
  }
  if (!loaded) {
    logger::Error()
        .Err(loaded.error())
        .Str("namespace", namespace_)
        .Msg("Failed to query model routers");
    // Rows may be partly moved out at this point, so they are dropped.
    return loaded;
  }
  logger::Debug()
      .Str("namespace", namespace_)
      .Int("found_count", static_cast<int64_t>(rows->size()))
      .Msg("Model routers found in database");
  auto table = std::make_shared<Table>();
  for (db::ModelRouter& row : *rows) {
    logger::Debug()
        .Str("slug", row.slug)
        .Str("name", row.name)
        .Bool("is_active", row.is_active)
        .Str("router_namespace", row.namespace_)
        .Int("pool_count", static_cast<int64_t>(row.pools->size()))
        .Msg("Processing router");
    // Copied because row is moved into Compile, while the log lines and the table key still need
    // the slug. Rows are ordered by id, so of two that share a slug the later one that compiles
    // stays.
    std::string slug = row.slug;
    auto compiled = Compile(std::move(row));
    if (!compiled) {
      logger::Warn()
          .Err(compiled.error())
          .Str("router", slug)
          .Msg("Failed to compile router, skipping");
      continue;
    }
    logger::Debug()
        .Str("router", slug)
        .Int("pools", static_cast<int64_t>((*compiled)->pools.size()))
        .Msg("Loaded model router");
    (*table)[slug] = std::move(*compiled);
  }
  // Read before the move below, which leaves table null.
  const int64_t count = static_cast<int64_t>(table->size());
  {
    std::unique_lock lock(mu_);
    routers_ = std::move(table);
  }
  logger::Info().Int("count", count).Str("namespace", namespace_).Msg("Model routers loaded");
  return {};
}

// Returns a shared pointer copied under the lock, so the router outlives a reload for as long as
// the caller holds it. An unknown slug gives null.
std::shared_ptr<const CompiledRouter> ModelRouterService::GetRouter(std::string_view slug) const {
  std::shared_lock lock(mu_);
  auto it = routers_->find(slug);
  return it == routers_->end() ? nullptr : it->second;
}

bool ModelRouterService::RouterExists(std::string_view slug) const {
  return GetRouter(slug) != nullptr;
}

std::vector<std::string> ModelRouterService::GetRouterSlugs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [slug, r] : *routers_) out.push_back(slug);
  return out;
}

size_t ModelRouterService::GetRouterCount() const {
  std::shared_lock lock(mu_);
  return routers_->size();
}

Result<VendorSelection> ModelRouterService::SelectVendor(std::string_view router_slug,
                                                         std::string_view model) {
  auto router = GetRouter(router_slug);
  if (!router) return Fail(Error(std::string(kErrRouterNotFound), ErrorKind::kNotFound));
  const CompiledPool* matched = nullptr;
  for (const auto& pool : router->pools) {
    auto m = MatchModelPattern(pool->pool.model_pattern, model);
    // Reached for a bad piece that Compile's probe did not get to; this pool is passed over and
    // the search goes on.
    if (!m) {
      logger::Warn().Err(m.error()).Str("pattern", pool->pool.model_pattern).Msg("Invalid pattern");
      continue;
    }
    if (*m) {
      matched = pool.get();
      break;
    }
  }
  if (!matched) return Fail(Error(std::string(kErrNoMatchingPool), ErrorKind::kInvalidArgument));
  const auto& vendors = matched->active_vendors;
  // The first matching pool is final: if it has no active vendor the request fails, even when a
  // lower pool would match too.
  if (vendors.empty()) {
    return Fail(Error(std::string(kErrNoActiveVendors), ErrorKind::kUnavailable));
  }
  const db::PoolVendor* chosen;
  if (matched->pool.selection_algorithm == "weighted") {
    chosen = SelectWeighted(vendors);
  } else {
    // With three vendors, counts 0, 1, 2, 3 give the first, second, third, then the first again.
    // The counter lives in the compiled pool, so a reload starts over at the first vendor.
    uint64_t n = matched->counter.fetch_add(1, std::memory_order_relaxed);
    chosen = vendors[n % vendors.size()];
  }
  VendorSelection out;
  out.target_model = std::string(model);
  if (chosen->mappings) {
    for (const db::ModelMapping& m : *chosen->mappings) {
      // Compares the exact name; the first mapping wins, and without one the requested model
      // stays.
      if (m.source_model == model) {
        out.target_model = m.target_model;
        logger::Debug()
            .Str("source", m.source_model)
            .Str("target", m.target_model)
            .Str("vendor", chosen->llm_slug)
            .Msg("Applied vendor-specific model mapping");
        break;
      }
    }
  }
  out.vendor = chosen;
  out.pool = &matched->pool;
  // The vendor and pool pointers lead into this router, so it has to travel with them.
  out.router = std::move(router);
  return out;
}

}  // namespace pontrel::internal::services
