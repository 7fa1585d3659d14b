/*
 * Runs the HTTP plugin list loader against a fake server and checks both what it sends and what it
 * makes of the answers. The first test loads from several routes and compares decoded fields,
 * request headers and error texts. The second keeps a watch polling while the test swaps the
 * served body, with one mutex covering that body and the reports the callback appends. Order
 * matters there: the body is swapped only after the effect of the previous one has been seen.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/config/config.h"
#include "internal/config/plugin_config_loader.h"
#include "tests/fakes/fake_server.h"

namespace pontrel::internal::config {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeServer;
using namespace std::chrono_literals;

// Holds a "$" reference in "path" and another inside "config", so the test can tell whether the
// loader touches either place.
constexpr const char* kList = R"({"version":"1","data_collection_plugins":[
  {"name":"sink","path":"${SINK_DIR}/sink","enabled":true,"hook_types":["analytics","budget"],
   "config":{"limit":1000000,"nested":{"k":"$HOME"}},"priority":3,"replace_database":true}]})";

TEST(HTTPPluginConfigLoaderTest, ReadsTheServiceListWithItsHeadersAndNamesEachFailure) {
  FakeServer service;
  service.Route("GET", "/base/plugins/data-collection", FakeAnswer::Fixed(200, kList));
  ::setenv("SINK_DIR", "/opt", 1);
  // SINK_DIR is set in the process just before, so an expansion of the path would show up as
  // "/opt/sink" instead of passing unnoticed as an unset variable.
  auto loader = NewHTTPPluginConfigLoader(service.url() + "/base", {.auth_token = "s3cret"});
  auto list = loader->LoadDataCollectionPlugins({});
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  const DataCollectionPluginConfig& e = (*list)[0];
  EXPECT_EQ(e.name, "sink");
  // References stay as the service wrote them.
  EXPECT_EQ(e.path, "${SINK_DIR}/sink");
  EXPECT_EQ(e.config.at("nested").as_object().at("k").as_string(), "$HOME");
  EXPECT_EQ(e.hook_types, (std::vector<std::string>{"analytics", "budget"}));
  EXPECT_EQ(e.priority, 3);
  EXPECT_TRUE(e.enabled);
  EXPECT_TRUE(e.replace_database);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(req.headers.Get("Accept"), "application/json");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");

  // No token, no Authorization header.
  auto anonymous = NewHTTPPluginConfigLoader(service.url() + "/base");
  ASSERT_TRUE(anonymous->LoadDataCollectionPlugins({}).has_value());
  EXPECT_EQ(service.requests().back().headers.Get("Authorization"), "");

  // These three routes separate a bad status, a body that is no document and a valid document
  // without the list. Only the last one counts as success.
  service.Route("GET", "/missing/plugins/data-collection", FakeAnswer::Fixed(404, "{}"));
  service.Route("GET", "/empty/plugins/data-collection", FakeAnswer::Fixed(200, ""));
  service.Route("GET", "/nolist/plugins/data-collection", FakeAnswer::Fixed(200, R"({"version":"2"})"));
  struct Case {
    std::string name, base, want_error;
    // Set where the end of the message comes from the decoder or the network layer; then only the
    // fixed start is compared.
    bool want_prefix = false;
  };
  const Case cases[] = {
      {"not found", service.url() + "/missing", "plugin config service returned status 404"},
      {"empty body", service.url() + "/empty", "failed to decode plugin config response: ", true},
      // A trailing "/" stays in the URL: the route is not found.
      {"trailing slash", service.url() + "/base/", "plugin config service returned status 404"},
      {"no service", "http://127.0.0.1:1", "failed to fetch plugin config from http://127.0.0.1:1: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loader is a temporary that is gone after this statement; the result is held by value and
    // stays usable.
    auto failed = NewHTTPPluginConfigLoader(c.base)->LoadDataCollectionPlugins({});
    ASSERT_FALSE(failed.has_value());
    if (c.want_prefix) {
      EXPECT_TRUE(failed.error().message().starts_with(c.want_error)) << failed.error().message();
    } else {
      EXPECT_EQ(failed.error().message(), c.want_error);
    }
  }
  // A missing "data_collection_plugins" key means no plugins, not a decoding error, unlike the
  // empty body above.
  auto none = NewHTTPPluginConfigLoader(service.url() + "/nolist")->LoadDataCollectionPlugins({});
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST(HTTPPluginConfigLoaderTest, WatchReportsChangedEntriesButNotConfigOnlyChanges) {
  FakeServer service;
  std::mutex mu;
  std::string body = kList;  // guarded by mu
  // The handler reads `body` afresh for each request, so a swap under the mutex takes effect from
  // the next answer on.
  service.Route("GET", "/plugins/data-collection", [&](const tests::fakes::FakeRequest&) {
    std::lock_guard lock(mu);
    return FakeAnswer::Fixed(200, body);
  });
  auto loader = NewHTTPPluginConfigLoader(service.url(), {.poll_interval = 20ms});
  std::condition_variable cv;
  std::vector<DataCollectionPluginList> reports;
  std::stop_source stop;
  ASSERT_TRUE(loader
                  ->Watch(stop.get_token(),
                          [&](const DataCollectionPluginList& l) {
                            std::lock_guard lock(mu);
                            reports.push_back(l);
                            cv.notify_all();
                          })
                  .has_value());
  auto wait_reports = [&](size_t n) {
    std::unique_lock lock(mu);
    // The predicate is checked under the lock before waiting, so a report that came earlier is not
    // missed. The 10 s limit turns a lost report into a failure instead of a hang.
    return cv.wait_for(lock, 10s, [&] { return reports.size() >= n; });
  };
  // The first poll reports the non-empty list.
  ASSERT_TRUE(wait_reports(1));
  // Only the config changes: polls go on, nothing is reported.
  {
    std::lock_guard lock(mu);
    body = R"({"data_collection_plugins":[{"name":"sink","path":"${SINK_DIR}/sink","enabled":true,
      "hook_types":["analytics","budget"],"config":{"limit":5},"priority":3,"replace_database":true}]})";
  }
  // A poll may already be under way when the body changes. Waiting for three further requests
  // leaves room for answers with the new body to be fetched and compared before the count is
  // checked.
  size_t seen = service.request_count();
  ASSERT_TRUE(service.WaitForRequests(seen + 3, 10s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reports.size(), 1u);
    // Now the path differs too, from "${SINK_DIR}/sink" to "/other". Path is one of the compared
    // fields, so this change must produce the second report.
    body = R"({"data_collection_plugins":[{"name":"sink","path":"/other","enabled":true,
      "hook_types":["analytics","budget"],"priority":3,"replace_database":true}]})";
  }
  ASSERT_TRUE(wait_reports(2));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reports[1][0].path, "/other");
  }
  stop.request_stop();
}

}  // namespace
}  // namespace pontrel::internal::config
