/*
 * Opens the database chosen by the options, attaches the SQL logger and pool limits, and returns
 * the handle once a ping has succeeded; the remaining functions forward to calls on that handle or
 * its executor.
 */
#include "internal/database/database.h"

#include "internal/database/sql_logger.h"
#include "internal/database/table.h"
#include "platform/sql/schema.h"

namespace pontrel::internal::database {

Result<std::shared_ptr<platform::sql::Database>> Connect(const ConnectOptions& options) {
  auto logger = NewSqlLogger(ParseSqlLogLevel(options.log_level));
  // Checked before Open, so an unknown type fails with no handle to clean up.
  if (options.type != "sqlite" && options.type != "postgres") {
    return Fail("unsupported database type: " + options.type);
  }
  auto opened = platform::sql::Open(options.type, options.dsn);
  if (!opened) return Fail(Wrap("failed to connect to database", opened.error()));
  std::shared_ptr<platform::sql::Database> db = std::move(*opened);
  db->SetObserver(std::move(logger));
  db->SetMaxOpenConns(options.max_open_conns);
  db->SetMaxIdleConns(options.max_idle_conns);
  db->SetConnMaxLifetime(options.conn_max_lifetime);
  // A failed ping closes the handle here, because the caller receives just the error and could not
  // close it.
  if (Status s = db->Ping(std::chrono::milliseconds(0)); !s) {
    (void)db->Close();
    return Fail(Wrap("failed to ping database", s.error()));
  }
  return db;
}

Status Migrate(platform::sql::Executor& db) { return platform::sql::EnsureTables(db, AllTables()); }

Status IsHealthy(platform::sql::Database& db) { return db.Ping(std::chrono::seconds(5)); }

Status Close(platform::sql::Database& db) { return db.Close(); }

}  // namespace pontrel::internal::database
