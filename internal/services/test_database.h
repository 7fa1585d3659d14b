#pragma once
// A migrated gateway database for tests: a SQLite file in a temp dir, or a
// schema of its own on the PostgreSQL server named by PONTREL_TEST_PG_DSN.

#include <memory>
#include <string>

#include "platform/sql/database.h"

namespace pontrel::internal::services::testing {

// `backend` is "sqlite" or "postgres"; without PONTREL_TEST_PG_DSN the
// PostgreSQL database has no handle and says why in skip_reason.
struct TestDatabase {
  std::shared_ptr<platform::sql::Database> db;
  std::string skip_reason;  // set when the backend is not available
  std::string dir;          // temp dir of a SQLite database
  std::string sqlite_file;
  std::string pg_schema;  // the PostgreSQL schema of the test, dropped at the end

  ~TestDatabase();
};

std::unique_ptr<TestDatabase> OpenTestDatabase(const std::string& backend, const std::string& name);

// Inserts an app row and returns its id.
uint64_t InsertApp(platform::sql::Database& db, const std::string& name, bool active);

}  // namespace pontrel::internal::services::testing
