/*
 * Runs the global data-collection plugins end to end, with real processes started from a fake
 * plugin binary. Each test works in its own temporary directory, loads plugins through a manager
 * that has no stored ones, sends records, and then reads the JSON report each plugin writes to the
 * file named in its configuration. The tests follow configuration into the plugins, routing by
 * kind, the fallback to the database after a failure, the built-in pulse plugin, and the effect on
 * analytics rows. The fixture changes the working directory and environment of the whole process,
 * so these tests can't run side by side in one process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "analytics/handler/pontrel_analytics_handler.h"
#include "internal/config/plugin_config_loader.h"
#include "internal/services/test_database.h"
#include "plugins/plugin_manager.h"
#include "internal/plugins/analytics_pulse_plugin.h"
#include "proto/config_sync.pb.h"
#include "tests/fakes/fake_server.h"

namespace pontrel::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using internal::config::DataCollectionPluginList;

// Offers no stored plugins, so whatever the manager starts comes from the lists a test loads. The
// lists are empty successes, while a lookup by ID is an error.
class NoRows final : public PluginSource {
 public:
  Result<PluginData> GetPlugin(uint64_t) override { return Fail("no stored plugins here"); }
  Result<std::vector<PluginData>> GetPluginsForLLM(uint64_t) override { return {}; }
  Result<std::vector<PluginData>> GetPluginsByLLMID(uint64_t) override { return {}; }
  Result<std::vector<PluginData>> GetAllPlugins() override { return {}; }
  Result<std::vector<PluginData>> GetAllActiveGatewayPlugins() override { return {}; }
  Result<std::vector<uint64_t>> GetAllLLMIDs() override { return {}; }
};

// A working directory with the test plugin, a manager over no stored
// plugins, and helpers that read what each global plugin reported.
class DataCollectionTest : public ::testing::Test {
 protected:
  DataCollectionTest() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/data-collection-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    old_cwd_ = fs::current_path();
    // Lets the relative path "plugins/fake" in the test entries resolve inside this directory. The
    // old directory is remembered first so that the destructor can go back.
    fs::current_path(root_);
    fs::create_directory("plugins");
    fs::copy_file(FAKE_PLUGIN_PATH, "plugins/fake");
    // The owner's execute bit is needed to start the copy as a process.
    fs::permissions("plugins/fake", fs::perms(0755));
    ::unsetenv("FAKE_PLUGIN_MODE");
    start_log_ = (root_ / "starts.log").string();
    ::setenv("FAKE_PLUGIN_START_LOG", start_log_.c_str(), 1);
    ::setenv("FAKE_PLUGIN_DIR", (root_ / "plugins").c_str(), 1);
    // Made last, once the directory, the binary and the environment variables are in place.
    manager_ = NewPluginManager(std::make_shared<NoRows>());
  }
  ~DataCollectionTest() override {
    // The manager is released before the directory its plugins write to is removed, and the
    // process leaves that directory before it is deleted.
    manager_.reset();
    ::unsetenv("FAKE_PLUGIN_START_LOG");
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Named after the plugin, so several plugins in one test don't overwrite each other's reports.
  std::string ReportFile(const std::string& name) const { return (root_ / (name + ".json")).string(); }
  // The plugin's last report, once `pred` holds for it (or the last one
  // read when it never does).
  boost::json::object Report(const std::string& name,
                             const std::function<bool(const boost::json::object&)>& pred =
                                 [](const boost::json::object&) { return true; }) const {
    boost::json::object last;
    // Polls for up to 10 s, as the report is written by another process and may come late.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(ReportFile(name));
      std::stringstream text;
      text << in.rdbuf();
      boost::system::error_code ec;
      auto v = boost::json::parse(text.str(), ec);
      // A missing or half-written file fails to parse and is just read again after 20 ms. If no
      // report ever parses, the empty object is returned and the caller's at() throws, which fails
      // the test.
      if (!ec && v.is_object()) {
        last = v.as_object();
        if (pred(last)) return last;
      }
      std::this_thread::sleep_for(20ms);
    }
    return last;
  }
  static int64_t Calls(const boost::json::object& report, const char* rpc) {
    const auto& calls = report.at("calls").as_object();
    auto it = calls.find(rpc);
    // A call the plugin has not received may have no entry, which counts as zero.
    return it == calls.end() ? 0 : it->value().as_int64();
  }
  // The process IDs in the start log, one for each start, so the size is the number of processes
  // started and the values can be probed later.
  std::vector<int> Starts() const {
    std::vector<int> pids;
    std::ifstream in(start_log_);
    int pid;
    while (in >> pid) pids.push_back(pid);
    return pids;
  }

  fs::path root_, old_cwd_;
  std::string start_log_;
  std::shared_ptr<PluginManager> manager_;
};

// The list comes from a file and from a service, and its configuration
// values reach each plugin as JSON texts.
TEST_F(DataCollectionTest, ListsFromAFileAndAServiceStartTheirEnabledPlugins) {
  // Covers the ways an entry can turn out: started, disabled, deferred as built-in, and failing to
  // start. The path of the first holds an environment variable that has to be expanded before the
  // plugin can start.
  const std::string file_list = R"({"version":"1","data_collection_plugins":[
    {"name":"from_file","path":"${FAKE_PLUGIN_DIR}/fake","enabled":true,"hook_types":["analytics"],
     "config":{"report_file":")" + ReportFile("from_file") + R"(","limit":1000000,"ratio":0.25,
               "on":true,"nested":{"b":[1,"x"],"a":null},"text":"as is"}},
    {"name":"off","path":"plugins/fake","enabled":false,"hook_types":["analytics"]},
    {"name":"analytics_pulse","path":"builtin","enabled":true,"hook_types":["analytics"]},
    {"name":"broken","path":"plugins/none","enabled":true,"hook_types":["analytics"]}]})";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the loader reads it. The extension is in capitals on purpose of the check: the
  // loader has to take it as JSON all the same.
  std::ofstream(root_ / "plugins.JSON") << file_list;
  auto from_file =
      internal::config::NewFilePluginConfigLoader((root_ / "plugins.JSON").string())->LoadDataCollectionPlugins({});
  ASSERT_TRUE(from_file.has_value()) << from_file.error().message();

  tests::fakes::FakeServer service;
  service.Route("GET", "/plugins/data-collection",
                tests::fakes::FakeAnswer::Fixed(
                    200, R"({"data_collection_plugins":[{"name":"from_service","path":"plugins/fake",
                      "enabled":true,"hook_types":["budget"],"config":{"report_file":")" +
                             ReportFile("from_service") + R"("}}]})"));
  auto from_service = internal::config::NewHTTPPluginConfigLoader(service.url())->LoadDataCollectionPlugins({});
  ASSERT_TRUE(from_service.has_value()) << from_service.error().message();

  // Both sources give the same list type, so they are joined and loaded in one call.
  DataCollectionPluginList all = *from_file;
  all.insert(all.end(), from_service->begin(), from_service->end());
  // Success is expected although "broken" can't start, since a failed entry is skipped.
  EXPECT_TRUE(manager_->LoadGlobalDataCollectionPlugins(all).has_value());
  // Two processes: neither the disabled entry, nor the built-in one, nor
  // the one that cannot start.
  EXPECT_EQ(Starts().size(), 2u);
  EXPECT_TRUE(manager_->CollectsData());

  // Every value arrives as a string: the number 1000000 as "1000000", true as "true", and a string
  // without added quotes. The nested object is expected with "a" before "b", although the file
  // lists "b" first.
  boost::json::object want = {{"report_file", ReportFile("from_file")},
                              {"limit", "1000000"},
                              {"ratio", "0.25"},
                              {"on", "true"},
                              {"nested", R"({"a":null,"b":[1,"x"]})"},
                              {"text", "as is"}};
  EXPECT_EQ(Report("from_file").at("config").as_object(), want);
  EXPECT_EQ(Report("from_service").at("config").as_object(),
            (boost::json::object{{"report_file", ReportFile("from_service")}}));
  // The other running plugin is configured for "analytics" alone, so it must not show up here.
  EXPECT_EQ(manager_->GetGlobalPluginsForHookType("budget"), std::vector<std::string>{"from_service"});

  // Shutdown stops the global plugins' processes too.
  std::vector<int> pids = Starts();
  ASSERT_TRUE(manager_->Shutdown(5s).has_value());
  // Signal 0 sends nothing and just asks whether the process exists. A process that has ended but
  // was not waited for still exists, so this also needs the manager to have reaped it.
  for (int pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " still runs";
  EXPECT_FALSE(manager_->CollectsData());
}

TEST_F(DataCollectionTest, RecordsReachTheirKindsAndAFailedPluginGivesTheDatabaseBack) {
  // Builds an entry that reports to its own file. The optional collect value is passed on to the
  // fake plugin; "fail" makes it refuse the records it gets.
  auto entry = [&](std::string name, std::vector<std::string> kinds, bool replace,
                   std::string collect = "") {
    internal::config::DataCollectionPluginConfig e;
    e.name = name;
    e.path = "plugins/fake";
    e.enabled = true;
    e.hook_types = std::move(kinds);
    e.replace_database = replace;
    e.config["report_file"] = ReportFile(name);
    if (!collect.empty()) e.config["collect"] = collect;
    return e;
  };
  // Each plugin has a part: "keeper" works and replaces the database, "flaky" fails and claims two
  // kinds, and "cased" differs from a real kind in its capital letter.
  ASSERT_TRUE(manager_
                  ->LoadGlobalDataCollectionPlugins(
                      {entry("keeper", {"analytics"}, true), entry("flaky", {"budget", "proxy_log"}, true, "fail"),
                       entry("cased", {"Analytics"}, false)})
                  .has_value());
  EXPECT_TRUE(manager_->ShouldReplaceDatabaseStorage("analytics"));
  // Still true for the failing plugin, because health changes only on a delivery and none has been
  // made.
  EXPECT_TRUE(manager_->ShouldReplaceDatabaseStorage("budget"));

  internal::services::AnalyticsData a;
  a.RequestID = "chat_1";
  a.TotalTokens = 42;
  ASSERT_TRUE(manager_->ExecuteDataCollection(a).has_value());
  // Waits for the count to reach 1, because an earlier report, written before the record came,
  // would parse as well.
  auto keeper = Report("keeper", [](const auto& r) { return Calls(r, "HandleAnalytics") == 1; });
  EXPECT_EQ(Calls(keeper, "HandleAnalytics"), 1);
  EXPECT_EQ(keeper.at("seen").as_object().at("analytics_request_id").as_string(), "chat_1");
  // The fake plugin reports the values it saw as strings, hence "42" and not 42.
  EXPECT_EQ(keeper.at("seen").as_object().at("analytics_total_tokens").as_string(), "42");
  EXPECT_EQ(Calls(Report("cased"), "HandleAnalytics"), 0) << "kinds match exactly";
  EXPECT_EQ(Calls(Report("flaky"), "HandleAnalytics"), 0);

  // The failing plugin is marked before the dispatch returns: this very
  // record goes to the database.
  internal::services::BudgetUsageData b;
  b.RequestID = "budget_1";
  // The call succeeds although the plugin fails; the failure shows in the next line's answer
  // instead.
  ASSERT_TRUE(manager_->ExecuteDataCollection(b).has_value());
  EXPECT_FALSE(manager_->ShouldReplaceDatabaseStorage("budget"));
  EXPECT_EQ(Calls(Report("flaky"), "HandleBudgetUsage"), 1);
  // And it gets nothing more.
  internal::services::ProxyLogData p;
  // A kind that "flaky" has not failed on yet. Its count must stay 0, which shows that health
  // belongs to the plugin and not to a single kind.
  ASSERT_TRUE(manager_->ExecuteDataCollection(p).has_value());
  ASSERT_TRUE(manager_->ExecuteDataCollection(b).has_value());
  auto flaky = Report("flaky");
  // Still 1 after a second budget record was sent, so the unhealthy plugin was skipped.
  EXPECT_EQ(Calls(flaky, "HandleBudgetUsage"), 1);
  EXPECT_EQ(Calls(flaky, "HandleProxyLog"), 0);
  EXPECT_TRUE(manager_->GetGlobalPluginsForHookType("budget").empty());
  // The other plugin's health is untouched by the failure.
  EXPECT_TRUE(manager_->ShouldReplaceDatabaseStorage("analytics"));
}

// On an edge the built-in pulse plugin is one of the global plugins: it
// takes its kinds' records and every compliance event, and stopping it
// sends them through the edge's current connection.
TEST_F(DataCollectionTest, TheBuiltInPulseTakesRecordsAndSendsThemWhenStopped) {
  // Without it, compliance events are dropped.
  manager_->BufferComplianceEvents({{.FilterName = "lost"}});
  // Guards sent, since the sender may be called from a thread other than the test's.
  std::mutex mu;
  std::vector<pontrel::AnalyticsPulse> sent;
  // Two steps: the plugin is given a function that returns a sender, so it can ask for the current
  // one when it has something to send.
  auto sender = [&]() -> internal::plugins::PulseSender {
    return [&](const pontrel::AnalyticsPulse& p, std::chrono::milliseconds) -> Result<pontrel::AnalyticsPulseResponse> {
      std::lock_guard lock(mu);
      sent.push_back(p);
      pontrel::AnalyticsPulseResponse r;
      r.set_success(true);
      return r;
    };
  };
  internal::config::DataCollectionPluginConfig pulse;
  pulse.name = "analytics_pulse";
  pulse.enabled = true;
  pulse.hook_types = {"analytics"};
  // Same settings under another name. The deferred loader must pass it over, as it takes entries
  // by name.
  internal::config::DataCollectionPluginConfig other = pulse;
  other.name = "not_builtin";
  ASSERT_TRUE(manager_->LoadGlobalDataCollectionPlugins({pulse}).has_value());
  // An enabled pulse entry is accepted by the first loader but not registered until the edge's
  // details are known.
  EXPECT_FALSE(manager_->CollectsData()) << "the pulse waits for the edge";
  ASSERT_TRUE(manager_->LoadDeferredBuiltinPlugins({other, pulse}, "edge-9", "ns", sender).has_value());
  EXPECT_EQ(manager_->GetGlobalPluginsForHookType("analytics"), std::vector<std::string>{"analytics_pulse"});
  internal::services::AnalyticsData a;
  a.RequestID = "chat_9";
  a.Vendor = "openai";
  ASSERT_TRUE(manager_->ExecuteDataCollection(a).has_value());
  // Has to stay out of the pulse, which is checked below by an empty budget list.
  internal::services::BudgetUsageData b;  // not among its hook types
  ASSERT_TRUE(manager_->ExecuteDataCollection(b).has_value());
  // Neither compliance events nor tool calls are among the hook types, yet both are taken, because
  // they don't go through Dispatch.
  manager_->BufferComplianceEvents({{.FilterName = "pii"}});
  manager_->BufferToolCalls({{.ToolID = 2}});
  // Stopping sends what has been buffered before it returns, so the test needs no waiting.
  manager_->StopBuiltinPlugins();
  // Taken only after the stop: the sender locks the same mutex, and holding it earlier would
  // deadlock.
  std::lock_guard lock(mu);
  // A single pulse carries all that was buffered: one analytics event, one compliance event and
  // one tool call.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].edge_id(), "edge-9");
  ASSERT_EQ(sent[0].analytics_events_size(), 1);
  EXPECT_EQ(sent[0].analytics_events(0).request_id(), "chat_9");
  EXPECT_EQ(sent[0].budget_events_size(), 0);
  ASSERT_EQ(sent[0].compliance_events_size(), 1);
  EXPECT_EQ(sent[0].compliance_events(0).filter_name(), "pii");
  EXPECT_EQ(sent[0].tool_calls_size(), 1);
}

// Through the gateway's analytics handler: with replace_database the
// plugin takes the place of the analytics row; without it both happen.
TEST_F(DataCollectionTest, AReplacingPluginTakesThePlaceOfTheAnalyticsRow) {
  auto tdb = internal::services::testing::OpenTestDatabase("sqlite", "data_collection");
  ASSERT_NE(tdb->db, nullptr) << tdb->skip_reason;
  auto count_rows = [&] {
    // Starts at -1, so a query that yields no row can't pass for an empty table.
    int64_t n = -1;
    Status s = tdb->db->Query("SELECT count(*) FROM analytics_events", [&](const platform::sql::Row& r) -> Status {
      n = r.Int64(0);
      return {};
    });
    EXPECT_TRUE(s.has_value());
    return n;
  };
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replacing" : "beside the database");
    // A separate name for each pass gives a separate report file, so the second pass can't read
    // the first one's count.
    const std::string name = replace ? "replacing" : "beside";
    // A new manager for each pass, so the replacing plugin of the first is not registered in the
    // second.
    auto manager = NewPluginManager(std::make_shared<NoRows>());
    internal::config::DataCollectionPluginConfig e;
    e.name = name;
    e.path = "plugins/fake";
    e.enabled = true;
    e.hook_types = {"analytics"};
    e.replace_database = replace;
    e.config["report_file"] = ReportFile(name);
    ASSERT_TRUE(manager->LoadGlobalDataCollectionPlugins({e}).has_value());
    // Without a background worker the record is handled by the Drain call below, and the row count
    // taken after it doesn't race with a writer.
    auto handler = std::make_shared<analytics::PontrelAnalyticsHandler>(
        analytics::PontrelAnalyticsHandlerOptions{.db = tdb->db, .plugins = manager, .start_worker = false});
    // The database is shared by both passes, so rows are compared with the count at this point and
    // not with zero.
    const int64_t before = count_rows();
    models::LLMChatRecord r;
    r.Name = "gpt-4o";
    r.Vendor = "openai";
    r.AppID = 1;
    r.TotalTokens = 7;
    r.TimeStamp = std::chrono::system_clock::now();
    handler->RecordChatRecord({}, r);
    handler->Drain();
    // The plugin must get the record in both passes; the setting changes only what happens to the
    // row.
    auto report = Report(name, [](const auto& rep) { return Calls(rep, "HandleAnalytics") == 1; });
    EXPECT_EQ(Calls(report, "HandleAnalytics"), 1);
    EXPECT_EQ(report.at("seen").as_object().at("analytics_total_tokens").as_string(), "7");
    // With a replacing plugin the count stays as it was; with the other it grows by one.
    EXPECT_EQ(count_rows(), before + (replace ? 0 : 1));
    handler->Stop();
  }
}

}  // namespace
}  // namespace pontrel::plugins
