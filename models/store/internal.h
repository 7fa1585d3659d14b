#pragma once
// Internal to models/store: the small pieces every table's code shares.

#include <array>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_map.h"
#include "models/row_header.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::models::store::internal {

using platform::sql::Executor;
using platform::sql::Row;
using platform::sql::Value;

// Bound values for one statement; the arguments must outlive it (pass
// named values, never temporaries).
template <typename... A>
std::array<Value, sizeof...(A)> Values(const A&... args) {
  return {platform::sql::ToValue(args)...};
}

// SHA-256 of `text` in lower-case hex.
std::string DigestHex(std::string_view text);
// 32 bytes from the secure random source in URL-safe Base64 with padding.
Result<std::string> RandomToken();

// NULL for an absent time.
Value OptionalTime(const std::optional<Time>& t);
std::optional<Time> ReadOptionalTime(const Row& row, int column);
Time ReadTime(const Row& row, int column);
// "null" for an absent map.
std::string JsonText(const JSONMap& map);
JSONMap ReadJsonMap(std::string_view text);

// Runs an INSERT ... RETURNING id and gives the new key.
Result<uint64_t> InsertReturningId(Executor& db, std::string_view sql,
                                   std::span<const Value> args);

// Link rows of a join table; adding an existing link changes nothing.
Status AddLink(Executor& db, std::string_view table, std::string_view left_column,
               std::string_view right_column, uint64_t left, uint64_t right);
Status RemoveLink(Executor& db, std::string_view table, std::string_view left_column,
                  std::string_view right_column, uint64_t left, uint64_t right);
Status ClearLinks(Executor& db, std::string_view table, std::string_view left_column,
                  uint64_t left);
// The right-hand IDs linked to `left`, in ascending order.
Result<std::vector<uint64_t>> LinkedIDs(Executor& db, std::string_view table,
                                        std::string_view left_column,
                                        std::string_view right_column, uint64_t left);

// Stamps deleted_at (and updated_at) of a live row.
Status SoftDelete(Executor& db, std::string_view table, uint64_t id);

// The not-found error of a read by key or condition.
Error RecordNotFound();

// Pages for a total: total / page_size rounded up.
int64_t PagesFor(int64_t total, int page_size);
// page_size > 0, else an invalid-argument error.
Status CheckPageSize(int page_size);
// The offset of a page counted from 1 (a page below 1 reads as 1).
int64_t OffsetFor(int page_size, int page_number);

}  // namespace pontrel::models::store::internal
