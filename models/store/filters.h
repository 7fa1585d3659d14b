#pragma once
// Filter scripts in the record store, and their paged listings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::models::store {

using platform::sql::Executor;

Status Create(Executor& db, Filter& filter);
Status Update(Executor& db, Filter& filter);
Status Delete(Executor& db, Filter& filter);
Status Get(Executor& db, uint64_t id, Filter& filter);
Status GetFilterByName(Executor& db, std::string_view name, Filter& filter);

struct FilterPage {
  std::vector<Filter> filters;
  int64_t total = 0;
  int64_t pages = 0;  // total / page_size, rounded up; computed with `all` too
};
// One page of all filters in key order, or every filter with `all`.
// page_size must be positive (also with `all`, which still counts pages).
Result<FilterPage> GetAllFilters(Executor& db, int page_size, int page_number, bool all);
// The same over one namespace; "" and "__ALL_NAMESPACES__" mean every
// namespace.
Result<FilterPage> GetAllFiltersWithNamespace(Executor& db, int page_size, int page_number,
                                              bool all, std::string_view namespace_);

namespace internal {
Filter ReadFilter(const platform::sql::Row& row);
extern const std::string_view kFilterColumns;
}  // namespace internal

}  // namespace pontrel::models::store
