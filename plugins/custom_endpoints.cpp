/*
 * Collects the HTTP routes that plugins register over gRPC, keeps them in a table and relays
 * requests to plugins. FetchPluginEndpoints turns one plugin's registrations into checked routes.
 * EndpointTable indexes them by method, slug and path, and also by plugin, so that an unload can
 * find what to remove; both maps change together under one exclusive lock. PluginManager looks
 * routes up there and calls a plugin by id, either as one blocking call or as a stream of chunks
 * read through EndpointChunkStream.
 */
#include "plugins/custom_endpoints.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <cctype>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "logger/logger.h"
#include "plugins/plugin_manager.h"
#include "plugins/pontrel_plugin_client.h"
#include "platform/text/format.h"
#include "plugins/rpc_error.h"
#include "proto/plugin.grpc.pb.h"

namespace pontrel::plugins {
namespace {

constexpr std::string_view kValidMethods[] = {"GET",     "POST", "PUT", "DELETE",
                                              "PATCH",   "OPTIONS", "HEAD"};
constexpr std::string_view kPrefix = "/plugins/";

// toupper is undefined for negative values, which a plain char above 0x7F can be, hence the cast
// through unsigned char.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Storing, removing and looking up all build their keys here, so the forms cannot drift apart.
// Slug and path need no separator because a registered path begins with "/".
std::string RouteKey(std::string_view method, std::string_view slug, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + slug.size() + path.size());
  key.append(method).append(":").append(slug).append(path);
  return key;
}

// The configuration's "slug" when it is a non-empty string.
std::string SlugOf(const LoadedPlugin& plugin) {
  // The error_code overload reports malformed JSON without throwing. Bad JSON, a non-object and a
  // missing or non-string slug all end as an empty string, which FetchPluginEndpoints treats as no
  // slug.
  boost::system::error_code ec;
  boost::json::value config = boost::json::parse(plugin.RawConfig, ec);
  if (ec || !config.is_object()) return {};
  const boost::json::value* slug = config.as_object().if_contains("slug");
  if (slug == nullptr || !slug->is_string()) return {};
  return std::string(slug->as_string());
}

}  // namespace

// Compares exactly, so "get" is refused; ValidateHTTPMethods upper-cases first.
bool IsValidHTTPMethod(std::string_view upper_method) {
  return std::find(std::begin(kValidMethods), std::end(kValidMethods), upper_method) !=
         std::end(kValidMethods);
}

std::vector<std::string> ValidateHTTPMethods(const std::vector<std::string>& methods) {
  std::vector<std::string> out;
  for (const std::string& m : methods) {
    std::string upper = Upper(m);
    if (IsValidHTTPMethod(upper)) out.push_back(std::move(upper));
  }
  return out;
}

bool IsValidEndpointPath(std::string_view path) {
  // The emptiness check must come first, as front() is undefined on an empty view. The ".." test
  // looks at the text and not at segments, so "/a..b" is refused as well as "/a/../b".
  return !path.empty() && path.front() == '/' && path.find("..") == std::string_view::npos;
}

