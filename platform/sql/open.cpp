/*
 * Picks the driver by its exact, case-sensitive name and passes the DSN and pool options through
 * unchanged; an unknown name is an error, not a default.
 */
#include "platform/sql/database.h"
#include "platform/sql/drivers.h"

namespace pontrel::platform::sql {

Result<std::unique_ptr<Database>> Open(std::string_view driver, std::string_view dsn,
                                       const PoolOptions& options) {
  if (driver == "sqlite") return internal::OpenSqlite(dsn, options);
  if (driver == "postgres") return internal::OpenPostgres(dsn, options);
  return Fail("sql: unknown driver \"" + std::string(driver) + "\"");
}

}  // namespace pontrel::platform::sql
