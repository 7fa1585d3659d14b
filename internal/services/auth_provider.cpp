/*
 * Issues, validates, lists and retires API tokens kept in the api_tokens table. The table holds a
 * digest of each token, so the plain text exists only in what GenerateToken returns, and every
 * lookup by token hashes its argument first. ValidateToken reads the token together with its app
 * and, on success, queues a last-use stamp that a background thread writes later, so the caller
 * does not wait for that write. Revoking and cleaning up run under a ScopedChange on a counter
 * that CountChangesIn may set. Removal is soft: rows get a deleted_at time, and the queries skip
 * them.
 */
#include "internal/services/auth_provider.h"

#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <utility>

#include <boost/json/value.hpp>

#include "internal/services/crypto_service.h"
#include "logger/logger.h"
#include "platform/encoding/hex.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/sql/database.h"

namespace pontrel::internal::services {
namespace {

namespace sql = platform::sql;
using platform::time::Time;

// Encoded as hex, 32 random bytes make a token of 64 characters.
constexpr std::size_t kTokenBytes = 32;
// Bounds the memory used when tokens are used faster than the database takes their stamps.
constexpr std::size_t kMaxQueuedStamps = 4096;

// Stored scopes: nothing (empty column or JSON null) stays absent; text that
// is not a JSON list of strings reads as an empty list.
Scopes ParseScopes(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = platform::json::Parse(text);
  if (!parsed) return std::vector<std::string>();
  if (parsed->is_null()) return std::nullopt;
  if (!parsed->is_array()) return std::vector<std::string>();
  std::vector<std::string> scopes;
  scopes.reserve(parsed->get_array().size());
  for (const auto& v : parsed->get_array()) {
    // One element of another type empties the whole list: ["a", 1] gives no scopes at all, not
    // just "a".
    if (!v.is_string()) return std::vector<std::string>();
    scopes.emplace_back(v.get_string());
  }
  return scopes;
}

// A NULL column is a success holding no time; a value that cannot be read as a time is an error.
// Callers have to tell the two apart, since no expiry means the token does not expire.
Result<std::optional<Time>> OptionalTime(const sql::Row& row, int column) {
  if (row.IsNull(column)) return std::optional<Time>();
  auto t = row.TimeAt(column);
  if (!t) return Fail(t.error());
  return std::optional<Time>(Time(t->time_since_epoch()));
}

// Both select the columns ReadTokenInfo reads, in its order.
constexpr const char* kTokenInfoByDigest =
    "SELECT id, name, app_id, scopes, is_active, expires_at, created_at, last_used_at "
    "FROM api_tokens WHERE token = ? AND deleted_at IS NULL ORDER BY id LIMIT 1";
// Newest first; the id settles the order of tokens created at the same moment.
constexpr const char* kTokenInfosOfApp =
    "SELECT id, name, app_id, scopes, is_active, expires_at, created_at, last_used_at "
    "FROM api_tokens WHERE app_id = ? AND deleted_at IS NULL ORDER BY created_at DESC, id DESC";

// Columns are read by position, so a change to either select list must be matched here. A time
// that cannot be read fails the row instead of leaving a default in its place.
Result<TokenInfo> ReadTokenInfo(const sql::Row& row) {
  TokenInfo info;
  info.id = static_cast<uint64_t>(row.Int64(0));
  info.name = std::string(row.Text(1));
  info.app_id = static_cast<uint64_t>(row.Int64(2));
  info.scopes = row.IsNull(3) ? Scopes() : ParseScopes(row.Text(3));
  info.is_active = row.Bool(4);
  auto expires = OptionalTime(row, 5);
  if (!expires) return Fail(expires.error());
  info.expires_at = *expires;
  auto created = row.TimeAt(6);
  if (!created) return Fail(created.error());
  info.created_at = Time(created->time_since_epoch());
  auto last_used = OptionalTime(row, 7);
  if (!last_used) return Fail(last_used.error());
  info.last_used = *last_used;
  return info;
}

// Stored times keep microseconds, which both backends hold exactly.
sql::Time Stamp(Time t) { return std::chrono::floor<std::chrono::microseconds>(t); }

}  // namespace

// CRYPTO_memcmp takes the same time wherever the first difference lies. The length check before it
// does return early, which tells nothing about digests, as they all have one length. Empty input
// never matches, not even another empty one.
bool SecureTokenEquals(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Stored rows depend on this function: with another digest, tokens already issued would no longer
// be found.
std::string TokenDigest(std::string_view token) { return Sha256Hex(token); }

struct TokenAuthProvider::Impl {
  Impl(std::shared_ptr<sql::Database> database, Clock now_fn)
      : db(std::move(database)), now(std::move(now_fn)) {
    // Started in the constructor body, when the mutex, condition variable and queue used by the
    // loop already exist.
    worker = std::jthread([this](std::stop_token stop) { StampLoop(stop); });
  }

  ~Impl() { worker.request_stop(); }  // wakes the waiting worker; jthread joins

  void QueueStamp(uint64_t token_id) {
    {
      std::lock_guard lock(mu);
      // A token used again before its stamp was written needs no second one.
      if (queued.contains(token_id)) return;
      if (pending.size() < kMaxQueuedStamps) {
        // The deque keeps the order and the set answers the duplicate test quickly; both must
        // change together under the lock.
        pending.push_back(token_id);
        queued.insert(token_id);
        cv.notify_one();
        return;
      }
    }
    // Reached only when the queue is full, and after the lock is released, so logging holds up no
    // one. fetch_add returns the old value, hence the added 1.
    const uint64_t dropped = dropped_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
    // Logs the first drop and then drops 1000, 2000 and so on, so a long overload does not flood
    // the log.
    if (dropped == 1 || dropped % 1000 == 0) {
      logger::Warn().Uint("dropped", dropped).Msg("token last-use queue full, stamp dropped");
    }
  }

  void StampLoop(std::stop_token stop) {
    for (;;) {
      std::deque<uint64_t> batch;
      {
        std::unique_lock lock(mu);
        // The wait gives back the predicate's value, so false means that a stop was requested and
        // nothing is pending. If ids are pending at a stop, the loop goes on and leaves at the
        // check inside the batch.
        if (!cv.wait(lock, stop, [&] { return !pending.empty(); })) return;
        // Takes the whole queue at once, so that the database work below runs without the lock and
        // QueueStamp is not held up by it.
        batch = std::exchange(pending, {});
        // Cleared together with the queue: a token used while this batch is being written can be
        // queued again.
        queued.clear();
      }
      for (uint64_t id : batch) {
        // Checked before each write so that shutdown waits for at most the one in progress; the
        // remaining stamps of the batch are given up.
        if (stop.stop_requested()) return;
        // The clock is read when the stamp is written, so last_used_at can be somewhat later than
        // the actual use.
        const sql::Time at = Stamp(now());
        // A failed stamp changes nothing else and is not worth a log line.
        (void)db->Exec("UPDATE api_tokens SET last_used_at = ?, updated_at = ? WHERE id = ?", at,
                       at, id);
      }
    }
  }

  const std::shared_ptr<sql::Database> db;
  // Called from the worker as well as from callers' threads, so a clock passed in must allow
  // concurrent calls.
  const Clock now;
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<uint64_t> pending;           // guarded by mu
  std::unordered_set<uint64_t> queued;    // guarded by mu; ids in pending
  std::atomic<uint64_t> dropped_stamps{0};
  std::shared_ptr<pontrel::services::RecordGeneration> changes;  // may be null
  std::jthread worker;  // last member: stops and joins before the rest goes
};

TokenAuthProvider::TokenAuthProvider(std::shared_ptr<sql::Database> db, Clock clock)
    : impl_(std::make_unique<Impl>(std::move(db), std::move(clock))) {}

TokenAuthProvider::~TokenAuthProvider() = default;

std::shared_ptr<TokenAuthProvider> NewTokenAuthProvider(std::shared_ptr<sql::Database> db) {
  return std::make_shared<TokenAuthProvider>(std::move(db));
}

// The pointer is stored without a lock and read by RevokeToken and CleanupExpiredTokens, so call
// this before the provider is shared between threads.
void TokenAuthProvider::CountChangesIn(
    std::shared_ptr<pontrel::services::RecordGeneration> changes) {
  impl_->changes = std::move(changes);
}

uint64_t TokenAuthProvider::dropped_stamps() const {
  // Relaxed order is enough, as the number stands alone and no other data is read on the strength
  // of it.
  return impl_->dropped_stamps.load(std::memory_order_relaxed);
}

Result<std::string> TokenAuthProvider::GenerateToken(uint64_t app_id, std::string_view name,
                                                     const Scopes& scopes,
                                                     std::chrono::nanoseconds lifetime) {
  bool app_found = false;
  // A missing, inactive or deleted app yields no row, and all three end in the same not-found
  // error.
  auto st = impl_->db->Query(
      "SELECT id FROM apps WHERE id = ? AND is_active = ? AND deleted_at IS NULL "
      "ORDER BY id LIMIT 1",
      [&](const sql::Row&) -> Status {
        app_found = true;
        return {};
      },
      app_id, true);
  if (!st) return Fail(Wrap("failed to verify app", st.error()));
  if (!app_found) return Fail("app not found or inactive", ErrorKind::kNotFound);

  unsigned char raw[kTokenBytes];
  if (auto rnd = FillRandom(raw, sizeof raw); !rnd) {
    return Fail(Wrap("failed to generate token", rnd.error()));
  }
  const std::string token = platform::encoding::HexEncode(
      std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  // Wipes the raw bytes once the hex text is made; a plain memset could be optimised away.
  OPENSSL_cleanse(raw, sizeof raw);

  const sql::Time now = Stamp(impl_->now());
  // A lifetime of zero or less stores NULL, which the expiry checks treat as a token without an
  // end.
  sql::Value expires_at = sql::Null{};
  if (lifetime > std::chrono::nanoseconds::zero()) expires_at = Stamp(now + lifetime);

  // Absent scopes are stored as JSON null and an empty list as [], so ParseScopes can give back
  // the same distinction.
  std::string scopes_text = "null";
  if (scopes) {
    auto text = platform::json::TryToJson(*scopes);
    if (!text) return Fail(Wrap("failed to marshal scopes", text.error()));
    scopes_text = std::move(*text);
  }

  auto inserted = impl_->db->Exec(
      "INSERT INTO api_tokens (token, name, app_id, scopes, is_active, expires_at, created_at, "
      "updated_at, \"namespace\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      TokenDigest(token), name, app_id, scopes_text, true, expires_at, now, now, "");
  if (!inserted) return Fail(Wrap("failed to store token", inserted.error()));
  return token;
}

// Does not filter on is_active or on expiry, so a revoked or expired token is still described
// until it is soft-deleted.
Result<TokenInfo> TokenAuthProvider::GetTokenInfo(std::string_view token) {
  std::optional<TokenInfo> found;
  auto st = impl_->db->Query(
      kTokenInfoByDigest,
      [&](const sql::Row& row) -> Status {
        auto info = ReadTokenInfo(row);
        if (!info) return Fail(info.error());
        found = std::move(*info);
        return {};
      },
      TokenDigest(token));
  if (!st) return Fail(Wrap("failed to get token info", st.error()));
  if (!found) return Fail("token not found", ErrorKind::kNotFound);
  return std::move(*found);
}

Status TokenAuthProvider::RevokeToken(std::string_view token) {
  // Declared before the UPDATE and destroyed on return, so the guard spans the write and every way
  // out; moved below it, the write would fall outside.
  pontrel::services::ScopedChange counted(impl_->changes.get());
  auto changed =
      impl_->db->Exec("UPDATE api_tokens SET is_active = ?, updated_at = ? "
                      "WHERE token = ? AND deleted_at IS NULL",
                      false, Stamp(impl_->now()), TokenDigest(token));
  if (!changed) return Fail(Wrap("failed to revoke token", changed.error()));
  // No row means an unknown or soft-deleted token. One that is already revoked still matches, so
  // revoking it twice succeeds.
  if (*changed == 0) return Fail("token not found", ErrorKind::kNotFound);
  return {};
}

// Fails only when the database read does. A refused token is a successful Result with valid left
// unset and the reason in error, so callers must look at both.
Result<AuthResult> TokenAuthProvider::ValidateToken(std::string_view token) {
  struct Found {
    uint64_t id = 0;
    std::string stored;
    uint64_t app_id = 0;
    Scopes scopes;
    std::optional<Time> expires_at;
    bool app_active = false;
  };
  std::optional<Found> found;
  const std::string digest = TokenDigest(token);
  // The left join keeps the token row when its app is gone, so that case is reported as an
  // inactive app and not as an invalid token. Revoked tokens are filtered out here and come back
  // as invalid.
  auto st = impl_->db->Query(
      "SELECT t.id, t.token, t.app_id, t.scopes, t.expires_at, a.id, a.is_active, a.deleted_at "
      "FROM api_tokens t LEFT JOIN apps a ON a.id = t.app_id "
      "WHERE t.token = ? AND t.is_active = ? AND t.deleted_at IS NULL ORDER BY t.id LIMIT 1",
      [&](const sql::Row& row) -> Status {
        Found f;
        f.id = static_cast<uint64_t>(row.Int64(0));
        f.stored = std::string(row.Text(1));
        f.app_id = static_cast<uint64_t>(row.Int64(2));
        f.scopes = row.IsNull(3) ? Scopes() : ParseScopes(row.Text(3));
        auto expires = OptionalTime(row, 4);
        if (!expires) return Fail(expires.error());
        f.expires_at = *expires;
        // For a missing app the joined columns are NULL, so the id is tested before is_active is
        // read.
        f.app_active = !row.IsNull(5) && row.Bool(6) && row.IsNull(7);
        found = std::move(f);
        return {};
      },
      digest, true);
  if (!st) return Fail(Wrap("token validation failed", st.error()));

  AuthResult result;
  // An empty text has a digest too; it must never match.
  if (!found || token.empty() || !SecureTokenEquals(found->stored, digest)) {
    result.error = kInvalidToken;
    return result;
  }
  // A token is still good at the exact moment of expiry. This test comes before the app check, so
  // an expired token of an inactive app is reported as expired.
  if (found->expires_at && *found->expires_at < impl_->now()) {
    result.error = kTokenExpired;
    return result;
  }
  if (!found->app_active) {
    result.error = kAppInactive;
    return result;
  }
  // Only accepted tokens get here, so refused attempts leave last_used_at alone. A full queue does
  // not change the result.
  impl_->QueueStamp(found->id);
  result.valid = true;
  result.app_id = found->app_id;
  result.scopes = std::move(found->scopes);
  result.expires_at = found->expires_at;
  return result;
}

// Answers false for every LLM, without touching the database.
Result<bool> TokenAuthProvider::HasAuthPluginsForLLM(std::string_view) { return false; }

// An app without tokens, or an unknown one, gives an empty list and not an error.
Result<std::vector<TokenInfo>> TokenAuthProvider::ListTokensForApp(uint64_t app_id) {
  std::vector<TokenInfo> tokens;
  auto st = impl_->db->Query(
      kTokenInfosOfApp,
      [&](const sql::Row& row) -> Status {
        auto info = ReadTokenInfo(row);
        if (!info) return Fail(info.error());
        tokens.push_back(std::move(*info));
        return {};
      },
      app_id);
  if (!st) return Fail(Wrap("failed to list tokens", st.error()));
  return tokens;
}

Status TokenAuthProvider::CleanupExpiredTokens() {
  pontrel::services::ScopedChange counted(impl_->changes.get());
  // One clock reading serves both as the limit and as the deletion time. The comparison is strict,
  // as in ValidateToken, so a token that still validates at that moment is not removed.
  const Time now = impl_->now();
  auto changed = impl_->db->Exec(
      "UPDATE api_tokens SET deleted_at = ? "
      "WHERE expires_at IS NOT NULL AND expires_at < ? AND deleted_at IS NULL",
      Stamp(now), now);
  if (!changed) return Fail(Wrap("failed to cleanup expired tokens", changed.error()));
  return {};
}

Result<TokenStats> TokenAuthProvider::GetStats() {
  // Runs a query that returns a single number, binding args to the placeholders in order. The
  // error goes back without a prefix, because each call below adds its own.
  auto count = [this](const char* sql_text, auto... args) -> Result<int64_t> {
    int64_t n = 0;
    auto st = impl_->db->Query(
        sql_text,
        [&n](const sql::Row& row) -> Status {
          n = row.Int64(0);
          return {};
        },
        args...);
    if (!st) return Fail(st.error());
    return n;
  };
  TokenStats stats;
  auto total = count("SELECT COUNT(*) FROM api_tokens WHERE deleted_at IS NULL");
  if (!total) return Fail(Wrap("failed to count total tokens", total.error()));
  stats.TotalTokens = *total;
  // Expiry plays no part here, so a token past its time but not revoked is counted both as active
  // and as expired; the figures need not add up to the total.
  auto active =
      count("SELECT COUNT(*) FROM api_tokens WHERE is_active = ? AND deleted_at IS NULL", true);
  if (!active) return Fail(Wrap("failed to count active tokens", active.error()));
  stats.ActiveTokens = *active;
  auto expired = count(
      "SELECT COUNT(*) FROM api_tokens "
      "WHERE expires_at IS NOT NULL AND expires_at < ? AND deleted_at IS NULL",
      impl_->now());
  if (!expired) return Fail(Wrap("failed to count expired tokens", expired.error()));
  stats.ExpiredTokens = *expired;
  // DISTINCT counts apps and not tokens: three tokens of one app add 1.
  auto apps = count("SELECT COUNT(DISTINCT app_id) FROM api_tokens WHERE deleted_at IS NULL");
  if (!apps) return Fail(Wrap("failed to count apps with tokens", apps.error()));
  stats.AppsWithTokens = *apps;
  return stats;
}

}  // namespace pontrel::internal::services
