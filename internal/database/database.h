#pragma once
// The gateway's database: opening it with the configured pool and log
// level, bringing the schema up to date, health checks and closing.
//
// The handle is shared by every component and safe for concurrent use; its
// calls block, so run them on the blocking pool.

#include <chrono>
#include <memory>
#include <string>

#include "platform/sql/database.h"

namespace pontrel::internal::database {

// What Connect needs of the database section of the configuration.
struct ConnectOptions {
  // "sqlite" or "postgres", compared exactly.
  std::string type = "sqlite";
  // SQLite file name or URI, or a PostgreSQL connection string.
  std::string dsn = "file:./data/pontrel.db?cache=shared&mode=rwc";
  int max_open_conns = 25;
  int max_idle_conns = 25;
  std::chrono::nanoseconds conn_max_lifetime = std::chrono::minutes(5);
  // Statement log level: "silent", "error", "warn" (default) or "info".
  std::string log_level = "warn";
};

// Opens the database and pings it. Errors: "unsupported database type: %s"
// (nothing opened), "failed to connect to database: %w",
// "failed to ping database: %w".
Result<std::shared_ptr<platform::sql::Database>> Connect(const ConnectOptions& options);

// Creates every missing table, column and index of the schema; keeps rows
// and drops nothing. The error comes back as the driver gave it.
Status Migrate(platform::sql::Executor& db);

// Pings the database within 5 seconds.
Status IsHealthy(platform::sql::Database& db);

Status Close(platform::sql::Database& db);

}  // namespace pontrel::internal::database
