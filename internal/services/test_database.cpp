/*
 * Gives each test a database of its own and removes it afterwards. OpenTestDatabase makes one
 * identifier from the process id and the test name, uses it as a directory or schema name, and
 * notes in TestDatabase what the destructor has to remove. Callers must check `db`, which stays
 * null when the backend is not configured or cannot be opened.
 */
#include "internal/services/test_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "internal/database/database.h"
#include "internal/database/mapper.h"
#include "internal/database/rows.h"

namespace pontrel::internal::services::testing {

namespace sql = platform::sql;

TestDatabase::~TestDatabase() {
  // The schema is dropped while the connection is still open; the directory goes only after the
  // database is closed.
  if (db && !pg_schema.empty()) {
    (void)db->Exec(sql::Once("DROP SCHEMA IF EXISTS " + pg_schema + " CASCADE"));
  }
  if (db) (void)db->Close();
  db.reset();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

std::unique_ptr<TestDatabase> OpenTestDatabase(const std::string& backend,
                                               const std::string& name) {
  auto t = std::make_unique<TestDatabase>();
  std::string id = "svc_" + std::to_string(::getpid()) + "_" + name;
  for (char& ch : id) {
    // Turns "svc_42_MyTest" into "svc_42_mytest". PostgreSQL folds unquoted names to lower case,
    // and the identifier is used unquoted in SQL. The unsigned char cast is needed because isalnum
    // is undefined for negative values.
    ch = std::isalnum(static_cast<unsigned char>(ch))
             ? static_cast<char>(std::tolower(static_cast<unsigned char>(ch)))
             : '_';
  }
  if (backend == "postgres") {
    const char* dsn = std::getenv("PONTREL_TEST_PG_DSN");
    if (dsn == nullptr || *dsn == '\0') {
      t->skip_reason = "PONTREL_TEST_PG_DSN is not set";
      return t;
    }
    {
      auto admin = sql::Open("postgres", dsn);
      EXPECT_TRUE(admin) << admin.error().message();
      if (!admin) return t;
      // Clears what an earlier run with the same process id and test name may have left.
      EXPECT_TRUE((*admin)->Exec(sql::Once("DROP SCHEMA IF EXISTS " + id + " CASCADE")));
      EXPECT_TRUE((*admin)->Exec(sql::Once("CREATE SCHEMA " + id)));
      (void)(*admin)->Close();
    }
    // Every pooled connection works in the test's own schema.
    auto db = sql::Open("postgres", std::string(dsn) + " options='-csearch_path=" + id + "'");
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return t;
    t->db = std::move(*db);
    t->pg_schema = id;
  } else {
    t->dir = (std::filesystem::temp_directory_path() / id).string();
    // Starts from an empty directory, so old rows cannot reach the test.
    std::filesystem::remove_all(t->dir);
    std::filesystem::create_directories(t->dir);
    t->sqlite_file = t->dir + "/gateway.db";
    auto db = sql::Open("sqlite", t->sqlite_file);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return t;
    t->db = std::move(*db);
  }
  auto migrated = database::Migrate(*t->db);
  EXPECT_TRUE(migrated) << migrated.error().message();
  return t;
}

uint64_t InsertApp(sql::Database& db, const std::string& name, bool active) {
  database::App app;
  app.name = name;
  app.is_active = active;
  // is_active has a column default of true; keep a false as given.
  database::InsertOptions options;
  options.keep_zero = {"is_active"};
  auto st = database::Insert(db, app, options);
  EXPECT_TRUE(st) << st.error().message();
  return app.id;
}

}  // namespace pontrel::internal::services::testing
