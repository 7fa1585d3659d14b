#pragma once
// Model prices in the record store (unique on model name and vendor).

#include <string_view>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::models::store {

using platform::sql::Executor;

Status Create(Executor& db, ModelPrice& price);
Status Update(Executor& db, ModelPrice& price);
Status Delete(Executor& db, ModelPrice& price);
Status Get(Executor& db, uint64_t id, ModelPrice& price);
// The first price of that model, whatever its vendor.
Status GetByModelName(Executor& db, std::string_view model_name, ModelPrice& price);
Status GetByModelNameAndVendor(Executor& db, std::string_view model_name,
                               std::string_view vendor, ModelPrice& price);
// The model's price, or a new one (all prices 0, currency "USD", the
// record's vendor kept) when the model has none at all; any other failure
// comes back unchanged.
Status GetOrCreateByModelName(Executor& db, std::string_view model_name, ModelPrice& price);

}  // namespace pontrel::models::store
