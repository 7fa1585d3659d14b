#pragma once
// The common header of a stored row: identity, times and the soft-deletion
// mark. A record that carries it derives from RowHeader; its members appear
// in JSON under their own names ("ID", "CreatedAt", "UpdatedAt",
// "DeletedAt"), before the record's own members. Records that also declare
// an own `id` name the same column with it: whoever fills a record from a
// row sets both.

#include <cstdint>
#include <optional>

#include <boost/describe/class.hpp>

#include "platform/json/fields.h"
#include "platform/time/time.h"

namespace pontrel::models {

using Time = platform::time::Time;

struct RowHeader {
  uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  // Set when the row was deleted; such rows are hidden from ordinary reads.
  std::optional<Time> DeletedAt;
};
BOOST_DESCRIBE_STRUCT(RowHeader, (), (ID, CreatedAt, UpdatedAt, DeletedAt))

}  // namespace pontrel::models
