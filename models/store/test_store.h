/*
 * Gives each parameterised test an empty, migrated database of its own. SetUp builds a name from
 * the process, suite and test, uses it for a schema or a directory, and clears leftovers of that
 * name before opening and migrating. TearDown closes the database and then removes the directory.
 */
#pragma once
// Test fixture: a migrated record store on SQLite (a file in a temp dir) or
// on the PostgreSQL server of PONTREL_TEST_PG_DSN, in a schema of its own so
// that tests running at once do not meet.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "models/store/schema.h"
#include "platform/sql/database.h"

namespace pontrel::models::store::testing {

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The leading "s" keeps the name from starting with a digit, and the loop below makes it
    // usable unquoted in SQL: "Works/sqlite" becomes "works_sqlite".
    std::string name = "s" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" +
                       info->name();
    for (char& c : name) {
      c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    }
    if (GetParam() == "postgres") {
      const char* dsn = std::getenv("PONTREL_TEST_PG_DSN");
      if (!dsn || !*dsn) GTEST_SKIP() << "PONTREL_TEST_PG_DSN is not set";
      // PostgreSQL cuts identifiers at 63 bytes by default; shortening here keeps the name within
      // that limit.
      if (name.size() > 60) name.resize(60);
      auto boot = platform::sql::Open("postgres", dsn);
      ASSERT_TRUE(boot);
      ASSERT_TRUE((*boot)->Exec(platform::sql::Once("DROP SCHEMA IF EXISTS " + name + " CASCADE")));
      ASSERT_TRUE((*boot)->Exec(platform::sql::Once("CREATE SCHEMA " + name)));
      (void)(*boot)->Close();
      // A second connection whose search_path makes unqualified table names resolve in the new
      // schema. The option is appended as keyword=value, so the DSN must have that form and not be
      // a URI.
      auto db = platform::sql::Open("postgres",
                                    std::string(dsn) + " options='-csearch_path=" + name + "'");
      ASSERT_TRUE(db) << db.error().message();
      db_ = std::move(*db);
    } else {
      dir_ = std::filesystem::temp_directory_path() / name;
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      auto db = platform::sql::Open("sqlite", (dir_ / "records.db").string());
      ASSERT_TRUE(db) << db.error().message();
      db_ = std::move(*db);
    }
    Status migrated = Migrate(*db_);
    ASSERT_TRUE(migrated) << migrated.error().message();
  }

  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp too, when db_ may still be null.
    if (db_) (void)db_->Close();
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<platform::sql::Database> db_;
  std::filesystem::path dir_;
};

inline std::string BackendName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

#define PONTREL_STORE_BACKENDS(Suite)                                                  \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values("sqlite", "postgres"), \
                           ::pontrel::models::store::testing::BackendName)

}  // namespace pontrel::models::store::testing
