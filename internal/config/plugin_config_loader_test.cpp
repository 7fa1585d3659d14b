/*
 * Checks reference expansion on its own, then the file loader through real files in a temporary
 * directory. Each file test writes its document, loads it with a lookup backed by a map, and
 * compares the entries or the start of the error text. The watch test starts two watches on one
 * loader, changes the file and waits on a condition variable for the callbacks. It must stop and
 * join the watch tasks before its locals are destroyed, because the callbacks refer to them.
 */
#include "internal/config/plugin_config_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/config/config.h"

namespace pontrel::internal::config {
namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by copy, so the lookup stays valid after a temporary argument such as
// LookupIn({}) is gone. Nullopt for an unknown name keeps unset apart from set but empty.
pontrel::config::EnvLookup LookupIn(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ExpandEnvReferences, FollowsTheShellForms) {
  const Env env{{"HOST", "db.local"}, {"PORT", "5432"}, {"EMPTY", ""}, {"A_1", "x"}};
  struct Case {
    std::string_view name, in, want;
  };
  // In "$HOST_suffix" the underscore and letters belong to the name, so the unset "HOST_suffix" is
  // looked up, not "HOST". "$5" likewise names a variable "5" and vanishes, leaving two spaces in
  // "cost  and", while the "$" before a space or "-" is kept.
  const Case cases[] = {
      {"bare name", "$HOST:$PORT", "db.local:5432"},
      {"braces", "${HOST}_suffix", "db.local_suffix"},
      {"bare name runs over name characters", "$HOST_suffix", ""},
      {"digits and underscore", "$A_1!", "x!"},
      {"unset is empty", "a${NOPE}b$NOPE", "ab"},
      {"set but empty", "[$EMPTY]", "[]"},
      {"dollar before a non-name character stays", "cost $5 and $ and $-x", "cost  and $ and $-x"},
      {"dollar at the end stays", "price$", "price$"},
      {"empty braces are dropped", "a${}b", "ab"},
      {"unclosed brace drops the opener", "a${HOST", "aHOST"},
      {"no escapes", "$$HOST", "$db.local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpandEnvReferences(c.in, LookupIn(env)), c.want);
  }
}

// Gives each test its directory and removes it afterwards. The process id in the name keeps test
// processes that run at the same time out of each other's files.
class FileLoaderTest : public ::testing::Test {
 protected:
  FileLoaderTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("plugin_loader_test_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~FileLoaderTest() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before a loader can be given the path. Writing to an existing name replaces its content.
    std::ofstream(path) << content;
    return path;
  }

  Result<DataCollectionPluginList> Load(const std::string& path, Env env = {}) {
    // The loader lives only for this statement; the list is returned by value and does not depend
    // on it.
    return NewFilePluginConfigLoader(path, LookupIn(env))->LoadDataCollectionPlugins({});
  }

  std::filesystem::path dir_;
};

// Keys are in mixed case on purpose, and "$TOKEN" appears at several depths, including a list
// directly inside a list, where it has to survive.
constexpr char kJSON[] = R"({
  "Version": "1",
  "DATA_COLLECTION_PLUGINS": [
    {"Name": "pulse", "PATH": "/bin/$TOOL", "Enabled": true,
     "Hook_Types": ["analytics", "budget"], "Priority": 5, "replace_DATABASE": true,
     "config": {"url": "${BASE}/v1", "n": 3, "on": true,
                "nested": {"deeper": {"token": "$TOKEN"}},
                "list": ["$TOKEN", {"k": "$TOKEN"}, ["$TOKEN"]]}}
  ]
})";

