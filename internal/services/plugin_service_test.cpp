/*
 * Tests the plugin service against a real database on each backend, along with the command
 * screening function, which needs no database. Tests create plugins through the service and reach
 * into the tables with SQL for states they set up directly, such as inactive links, overrides and
 * a configuration that is not an object. Environment variables and the process logger are shared
 * by the whole process, so two scoped helpers change them and put them back or detach when a test
 * or case ends. Expected error texts are compared whole where they are fixed, and by prefix where
 * the rest comes from a lower layer.
 */
#include "internal/services/plugin_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/services/crypto_service.h"
#include "internal/services/test_database.h"
#include "logger/logger.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::internal::services {
namespace {

namespace db = database;

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is saved before the change. Passing nullopt unsets the variable, which differs
  // from setting it to "". The name is kept as a pointer, so it must outlive the object; callers
  // here pass literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was not set before is removed again rather than left as an empty string.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // nullopt means the variable was not set when the object was created.
  std::optional<std::string> old_;
};

// Keeps the process logger's lines for the life of the object.
class CapturedLog : public logger::Sink {
 public:
  CapturedLog() { logger::SetSink(this); }
  // This clears the sink instead of restoring an earlier one, so two captures must not overlap:
  // the inner one would end the outer one's capture. It must also happen before the object goes
  // away, or the logger would keep a dangling pointer.
  ~CapturedLog() override { logger::SetSink(nullptr); }
  void Write(std::string_view line) override {
    // The lock allows lines to be written from several threads and to be read meanwhile.
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Builds a request that passes every creation check by default, so a test need change just the
// part it is about. The active flag is set explicitly because a request without it stores an
// inactive plugin.
CreatePluginRequest Request(std::string name, std::string hook_type = "auth",
                            std::string command = "/usr/local/bin/plugin") {
  CreatePluginRequest r;
  r.name = std::move(name);
  r.command = std::move(command);
  r.hook_type = std::move(hook_type);
  r.is_active = true;
  return r;
}

// Each case sets both variables, runs the check once and then compares the result and the captured
// log. Several commands are accepted with a warning, so the result alone would not tell the cases
// apart.
TEST(ValidatePluginCommand, ScreensCommands) {
  // These are fragments looked up in the captured text, so the level, prefix and fields of a log
  // line may vary.
  constexpr std::string_view kAbsolute = "Plugin command uses absolute path outside standard";
  constexpr std::string_view kInternal = "Plugin command may target internal network address";
  constexpr std::string_view kNotListed = "Plugin command not in PLUGIN_COMMAND_ALLOWLIST";
  constexpr std::string_view kNoList = "No PLUGIN_COMMAND_ALLOWLIST configured";
  struct Case {
    std::string_view name, command;
    // nullopt runs the case with the variable unset.
    std::optional<std::string> allowlist, block;
    std::string want_error;  // empty: accepted
    std::vector<std::string_view> want_logs;
    std::vector<std::string_view> unwanted_logs;
  };
  const Case cases[] = {
      {"traversal", "./plugins/../evil", std::nullopt, std::nullopt,
       "plugin command contains path traversal attempt (../): ./plugins/../evil", {}, {}},
      {"traversal beats allow-list", "/usr/bin/../../tmp/x", "/usr/bin", "true",
       "plugin command contains path traversal attempt (../): /usr/bin/../../tmp/x", {}, {}},
      {"absolute outside standard dirs", "/opt/plugins/analytics", std::nullopt, std::nullopt, "",
       {kAbsolute, kNoList}, {kInternal}},
      {"standard dir", "/usr/local/bin/analytics", std::nullopt, std::nullopt, "", {kNoList},
       {kAbsolute, kInternal}},
      {"loopback allowed with warning", "grpc://localhost:9000", std::nullopt, std::nullopt, "",
       {kInternal}, {}},
      {"loopback blocked", "grpc://localhost:9000", std::nullopt, "true",
       "plugin command targets internal network address: grpc://localhost:9000", {}, {}},
      {"blocking only on exactly true", "grpc://127.0.0.1:9000", std::nullopt, "TRUE", "",
       {kInternal}, {}},
      {"private range", "grpc://172.20.1.5:50051", std::nullopt, "true",
       "plugin command targets internal network address: grpc://172.20.1.5:50051", {}, {}},
      {"outside private range", "grpc://172.32.1.5:50051", std::nullopt, "true", "", {},
       {kInternal}},
      {"version looks internal", "oci://registry.example.com/plugin:1.10.2", std::nullopt, "true",
       "plugin command targets internal network address: "
       "oci://registry.example.com/plugin:1.10.2",
       {}, {}},
      {"internal text without colon is no address", "/usr/bin/tool-10.x", std::nullopt, "true",
       "", {}, {kInternal}},
      {"allow-list miss still accepted", "/usr/bin/other", " /usr/local/bin , /opt/ok ",
       std::nullopt, "", {kNotListed}, {kNoList}},
      {"allow-list hit", "/usr/local/bin/ok", "/opt/x, /usr/local/bin", std::nullopt, "", {},
       {kNotListed, kNoList}},
  };
  // Lines below the set level would not reach the sink, and a case that wants an informational
  // line would then fail. The level stays set after this test.
  logger::SetLevel(logger::Level::kInfo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables return to their previous state at the end of each round, so no case sees
    // another's settings.
    ScopedEnv allowlist("PLUGIN_COMMAND_ALLOWLIST", c.allowlist);
    ScopedEnv block("PLUGIN_BLOCK_INTERNAL_URLS", c.block);
    // A fresh capture for each case keeps a line logged by one from satisfying or spoiling the
    // next.
    CapturedLog log;
    Status s = ValidatePluginCommand(c.command);
    if (c.want_error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // Fatal, since error() below may be read only on a failed status.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want_error);
    }
    const std::string text = log.Text();
    for (std::string_view want : c.want_logs) {
      EXPECT_NE(text.find(want), std::string::npos) << "missing " << want << " in " << text;
    }
    for (std::string_view unwanted : c.unwanted_logs) {
      EXPECT_EQ(text.find(unwanted), std::string::npos) << "unexpected " << unwanted;
    }
  }
}

// Gives each test its own service over a database opened for the backend and the test's name. The
// helpers record failures and carry on, so a test may show follow-on failures after the first one.
class PluginServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tdb_ = testing::OpenTestDatabase(
        GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A backend that cannot be used here is reported as skipped, not failed, and the test body
    // does not run.
    if (!tdb_->skip_reason.empty()) GTEST_SKIP() << tdb_->skip_reason;
    ASSERT_TRUE(tdb_->db);
    service_ = NewPluginService(tdb_->db, db::NewRepository(tdb_->db));
  }

  // On failure this records the error and returns a default plugin, since a function with a return
  // value cannot use ASSERT.
  db::Plugin MustCreate(CreatePluginRequest request) {
    auto plugin = service_->CreatePlugin(request);
    EXPECT_TRUE(plugin) << plugin.error().message();
    return plugin.value_or(db::Plugin{});
  }

  // Writes the override straight into the link row, which also allows JSON that is not an object.
  // The link must exist already: an UPDATE that matches no row is no SQL error and would change
  // nothing. UpdateLLMPlugins clears overrides, so call this after it.
  void SetOverride(uint64_t llm_id, uint64_t plugin_id, std::string_view json) {
    ASSERT_TRUE(tdb_->db->Exec(
        "UPDATE llm_plugins SET config_override = ? WHERE llm_id = ? AND plugin_id = ?", json,
        llm_id, plugin_id));
  }

  // Keeps the order the service returned, so callers can compare positions as well as membership.
  std::vector<uint64_t> IdsForLLM(uint64_t llm_id) {
    auto plugins = service_->GetPluginsForLLM(llm_id);
    EXPECT_TRUE(plugins) << plugins.error().message();
    std::vector<uint64_t> ids;
    for (const auto& p : plugins.value_or(std::vector<db::Plugin>{})) ids.push_back(p.id);
    return ids;
  }

  // Declared before the service so that it is destroyed after it.
  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<PluginService> service_;
};

TEST_P(PluginServiceTest, CreateChecksInOrder) {
  ScopedEnv block("PLUGIN_BLOCK_INTERNAL_URLS", std::nullopt);
  struct Case {
    std::string_view name;
    CreatePluginRequest request;
    std::string want;
  };
  // Some requests are wrong in two ways to pin the order of the checks. A blank name with an empty
  // command reports the name, and hook type "nope" with the command "a/../b" reports the hook
  // type.
  const Case cases[] = {
      {"spaces only name, empty command", Request("   ", "auth", ""),
       "plugin name cannot be empty"},
      {"blank command", Request("p", "auth", " \t"), "plugin command cannot be empty"},
      {"upper-case hook", Request("p", "AUTH"), "invalid hook type: AUTH"},
      {"unknown hook", Request("p", "authentication"), "invalid hook type: authentication"},
      {"hook before command check", Request("p", "nope", "a/../b"), "invalid hook type: nope"},
      {"traversal", Request("p", "auth", "./plugins/../evil"),
       "plugin command contains path traversal attempt (../): ./plugins/../evil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = service_->CreatePlugin(c.request);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.want);
  }
  // Listing active plugins is enough here, because each refused request asked for an active one.
  auto listed = service_->ListPlugins(1, 10, "", true);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->total, 0) << "nothing refused is stored";

  // Decoding from JSON leaves is_active out, which Request cannot do since it sets the flag. The
  // stored configuration then comes back with sorted keys and escaped angle brackets: b, a becomes
  // a, b.
  auto request = platform::json::FromJson<CreatePluginRequest>(
      R"({"name":"p","command":"/usr/local/bin/p","hook_type":"on_response",
          "config":{"b":1,"a":"<x>"}})");
  ASSERT_TRUE(request) << request.error().message();
  db::Plugin plugin = MustCreate(*request);
  auto stored = service_->GetPlugin(plugin.id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_FALSE(stored->is_active) << "an absent flag stores false";
  EXPECT_EQ(stored->config.text, R"({"a":"\u003cx\u003e","b":1})");
  EXPECT_TRUE(MustCreate(Request("no config")).config.empty());
}

TEST_P(PluginServiceTest, UpdateScreensCommandsAndHookTypes) {
  ScopedEnv block("PLUGIN_BLOCK_INTERNAL_URLS", "true");
  db::Plugin plugin = MustCreate(Request("p"));
  struct Case {
    std::string_view name;
    UpdatePluginRequest request;
    std::string want;
  };
  // Each request carries a valid new name next to one bad field, so a partial save would show up
  // as "renamed".
  auto with = [](auto edit) {
    UpdatePluginRequest r;
    r.name = "renamed";  // must not be saved when the update fails
    edit(r);
    return r;
  };
  const Case cases[] = {
      {"traversal", with([](auto& r) { r.command = "/usr/bin/../../tmp/evil"; }),
       "plugin command contains path traversal attempt (../): /usr/bin/../../tmp/evil"},
      {"internal address blocked", with([](auto& r) { r.command = "grpc://10.0.0.8:7000"; }),
       "plugin command targets internal network address: grpc://10.0.0.8:7000"},
      {"empty command", with([](auto& r) { r.command = ""; }), "plugin command cannot be empty"},
      {"upper-case hook", with([](auto& r) { r.hook_type = "AUTH"; }), "invalid hook type: AUTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = service_->UpdatePlugin(plugin.id, c.request);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), c.want);
    // Read back from the store, because the returned error alone does not show that the row was
    // left untouched.
    auto stored = service_->GetPlugin(plugin.id).value();
    EXPECT_EQ(stored.name, "p");
    EXPECT_EQ(stored.command, "/usr/local/bin/plugin");
    EXPECT_EQ(stored.hook_type, "auth");
  }

  // A partial update: fields present in the JSON are applied, even when the value is false, while
  // the absent hook_type keeps "auth".
  auto update = platform::json::FromJson<UpdatePluginRequest>(
      R"({"command":"/usr/bin/p2","config":{"k":true},"is_active":false,"checksum":""})");
  ASSERT_TRUE(update);
  ASSERT_TRUE(service_->UpdatePlugin(plugin.id, *update));
  auto stored = service_->GetPlugin(plugin.id).value();
  EXPECT_EQ(stored.command, "/usr/bin/p2");
  EXPECT_EQ(stored.config.text, R"({"k":true})");
  EXPECT_FALSE(stored.is_active);
  EXPECT_EQ(stored.hook_type, "auth");

  EXPECT_EQ(service_->UpdatePlugin(999, {}).error().message(), "plugin not found: 999");
}

// Four plugins are created, three active and one inactive. Their IDs make the expected pages: with
// two per page, page 1 holds c and b and page 2 holds a.
TEST_P(PluginServiceTest, ListAndDelete) {
  db::Plugin a = MustCreate(Request("a", "auth"));
  db::Plugin b = MustCreate(Request("b", "on_response"));
  db::Plugin c = MustCreate(Request("c", "auth"));
  CreatePluginRequest off = Request("off", "auth");
  off.is_active = false;
  db::Plugin d = MustCreate(off);

  auto ids = [](const db::Page<db::Plugin>& page) {
    std::vector<uint64_t> out;
    for (const auto& p : page.rows) out.push_back(p.id);
    return out;
  };
  auto first = service_->ListPlugins(1, 2, "", true);
  auto zero = service_->ListPlugins(0, 2, "", true);
  ASSERT_TRUE(first && zero);
  // The total counts all matching rows, three, and not the two on this page.
  EXPECT_EQ(first->total, 3);
  EXPECT_EQ(ids(*first), (std::vector<uint64_t>{c.id, b.id})) << "newest first";
  EXPECT_EQ(ids(*zero), ids(*first)) << "page 0 acts as page 1";
  EXPECT_EQ(ids(service_->ListPlugins(2, 2, "", true).value()), (std::vector<uint64_t>{a.id}));
  auto auth = service_->ListPlugins(1, 10, "auth", true);
  ASSERT_TRUE(auth);
  EXPECT_EQ(ids(*auth), (std::vector<uint64_t>{c.id, a.id}));
  // Passing false lists inactive plugins alone; it does not mean active and inactive together.
  EXPECT_EQ(ids(service_->ListPlugins(1, 10, "auth", false).value()),
            (std::vector<uint64_t>{d.id}));

  ASSERT_TRUE(service_->DeletePlugin(a.id));
  auto twice = service_->DeletePlugin(a.id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "plugin not found: " + std::to_string(a.id));
  // The error must keep its not-found kind as well as its text, so callers can test for it without
  // comparing messages.
  EXPECT_TRUE(IsNotFound(twice.error()));
  EXPECT_EQ(service_->GetPlugin(a.id).error().message(),
            "plugin not found: " + std::to_string(a.id));
  // Of the three active plugins b and c remain; d is inactive and was never in this count.
  EXPECT_EQ(service_->ListPlugins(1, 10, "", true)->total, 2);
}

// Replacing an LLM's list must happen in full or leave the old list in place, overrides included.
// The test fails a replacement first and then makes a valid one with the same two plugins.
TEST_P(PluginServiceTest, LLMListIsReplacedWholeOrNotAtAll) {
  const uint64_t p7 = MustCreate(Request("p7")).id;
  const uint64_t p3 = MustCreate(Request("p3")).id;
  constexpr uint64_t kLLM = 11;
  ASSERT_TRUE(service_->UpdateLLMPlugins(kLLM, {p3}));
  // The override marks the original link row: if the row were deleted and created again, the mark
  // would be gone.
  SetOverride(kLLM, p3, R"({"x":1})");

  // p7 occurs twice, so the replacement fails after the old links would have to be removed. The
  // old list must still be there afterwards.
  auto repeated = service_->UpdateLLMPlugins(kLLM, {p7, p3, p7});
  ASSERT_FALSE(repeated);
  // rfind with position 0 tests for a prefix; the text after it comes from the database and
  // differs by backend.
  EXPECT_EQ(repeated.error().message().rfind("failed to create LLM-plugin association: ", 0), 0u)
      << repeated.error().message();
  EXPECT_EQ(IdsForLLM(kLLM), (std::vector<uint64_t>{p3}));
  EXPECT_EQ(platform::json::Write(service_->GetLLMPluginConfig(kLLM, p3).value()), R"({"x":1})")
      << "the override survives a failed replacement";

  ASSERT_TRUE(service_->UpdateLLMPlugins(kLLM, {p7, p3}));
  EXPECT_EQ(IdsForLLM(kLLM), (std::vector<uint64_t>{p7, p3}));
  std::vector<int64_t> order;
  // The comparison in ORDER BY is true for p7 alone, and DESC puts true first, so p7's row is read
  // before p3's. The indexes 0 and 1 therefore prove that positions start at zero and follow the
  // given list.
  ASSERT_TRUE(tdb_->db->Query(
      "SELECT order_index FROM llm_plugins WHERE llm_id = ? ORDER BY plugin_id = ? DESC",
      [&](const platform::sql::Row& r) -> Status {
        order.push_back(r.Int64(0));
        return {};
      },
      kLLM, p7));
  EXPECT_EQ(order, (std::vector<int64_t>{0, 1}));
  EXPECT_TRUE(service_->GetLLMPluginConfig(kLLM, p3).value().empty()) << "overrides are cleared";
}

// Six plugins are linked and three must come back. One is inactive, one is deleted and one has an
// inactive link; they stand between the others in the list, so dropping them must not disturb the
// order of the rest.
TEST_P(PluginServiceTest, PluginsForLLMAreActiveOrderedAndMerged) {
  CreatePluginRequest with_config = Request("merged");
  with_config.config = platform::json::Parse(R"({"a":1,"b":{"c":2}})").value().get_object();
  const uint64_t merged = MustCreate(with_config).id;
  const uint64_t plain = MustCreate(Request("plain")).id;
  // Has the same configuration and name as the first, and differs by the override set below.
  const uint64_t bad_override = MustCreate(with_config).id;
  const uint64_t inactive = MustCreate(Request("inactive")).id;
  const uint64_t deleted = MustCreate(Request("deleted")).id;
  const uint64_t off_link = MustCreate(Request("off link")).id;
  constexpr uint64_t kLLM = 5;
  ASSERT_TRUE(service_->UpdateLLMPlugins(
      kLLM, {inactive, merged, deleted, off_link, plain, bad_override}));
  // The override adds a key inside the nested object b, which tells a deep merge from one that
  // replaces b whole.
  SetOverride(kLLM, merged, R"({"b":{"d":3}})");
  // A JSON array cannot be merged into an object, so this plugin must fall back to its own
  // configuration.
  SetOverride(kLLM, bad_override, "[1,2]");
  UpdatePluginRequest off;
  off.is_active = false;
  ASSERT_TRUE(service_->UpdatePlugin(inactive, off));
  ASSERT_TRUE(service_->DeletePlugin(deleted));
  // Turns off the link while the plugin itself stays active.
  ASSERT_TRUE(tdb_->db->Exec("UPDATE llm_plugins SET is_active = ? WHERE plugin_id = ?", false,
                             off_link));

  // Started after the setup, so the warning searched for below must come from this call.
  CapturedLog log;
  auto plugins = service_->GetPluginsForLLM(kLLM);
  ASSERT_TRUE(plugins) << plugins.error().message();
  ASSERT_EQ(plugins->size(), 3u);
  EXPECT_EQ((*plugins)[0].id, merged);
  // From {"a":1,"b":{"c":2}} and {"b":{"d":3}} the merge keeps c and adds d.
  EXPECT_EQ((*plugins)[0].config.text, R"({"a":1,"b":{"c":2,"d":3}})");
  EXPECT_EQ((*plugins)[1].id, plain);
  // A plugin with neither configuration nor override gets an empty object, not empty text.
  EXPECT_EQ((*plugins)[1].config.text, "{}");
  EXPECT_EQ((*plugins)[2].id, bad_override);
  EXPECT_EQ((*plugins)[2].config.text, R"({"a":1,"b":{"c":2}})") << "its own configuration";
  EXPECT_NE(log.Text().find("Failed to merge plugin config, using base config"),
            std::string::npos);

  // An LLM without links gives success with an empty list.
  EXPECT_TRUE(IdsForLLM(kLLM + 1).empty());
}

// Three plugins test three conditions: shared has active links from two LLMs and must appear once,
// lonely has no link, and off_link has one that is inactive.
TEST_P(PluginServiceTest, AssociatedPluginsAreListedOnce) {
  const uint64_t shared = MustCreate(Request("shared")).id;
  const uint64_t lonely = MustCreate(Request("lonely")).id;
  const uint64_t off_link = MustCreate(Request("off link")).id;
  ASSERT_TRUE(service_->UpdateLLMPlugins(1, {shared, off_link}));
  ASSERT_TRUE(service_->UpdateLLMPlugins(2, {shared}));
  ASSERT_TRUE(tdb_->db->Exec("UPDATE llm_plugins SET is_active = ? WHERE plugin_id = ?", false,
                             off_link));
  auto plugins = service_->GetAllLLMAssociatedPlugins();
  ASSERT_TRUE(plugins) << plugins.error().message();
  ASSERT_EQ(plugins->size(), 1u);
  EXPECT_EQ((*plugins)[0].id, shared);
  (void)lonely;
}

// Follows one link through its states: absent, which is an error; present without an override,
// which gives an empty object; and holding an override that cannot be used.
TEST_P(PluginServiceTest, LLMPluginConfig) {
  const uint64_t p = MustCreate(Request("p")).id;
  auto missing = service_->GetLLMPluginConfig(1, p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "plugin-LLM association not found");
  ASSERT_TRUE(service_->UpdateLLMPlugins(1, {p}));
  EXPECT_TRUE(service_->GetLLMPluginConfig(1, p).value().empty());
  ASSERT_TRUE(tdb_->db->Exec("UPDATE llm_plugins SET is_active = ? WHERE plugin_id = ?", false, p));
  // A quoted string is valid JSON but no object, so reading it as an override must fail.
  SetOverride(1, p, R"("text")");
  auto bad = service_->GetLLMPluginConfig(1, p);
  ASSERT_FALSE(bad) << "an inactive link is still read";
  EXPECT_EQ(bad.error().message().rfind("failed to parse config override: ", 0), 0u)
      << bad.error().message();
}

TEST_P(PluginServiceTest, ChecksumIsComparedExactly) {
  // Without a database directory the file goes to the system's temporary directory, with the
  // process ID in its name so that parallel test processes do not share it.
  const std::string path = tdb_->dir.empty()
                               ? (std::filesystem::temp_directory_path() /
                                  ("plugin-" + std::to_string(::getpid()))).string()
                               : tdb_->dir + "/plugin.bin";
  {
    // The enclosing block closes the stream, which flushes the data before the service reads the
    // file.
    std::ofstream out(path, std::ios::binary);
    out << std::string(200000, 'x');
  }
  // Computed from the same 200000 bytes in memory, so a file hash that stopped early would not
  // match.
  const std::string sum = Sha256Hex(std::string(200000, 'x'));
  std::string upper = sum;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::string_view name, checksum, path;
    std::string want;  // empty: success
  };
  // With no checksum stored the check succeeds even for a path that does not exist, so the file
  // need not be there. The upper-case form names the same digest but is refused, because the texts
  // are compared exactly.
  const Case cases[] = {
      {"match", sum, path, ""},
      {"nothing stored", "", "/does/not/exist", ""},
      {"upper case never matches", upper, path,
       "checksum mismatch: expected " + upper + ", got " + sum},
      {"missing file", sum, "/does/not/exist", "failed to open plugin file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreatePluginRequest r = Request(std::string(c.name));
    r.checksum = c.checksum;
    const uint64_t id = MustCreate(r).id;
    Status s = service_->ValidatePluginChecksum(id, c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      // A prefix test, since the system's reason follows the missing-file message.
      EXPECT_EQ(s.error().message().rfind(c.want, 0), 0u) << s.error().message();
    }
  }
  std::filesystem::remove(path);
}

TEST_P(PluginServiceTest, TestReport) {
  CreatePluginRequest full = Request("full", "auth");
  full.checksum = "abcdef0123456789";
  full.config = platform::json::Parse(R"({"a":1,"b":2})").value().get_object();
  CreatePluginRequest short_sum = Request("short", "pre_auth");
  short_sum.checksum = "abc";
  struct Case {
    std::string_view name;
    CreatePluginRequest request;
    std::string want;
  };
  // The report shows at most eight checksum characters followed by dots: abcdef0123456789 becomes
  // abcdef01... and abc becomes abc... in full. The config entries appear in the details when the
  // plugin has a configuration, so the short-checksum case lacks them. A data_collection plugin
  // can be created but is reported with a warning and empty details.
  const Case cases[] = {
      {"passed", full,
       R"({"details":{"checksum":"abcdef01...","config_keys":2,"config_parsed":true,)"
       R"("has_checksum":true,"hook_type_valid":true,"tests_run":["command_validation",)"
       R"("config_parsing","hook_type_validation","checksum_verification"]},)"
       R"("hook_type":"auth","message":"Basic plugin validation completed successfully",)"
       R"("plugin_id":ID,"plugin_name":"full","status":"passed"})"},
      {"data collection warns", Request("dc", "data_collection"),
       R"({"details":{},"hook_type":"data_collection",)"
       R"("message":"Unknown hook type: data_collection","plugin_id":ID,)"
       R"("plugin_name":"dc","status":"warning"})"},
      {"short checksum shown whole", short_sum,
       R"({"details":{"checksum":"abc...","has_checksum":true,"hook_type_valid":true,)"
       R"("tests_run":["command_validation","config_parsing","hook_type_validation",)"
       R"("checksum_verification"]},"hook_type":"pre_auth",)"
       R"("message":"Basic plugin validation completed successfully","plugin_id":ID,)"
       R"("plugin_name":"short","status":"passed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = MustCreate(c.request).id;
    auto report = service_->TestPlugin(id, {});
    ASSERT_TRUE(report) << report.error().message();
    std::string want = c.want;
    // The ID is known only after creation, so the placeholder is filled in here. It is the first
    // capital "ID" in each expected text, as the keys are in lower case.
    want.replace(want.find("ID"), 2, std::to_string(id));
    EXPECT_EQ(platform::json::ToJson(*report), want);
  }

  const uint64_t bad = MustCreate(Request("bad config")).id;
  // Written with SQL because a create request carries its configuration as an object and could not
  // store an array.
  ASSERT_TRUE(tdb_->db->Exec("UPDATE plugins SET config = ? WHERE id = ?", "[1]", bad));
  auto failed = service_->TestPlugin(bad, {});
  // A configuration that does not parse is a finding of the test, so the call succeeds and the
  // report says "failed".
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->message.rfind("Failed to parse plugin config: ", 0), 0u) << failed->message;

  CreatePluginRequest off = Request("off");
  off.is_active = false;
  const uint64_t inactive = MustCreate(off).id;
  // An inactive plugin, by contrast, gives an error and no report.
  EXPECT_EQ(service_->TestPlugin(inactive, {}).error().message(), "plugin is not active");
}

// The parameter doubles as the test name suffix, so results read as sqlite or postgres instead of
// a number.
INSTANTIATE_TEST_SUITE_P(Backends, PluginServiceTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pontrel::internal::services
