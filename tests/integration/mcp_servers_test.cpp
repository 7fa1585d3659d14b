// The MCP servers of tools in the real pontrel binary, over loopback HTTP,
// against the fake OpenAPI tool server: the OAuth access-token path on the
// MCP route with fixture oauth_clients and access_tokens rows, a changed
// tool row rebuilding its server, filters blocking a call, and the
// transport's refusals. Tools, filters and their links reach a gateway only
// in snapshots, so the test writes those rows into the gateway's SQLite
// file itself.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/mapper.h"
#include "internal/database/repository.h"
#include "internal/database/rows.h"
#include "platform/encoding/base64.h"
#include "tests/fakes/tools/fake_tool_server.h"
#include "tests/integration/gateway_process.h"
#include "tests/integration/gateway_rows.h"

namespace pontrel::tests::integration {
namespace {

namespace json = boost::json;
namespace db = internal::database;
using fakes::FakeToolServer;

// Drives a running gateway process from outside: each test inserts rows into its database, sends
// HTTP requests with libcurl and checks the status, headers and JSON that come back. One gateway,
// one fake tool server and one database handle are static and shared by the suite, so tests stay
// apart only by the unique names and slugs they make. The usual path is NewTool, then NewApp for a
// token, then Rpc with an initialize message, whose reply header carries the session id that later
// calls must send. Send turns a reply into a Reply, which the assertions read through Header and
// Member.
constexpr char kKeyScheme[] = "    key: {type: apiKey, name: x-key, in: header}\n";
constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

// What came back from one request. A transfer that fails leaves status at 0, which no expected
// status matches, and a body that is not JSON leaves json null.
struct Reply {
  long status = 0;
  std::string headers;  // as received, lower-cased names not guaranteed
  std::string body;
  json::value json;

