/*
 * Runs each test body against the backend named by its string parameter. SetUp builds a name from
 * the process id and the running test, clears whatever an earlier run left under it, then connects
 * and migrates. Tests work through db_, which TearDown closes before it removes the SQLite
 * directory. BackendName turns the parameter into the suffix of the test's name.
 */
#pragma once
// Test fixture: a migrated gateway database on SQLite (a file in a temp dir)
// or on the PostgreSQL server of PONTREL_TEST_PG_DSN, in a schema of its own
// so that tests running at once do not meet.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/database/database.h"

namespace pontrel::internal::database::testing {

inline std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  // Names of parameterized tests hold slashes, and the result goes unquoted into SQL as a schema
  // name. Suite "Db/Rows" with test "Save/sqlite" becomes db_rows_save_sqlite.
  for (char& c : name) {
    c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
  }
  return name;
}

class BackendTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ConnectOptions options;
    options.log_level = "silent";
    std::string name = "t" + std::to_string(::getpid()) + "_" + TestName();
    if (GetParam() == "postgres") {
      const char* dsn = std::getenv("PONTREL_TEST_PG_DSN");
      if (!dsn || !*dsn) GTEST_SKIP() << "PONTREL_TEST_PG_DSN is not set";
      // PostgreSQL keeps at most 63 bytes of an identifier. The process id stands near the front,
      // so cutting the tail leaves it whole.
      if (name.size() > 60) name.resize(60);
      auto boot = platform::sql::Open("postgres", dsn);
      ASSERT_TRUE(boot);
      ASSERT_TRUE((*boot)->Exec(platform::sql::Once("DROP SCHEMA IF EXISTS " + name + " CASCADE")));
      ASSERT_TRUE((*boot)->Exec(platform::sql::Once("CREATE SCHEMA " + name)));
      (void)(*boot)->Close();
      options.type = "postgres";
      options.dsn = std::string(dsn) + " options='-csearch_path=" + name + "'";
    } else {
      dir_ = std::filesystem::temp_directory_path() / name;
      std::filesystem::remove_all(dir_);
      options.type = "sqlite";
      options.dsn = "file:" + (dir_ / "pontrel.db").string() + "?cache=shared&mode=rwc";
    }
    options_ = options;
    auto db = Connect(options);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    Status migrated = Migrate(*db_);
    ASSERT_TRUE(migrated) << migrated.error().message();
  }

  void TearDown() override {
    // GoogleTest also calls this after a skipped or failed SetUp, when db_ can still be null.
    if (db_) (void)Close(*db_);
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool pg() const { return GetParam() == "postgres"; }

  ConnectOptions options_;
  std::shared_ptr<platform::sql::Database> db_;
  std::filesystem::path dir_;
};

inline std::string BackendName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

}  // namespace pontrel::internal::database::testing