std::optional<PluginEndpointPath> ParsePluginEndpointPath(std::string_view path) {
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.empty() || rest.front() == '/') return std::nullopt;
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return PluginEndpointPath{std::string(rest), "/"};
  // The sub-path keeps its leading slash, the form registered paths have, so that both give the
  // same key in RouteKey.
  return PluginEndpointPath{std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

std::vector<std::string> SplitPathSegments(std::string_view path) {
  size_t begin = path.find_first_not_of('/');
  if (begin == std::string_view::npos) return {};
  size_t end = path.find_last_not_of('/');
  // For "//a//b/" begin is 2 and end is 5, so four characters remain: "a//b". Only the outer
  // slashes go; the inner pair yields an empty segment.
  std::string_view rest = path.substr(begin, end - begin + 1);
  std::vector<std::string> out;
  for (;;) {
    size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<EndpointRoute> FetchPluginEndpoints(const LoadedPlugin& plugin) {
  if (!plugin.GRPCClient) return {};
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  plugin::GetEndpointRegistrationsResponse answer;
  grpc::Status s = plugin.GRPCClient->Stub().GetEndpointRegistrations(
      &ctx, plugin::GetEndpointRegistrationsRequest(), &answer);
  if (!s.ok()) {
    logger::Debug()
        .Uint("plugin_id", plugin.ID)
        .Err(PluginRpcError(s))
        .Msg("Plugin does not provide custom endpoint registrations (OK)");
    return {};
  }
  // Tested before the slug, so a plugin with no registrations gets no warning about a missing one.
  if (answer.registrations().empty()) return {};
  const std::string slug = SlugOf(plugin);
  if (slug.empty()) {
    logger::Warn()
        .Uint("plugin_id", plugin.ID)
        .Str("plugin_name", plugin.Name)
        .Msg("Plugin has endpoint registrations but no 'slug' in config — endpoints will not "
             "be reachable. Set config.slug to the desired URL path component.");
    return {};
  }
  std::vector<EndpointRoute> routes;
  for (const plugin::EndpointRegistration& reg : answer.registrations()) {
    if (!IsValidEndpointPath(reg.path())) {
      logger::Warn()
          .Uint("plugin_id", plugin.ID)
          .Str("path", reg.path())
          .Msg("Skipping invalid endpoint path from plugin");
      continue;
    }
    std::vector<std::string> methods =
        ValidateHTTPMethods(std::vector<std::string>(reg.methods().begin(), reg.methods().end()));
    if (methods.empty()) {
      logger::Warn()
          .Uint("plugin_id", plugin.ID)
          .Str("path", reg.path())
          .Msg("Skipping endpoint registration with no valid HTTP methods — plugin must "
               "explicitly declare methods");
      continue;
    }
    routes.push_back(EndpointRoute{
        .PluginID = plugin.ID,
        .PluginName = plugin.Name,
        .PluginSlug = slug,
        .Path = reg.path(),
        .Methods = std::move(methods),
        .RequireAuth = reg.require_auth(),
        .StreamResponse = reg.stream_response(),
        .Description = reg.description(),
        .Metadata = {reg.metadata().begin(), reg.metadata().end()},
    });
  }
  logger::Info()
      .Uint("plugin_id", plugin.ID)
      .Str("slug", slug)
      .Int("registrations", static_cast<int64_t>(routes.size()))
      .Msg("Fetched custom plugin endpoint registrations");
  return routes;
}

void EndpointTable::Store(uint64_t plugin_id, const std::vector<EndpointRoute>& routes) {
  std::unique_lock lock(mu_);
  StoreLocked(plugin_id, routes);
}

// The caller holds mu_ exclusively. ReplaceAll uses this rather than Store because one thread must
// not lock the mutex twice. Routes are appended to the plugin's list, so a second call for the
// same plugin adds to the first until Unregister removes them all.
void EndpointTable::StoreLocked(uint64_t plugin_id, const std::vector<EndpointRoute>& routes) {
  std::vector<std::shared_ptr<const EndpointRoute>>& own = plugin_routes_[plugin_id];
  for (const EndpointRoute& r : routes) {
    // One immutable route is shared by its method keys and the plugin's list, so a lookup hands
    // out a pointer and copies no route.
    auto route = std::make_shared<const EndpointRoute>(r);
    for (const std::string& method : route->Methods) {
      std::shared_ptr<const EndpointRoute>& slot =
          routes_[RouteKey(method, route->PluginSlug, route->Path)];
      // The slot is null for a new key. A plugin that repeats its own key, for instance by listing
      // GET twice, overwrites it without a warning.
      if (slot != nullptr && slot->PluginID != plugin_id) {
        logger::Warn()
            .Str("method", method)
            .Str("slug", route->PluginSlug)
            .Str("path", route->Path)
            .Uint("previous_plugin_id", slot->PluginID)
            .Uint("plugin_id", plugin_id)
            .Msg("Custom plugin endpoint taken over by another plugin");
      }
      slot = route;
    }
    own.push_back(route);
    logger::Info()
        .Uint("plugin_id", plugin_id)
        .Str("slug", route->PluginSlug)
        .Str("path", route->Path)
        .Int("methods", static_cast<int64_t>(route->Methods.size()))
        .Msg("Registered custom plugin endpoint");
  }
}

size_t EndpointTable::Unregister(uint64_t plugin_id) {
  std::unique_lock lock(mu_);
  auto it = plugin_routes_.find(plugin_id);
  if (it == plugin_routes_.end()) return 0;
  for (const auto& route : it->second) {
    for (const std::string& method : route->Methods) {
      auto key = routes_.find(RouteKey(method, route->PluginSlug, route->Path));
      // A key another plugin stored over ours is that plugin's now.
      if (key != routes_.end() && key->second->PluginID == plugin_id) routes_.erase(key);
    }
  }
  // Read before the erase, which invalidates the iterator. It counts routes and not keys: a route
  // with GET and POST counts once, and one whose keys were taken over still counts.
  size_t removed = it->second.size();
  plugin_routes_.erase(it);
  return removed;
}

void EndpointTable::ReplaceAll(
    const std::vector<std::pair<uint64_t, std::vector<EndpointRoute>>>& routes) {
  // The lock spans the clearing and the refill, so a lookup sees either the old table or the new
  // one. Where two lists hold the same key, the later one wins.
  std::unique_lock lock(mu_);
  routes_.clear();
  plugin_routes_.clear();
  for (const auto& [id, list] : routes) StoreLocked(id, list);
}

void EndpointTable::Clear() {
  std::unique_lock lock(mu_);
  routes_.clear();
  plugin_routes_.clear();
}

std::shared_ptr<const EndpointRoute> EndpointTable::Lookup(std::string_view method,
                                                           std::string_view slug,
                                                           std::string_view sub_path) const {
  const std::string upper = Upper(method);
  std::shared_lock lock(mu_);
  if (auto it = routes_.find(RouteKey(upper, slug, sub_path)); it != routes_.end()) {
    return it->second;
  }
  if (auto it = routes_.find(RouteKey(upper, slug, "/*")); it != routes_.end()) return it->second;
  return nullptr;
}

size_t EndpointTable::KeyCount() const {
  std::shared_lock lock(mu_);
  return routes_.size();
}

size_t EndpointTable::PluginCount() const {
  std::shared_lock lock(mu_);
  return plugin_routes_.size();
}

// Members are destroyed in reverse order of declaration: the reader, then the context it runs on,
// then keep_alive_, which holds the plugin behind the call. Reordering the fields would break
// that.
EndpointChunkStream::EndpointChunkStream(
    std::unique_ptr<grpc::ClientContext> context,
    std::unique_ptr<grpc::ClientReader<plugin::EndpointResponseChunk>> reader,
    std::shared_ptr<const void> keep_alive)
    : keep_alive_(std::move(keep_alive)), context_(std::move(context)), reader_(std::move(reader)) {}

EndpointChunkStream::~EndpointChunkStream() {
  // Finish may run only once per call, so a stream that Recv has already ended is left alone.
  if (!finished_) {
    // Finish after a cancel returns at once; it must run before the reader goes.
    context_->TryCancel();
    (void)reader_->Finish();
  }
}

// TryCancel may be called from another thread; a Read blocked in Recv then returns false, and
// Finish there gives the status.
void EndpointChunkStream::Cancel() { context_->TryCancel(); }

Result<std::optional<plugin::EndpointResponseChunk>> EndpointChunkStream::Recv() {
  if (finished_) return std::optional<plugin::EndpointResponseChunk>();
  plugin::EndpointResponseChunk chunk;
  if (reader_->Read(&chunk)) return std::optional<plugin::EndpointResponseChunk>(std::move(chunk));
  // Set before the status is looked at, so the destructor does not call Finish again after an
  // error either. The error is reported once; later calls give nullopt.
  finished_ = true;
  grpc::Status s = reader_->Finish();
  if (!s.ok()) return std::unexpected(PluginRpcError(s));
  return std::optional<plugin::EndpointResponseChunk>();
}

}  // namespace pontrel::plugins

namespace pontrel::plugins {

std::shared_ptr<const EndpointRoute> PluginManager::GetEndpointRoute(
    std::string_view method, std::string_view slug, std::string_view sub_path) const {
  return endpoints_->Lookup(method, slug, sub_path);
}

Result<plugin::EndpointResponse> PluginManager::HandleEndpointRequest(
    uint64_t plugin_id, const plugin::EndpointRequest& request, std::chrono::milliseconds timeout) {
  // The local pointer keeps the plugin object alive through the blocking call, even if the manager
  // lets go of it meanwhile.
  std::shared_ptr<LoadedPlugin> loaded = GetPlugin(plugin_id);
  if (!loaded) return std::unexpected(Error(platform::text::Errorf("plugin %d is not loaded", plugin_id)));
  if (!loaded->GRPCClient) {
    return std::unexpected(Error(platform::text::Errorf("plugin %d has no gRPC client", plugin_id)));
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  plugin::EndpointResponse answer;
  grpc::Status s = loaded->GRPCClient->Stub().HandleEndpointRequest(&ctx, request, &answer);
  if (!s.ok()) return std::unexpected(PluginRpcError(s));
  return answer;
}

Result<std::unique_ptr<EndpointChunkStream>> PluginManager::HandleEndpointRequestStream(
    uint64_t plugin_id, const plugin::EndpointRequest& request, std::chrono::milliseconds timeout) {
  std::shared_ptr<LoadedPlugin> loaded = GetPlugin(plugin_id);
  if (!loaded) return std::unexpected(Error(platform::text::Errorf("plugin %d is not loaded", plugin_id)));
  if (!loaded->GRPCClient) {
    return std::unexpected(Error(platform::text::Errorf("plugin %d has no gRPC client", plugin_id)));
  }
  // On the heap because the context must outlive this function, for as long as the reader uses it.
  // Its deadline covers the whole stream, not each chunk.
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  std::unique_ptr<grpc::ClientReader<plugin::EndpointResponseChunk>> reader =
      loaded->GRPCClient->Stub().HandleEndpointRequestStream(ctx.get(), request);
  if (!reader) return std::unexpected(Error("failed to open plugin endpoint stream"));
  // The stub lives in the plugin's client: the stream keeps the plugin alive.
  return std::make_unique<EndpointChunkStream>(std::move(ctx), std::move(reader), loaded);
}

// Plugins are asked one after another before the table is touched, each for up to ten seconds, and
// lookups keep using the old routes meanwhile. A plugin whose fetch fails comes back with no
// routes and so drops out of the new table.
void PluginManager::RefreshAllEndpoints() {
  std::vector<std::shared_ptr<LoadedPlugin>> snapshot = GetLoadedPlugins();
  std::vector<std::pair<uint64_t, std::vector<EndpointRoute>>> kept;
  for (const auto& plugin : snapshot) {
    std::vector<EndpointRoute> routes = FetchPluginEndpoints(*plugin);
    if (!routes.empty()) kept.emplace_back(plugin->ID, std::move(routes));
  }
  endpoints_->ReplaceAll(kept);
  logger::Info()
      .Int("route_keys", static_cast<int64_t>(endpoints_->KeyCount()))
      .Int("plugins_with_endpoints", static_cast<int64_t>(kept.size()))
      .Msg("Refreshed all plugin endpoint registrations");
}

}  // namespace pontrel::plugins