  // The first value of a header (names compared without case), or empty.
  std::string Header(std::string_view name) const {
    // Walks the raw header block line by line. The status line and the closing blank line hold no
    // colon, so find gives npos, which differs from the name's length, and they are skipped.
    size_t start = 0;
    while (start < headers.size()) {
      size_t end = headers.find("\r\n", start);
      // A last line without CRLF runs to the end of the block; start then lands past the end and
      // the loop stops.
      if (end == std::string::npos) end = headers.size();
      std::string_view line(headers.data() + start, end - start);
      start = end + 2;
      const size_t colon = line.find(':');
      // Comparing lengths first means the loop below can index name by the same i without running
      // over. For "mcp-session-id: abc" the colon is at 14, the length of "Mcp-Session-Id", so the
      // letters are compared next.
      if (colon != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < colon; ++i) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which a plain char may hold.
        same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (!same) continue;
      // The view starts after the colon, so " abc" loses its leading blank and "abc" is returned
      // as a copy.
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    return {};
  }
  // Gives a top-level string member, or empty when the reply is no object, the key is absent or
  // its value is not a string. A missing message thus fails a comparison with the expected text
  // instead of throwing.
  std::string Member(std::string_view key) const {
    const json::value* m = json.is_object() ? json.get_object().if_contains(key) : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->get_string()) : "";
  }
};

// Serves both the body and the header callback of libcurl, which may call it several times per
// reply, so it appends. Returning any count other than size * n would make libcurl abort the
// transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply Send(int port, const std::string& method, const std::string& path, const std::string& body,
           const std::vector<std::string>& headers) {
  Reply r;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Sets the method word only; whether a body goes out depends on the POSTFIELDS below, so GET and
  // DELETE with an empty body send none.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    // libcurl keeps this pointer and does not copy the text, so body has to live until the
    // transfer is done. The explicit size spares it from looking for a terminating zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  // curl_slist_append returns the head of the list, which must be stored again each time. The list
  // is freed only after the transfer because the handle still refers to it.
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  // A gateway that hangs ends the transfer after 30 seconds with status 0 rather than blocking the
  // suite.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  boost::system::error_code ec;
  // The overload with an error code does not throw on bad input; empty and non-JSON bodies are
  // expected here and become null.
  r.json = json::parse(r.body, ec);
  if (ec) r.json = nullptr;
  return r;
}

std::string Unique(std::string_view prefix) {
  // One counter serves all prefixes, so two calls in a row might give "MCP Tool-1" and
  // "mcp-tool-2". Numbers never repeat within a run, which keeps rows of different tests distinct
  // in the shared database.
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + std::to_string(++counter);
}

class McpServersProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gateway_ = new GatewayProcess();
    fake_ = new FakeToolServer();
    // A static setup step cannot hand its error to each test, so it stops here and leaves
    // database_ null; SetUp then fails each test with the gateway's own message.
    if (!gateway_->error().empty()) return;
    if (auto opened = OpenDatabaseOf(*gateway_)) {
      database_ = new std::shared_ptr<platform::sql::Database>(std::move(opened));
    }
  }
  static void TearDownTestSuite() {
    // The database is closed before the gateway object goes, and the fake server goes last, so it
    // is there for as long as the gateway is. The null check covers a setup that stopped early.
    if (database_ != nullptr) {
      (void)db::Close(**database_);
      delete database_;
      database_ = nullptr;
    }
    delete gateway_;
    gateway_ = nullptr;
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(gateway_->error().empty()) << gateway_->error();
    ASSERT_NE(database_, nullptr);
  }
  static platform::sql::Database& DB() { return **database_; }
  static const GatewayProcess& gw() { return *gateway_; }

  // An active tool row over the fake's document, with request-side filter
  // scripts in order; {id, slug}.
  static std::pair<uint64_t, std::string> NewTool(const std::string& operations,
                                                  const std::vector<std::string>& filters = {}) {
    db::Tool tool;
    tool.name = Unique("MCP Tool");
    tool.slug = Unique("mcp-tool");
    tool.oas_spec = platform::encoding::Base64Encode(fake_->Document(kKeyScheme));
    tool.available_operations = operations;
    tool.active = true;
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. A failed insert is
    // recorded and the helper still returns.
    EXPECT_TRUE(db::Insert(DB(), tool));
    for (size_t i = 0; i < filters.size(); ++i) {
      db::Filter f;
      f.name = Unique("filter");
      f.script = filters[i];
      f.is_active = true;
      // The position in the list becomes the order, so the first script gets 0 and the second 1.
      f.order_index = static_cast<int64_t>(i);
      EXPECT_TRUE(db::Insert(DB(), f));
      // Built after both inserts because it needs the ids of the tool and of the filter.
      db::ToolFilter link{.tool_id = tool.id, .filter_id = f.id, .created_at = db::StampNow()};
      EXPECT_TRUE(db::Insert(DB(), link));
    }
    return {tool.id, tool.slug};
  }

  // An app owned by `user_id`, linked to the tools, and one API token.
  static std::pair<uint64_t, std::string> NewApp(const std::vector<uint64_t>& tools,
                                                 uint64_t user_id = 0) {
    return NewAppWithTools(gw(), DB(), Unique("app"), tools, user_id);
  }

  // One JSON-RPC message on the streamable transport.
  static Reply Rpc(const std::string& slug, const std::string& token, const std::string& body,
                   const std::string& session = {}, const std::string& method = "POST") {
    std::vector<std::string> headers = {"Content-Type: application/json",
                                        "Accept: application/json, text/event-stream"};
    // An empty token or session leaves its header out altogether, which is how the tests ask for
    // the refusals of a request without one.
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    if (!session.empty()) headers.push_back("Mcp-Session-Id: " + session);
    return Send(gw().port(), method, "/tools/" + slug + "/mcp", body, headers);
  }
  // The operation names tools/list gives on a new session.
  static std::vector<std::string> ListedTools(const std::string& slug, const std::string& token) {
    const Reply init = Rpc(slug, token, kInitialize);
    EXPECT_EQ(init.status, 200) << init.body;
    const Reply list =
        Rpc(slug, token, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", init.Header("Mcp-Session-Id"));
    std::vector<std::string> names;
    // Guards against a reply that is not JSON. A JSON-RPC error would still be an object, and the
    // at calls below would then throw and fail the test.
    if (!list.json.is_object()) return names;
    // Names are kept in the order the gateway sends them, so callers check the order too.
    for (const json::value& t : list.json.at("result").at("tools").as_array()) {
      names.emplace_back(t.at("name").as_string());
    }
    return names;
  }

  static GatewayProcess* gateway_;
  static FakeToolServer* fake_;
  static std::shared_ptr<platform::sql::Database>* database_;
};

GatewayProcess* McpServersProcess::gateway_ = nullptr;
FakeToolServer* McpServersProcess::fake_ = nullptr;
std::shared_ptr<platform::sql::Database>* McpServersProcess::database_ = nullptr;

