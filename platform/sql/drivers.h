#pragma once
// Internal to platform/sql: the driver entry points behind Open.

#include <string>
#include <string_view>

#include "platform/sql/database.h"

namespace pontrel::platform::sql::internal {

Result<std::unique_ptr<Database>> OpenSqlite(std::string_view dsn, const PoolOptions& options);
Result<std::unique_ptr<Database>> OpenPostgres(std::string_view dsn, const PoolOptions& options);

// The URI a SQLite DSN is opened with (after the cache rewrite).
std::string SqliteUriForTest(std::string_view dsn);
// A statement with "?" placeholders rewritten to $1..; quoted text and
// identifiers are left alone.
std::string RewritePlaceholders(std::string_view sql);

}  // namespace pontrel::platform::sql::internal
