#pragma once
// The list of global data-collection plugins and the loaders that read it.
//
// The list is kept outside the database: in a file (JSON when the path ends
// in ".json", any case; YAML otherwise) or served by an HTTP service. The
// document is an object with "version" (read, unused) and
// "data_collection_plugins" (the entries); other keys are ignored. JSON
// keys match without regard to case, YAML keys exactly.
//
// Loaders are built once by Config::LoadPluginConfig and live as long as
// the configuration. LoadDataCollectionPlugins runs in the caller's thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include "config/environment.h"
#include "platform/base/error.h"

namespace pontrel::internal::config {

struct Config;

// One entry of the plugin list.
struct DataCollectionPluginConfig {
  std::string name;                     // "analytics_pulse" is the built-in pulse plugin
  std::string path;                     // command or reference, as for any plugin
  bool enabled = false;                 // disabled entries are skipped by the plugin manager
  std::vector<std::string> hook_types;  // "proxy_log", "analytics", "budget"
  boost::json::object config;           // the plugin's own settings, any values
  int64_t priority = 0;                 // carried along; sets no dispatch order
  bool replace_database = false;        // the plugin's records replace database writes
};
BOOST_DESCRIBE_STRUCT(DataCollectionPluginConfig, (),
                      (name, path, enabled, hook_types, config, priority, replace_database))

using DataCollectionPluginList = std::vector<DataCollectionPluginConfig>;

class PluginConfigLoader {
 public:
  using WatchCallback = std::function<void(const DataCollectionPluginList&)>;

  virtual ~PluginConfigLoader() = default;
  // Reads the list. Never partial: an error returns no entries.
  virtual Result<DataCollectionPluginList> LoadDataCollectionPlugins(std::stop_token stop) = 0;
  // Reports later changes of the source to `callback` until `stop`; the
  // callback runs on the watch task.
  virtual Status Watch(std::stop_token stop, WatchCallback callback) = 0;
  // Forgets the callbacks.
  virtual Status Close() = 0;
};

// An HTTP loader when PLUGINS_CONFIG_SERVICE_URL is set (with
// PLUGINS_CONFIG_SERVICE_TOKEN and PLUGINS_CONFIG_POLL_INTERVAL), else a
// file loader when PLUGINS_CONFIG_PATH is set, else the empty loader.
// Never fails.
std::shared_ptr<PluginConfigLoader> NewPluginConfigLoader(const Config& config);

struct HTTPPluginConfigLoaderOptions {
  // Sent as "Authorization: Bearer <token>"; empty sends no such header.
  std::string auth_token;
  // The watch's poll period; zero or less keeps 30 s.
  std::chrono::milliseconds poll_interval = std::chrono::seconds(30);
};

// Reads the list with a GET of `endpoint` + "/plugins/data-collection"
// (the endpoint as given; a trailing "/" stays), "Accept" and
// "Content-Type" "application/json", 10 s for the whole exchange.
// Environment references in the answer stay as they are. Errors: "failed
// to fetch plugin config from <endpoint>: <cause>", "plugin config service
// returned status <n>", "failed to decode plugin config response: <cause>".
//
// Watch polls every poll_interval (nothing before the first tick) in a task
// of its own per call, until its stop token or the loader's end, and hands
// a list to the callbacks when it differs from the last one reported
// (first: an empty list) in its entries' count, names, paths, enabled,
// priority, replace_database or hook types; a change confined to an
// entry's "config" is not reported. Failed polls are skipped.
std::shared_ptr<PluginConfigLoader> NewHTTPPluginConfigLoader(std::string endpoint,
                                                              HTTPPluginConfigLoaderOptions options = {});

// Reads `path`. An empty path or a missing file gives an empty list; any
// other read failure "failed to read plugin config file <path>: <cause>";
// a document that does not decode "failed to parse plugin config: <cause>".
// "$NAME" and "${NAME}" in each entry's "path" and in the text values of
// its "config" (nested objects and lists included) are replaced by the
// variable's value from `env` (empty when unset).
//
// Watch looks at the file's modification time every `poll_interval` in a
// task of its own (one per call) until its stop token or the loader's end;
// after a change it loads the list and hands it to every callback in the
// order they came. A load that fails is dropped, and the same change is not
// retried. With an empty path Watch does nothing.
std::shared_ptr<PluginConfigLoader> NewFilePluginConfigLoader(
    std::string path, pontrel::config::EnvLookup env = pontrel::config::ProcessEnvLookup(),
    std::chrono::milliseconds poll_interval = std::chrono::seconds(5));

// Always yields an empty list.
std::shared_ptr<PluginConfigLoader> NewEmptyPluginConfigLoader();

// Decodes a plugin list document; exposed for the loaders and their tests.
Result<DataCollectionPluginList> ParsePluginListJSON(std::string_view text);
Result<DataCollectionPluginList> ParsePluginListYAML(std::string_view text);

// Replaces "$NAME" (NAME of letters, digits and "_") and "${NAME}" by the
// variable's value, empty when unset. A "$" before any other character, or
// at the end, stays; "${}" is dropped, and so is a "${" that is never
// closed (the text after it stays).
std::string ExpandEnvReferences(std::string_view text, const pontrel::config::EnvLookup& env);

}  // namespace pontrel::internal::config
