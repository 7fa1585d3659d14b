// The plugin list loader that asks an HTTP service (declared in
// plugin_config_loader.h).

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/plugin_config_loader.h"
#include "logger/logger.h"
#include "platform/http/client.h"

namespace pontrel::internal::config {
namespace {

// Limits a single request. The poll loop starts its next wait only after the request has ended, so
// a slow service stretches the time between polls.
constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kDefaultPollInterval = std::chrono::seconds(30);

bool SameEntry(const DataCollectionPluginConfig& a, const DataCollectionPluginConfig& b) {
  return a.name == b.name && a.path == b.path && a.enabled == b.enabled &&
         a.priority == b.priority && a.replace_database == b.replace_database &&
         a.hook_types == b.hook_types;
}

// Whether the watch reports `next` after `last`: entries are matched by
// name (a later entry of a name stands for it), and their "config" is not
// compared.
bool ListChanged(const DataCollectionPluginList& last, const DataCollectionPluginList& next) {
  // With unique names, equal sizes mean that a removed entry must have been replaced by a new
  // name, so looking up only the new names below also finds removals.
  if (last.size() != next.size()) return true;
  // The keys and pointers refer to entries of the two lists, which outlive both maps.
  std::map<std::string_view, const DataCollectionPluginConfig*> old_by_name, new_by_name;
  for (const auto& e : last) old_by_name[e.name] = &e;
  for (const auto& e : next) new_by_name[e.name] = &e;
  for (const auto& [name, entry] : new_by_name) {
    auto it = old_by_name.find(name);
    if (it == old_by_name.end() || !SameEntry(*it->second, *entry)) return true;
  }
  return false;
}

// Fetches the list on request and, for each Watch, runs a thread that polls and reports changes.
// The threads use the members directly, so the destructor must wait for them.
class HTTPPluginConfigLoader final : public PluginConfigLoader {
 public:
  HTTPPluginConfigLoader(std::string endpoint, HTTPPluginConfigLoaderOptions options)
      : endpoint_(std::move(endpoint)),
        poll_interval_(options.poll_interval.count() > 0 ? options.poll_interval
                                                         : kDefaultPollInterval),
        client_(platform::http::Client::New()) {
    headers_.Set("Content-Type", "application/json");
    headers_.Set("Accept", "application/json");
    if (!options.auth_token.empty()) headers_.Set("Authorization", "Bearer " + options.auth_token);
  }

  // Stops and joins the poll tasks, which use this loader.
  ~HTTPPluginConfigLoader() override {
    // The threads are joined when this vector is destroyed at the end of the body, while the
    // members they use still exist. The lock is released before that, because Poll needs mu_ to
    // wake up and leave.
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lock(mu_);
      tasks = std::move(tasks_);
    }
    // All are asked to stop before any is joined, so they finish side by side.
    for (std::jthread& task : tasks) task.request_stop();
    wake_.notify_all();
  }

  Result<DataCollectionPluginList> LoadDataCollectionPlugins(std::stop_token) override {
    platform::http::ClientRequest req;
    req.method = "GET";
    req.url = endpoint_ + "/plugins/data-collection";
    req.headers = headers_;
    req.timeout = kRequestTimeout;
    Result<platform::http::ClientResponse> resp = client_->DoBlocking(std::move(req));
    if (!resp) {
      return Fail(Wrap("failed to fetch plugin config from " + endpoint_, resp.error()));
    }
    // Any other status is an error, even 204, so a failing service is not mistaken for an empty
    // list.
    if (resp->status != 200) {
      return Fail("plugin config service returned status " + std::to_string(resp->status));
    }
    Result<DataCollectionPluginList> list = ParsePluginListJSON(resp->body);
    if (!list) return Fail(Wrap("failed to decode plugin config response", list.error()));
    return list;
  }

  Status Watch(std::stop_token stop, WatchCallback callback) override {
    std::lock_guard lock(mu_);
    watchers_.push_back(std::move(callback));
    // jthread passes its own stop token to the lambda as the argument, giving Poll one token from
    // the caller and one from the destructor.
    tasks_.emplace_back([this, caller = std::move(stop)](std::stop_token own) { Poll(caller, own); });
    return {};
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    watchers_.clear();
    return {};
  }

 private:
  void Poll(std::stop_token caller, std::stop_token own) {
    // The wait below takes a single token, so both sources are joined into this one. If either has
    // already stopped, its callback runs at once and the loop ends without a request.
    std::stop_source stop;
    std::stop_callback on_caller(caller, [&] { stop.request_stop(); wake_.notify_all(); });
    std::stop_callback on_own(own, [&] { stop.request_stop(); wake_.notify_all(); });
    // Starts empty, so the first list with entries is reported as a change, after one full
    // interval.
    DataCollectionPluginList last;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // The predicate is always false, so a notification or spurious wake-up does not shorten
        // the interval; only a stop does.
        wake_.wait_for(lock, stop.get_token(), poll_interval_, [] { return false; });
      }
      if (stop.stop_requested()) return;
      Result<DataCollectionPluginList> list = LoadDataCollectionPlugins({});
      if (!list) {
        logger::Debug().Err(list.error()).Msg("Failed to poll plugin config service");
        // `last` is left as it was, so when the service returns with the same list nothing is
        // reported.
        continue;
      }
      if (!ListChanged(last, *list)) continue;
      last = std::move(*list);
      std::vector<WatchCallback> watchers;
      {
        std::lock_guard lock(mu_);
        // Copied so that the callbacks run without mu_ held; one that calls Close would otherwise
        // deadlock.
        watchers = watchers_;
      }
      for (const WatchCallback& notify : watchers) notify(last);
    }
  }

  const std::string endpoint_;
  const std::chrono::milliseconds poll_interval_;
  const std::shared_ptr<platform::http::Client> client_;
  platform::http::Headers headers_;  // fixed after construction

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<WatchCallback> watchers_;  // guarded by mu_
  std::vector<std::jthread> tasks_;      // guarded by mu_
};

}  // namespace

// The last reference must not be released inside a watch callback, because the destructor would
// then join the thread it is running on.
std::shared_ptr<PluginConfigLoader> NewHTTPPluginConfigLoader(std::string endpoint,
                                                              HTTPPluginConfigLoaderOptions options) {
  return std::make_shared<HTTPPluginConfigLoader>(std::move(endpoint), std::move(options));
}

}  // namespace pontrel::internal::config
