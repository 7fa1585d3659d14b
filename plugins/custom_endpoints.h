#pragma once
// Custom plugin endpoints: the HTTP routes a plugin serves under
// "/plugins/<slug>/...", the route table the plugin manager keeps of them,
// and the path operations the server's relay splits a request path with.
//
// A route is keyed by upper-case method, slug and path ("GET:reports/daily");
// a route with several methods has one key per method. The only pattern is a
// registration whose path is exactly "/*": it catches every sub-path of its
// slug that no exact route takes, for the methods it lists.
//
// EndpointTable is safe for concurrent use: lookups take a shared lock,
// changes an exclusive one, and a route handed out stays valid (it is
// immutable and shared) after the table changes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace grpc {
class ClientContext;
template <class R>
class ClientReader;
}  // namespace grpc
namespace plugin {
class EndpointResponseChunk;
}

namespace pontrel::plugins {

struct LoadedPlugin;

struct EndpointRoute {
  uint64_t PluginID = 0;
  std::string PluginName;
  std::string PluginSlug;  // from the plugin's configuration key "slug"
  std::string Path;        // below the slug, always beginning with "/"
  std::vector<std::string> Methods;  // upper case, as registered (duplicates kept)
  bool RequireAuth = false;
  bool StreamResponse = false;
  std::string Description;
  std::map<std::string, std::string> Metadata;
};

// The methods a plugin may register.
bool IsValidHTTPMethod(std::string_view upper_method);
// Upper-cases each method and keeps the accepted ones, order and duplicates
// as given.
std::vector<std::string> ValidateHTTPMethods(const std::vector<std::string>& methods);
// Not empty, begins with "/", holds no "..".
bool IsValidEndpointPath(std::string_view path);

struct PluginEndpointPath {
  std::string slug;
  std::string sub_path;
};
// "/plugins/reports/daily" gives {"reports", "/daily"}; "/plugins/reports"
// and "/plugins/reports/" give sub-path "/". Nullopt for a path outside
// "/plugins/", an empty rest, or a rest beginning with "/".
std::optional<PluginEndpointPath> ParsePluginEndpointPath(std::string_view path);
// Leading and trailing slashes removed, then split at each "/": "/" gives
// none, "//a//b/" gives {"a", "", "b"}.
std::vector<std::string> SplitPathSegments(std::string_view path);

// Asks the loaded plugin for its registrations (10 s) and turns them into
// routes; every problem (no client, a failed call, no slug, an invalid path,
// no valid method) is logged and leaves routes out, never fails.
std::vector<EndpointRoute> FetchPluginEndpoints(const LoadedPlugin& plugin);

class EndpointTable {
 public:
  // Adds the plugin's routes, each key replacing whatever held it (a key
  // taken from another plugin is warned about).
  void Store(uint64_t plugin_id, const std::vector<EndpointRoute>& routes);
  // Removes the keys that still point at this plugin's own routes (a key
  // another plugin took over stays) and the plugin's list. Returns the
  // number of the plugin's routes; 0 when it had none.
  size_t Unregister(uint64_t plugin_id);
  // Replaces the whole table in one step.
  void ReplaceAll(const std::vector<std::pair<uint64_t, std::vector<EndpointRoute>>>& routes);
  void Clear();
  // The exact route for the upper-cased method, slug and sub-path, else the
  // slug's "/*" route for the method; null when neither exists.
  std::shared_ptr<const EndpointRoute> Lookup(std::string_view method, std::string_view slug,
                                              std::string_view sub_path) const;
  size_t KeyCount() const;
  size_t PluginCount() const;

 private:
  void StoreLocked(uint64_t plugin_id, const std::vector<EndpointRoute>& routes);

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const EndpointRoute>, std::less<>> routes_;  // guarded by mu_
  std::map<uint64_t, std::vector<std::shared_ptr<const EndpointRoute>>> plugin_routes_;  // guarded by mu_
};

// The chunks of one streamed endpoint answer. Recv blocks until the next
// chunk: a chunk, nullopt at the end of the stream, or the call's error.
// Destroying the stream (or Cancel) cancels the plugin's call when it is
// still open. One reader; Cancel may come from another thread.
class EndpointChunkStream {
 public:
  EndpointChunkStream(std::unique_ptr<grpc::ClientContext> context,
                      std::unique_ptr<grpc::ClientReader<plugin::EndpointResponseChunk>> reader,
                      std::shared_ptr<const void> keep_alive);
  ~EndpointChunkStream();
  Result<std::optional<plugin::EndpointResponseChunk>> Recv();
  void Cancel();

 private:
  std::shared_ptr<const void> keep_alive_;  // the plugin's client, while the call runs
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::ClientReader<plugin::EndpointResponseChunk>> reader_;
  bool finished_ = false;
};

}  // namespace pontrel::plugins