// A bearer token found among the access tokens is decided on the OAuth path
// and never tried as an API token; the MCP route sees the same refusals as
// the REST face of the tool.
TEST_F(McpServersProcess, OAuthAccessTokensOnTheMcpRoute) {
  constexpr uint64_t kUser = 5151;
  auto [tool_id, slug] = NewTool("plainText");
  auto [other_tool, other_slug] = NewTool("plainText");
  auto [app_id, app_token] = NewApp({tool_id}, kUser);
  auto [inactive_app, inactive_token] = NewApp({tool_id}, kUser);
  // The app is created as usual and switched off afterwards, so it differs from the working one
  // only in is_active.
  ASSERT_TRUE(DB().Exec("UPDATE apps SET is_active = ? WHERE id = ?", false, inactive_app));
  auto [foreign_app, foreign_token] = NewApp({tool_id}, kUser + 1);
  const std::string client_id = Unique("mcp-client");
  db::OAuthClientEdge client;
  client.client_id = client_id;
  client.client_name = "mcp inspector";
  client.user_id = kUser;
  client.scope = "mcp";
  ASSERT_TRUE(db::Insert(DB(), client));

  // One access-token row and the reply it must lead to. For status 200 want_message is not looked
  // at.
  struct Case {
    const char* name;
    std::string scope;
    uint64_t app;  // 0: no binding
    std::string client;
    std::string slug;
    bool expired;
    long want_status;
    std::string want_message;
  };
  // Each refusal changes one thing against the first case, so the reply can be pinned on it. The
  // scope has to contain the exact word: "profile mcp" passes, while "MCP" and "mcp:tools" do not.
  // The wording also tells the paths apart: "invalid credential" comes from the OAuth checks,
  // "Invalid or expired bearer token" from the attempt as an API token.
  const Case cases[] = {
      {"mcp among other words", "profile mcp", app_id, client_id, slug, false, 200, ""},
      {"B2.2 scope in capitals", "MCP", app_id, client_id, slug, false, 401,
       "insufficient scope for this resource"},
      {"B2.2 scope with a suffix", "mcp:tools", app_id, client_id, slug, false, 401,
       "insufficient scope for this resource"},
      {"B2.3 no app binding", "mcp", 0, client_id, slug, false, 401, "invalid credential"},
      {"B2.5 unknown client", "mcp", app_id, "nobody", slug, false, 500,
       "Could not retrieve client for token"},
      {"B2.6 app that does not load", "mcp", 999999, client_id, slug, false, 401,
       "invalid credential"},
      {"B2.7 inactive app", "mcp", inactive_app, client_id, slug, false, 403, "app is inactive"},
      {"B2.8 app of another user", "mcp", foreign_app, client_id, slug, false, 401,
       "invalid credential"},
      {"tool the app is not entitled to", "mcp", app_id, client_id, other_slug, false, 401,
       "invalid credential"},
      {"expired: tried as an API token", "mcp", app_id, client_id, slug, true, 401,
       "Invalid or expired bearer token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = Unique("mcp-oauth-access-token");
    db::AccessTokenEdge row;
    // The row holds only the digest, while the request carries the plain token. A fresh token per
    // case keeps the cases from finding each other's rows.
    row.token_hash = db::TokenDigest(token);
    row.client_id = c.client;
    row.user_id = kUser;
    row.app_id = c.app;
    row.scope = c.scope;
    row.expires_at = db::StampNow() + (c.expired ? -std::chrono::hours(1) : std::chrono::hours(1));
    ASSERT_TRUE(db::Insert(DB(), row));
    const Reply r = Rpc(c.slug, token, kInitialize);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (c.want_status == 200) {
      EXPECT_FALSE(r.Header("Mcp-Session-Id").empty());
      const Reply call = Rpc(
          c.slug, token,
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"plainText"}})",
          r.Header("Mcp-Session-Id"));
      EXPECT_EQ(call.body, R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text",)"
                           R"("text":"hello \u003cb\u003eworld\u003c/b\u003e"}]}})");
    } else {
      EXPECT_EQ(r.Member("message"), c.want_message) << r.body;
      if (c.want_status == 401) {
        EXPECT_FALSE(r.Header("WWW-Authenticate").empty()) << "challenge";
      }
    }
  }
  // B2.1: an OAuth token on a path that names no tool.
  const std::string token = Unique("mcp-oauth-access-token");
  db::AccessTokenEdge row;
  row.token_hash = db::TokenDigest(token);
  row.client_id = client_id;
  row.user_id = kUser;
  row.app_id = app_id;
  row.scope = "mcp";
  row.expires_at = db::StampNow() + std::chrono::hours(1);
  ASSERT_TRUE(db::Insert(DB(), row));
  // The row matches the accepted case in app, client, user and expiry and has the needed scope, so
  // the path alone causes the refusal.
  const Reply off_tool = Send(gw().port(), "POST", "/llm/rest/some-llm/v1/chat/completions", "{}",
                              {"Authorization: Bearer " + token});
  EXPECT_EQ(off_tool.status, 401);
  EXPECT_EQ(off_tool.Member("message"), "Invalid or expired bearer token");
  (void)app_token;
  (void)inactive_token;
  (void)foreign_token;
}