TEST_F(FileLoaderTest, JSONKeysIgnoreCaseAndTextsAreExpanded) {
  const Env env{{"TOOL", "collector"}, {"BASE", "https://x"}, {"TOKEN", "t0k"}};
  Result<DataCollectionPluginList> got = Load(Write("plugins.json", kJSON), env);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const DataCollectionPluginConfig& p = (*got)[0];
  EXPECT_EQ(p.name, "pulse");
  EXPECT_EQ(p.path, "/bin/collector");
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.hook_types, (std::vector<std::string>{"analytics", "budget"}));
  EXPECT_EQ(p.priority, 5);
  EXPECT_TRUE(p.replace_database);
  // Texts at any depth of objects and inside lists are expanded; a list in a
  // list, numbers and bools are left alone.
  EXPECT_EQ(boost::json::serialize(p.config),
            R"({"url":"https://x/v1","n":3,"on":true,"nested":{"deeper":{"token":"t0k"}},)"
            R"("list":["t0k",{"k":"t0k"},["$TOKEN"]]})");
}

// The config block has one value for each way a plain scalar can resolve, plus a quoted "10" that
// must stay text. The second entry spells its key "Name", which YAML does not match.
TEST_F(FileLoaderTest, YAMLKeysAreExact) {
  const std::string path = Write("plugins.yaml", R"(version: "1"
data_collection_plugins:
  - name: pulse
    path: ${TOOL}
    enabled: true
    hook_types: [analytics]
    priority: 2
    config:
      interval: 30s
      count: 10
      ratio: 0.5
      flag: false
      quoted: "10"
      nothing: ~
      items: [a, $TOOL]
  - Name: ignored-key
    enabled: false
)");
  Result<DataCollectionPluginList> got = Load(path, {{"TOOL", "bin"}});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "pulse");
  EXPECT_EQ((*got)[0].path, "bin");
  EXPECT_EQ((*got)[0].priority, 2);
  EXPECT_EQ((*got)[0].hook_types, std::vector<std::string>{"analytics"});
  // Boost.JSON writes the double 0.5 as 5E-1. "30s" stays a string because it reads as neither an
  // integer nor a float.
  EXPECT_EQ(boost::json::serialize((*got)[0].config),
            R"({"interval":"30s","count":10,"ratio":5E-1,"flag":false,"quoted":"10",)"
            R"("nothing":null,"items":["a","bin"]})");
  // The entry with the unknown key still counts: it is kept with its name at the default, an empty
  // string.
  EXPECT_EQ((*got)[1].name, "");
}

