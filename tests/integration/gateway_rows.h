#pragma once
// Rows written straight into a test gateway's database, for what its
// management API does not make (links, owners), and the database opened
// beside the running process. Header-only: the suites that use it already
// link the database layer, the others never include it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "tests/integration/gateway_process.h"

namespace pontrel::tests::integration {

// The gateway's database, or nullptr when it cannot be opened.
inline std::shared_ptr<platform::sql::Database> OpenDatabaseOf(const GatewayProcess& gateway) {
  internal::database::ConnectOptions options;
  options.dsn = gateway.dsn();
  options.log_level = "silent";
  auto connected = internal::database::Connect(options);
  if (!connected) return nullptr;
  return *connected;
}

// An app named `name` owned by `user_id`, linked to `tools`, and one API
// token of it: {app id, token}.
inline std::pair<uint64_t, std::string> NewAppWithTools(const GatewayProcess& gateway,
                                                        platform::sql::Database& database,
                                                        const std::string& name,
                                                        const std::vector<uint64_t>& tools,
                                                        uint64_t user_id = 0) {
  namespace db = internal::database;
  const Answer a = gateway.Call("POST", "/api/v1/apps",
                                R"({"name":")" + name + R"(","owner_email":"o@example.com"})");
  EXPECT_EQ(a.status, 201) << a.body;
  const uint64_t app_id = a.Data().at("ID").to_number<uint64_t>();
  EXPECT_TRUE(database.Exec("UPDATE apps SET user_id = ? WHERE id = ?", user_id, app_id));
  for (uint64_t tool : tools) {
    db::AppTool link{.app_id = app_id, .tool_id = tool, .created_at = db::StampNow()};
    EXPECT_TRUE(db::Insert(database, link));
  }
  const Answer t = gateway.Call("POST", "/api/v1/tokens",
                                R"({"app_id":)" + std::to_string(app_id) + R"(,"name":"t"})");
  EXPECT_EQ(t.status, 201) << t.body;
  return {app_id, std::string(t.Data().at("token").as_string())};
}

}  // namespace pontrel::tests::integration