TEST_F(McpServersProcess, AChangedToolRowRebuildsItsServer) {
  auto [tool_id, slug] = NewTool("plainText,echoGet");
  auto [app_id, token] = NewApp({tool_id});
  // This first listing has the server in use before the row changes. The expected order is not
  // that of the column, which says plainText first.
  EXPECT_EQ(ListedTools(slug, token), (std::vector<std::string>{"echoGet", "plainText"}));
  // The stamp is set a second ahead, and two seconds ahead in the next update, so that updated_at
  // is sure to differ from the earlier value even when the steps run within the same instant.
  ASSERT_TRUE(DB().Exec("UPDATE tools SET available_operations = ?, updated_at = ? WHERE id = ?",
                        "jsonText,echoDelete,echoGet", db::StampNow() + std::chrono::seconds(1),
                        tool_id));
  EXPECT_EQ(ListedTools(slug, token),
            (std::vector<std::string>{"echoGet", "echoDelete", "jsonText"}));

  ASSERT_TRUE(DB().Exec("UPDATE tools SET available_operations = ?, updated_at = ? WHERE id = ?",
                        "", db::StampNow() + std::chrono::seconds(2), tool_id));
  // An empty operation list makes initialize itself fail, so no session is opened and ListedTools
  // could not be used here.
  const Reply empty = Rpc(slug, token, kInitialize);
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.Member("message"), "failed to initialize MCP server");
  EXPECT_EQ(empty.Member("error"), "tool has no whitelisted operations");
  (void)app_id;
}

TEST_F(McpServersProcess, FiltersAndRefusals) {
  // The filter sees the call's arguments as JSON.
  auto [tool_id, slug] = NewTool("echoGet,plainText", {R"(text := import("text")
output := {block: text.contains(input.raw_input, "forbidden")})"});
  auto [app_id, token] = NewApp({tool_id});
  const Reply init = Rpc(slug, token, kInitialize);
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string session = init.Header("Mcp-Session-Id");
  // The id is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  // call("fine") sends the arguments {"id":"fine"}.
  auto call = [&](const std::string& id) {
    return Rpc(slug, token,
               R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echoGet","arguments":{"id":")" +
                   id + R"("}}})",
               session);
  };
  const Reply blocked = call("forbidden");
  // A blocked call is still a JSON-RPC result; the refusal shows as isError and text, not as a
  // JSON-RPC error.
  EXPECT_EQ(blocked.body, R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text",)"
                          R"("text":"blocked by policy"}],"isError":true}})");
  const Reply passed = call("fine");
  ASSERT_EQ(passed.status, 200);
  // The echoed JSON is itself a string inside the reply, hence the escaped quotes. The path proves
  // that the id reached the tool server.
  EXPECT_NE(passed.body.find(R"(\"path\":\"/echo/fine\")"), std::string::npos) << passed.body;

  // Token and session are both valid here, so the 405 is due to the method.
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(Rpc(slug, token, "", session, method).status, 405);
  }
  // Leaving the session out gives 400, whereas naming one that belongs to another app gives 404
  // further down.
  EXPECT_EQ(Rpc(slug, token, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").status, 400)
      << "no session";
  EXPECT_EQ(Rpc(slug, "", kInitialize).status, 401);
  // A session belongs to the app that opened it, even for another app
  // entitled to the same tool.
  auto [other_app, other_token] = NewApp({tool_id});
  EXPECT_EQ(Rpc(slug, other_token, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", session).status,
            404);
  // The owner can still use the session after the DELETE and the other app's attempt, so neither
  // of them ended it.
  EXPECT_EQ(Rpc(slug, token, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", session).status,
            200);
  (void)app_id;
  (void)other_app;
}

}  // namespace
}  // namespace pontrel::tests::integration