TEST_F(FileLoaderTest, ExtensionPicksTheFormat) {
  const std::string yaml = "data_collection_plugins:\n  - name: y\n";
  const std::string json = R"({"data_collection_plugins":[{"name":"j"}]})";
  struct Case {
    std::string file, content, want_name;
  };
  // JSON is a subset of YAML, so a JSON text read as YAML still decodes;
  // YAML read as JSON does not.
  const Case cases[] = {
      {"a.JSON", json, "j"}, {"b.yml", yaml, "y"}, {"c.txt", yaml, "y"}, {"noext", yaml, "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<DataCollectionPluginList> got = Load(Write(c.file, c.content));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].name, c.want_name);
  }
  Result<DataCollectionPluginList> yaml_as_json = Load(Write("d.json", yaml));
  ASSERT_FALSE(yaml_as_json.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(yaml_as_json.error().message().rfind("failed to parse plugin config: ", 0), 0u);
}

// Separates sources that count as an empty list from those that must fail. An empty file falls on
// either side depending on its format: as YAML it is a null document, as JSON it does not decode.
TEST_F(FileLoaderTest, EmptyAndFailingSources) {
  struct Case {
    std::string name, path;
    std::string want_prefix;  // empty: an empty list
  };
  const Case cases[] = {
      {"empty path", "", ""},
      {"missing file", (dir_ / "missing.yaml").string(), ""},
      {"no plugin key", Write("other.json", R"({"version":"2"})"), ""},
      {"empty yaml", Write("empty.yaml", ""), ""},
      {"directory", dir_.string(), "failed to read plugin config file " + dir_.string() + ": read "},
      {"empty json", Write("empty.json", ""), "failed to parse plugin config: "},
      {"wrong kind in json", Write("kind.json", R"({"data_collection_plugins":[{"enabled":"yes"}]})"),
       "failed to parse plugin config: cannot unmarshal string into field "
       "data_collection_plugins.enabled of type bool"},
      {"fraction as priority", Write("prio.json", R"({"data_collection_plugins":[{"priority":1.5}]})"),
       "failed to parse plugin config: cannot unmarshal number 1.5 into field "
       "data_collection_plugins.priority"},
      {"wrong kind in yaml", Write("kind.yaml", "data_collection_plugins:\n  - enabled: yes\n"),
       "failed to parse plugin config: line 2: cannot unmarshal `yes` into field enabled of type bool"},
      {"list is no list", Write("list.yaml", "data_collection_plugins: 3\n"),
       "failed to parse plugin config: "},
      {"broken yaml", Write("broken.yaml", "data_collection_plugins: [\n"),
       "failed to parse plugin config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DataCollectionPluginList> got = Load(c.path);
    // An empty prefix marks a case that must succeed, so success and failure cases can share one
    // table.
    if (c.want_prefix.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message().rfind(c.want_prefix, 0), 0u) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace pontrel::internal::config

namespace pontrel::internal::config {
namespace {

TEST_F(FileLoaderTest, WatchReportsAChangedFileToEveryCallbackInOrder) {
  const std::string path = Write("watched.yaml", "data_collection_plugins:\n  - name: first\n");
  // A 10 ms period keeps the test short; the default would be 5 s.
  auto loader = NewFilePluginConfigLoader(path, LookupIn({}), std::chrono::milliseconds(10));
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> calls;  // guarded by mu
  auto record = [&](std::string who) {
    // `who` is copied because it is a parameter that ends with the call to `record`. The mutex,
    // the condition variable and the list are captured by reference and must outlive the watch
    // tasks.
    return [&, who](const DataCollectionPluginList& list) {
      std::lock_guard lock(mu);
      calls.push_back(who + ":" + (list.empty() ? "" : list[0].name));
      changed.notify_all();
    };
  };
  std::stop_source stop;
  // Each call starts a task of its own but adds to one shared callback list, which is why a single
  // change reaches both "a" and "b".
  ASSERT_TRUE(loader->Watch(stop.get_token(), record("a")).has_value());
  ASSERT_TRUE(loader->Watch(stop.get_token(), record("b")).has_value());

  Write("watched.yaml", "data_collection_plugins:\n  - name: second\n");
  // Push the time stamp clearly past the one Watch recorded.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(10));

  std::unique_lock lock(mu);
  // The predicate is tested under the lock before any waiting, so calls made earlier are counted.
  // The time limit makes a missing callback a failure instead of a hang.
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= 2; }))
      << "calls: " << calls.size();
  // The two watch tasks share the last seen time stamp, so the change is
  // reported once, to both callbacks in the order they came.
  EXPECT_EQ(calls, (std::vector<std::string>{"a:second", "b:second"}));
  // Has to come before the reset below: a callback blocked on `mu` would keep its task from
  // ending, and the join would wait forever.
  lock.unlock();
  stop.request_stop();
  loader.reset();  // joins the watch tasks before what the callbacks use goes away
}

// With an empty path Watch returns before it stores the callback or starts a task, so the
// callback's FAIL must never be reached, and Close still succeeds.
TEST_F(FileLoaderTest, WatchWithoutPathDoesNothing) {
  auto loader = NewFilePluginConfigLoader("", LookupIn({}), std::chrono::milliseconds(1));
  EXPECT_TRUE(loader->Watch({}, [](const DataCollectionPluginList&) { FAIL(); }).has_value());
  EXPECT_TRUE(loader->Close().has_value());
}

}  // namespace
}  // namespace pontrel::internal::config
