/*
 * Holds what the table files of the store have in common: tokens and digests, conversions between
 * column values and records, statements on join tables, soft deletion and page arithmetic. The
 * functions keep no state and work on the Executor or Row passed in. Database errors are handed
 * back to the caller unchanged.
 */
#include "models/store/internal.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/json/parse.hpp>

#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/json/writer.h"
#include "platform/time/time.h"

namespace pontrel::models::store::internal {

std::string DigestHex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return platform::encoding::HexEncode(std::span<const uint8_t>(digest, sizeof digest));
}

Result<std::string> RandomToken() {
  uint8_t bytes[32];
  // RAND_bytes reports success with 1 alone; on any other result the buffer must not be used as a
  // token.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail("failed to read from the secure random source");
  }
  return platform::encoding::Base64Encode(std::span<const uint8_t>(bytes, sizeof bytes),
                                          platform::encoding::Base64::kURL);
}

Value OptionalTime(const std::optional<Time>& t) {
  if (!t) return platform::sql::Null{};
  return *t;
}

// A value that can't be read as a time comes back as absent, so callers can't tell it from NULL.
std::optional<Time> ReadOptionalTime(const Row& row, int column) {
  if (row.IsNull(column)) return std::nullopt;
  auto t = row.TimeAt(column);
  if (!t) return std::nullopt;
  return *t;
}

Time ReadTime(const Row& row, int column) {
  auto t = row.TimeAt(column);
  return t ? *t : Time{};
}

// An absent map is written as JSON null, which ReadJsonMap turns back into an absent map because
// it isn't an object. An empty map stays distinct, as an object without members.
std::string JsonText(const JSONMap& map) {
  if (!map) return "null";
  return platform::json::Write(*map);
}

JSONMap ReadJsonMap(std::string_view text) {
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

// RETURNING is appended here, so `sql` must not bring its own or end in a semicolon. The key comes
// back as a result row, which is why an INSERT runs through Select.
Result<uint64_t> InsertReturningId(Executor& db, std::string_view sql,
                                   std::span<const Value> args) {
  std::string text = std::string(sql) + " RETURNING id";
  uint64_t id = 0;
  Status s = db.Select(platform::sql::Sql(text), args, [&](const Row& r) -> Status {
    id = static_cast<uint64_t>(r.Int64(0));
    return {};
  });
  if (!s) return Fail(s.error());
  return id;
}

// ON CONFLICT DO NOTHING takes effect through a unique constraint, so the join table needs one
// over the two columns.
Status AddLink(Executor& db, std::string_view table, std::string_view left_column,
               std::string_view right_column, uint64_t left, uint64_t right) {
  // Table and column names come from this library's own constants.
  std::string sql = "INSERT INTO " + std::string(table) + " (" + std::string(left_column) + ", " +
                    std::string(right_column) + ") VALUES (?, ?) ON CONFLICT DO NOTHING";
  auto r = db.Exec(sql, left, right);
  if (!r) return Fail(r.error());
  return {};
}

// Removing a link that doesn't exist deletes no row and still succeeds.
Status RemoveLink(Executor& db, std::string_view table, std::string_view left_column,
                  std::string_view right_column, uint64_t left, uint64_t right) {
  std::string sql = "DELETE FROM " + std::string(table) + " WHERE " + std::string(left_column) +
                    " = ? AND " + std::string(right_column) + " = ?";
  auto r = db.Exec(sql, left, right);
  if (!r) return Fail(r.error());
  return {};
}

Status ClearLinks(Executor& db, std::string_view table, std::string_view left_column,
                  uint64_t left) {
  std::string sql =
      "DELETE FROM " + std::string(table) + " WHERE " + std::string(left_column) + " = ?";
  auto r = db.Exec(sql, left);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::vector<uint64_t>> LinkedIDs(Executor& db, std::string_view table,
                                        std::string_view left_column,
                                        std::string_view right_column, uint64_t left) {
  std::string sql = "SELECT " + std::string(right_column) + " FROM " + std::string(table) +
                    " WHERE " + std::string(left_column) + " = ? ORDER BY " +
                    std::string(right_column);
  std::vector<uint64_t> ids;
  Status s = db.Query(
      sql,
      [&](const Row& r) -> Status {
        ids.push_back(static_cast<uint64_t>(r.Int64(0)));
        return {};
      },
      left);
  if (!s) return Fail(s.error());
  return ids;
}

// The test on deleted_at keeps the first deletion time: a second call matches no row and still
// succeeds. The clock is read once, so both stamps are equal.
Status SoftDelete(Executor& db, std::string_view table, uint64_t id) {
  std::string sql = "UPDATE " + std::string(table) +
                    " SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL";
  Time now = platform::time::Now();
  auto r = db.Exec(sql, now, now, id);
  if (!r) return Fail(r.error());
  return {};
}

Error RecordNotFound() { return platform::base::NotFoundError("record not found"); }

// Rounds up in integers: 5 rows at 2 a page give (5 + 1) / 2 = 3, and 4 rows give 5 / 2 = 2. The
// early return also keeps a page size of 0 out of the division.
int64_t PagesFor(int64_t total, int page_size) {
  if (page_size <= 0 || total <= 0) return 0;
  return (total + page_size - 1) / page_size;
}

Status CheckPageSize(int page_size) {
  if (page_size <= 0) {
    return Fail(platform::base::InvalidArgumentError("page size must be greater than 0"));
  }
  return {};
}

// Page 3 at size 2 starts at 2 * (3 - 1) = 4. The cast comes before the multiplication, so large
// pages don't overflow int.
int64_t OffsetFor(int page_size, int page_number) {
  if (page_number < 1) page_number = 1;
  return static_cast<int64_t>(page_size) * (page_number - 1);
}

}  // namespace pontrel::models::store::internal
