#pragma once
// The tables of the shared record library: users, groups and catalogues,
// the library's own LLM, datasource, tool, tag, credential, app and
// notification rows, and their link tables.
//
// They live in a database of their own. Several names match tables of the
// gateway's database ("llms", "apps", "credentials", ...), but the columns do
// not, so Migrate must never run against the gateway's database, and nothing
// in this directory writes it.

#include <span>

#include "platform/base/error.h"
#include "platform/sql/database.h"
#include "platform/sql/schema.h"

namespace pontrel::models::store {

// Every table of the record store, in no particular order.
std::span<const platform::sql::TableSpec* const> Tables();

// Creates what is missing of the record store (tables, columns, indexes);
// never drops anything.
Status Migrate(platform::sql::Executor& db);

}  // namespace pontrel::models::store
