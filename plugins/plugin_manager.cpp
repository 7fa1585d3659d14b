/*
 * Loads gateway plugins, calls them in hook chains over gRPC and watches them until they stop. A
 * chain call takes an LLM's plugin rows from a cache stamped with a generation, loads what is
 * missing and then calls the plugins in row order. Loading starts or attaches to a process,
 * initializes it, publishes it in the loaded map and starts a health monitor and a session loop.
 * mu_ guards that map, the health records and the task handles, cache_mu_ the cached rows; plugin
 * RPCs run with neither held. Shutdown stops the plugins first and joins the background threads
 * after.
 */
#include "plugins/plugin_manager.h"
#include "plugins/plugin_manager_handle.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <condition_variable>
#include <future>
#include <list>
#include <thread>

#include "logger/logger.h"
#include "pkg/ociplugins/oci_plugin_client.h"
#include "platform/procplugin/plugin_client.h"
#include "platform/text/format.h"
#include "plugins/custom_endpoints.h"
#include "plugins/plugin_config.h"
#include "plugins/plugin_sources.h"
#include "plugins/pontrel_plugin_client.h"
#include "proto/services/plugin_management_server.h"
#include "plugins/hook_messages.h"
#include "services/record_generation.h"

namespace pontrel::plugins {
namespace {

using platform::text::Errorf;
using Clock = std::chrono::steady_clock;
namespace procplugin = platform::procplugin;

// A plugin with only one of the last two kinds still counts as a gateway plugin, though KindsOf
// gives it no bit and ExecutePluginChain has no branch for it.
constexpr std::string_view kGatewayHookTypes[] = {"pre_auth",    "auth",
                                                  "post_auth",   "on_response",
                                                  "custom_endpoint", "data_collection"};

// Uses the spelling of gRPC's Go library, so CANCELLED reads "Canceled". A code outside the known
// set reads "Unknown".
std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// Meant for a status that is not ok: it builds an error in either case, so callers test ok()
// first. UNAVAILABLE with the message "gone" becomes "rpc error: code = Unavailable desc = gone".
Error RpcError(const grpc::Status& s) {
  return Error(Errorf("rpc error: code = %s desc = %s", CodeName(s.error_code()), s.error_message()));
}

// gRPC takes an absolute time point, so the time-out starts counting here and not when the RPC is
// issued. A ClientContext serves one RPC, which is why each call in this file sets up its own.
void SetDeadline(grpc::ClientContext& ctx, std::chrono::milliseconds timeout) {
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
}

// Measured on the steady clock, so a change of the wall clock cannot bend a load time.
std::chrono::nanoseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// Waits `d` or until `stop`; true when stopped.
bool WaitOrStop(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nobody notifies this local variable: only the stop token or the time-out ends the wait. The
  // predicate is always false, so a spurious wake-up goes back to waiting.
  cv.wait_for(lock, stop, d, [] { return false; });
  // The wait's own result is the predicate, hence always false; the token is what tells a stop
  // from a time-out.
  return stop.stop_requested();
}

// The union over the rows: one row for pre-auth and one for both auth and on-response give three
// bits. It serves a single LLM's rows as well as the index over all LLMs. No rows give 0.
uint32_t KindsOf(const std::vector<PluginData>& rows) {
  uint32_t kinds = 0;
  for (const PluginData& row : rows) {
    if (SupportsHookType(row, interfaces::kHookPreAuth)) kinds |= interfaces::kPreAuthBit;
    if (SupportsHookType(row, interfaces::kHookAuth)) kinds |= interfaces::kAuthBit;
    if (SupportsHookType(row, interfaces::kHookPostAuth)) kinds |= interfaces::kPostAuthBit;
    if (SupportsHookType(row, interfaces::kHookOnResponse)) kinds |= interfaces::kOnResponseBit;
  }
  return kinds;
}

// The index word: the generation it was built at above the kind bits.
constexpr int kGenerationShift = 8;
// The 56 bits left above the kind bits. Generation() cuts its value to this width, so a generation
// shifted into the word and back compares equal. Generation 3 with kind bits 5 is stored as 3 *
// 256 + 5 = 773, and 773 >> 8 is 3 again.
constexpr uint64_t kGenerationMask = (uint64_t{1} << (64 - kGenerationShift)) - 1;

// The cases follow the order of the alternatives in HookValue; reordering the variant without
// changing them would put wrong names into error texts.
std::string_view TypeName(const interfaces::HookValue& v) {
  switch (v.index()) {
    case 0: return "*interfaces.PluginRequest";
    case 1: return "*interfaces.AuthRequest";
    case 2: return "*interfaces.AuthResponse";
    case 3: return "*interfaces.EnrichedRequest";
    default: return "*interfaces.PluginResponse";
  }
}

// Load adds this key once the broker setup has succeeded. A missing key gives 0, and so does text
// that does not start with a number.
uint32_t BrokerIDOf(const LoadedPlugin& plugin) {
  auto it = plugin.Config.find("_service_broker_id");
  if (it == plugin.Config.end()) return 0;
  return static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

}  // namespace

// The manager's background threads. A finished thread is joined when the
// next one starts, so they do not pile up; Stop ends and joins them all.
struct PluginManager::Tasks {
  // The flag tells a thread that has finished its work from one still running, which a jthread
  // cannot say without joining.
  struct Entry {
    std::jthread thread;
    // Shared by the list entry and the thread's own closure, so it outlives whichever goes first.
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Held for list changes only. Joins happen after it is released, so a task may itself call
  // Start.
  std::mutex mu;
  std::list<Entry> entries;  // guarded by mu

  // Runs `fn` on a new thread and returns its stop source, with which a caller can end the task
  // without joining it. A task may start another, as the health monitor does when it reloads a
  // plugin: its own done flag is still false then, so it never joins itself.
  std::stop_source Start(std::function<void(std::stop_token)> fn) {
    // Declared outside the locked block so that its threads are joined on return, when mu is free
    // again.
    std::list<Entry> finished;
    std::stop_source source;
    {
      std::lock_guard lock(mu);
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->done->load()) {
          // splice moves the list node itself, and the iterator must step on first because the
          // node then belongs to `finished`.
          finished.splice(finished.end(), entries, it++);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      entries.push_back(Entry{std::jthread([fn = std::move(fn), done](std::stop_token st) {
                                fn(st);
                                // The last step of the thread, so a join that follows a true flag
                                // has next to nothing to wait for.
                                done->store(true);
                              }),
                              done});
      source = entries.back().thread.get_stop_source();
    }
    return source;  // `finished` joins (at once) as it goes
  }

  // Never from one of the threads themselves.
  void StopAll() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu);
      // Swapping empties the list under the lock and leaves the joins for later. A task still
      // running can call Start meanwhile; its new thread lands in the emptied list and this pass
      // does not end it, which is why Shutdown may call StopAll again.
      all.swap(entries);
    }
    // Every thread is asked to stop before the first join, so they wind down together and not one
    // by one.
    for (Entry& e : all) e.thread.request_stop();
    // jthread's destructor joins.
  }
};

// One plugin's session loop: its stop source and the OpenSession call in
// flight, which closing cancels.
struct PluginManager::Session {
  uint64_t plugin_id = 0;
  std::stop_source stop;
  std::mutex mu;
  // Points at a context on the stack of RunSessionLoop. It is null between calls and must be
  // cleared before that context goes out of scope.
  grpc::ClientContext* call = nullptr;  // guarded by mu

  void Cancel() {
    // The stop comes before the lock. The loop checks the token under mu before it publishes its
    // call, so either it sees the stop and opens nothing, or the call is already visible here and
    // gets cancelled. With the order reversed, a call could start in between and stay open.
    stop.request_stop();
    std::lock_guard lock(mu);
    if (call != nullptr) call->TryCancel();
  }
};

// An LLM's plugin rows as read from the source at `generation`.
struct PluginManager::LLMPlugins {
  // The entry counts only while this equals Generation(); a stale one is ignored, and RefreshIndex
  // drops it.
  uint64_t generation = 0;
  std::vector<PluginData> rows;
  // KindsOf(rows), kept so that CachedHookKinds need not walk the rows.
  uint32_t kinds = 0;
};

// The single hook_type and the hook_types list both count: a plugin with hook_type "auth" and
// hook_types {"post_auth"} supports the two. The comparison is exact.
bool SupportsHookType(const PluginData& plugin, std::string_view hook_type) {
  if (plugin.hook_type == hook_type) return true;
  for (const std::string& h : plugin.hook_types) {
    if (h == hook_type) return true;
  }
  return false;
}

bool HasAnySupportedGatewayHook(const PluginData& plugin) {
  for (std::string_view kind : kGatewayHookTypes) {
    if (SupportsHookType(plugin, kind)) return true;
  }
  return false;
}

// One load in progress. The thread that registered it in loads_in_flight_ fulfils the promise, and
// other callers for the same id wait on the future.
struct PluginManager::InFlight {
  std::promise<Result<std::shared_ptr<LoadedPlugin>>> promise;
  // Initialized from the promise, so it must stay declared after it. It is a shared_future because
  // several callers may read the one result.
  std::shared_future<Result<std::shared_ptr<LoadedPlugin>>> future = promise.get_future().share();
};

// A process handle not yet connected: how to start or attach to the plugin.

PluginManager::PluginManager(std::shared_ptr<PluginSource> source, PluginManagerOptions options)
    : source_(std::move(source)),
      options_(options),
      tasks_(std::make_unique<Tasks>()),
      endpoints_(std::make_shared<EndpointTable>()) {}

PluginManager::~PluginManager() {
  // Whatever is still loaded stops with the manager (each client kills and
  // reaps its process, or detaches).
  Shutdown(options_.stop_bound);
}

// Generation() reads this pointer without a lock, so set it before other threads use the manager.
void PluginManager::SetChangeCounter(std::shared_ptr<pontrel::services::RecordGeneration> changes) {
  changes_ = std::move(changes);
}

// The sum of this manager's own counter and the shared one, so a step of either yields a new
// value. Own 2 and shared 5 give 7; one InvalidatePluginCache makes it 8, and whatever was stamped
// 7 is stale. Without a shared counter that part is 0.
uint64_t PluginManager::Generation() const {
  return (own_changes_.load(std::memory_order_acquire) + (changes_ ? changes_->Current() : 0)) &
         kGenerationMask;
}

// Drops nothing by itself. The next PluginRows sees the mismatch and reads the source again.
void PluginManager::InvalidatePluginCache() {
  own_changes_.fetch_add(1, std::memory_order_acq_rel);
}

// The generation is taken before the source is read, so a change that arrives during the read
// leaves the new index stale instead of hiding the change.
void PluginManager::RefreshPluginIndex() { RefreshIndex(Generation()); }

// Rebuilds the index word from the plugins linked to LLMs, then clears what no longer belongs:
// health records of plugins gone from the list and cached rows of other generations. It takes mu_
// and cache_mu_ one after the other, so callers must hold neither.
void PluginManager::RefreshIndex(uint64_t generation) {
  Result<std::vector<PluginData>> all = source_->GetAllActiveGatewayPlugins();
  if (!all) {
    // The index stays stale: every lookup then asks for the full list.
    logger::Warn().Err(all.error()).Msg("Failed to read the plugins linked to LLMs");
    return;
  }
  // Stamp and kinds go out in a single atomic store, so a reader cannot pair the kinds of one
  // generation with the stamp of another.
  index_.store((generation << kGenerationShift) | KindsOf(*all), std::memory_order_release);
  std::vector<uint64_t> wanted;
  for (const PluginData& p : *all) wanted.push_back(p.id);
  PruneHealthRecords(wanted);
  std::unique_lock lock(cache_mu_);
  // If a newer entry is dropped here by a refresh that ran late, the cost is one more read of the
  // source.
  std::erase_if(llm_rows_, [generation](const auto& e) { return e.second->generation != generation; });
}

// May say yes wrongly but not no on a stale index: a needless yes costs a lookup, while a wrong no
// would let a request pass by its plugins.
bool PluginManager::MayHaveHookKind(interfaces::HookKindBit kind) const {
  const uint64_t index = index_.load(std::memory_order_acquire);
  if ((index >> kGenerationShift) != Generation()) return true;
  return (index & kind) != 0;
}

// Answers from memory alone and never reads the source, so the result is an upper limit. If the
// index lists pre-auth and auth and this LLM's cached rows list auth, the answer is auth; without
// a current entry for the LLM it is both.
uint32_t PluginManager::CachedHookKinds(uint64_t llm_id) const {
  const uint64_t generation = Generation();
  const uint64_t index = index_.load(std::memory_order_acquire);
  // The kinds any LLM lists bound what this one may list.
  const uint32_t anywhere = (index >> kGenerationShift) == generation
                                ? static_cast<uint32_t>(index & interfaces::kAllHookKindBits)
                                : interfaces::kAllHookKindBits;
  // No LLM lists a hook, so the lock and the map lookup can be skipped.
  if (anywhere == 0) return 0;
  std::shared_lock lock(cache_mu_);
  auto it = llm_rows_.find(llm_id);
  if (it == llm_rows_.end() || it->second->generation != generation) return anywhere;
  return it->second->kinds;
}

// Returns the rows of one LLM, from the cache when they carry the current generation. The result
// is shared and const, so a caller can go on reading it after the cache has replaced the entry.
Result<std::shared_ptr<const PluginManager::LLMPlugins>> PluginManager::PluginRows(uint64_t llm_id) {
  // The generation is read before the rows: a change stored meanwhile
  // makes the entry stale at once.
  const uint64_t generation = Generation();
  {
    std::shared_lock lock(cache_mu_);
    auto it = llm_rows_.find(llm_id);
    if (it != llm_rows_.end() && it->second->generation == generation) return it->second;
  }
  // Read with no lock held: two callers that miss together both read, and the later one's entry
  // stays. An error is returned without being cached, so the next call tries again.
  Result<std::vector<PluginData>> rows = source_->GetPluginsForLLM(llm_id);
  if (!rows) return Fail(Wrap("failed to get plugins for LLM", rows.error()));
  auto entry = std::make_shared<LLMPlugins>();
  entry->generation = generation;
  entry->kinds = KindsOf(*rows);
  entry->rows = std::move(*rows);
  // A miss is also the moment to bring the index up to date. Should that fail, the index stays
  // stale and this call still succeeds with its own rows. It has to come before the lock below,
  // because RefreshIndex takes cache_mu_ itself.
  if ((index_.load(std::memory_order_acquire) >> kGenerationShift) != generation) {
    RefreshIndex(generation);
  }
  std::unique_lock lock(cache_mu_);
  llm_rows_[llm_id] = entry;
  return std::shared_ptr<const LLMPlugins>(entry);
}

// Strict form, used by ExecutePluginChain: one plugin that cannot be loaded fails the whole
// lookup.
Result<std::vector<std::shared_ptr<LoadedPlugin>>> PluginManager::GetPluginsForLLM(
    uint64_t llm_id, std::string_view hook_type) {
  return PluginsForLLM(llm_id, hook_type, false);
}

// Lenient form: a plugin that cannot be loaded is logged and left out, and the others are still
// returned.
Result<std::vector<std::shared_ptr<LoadedPlugin>>> PluginManager::GetAvailablePluginsForLLM(
    uint64_t llm_id, std::string_view hook_type) {
  return PluginsForLLM(llm_id, hook_type, true);
}

// Walks the LLM's rows in order, keeps those that support the hook and loads what is not yet
// loaded. Unhealthy plugins are left out in both modes. For "auth" with rows A (auth), B
// (pre_auth) and C (auth, unhealthy) the result is A alone.
Result<std::vector<std::shared_ptr<LoadedPlugin>>> PluginManager::PluginsForLLM(
    uint64_t llm_id, std::string_view hook_type, bool skip_failed_loads) {
  Result<std::shared_ptr<const LLMPlugins>> rows = PluginRows(llm_id);
  if (!rows) return Fail(rows.error());
  std::vector<std::shared_ptr<LoadedPlugin>> out;
  for (const PluginData& row : (*rows)->rows) {
    if (!SupportsHookType(row, hook_type)) {
      // Checked first so that the joined hook list is not built for each skipped row when debug
      // logging is off.
      if (logger::Enabled(logger::Level::kDebug)) {
        std::string hooks;
        for (const std::string& h : row.hook_types) hooks += (hooks.empty() ? "" : ",") + h;
        logger::Debug()
            .Uint("plugin_id", row.id)
            .Str("plugin_name", row.name)
            .Str("plugin_hook", row.hook_type)
            .Str("plugin_hooks", hooks)
            .Str("required_hook", hook_type)
            .Msg("Plugin does not support required hook type (expected)");
      }
      continue;
    }
    // Tried before LoadPlugin because that also writes a new health record for a plugin already
    // loaded, which is too much for every request.
    std::shared_ptr<LoadedPlugin> plugin = GetPlugin(row.id);
    if (plugin == nullptr) {
      Result<std::shared_ptr<LoadedPlugin>> loaded = LoadPlugin(row.id);
      if (!loaded) {
        logger::Error().Uint("plugin_id", row.id).Err(loaded.error()).Msg("Failed to auto-load plugin");
        if (skip_failed_loads) continue;
        return Fail(Wrap(Errorf("failed to load plugin %d", row.id).message(), loaded.error()));
      }
      plugin = std::move(*loaded);
    }
    bool healthy;
    {
      // The health monitor writes this flag under mu_, so it is read under mu_ as well.
      std::shared_lock lock(mu_);
      healthy = plugin->IsHealthy;
    }
    if (!healthy) {
      logger::Warn().Uint("plugin_id", row.id).Msg("Skipping unhealthy plugin");
      continue;
    }
    out.push_back(std::move(plugin));
  }
  return out;
}

// Calls the plugins of one hook in order. The first failed RPC fails the whole chain. `input` must
// hold the variant alternative that belongs to the hook, with a pointer that is not null. The auth
// and pre-auth branches leave the caller's request alone, while the post-auth branch edits it in
// place.
Result<interfaces::HookValue> PluginManager::ExecutePluginChain(
    uint64_t llm_id, std::string_view hook_type, interfaces::HookValue input,
    const std::shared_ptr<interfaces::PluginContext>& context) {
  using namespace interfaces;
  Result<std::vector<std::shared_ptr<LoadedPlugin>>> plugins = GetPluginsForLLM(llm_id, hook_type);
  if (!plugins) return Fail(plugins.error());
  // With no plugin the input comes back as it is, before its type or the hook name is looked at.
  if (plugins->empty()) return input;
  // Built once for the auth and pre-auth branches. The post-auth branch builds its own before each
  // call, because there the plugins can change the context.
  const plugin::PluginContext context_message =
      context ? ToMessage(*context) : plugin::PluginContext();
  auto failed = [](const LoadedPlugin& p, const grpc::Status& s) {
    return Fail(Wrap(Errorf("plugin %s execution failed", p.Name).message(), RpcError(s)));
  };
  auto succeeded = [&](const LoadedPlugin& p) {
    logger::Debug()
        .Uint("plugin_id", p.ID)
        .Str("plugin_name", p.Name)
        .Str("hook_type", hook_type)
        .Msg("Plugin executed successfully");
  };
  // The time-out applies to each call and not to the chain, so three slow plugins can take three
  // times as long.
  auto deadline = [this](grpc::ClientContext& ctx) { SetDeadline(ctx, options_.chain_call_timeout); };

  if (hook_type == kHookAuth) {
    auto* request = std::get_if<std::shared_ptr<AuthRequest>>(&input);
    if (request == nullptr || *request == nullptr) return Fail("invalid input type for auth hook");
    // Built once outside the loop, since auth plugins do not alter the request and each gets the
    // same message.
    plugin::AuthRequest message = ToMessage(**request);
    *message.mutable_context() = context_message;
    // The test matters: in protobuf, mutable_request() would create an empty request where the
    // caller sent none.
    if (message.has_request()) *message.mutable_request()->mutable_context() = context_message;
    std::shared_ptr<AuthResponse> last;
    for (const std::shared_ptr<LoadedPlugin>& p : *plugins) {
      grpc::ClientContext ctx;
      deadline(ctx);
      plugin::AuthResponse answer;
      grpc::Status s = p->GRPCClient->Stub().Authenticate(&ctx, message, &answer);
      if (!s.ok()) return failed(*p, s);
      last = std::make_shared<AuthResponse>(FromMessage(answer));
      succeeded(*p);
      // The first plugin that decides, either way, ends the chain.
      if (last->Authenticated || !last->ErrorMessage.empty()) break;
    }
    // Never null, as the list held at least one plugin. If none decided, this is the last answer,
    // not authenticated and without an error text.
    return HookValue(last);
  }
  if (hook_type == kHookPreAuth) {
    auto* request = std::get_if<std::shared_ptr<PluginRequest>>(&input);
    if (request == nullptr || *request == nullptr) return Fail("invalid input type for pre-auth hook");
    // Each plugin sees the request as the earlier ones modified it.
    PluginRequest current = **request;
    // Stays null until a plugin modifies something, then gathers the changes of the whole chain.
    std::shared_ptr<PluginResponse> merged;
    for (const std::shared_ptr<LoadedPlugin>& p : *plugins) {
      plugin::PluginRequest message = ToMessage(current);
      *message.mutable_context() = context_message;
      grpc::ClientContext ctx;
      deadline(ctx);
      plugin::PluginResponse answer;
      grpc::Status s = p->GRPCClient->Stub().ProcessPreAuth(&ctx, message, &answer);
      if (!s.ok()) return failed(*p, s);
      // A block ends the chain with this plugin's answer alone; changes merged from earlier
      // plugins are dropped.
      if (answer.block()) return HookValue(std::make_shared<PluginResponse>(FromMessage(answer)));
      if (answer.modified()) {
        PluginResponse got = FromMessage(answer);
        if (!merged) merged = std::make_shared<PluginResponse>();
        merged->Modified = true;
        // Status and error text come from the last plugin that modified the request, whereas
        // headers merge by key. If the first sets X-A to 1 and the second sets X-A to 2 and X-B to
        // 3, the result holds X-A 2 and X-B 3.
        merged->StatusCode = got.StatusCode;
        merged->ErrorMessage = got.ErrorMessage;
        for (auto& [k, v] : got.Headers) {
          merged->Headers[k] = v;
          current.Headers[k] = v;
        }
        // An empty body means "unchanged", so a plugin cannot clear the body this way.
        if (!got.Body.empty()) {
          merged->Body = got.Body;
          current.Body = got.Body;
        }
        // These go to the caller only. Later plugins in this chain still get the context as it was
        // at the start.
        for (auto& [k, v] : got.ContextUpdates) merged->ContextUpdates[k] = v;
      }
      succeeded(*p);
    }
    // The caller can tell the outcomes apart by type: a PluginResponse if something was modified,
    // otherwise its own request.
    if (merged) return HookValue(merged);
    return input;
  }
  if (hook_type == kHookPostAuth) {
    auto* enriched = std::get_if<std::shared_ptr<EnrichedRequest>>(&input);
    if (enriched == nullptr || *enriched == nullptr) {
      return Fail(Errorf("invalid input type for post-auth hook: got %s, expected "
                         "*interfaces.EnrichedRequest",
                         TypeName(input)));
    }
    // A reference to the caller's object, not a copy. What earlier plugins changed therefore
    // remains even if a later one fails or blocks.
    EnrichedRequest& current = **enriched;
    // The loop and its logging dereference Request, so a missing one is created first.
    if (!current.Request) current.Request = std::make_shared<PluginRequest>();
    for (const std::shared_ptr<LoadedPlugin>& p : *plugins) {
      plugin::EnrichedRequest message = ToMessage(current);
      // The context as the earlier plugins updated it.
      *message.mutable_request()->mutable_context() = context ? ToMessage(*context) : plugin::PluginContext();
      logger::Debug()
          .Str("plugin_name", p->Name)
          .Int("input_body_len", static_cast<int64_t>(current.Request->Body.size()))
          .Msg("🔗 Executing post-auth plugin in chain");
      grpc::ClientContext ctx;
      deadline(ctx);
      plugin::PluginResponse answer;
      grpc::Status s = p->GRPCClient->Stub().ProcessPostAuth(&ctx, message, &answer);
      if (!s.ok()) return failed(*p, s);
      logger::Debug()
          .Bool("resp_modified", answer.modified())
          .Bool("resp_block", answer.block())
          .Int("body_len", static_cast<int64_t>(answer.body().size()))
          .Msg("Post-auth plugin response received");
      // Comes before the updates below, so neither the headers, the body nor the context updates
      // of a blocking answer are applied to the input.
      if (answer.block()) return HookValue(std::make_shared<PluginResponse>(FromMessage(answer)));
      if (answer.modified()) {
        logger::Debug()
            .Str("plugin_name", p->Name)
            .Bool("resp_modified", true)
            .Int("original_body_len", static_cast<int64_t>(current.Request->Body.size()))
            .Int("modified_body_len", static_cast<int64_t>(answer.body().size()))
            .Msg("🔄 Post-auth plugin modified request, updating for next plugin");
        // Replaces the whole set, unlike the merge in the pre-auth branch: with headers A and B
        // present, an answer holding only B leaves only B. A plugin that changes one header has to
        // send back the rest too. An answer without headers changes none.
        if (answer.headers_size() > 0) {
          current.Request->Headers.clear();
          current.Request->Headers.insert(answer.headers().begin(), answer.headers().end());
        }
        if (!answer.body().empty()) current.Request->Body = answer.body();
      }
      // Applied even when the answer is not marked modified. A key set again overwrites the
      // earlier value, and the next plugin sees it because its message is built from this context.
      if (context) {
        for (const auto& [k, v] : answer.context_updates()) {
          context->Metadata[k] = boost::json::string(v);
          logger::Debug().Str("plugin_name", p->Name).Str("key", k).Str("value", v).Msg(
              "📝 Plugin set context update");
        }
      }
      succeeded(*p);
    }
    // Still the caller's pointer, now leading to the edited request.
    return input;
  }
  // The plugins were looked up, and loaded if need be, but none is called here; the input passes
  // through.
  if (hook_type == kHookOnResponse) {
    logger::Debug().Msg(
        "Response plugin execution requested - this should be handled by AI Gateway adapter");
    return input;
  }
  return Fail(Errorf("unsupported hook type: %s", hook_type));
}

std::shared_ptr<PluginManager> NewPluginManager(std::shared_ptr<PluginSource> source,
                                                PluginManagerOptions options) {
  return std::make_shared<PluginManager>(std::move(source), options);
}

// Load reads the pointer once per plugin, so a new server reaches only plugins loaded afterwards.
void PluginManager::SetManagementServer(
    std::shared_ptr<proto::services::UnimplementedPontrelManagementServiceServer> server) {
  std::unique_lock lock(mu_);
  management_server_ = std::move(server);
}

// Used only together with a management server; without one, Load sets up no broker at all.
void PluginManager::SetEventServer(std::shared_ptr<grpc::Service> server) {
  std::unique_lock lock(mu_);
  event_server_ = std::move(server);
}

void PluginManager::SetOCIClient(std::shared_ptr<pkg::ociplugins::OCIPluginClient> client) {
  std::unique_lock lock(mu_);
  oci_client_ = std::move(client);
}

// Takes mu_ itself, so it must not be called with mu_ held. The caller gets its own reference,
// which keeps the client alive after the lock is gone.
std::shared_ptr<pkg::ociplugins::OCIPluginClient> PluginManager::GetOCIClient() const {
  std::shared_lock lock(mu_);
  return oci_client_;
}

// Builds the record with no lock held and then replaces the old one in a single step. It locks mu_
// twice on an OCI command, once through GetOCIClient, so callers must not hold mu_. A null `error`
// leaves the message empty.
void PluginManager::RecordStatus(uint64_t id, PluginStatus status, const Error* error,
                                 std::chrono::nanoseconds load_time, const PluginData& row) {
  PluginHealthStatus record;
  record.ID = id;
  record.Name = row.name;
  record.Command = row.command;
  record.HookType = row.hook_type;
  record.Status = status;
  record.LastAttempt = platform::time::Now();
  record.IsOCI = row.command.starts_with("oci://");
  record.IsCached = false;
  if (record.IsOCI) {
    std::shared_ptr<pkg::ociplugins::OCIPluginClient> oci = GetOCIClient();
    auto parsed = pkg::ociplugins::ParseOCICommand(row.command);
    // True only if there is a client, the command parses and the client holds that digest for that
    // architecture; otherwise the flag stays false.
    if (oci && parsed) record.IsCached = oci->HasPlugin(parsed->first.digest, parsed->second.architecture);
  }
  record.LoadTime = load_time;
  if (error != nullptr) record.ErrorMessage = error->message();
  logger::Debug()
      .Int("plugin_id", static_cast<int64_t>(id))
      .Str("name", record.Name)
      .Str("status", PluginStatusName(status))
      .Bool("is_oci", record.IsOCI)
      .Bool("is_cached", record.IsCached)
      .Msg("Plugin health status updated");
  std::unique_lock lock(mu_);
  plugin_health_[id] = std::move(record);
}

// One of three things happens: the plugin is already loaded and is returned, another thread is
// loading it and its result is awaited, or this thread loads it. Checking and registering happen
// under one lock, so callers racing here for the same id share a single load and do not start two
// processes.
Result<std::shared_ptr<LoadedPlugin>> PluginManager::LoadPlugin(uint64_t plugin_id) {
  Clock::time_point start = Clock::now();
  std::shared_ptr<LoadedPlugin> loaded;
  std::shared_ptr<InFlight> other, mine;
  {
    std::unique_lock lock(mu_);
    if (auto it = loaded_plugins_.find(plugin_id); it != loaded_plugins_.end()) {
      loaded = it->second;
    } else if (auto f = loads_in_flight_.find(plugin_id); f != loads_in_flight_.end()) {
      other = f->second;
    } else {
      mine = std::make_shared<InFlight>();
      loads_in_flight_[plugin_id] = mine;
    }
  }
  if (loaded) {
    PluginData row{.id = plugin_id, .name = loaded->Name, .hook_type = loaded->HookType};
    RecordStatus(plugin_id, PluginStatus::kReady, nullptr, Since(start), row);
    return loaded;
  }
  // Waits with no lock held and returns the other thread's result, whether that is the plugin or
  // its error.
  if (other) return other->future.get();

  Result<std::shared_ptr<LoadedPlugin>> result = Load(plugin_id, start);
  {
    // Leaving the in-flight map and entering the loaded map share one critical section. Between
    // two separate ones, a third caller would find neither and start a second process. A failed
    // load leaves no entry, so the next call tries anew.
    std::unique_lock lock(mu_);
    loads_in_flight_.erase(plugin_id);
    if (result) loaded_plugins_[plugin_id] = *result;
  }
  // Comes after publishing, because the health monitor ends as soon as the loaded map does not
  // hold its instance.
  if (result) StartInstanceTasks(*result, BrokerIDOf(**result), true);
  // Set on failure as well, or the waiting callers would block. It precedes the endpoint query
  // below, so they do not wait for that.
  mine->promise.set_value(result);
  if (result) {
    // Asked with no lock held; stored only when the plugin offers routes.
    std::vector<EndpointRoute> routes = FetchPluginEndpoints(**result);
    if (!routes.empty()) endpoints_->Store(plugin_id, routes);
  }
  if (result) {
    logger::Debug()
        .Int("plugin_id", static_cast<int64_t>(plugin_id))
        .Str("plugin_name", (*result)->Name)
        .Str("hook_type", (*result)->HookType)
        .Int("load_time", std::chrono::duration_cast<std::chrono::milliseconds>(Since(start)).count())
        .Msg("Plugin loaded successfully");
  }
  return result;
}

// Does the work of LoadPlugin from reading the row to a finished object, touching no shared state
// but the health record. Each way out leaves a failed or ready status behind. Entering the result
// into the loaded map is up to the caller.
Result<std::shared_ptr<LoadedPlugin>> PluginManager::Load(uint64_t plugin_id,
                                                          Clock::time_point start) {
  Result<PluginData> row = source_->GetPlugin(plugin_id);
  if (!row) {
    // Without a row only the id is known, so the record has no name or command.
    RecordStatus(plugin_id, PluginStatus::kFailed, &row.error(), Since(start),
                 PluginData{.id = plugin_id});
    return Fail(Wrap("failed to get plugin from database", row.error()));
  }
  if (!row->is_active) {
    Error inactive(Errorf("plugin %d is not active", plugin_id));
    RecordStatus(plugin_id, PluginStatus::kFailed, &inactive, Since(start), *row);
    return Fail(inactive);
  }
  RecordStatus(plugin_id, PluginStatus::kLoading, nullptr, std::chrono::nanoseconds(0), *row);

  // Declared before the lambda, which captures it by reference. While it is null a failure has
  // nothing to kill.
  std::shared_ptr<procplugin::PluginClient> client;
  // The status keeps the failing step's own text; the caller gets it wrapped.
  auto fail = [&](const Error& own, std::string_view context) {
    if (client) client->Kill(std::chrono::seconds(1));
    RecordStatus(plugin_id, PluginStatus::kFailed, &own, Since(start), *row);
    return Fail(Wrap(context, own));
  };

  Result<std::unique_ptr<Handle>> handle = CreatePluginClient(row->command);
  if (!handle) return fail(handle.error(), "failed to create plugin client");
  Status connected = ConnectWithRetry(**handle, row->command);
  // Taken over before the result is checked: a local process may have been started without
  // connecting, and `fail` must be able to kill it. After failed attaches this is null, as
  // ConnectWithRetry killed each of those clients.
  client = (*handle)->client;
  if (!connected) return fail(connected.error(), "failed to connect to plugin");

  std::shared_ptr<grpc::Channel> channel = client->Channel();
  if (!channel) {
    return fail(Error("plugin does not implement PluginServiceClient interface"),
                "failed to dispense plugin");
  }
  auto grpc_client = std::make_shared<PontrelPluginClient>(channel, client->broker());

  Result<std::map<std::string, std::string>> config = FlattenPluginConfig(row->config);
  if (!config) return fail(config.error(), "failed to parse plugin config");
  (*config)["_plugin_id"] = std::to_string(plugin_id);

  std::shared_ptr<proto::services::UnimplementedPontrelManagementServiceServer> management;
  std::shared_ptr<grpc::Service> events;
  {
    // Only the pointers are copied under the lock; the broker setup that follows runs without it.
    std::shared_lock lock(mu_);
    management = management_server_;
    events = event_server_;
  }
  // The broker is optional. If there is no server, or the setup fails, the plugin still loads, but
  // without a broker id in its config.
  if (management) {
    logger::Debug()
        .Int("plugin_id", static_cast<int64_t>(plugin_id))
        .Bool("has_event_server", events != nullptr)
        .Msg("Setting up service broker for plugin");
    if (!events) logger::Warn().Msg("eventServer is nil - plugin will NOT be able to subscribe to events");
    Result<uint32_t> broker_id =
        grpc_client->SetupServiceBrokerWithEvents(management, events, static_cast<uint32_t>(plugin_id));
    if (!broker_id) {
      logger::Warn()
          .Err(broker_id.error())
          .Int("plugin_id", static_cast<int64_t>(plugin_id))
          .Msg("Failed to setup service broker for plugin - service API will not be available");
    } else {
      logger::Debug()
          .Int("plugin_id", static_cast<int64_t>(plugin_id))
          .Int("broker_id", *broker_id)
          .Bool("has_event_server", events != nullptr)
          .Msg("Service broker setup complete");
      (*config)["_service_broker_id"] = std::to_string(*broker_id);
    }
  } else {
    logger::Warn().Msg("managementServer is nil - skipping service broker setup");
  }

  // Filled only now because the broker id has to be in the config by the time the plugin is
  // initialized.
  plugin::InitRequest init;
  for (const auto& [k, v] : *config) (*init.mutable_config())[k] = v;
  plugin::InitResponse answer;
  grpc::ClientContext ctx;
  SetDeadline(ctx, options_.initialize_timeout);
  grpc::Status s = grpc_client->Stub().Initialize(&ctx, init, &answer);
  if (!s.ok()) return fail(RpcError(s), "failed to initialize plugin");
  // The call worked but the plugin declined. Unlike the other failures this one is not wrapped, so
  // the caller and the health record carry the same text.
  if (!answer.success()) {
    Error refused(Errorf("plugin initialization failed: %s", answer.error_message()));
    client->Kill(std::chrono::seconds(1));
    RecordStatus(plugin_id, PluginStatus::kFailed, &refused, Since(start), *row);
    return Fail(refused);
  }

  auto loaded = std::make_shared<LoadedPlugin>();
  loaded->ID = plugin_id;
  loaded->Name = row->name;
  loaded->HookType = row->hook_type;
  loaded->Client = client;
  loaded->GRPCClient = grpc_client;
  // Moved last, after the init message was filled. LoadPlugin reads the broker id back out of it
  // for the session loop.
  loaded->Config = std::move(*config);
  loaded->RawConfig = row->config;
  loaded->Checksum = row->checksum;
  loaded->IsHealthy = true;
  loaded->IsExternal = (*handle)->external;
  // Set for OCI commands only, and held for as long as the LoadedPlugin lives.
  loaded->ExecutablePin = (*handle)->executable_pin;
  RecordStatus(plugin_id, PluginStatus::kReady, nullptr, Since(start), *row);
  return loaded;
}

Result<std::unique_ptr<PluginManager::Handle>> PluginManager::CreatePluginClient(
    const std::string& command) {
  auto handle = std::make_unique<Handle>();
  handle->config.handshake = {.protocol_version = 1,
                              .magic_cookie_key = std::string(kMagicCookieKey),
                              .magic_cookie_value = std::string(kMagicCookieValue)};
  handle->config.start_timeout = options_.start_timeout;
  if (command.starts_with("oci://")) {
    std::shared_ptr<pkg::ociplugins::OCIPluginClient> oci = GetOCIClient();
    if (!oci) return Fail("OCI client not initialized - pontrel must be configured with OCI support");
    Result<pkg::ociplugins::OCIExecutable> exe = pkg::ociplugins::OpenOCIPluginExecutable(*oci, command);
    if (!exe) return Fail(exe.error());
    handle->config.executable_fd = exe->fd;
    handle->config.executable_name = exe->path;
    handle->executable_pin = std::move(exe->pin);
    return handle;
  }
  if (command.starts_with("grpc://")) {
    Result<procplugin::ReattachConfig> reattach = ParseGRPCReattachConfig(command);
    if (!reattach) return Fail(Wrap("failed to parse gRPC address", reattach.error()));
    logger::Debug()
        .Str("command", command)
        .Str("address", reattach->address)
        .Msg("Creating client for external gRPC plugin");
    handle->config.reattach = *reattach;
    // Decides two things later: ConnectWithRetry makes several attempts, and StopPlugin does not
    // ask the plugin to shut down.
    handle->external = true;
    return handle;
  }
  std::string_view path = command;
  if (path.starts_with("file://")) path.remove_prefix(7);
  Result<ValidatedExecutable> exe = ValidatePluginPath(path);
  if (!exe) return Fail(Wrap("plugin security validation failed", exe.error()));
  logger::Debug()
      .Str("command", command)
      .Str("path", exe->path)
      .Msg("✅ Creating client for validated local plugin executable");
  handle->config.executable_fd = exe->fd;
  handle->config.executable_name = exe->path;
  return handle;
}

// Leaves a connected client in the handle or returns the last error. A local plugin gets one
// attempt, since its config is moved into the client. An external one gets up to attach_attempts,
// each with a new client made from a copy of the config.
Status PluginManager::ConnectWithRetry(Handle& handle, const std::string& command) {
  if (!handle.external) {
    handle.client = std::make_shared<procplugin::PluginClient>(std::move(handle.config));
    // The sum of both limits, so a process that needs its full start time still has time left to
    // connect.
    return handle.client->Connect(Clock::now() + options_.start_timeout +
                                  options_.attach_attempt_timeout);
  }
  // Reported as it stands only if attach_attempts is below 1 and the loop never runs.
  Error last("no attempt made");
  for (int attempt = 1; attempt <= options_.attach_attempts; ++attempt) {
    // The delay lies between attempts: three attempts wait twice, and the first starts at once.
    if (attempt > 1) {
      logger::Debug()
          .Str("command", command)
          .Int("attempt", attempt)
          .Int("max_retries", options_.attach_attempts)
          .Int("delay", options_.attach_retry_delay.count())
          .Msg("Retrying connection to external gRPC plugin");
      std::this_thread::sleep_for(options_.attach_retry_delay);
    }
    auto client = std::make_shared<procplugin::PluginClient>(handle.config);
    // One limit for connecting and pinging together. If it is five seconds and connecting takes
    // two, the ping has three.
    Clock::time_point deadline = Clock::now() + options_.attach_attempt_timeout;
    if (Status s = client->Connect(deadline); !s) {
      logger::Warn().Err(s.error()).Str("command", command).Int("attempt", attempt).Msg(
          "Failed to connect to external gRPC plugin");
      last = s.error();
      client->Kill();
      continue;
    }
    auto stub = plugin::PluginService::NewStub(client->Channel());
    grpc::ClientContext ctx;
    // Carries the rest of the steady-clock limit over to the system clock that gRPC expects. If
    // nothing is left, the point lies in the past and the ping fails with a time-out.
    ctx.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
    plugin::PingRequest ping;
    ping.set_timestamp(platform::time::ToUnixSeconds(platform::time::Now()));
    plugin::PingResponse pong;
    // Any answer passes; the healthy flag in it is not looked at here, only later by the health
    // monitor.
    grpc::Status s = stub->Ping(&ctx, ping, &pong);
    if (!s.ok()) {
      last = RpcError(s);
      logger::Warn().Err(last).Str("command", command).Int("attempt", attempt).Msg(
          "Plugin ping failed during connection test");
      client->Kill();
      continue;
    }
    logger::Debug().Str("command", command).Int("attempt", attempt).Msg(
        "Successfully connected to external gRPC plugin");
    // Assigned on success only, so after a failure the handle holds no client.
    handle.client = std::move(client);
    return {};
  }
  return Fail(WrapWithText(Errorf("failed to connect to external gRPC plugin after %d attempts: %s",
                                  options_.attach_attempts, last.message())
                               .message(),
                           last));
}

// Asks the plugin to shut down and then kills the client, whether or not the request worked.
// `shutdown_error` may be null and is written only on failure, so callers recognize success by its
// empty message.
void PluginManager::StopPlugin(const LoadedPlugin& plugin, std::chrono::milliseconds bound,
                               Error* shutdown_error) {
  // A plugin the gateway did not start is not the gateway's to stop.
  if (!plugin.IsExternal && plugin.GRPCClient) {
    grpc::ClientContext ctx;
    // With a bound of 30 seconds the call may take 10, with a bound of 3 it may take 3. Time spent
    // here is not taken off the bound handed to Kill.
    SetDeadline(ctx, std::min(bound, std::chrono::milliseconds(std::chrono::seconds(10))));
    plugin::ShutdownRequest req;
    req.set_timeout_seconds(5);
    plugin::ShutdownResponse resp;
    grpc::Status s = plugin.GRPCClient->Stub().Shutdown(&ctx, req, &resp);
    if (!s.ok() && shutdown_error != nullptr) *shutdown_error = RpcError(s);
  }
  if (plugin.Client) plugin.Client->Kill(bound);
}

// Takes the plugin out of the maps in one locked step, so later lookups miss it, and only then
// talks to it. A chain that fetched the plugin earlier keeps the object alive, but its calls may
// fail once the process stops. The last health record stays until it is pruned.
Status PluginManager::UnloadPlugin(uint64_t plugin_id) {
  std::shared_ptr<LoadedPlugin> plugin;
  {
    std::unique_lock lock(mu_);
    auto it = loaded_plugins_.find(plugin_id);
    // Of two unloads at the same time, one takes the entry and the other ends here.
    if (it == loaded_plugins_.end()) return Fail(Errorf("plugin %d is not loaded", plugin_id));
    plugin = it->second;
    loaded_plugins_.erase(it);
    reattach_configs_.erase(plugin_id);
    for (auto& [llm, ids] : llm_plugin_map_) std::erase(ids, plugin_id);
    if (auto m = monitors_.find(plugin_id); m != monitors_.end()) {
      // Asked to stop but not joined: on an automatic restart this code runs on that very
      // monitor's thread, and joining would wait for itself.
      m->second.request_stop();
      monitors_.erase(m);
    }
  }
  if (size_t removed = endpoints_->Unregister(plugin_id); removed > 0) {
    logger::Info()
        .Str("plugin_name", plugin->Name)
        .Int("routes_removed", static_cast<int64_t>(removed))
        .Msg("Unregistered custom plugin endpoints");
  }
  // Before the shutdown request, so that the session loop takes the end of its call for a
  // cancellation and does not log an error and retry against a stopping plugin.
  if (plugin->GRPCClient) CloseSession(plugin_id, plugin->GRPCClient);
  Error failed;
  StopPlugin(*plugin, options_.stop_bound, &failed);
  // Only logged. The plugin has left the maps and Kill has run, so the unload still counts as
  // done.
  if (!failed.message().empty()) {
    logger::Warn().Int("plugin_id", static_cast<int64_t>(plugin_id)).Err(failed).Msg(
        "Failed to shutdown plugin gracefully");
  }
  logger::Debug()
      .Int("plugin_id", static_cast<int64_t>(plugin_id))
      .Str("plugin_name", plugin->Name)
      .Msg("Plugin unloaded successfully");
  return {};
}

// Failing to unload is no obstacle, so this also loads a plugin that was not loaded before.
// Between the two steps the plugin is absent; a chain call arriving then goes through LoadPlugin
// too and shares the same load.
Status PluginManager::ReloadPlugin(uint64_t plugin_id) {
  if (Status s = UnloadPlugin(plugin_id); !s) {
    logger::Warn().Uint("plugin_id", plugin_id).Err(s.error()).Msg(
        "Error during plugin unload, continuing with load");
  }
  Result<std::shared_ptr<LoadedPlugin>> loaded = LoadPlugin(plugin_id);
  if (!loaded) return Fail(loaded.error());
  return {};
}

// Keeps a record if its plugin is loaded, being loaded or in `wanted`. With 1 loaded, 2 failed but
// still linked and 3 failed and no longer linked, only 3 goes. If it stayed, IsAllPluginsReady
// would remain false because of a plugin nobody uses.
void PluginManager::PruneHealthRecords(const std::vector<uint64_t>& wanted) {
  std::unique_lock lock(mu_);
  std::erase_if(plugin_health_, [&](const auto& e) {
    return !loaded_plugins_.contains(e.first) && !loads_in_flight_.contains(e.first) &&
           std::find(wanted.begin(), wanted.end(), e.first) == wanted.end();
  });
}

// Starts the health monitor and, if asked, the session loop for one instance, and ends those an
// earlier instance with the same id left behind. It takes mu_, so callers must not hold it.
void PluginManager::StartInstanceTasks(const std::shared_ptr<LoadedPlugin>& plugin,
                                       uint32_t broker_id, bool with_session) {
  // Weak, so that a sleeping monitor does not keep an unloaded plugin alive.
  std::weak_ptr<LoadedPlugin> instance = plugin;
  std::stop_source monitor =
      tasks_->Start([this, instance](std::stop_token st) { RunHealthMonitor(st, instance); });
  std::shared_ptr<Session> session;
  if (plugin->GRPCClient && with_session) {
    session = std::make_shared<Session>();
    session->plugin_id = plugin->ID;
  }
  {
    std::unique_lock lock(mu_);
    if (auto old = monitors_.find(plugin->ID); old != monitors_.end()) old->second.request_stop();
    monitors_[plugin->ID] = monitor;
    if (session) {
      // Cancel takes the session's mutex while mu_ is held. The session loop never holds its own
      // mutex when it takes mu_, which rules out a deadlock.
      if (auto old = plugin_sessions_.find(plugin->ID); old != plugin_sessions_.end()) {
        old->second->Cancel();
      }
      plugin_sessions_[plugin->ID] = session;
    }
  }
  if (session) {
    // The task holds its own reference, so the client outlives an unload until the loop has ended.
    std::shared_ptr<PontrelPluginClient> client = plugin->GRPCClient;
    tasks_->Start([this, session, client, broker_id](std::stop_token st) {
      // Either the manager's stop or the session's own close ends it.
      std::stop_callback both(st, [session] { session->Cancel(); });
      RunSessionLoop(session->stop.get_token(), session, client, broker_id);
    });
  }
}

// Pings once per interval and stays with one instance. The first failed check leads to one restart
// attempt and ends this monitor, since a successful load starts a new one. If the restart fails
// nothing watches the plugin, and the next chain call that needs it loads it again.
void PluginManager::RunHealthMonitor(std::stop_token stop, std::weak_ptr<LoadedPlugin> instance) {
  for (;;) {
    if (WaitOrStop(stop, options_.health_interval)) return;
    // The strong reference lasts for one round only and is given up before the next wait.
    std::shared_ptr<LoadedPlugin> plugin = instance.lock();
    if (plugin == nullptr) return;
    {
      std::shared_lock lock(mu_);
      auto it = loaded_plugins_.find(plugin->ID);
      // Unloaded, or replaced by a reload: another monitor watches now.
      if (it == loaded_plugins_.end() || it->second != plugin) return;
    }
    grpc::ClientContext ctx;
    SetDeadline(ctx, options_.ping_timeout);
    plugin::PingRequest ping;
    ping.set_timestamp(platform::time::ToUnixSeconds(platform::time::Now()));
    plugin::PingResponse pong;
    grpc::Status s = plugin->GRPCClient->Stub().Ping(&ctx, ping, &pong);
    // Both must hold: a plugin can answer the ping and still report itself unhealthy.
    if (s.ok() && pong.healthy()) {
      std::unique_lock lock(mu_);
      plugin->IsHealthy = true;
      continue;
    }
    Error why = s.ok() ? Error("plugin reported unhealthy") : RpcError(s);
    logger::Warn()
        .Uint("plugin_id", plugin->ID)
        .Str("plugin_name", plugin->Name)
        .Err(why)
        .Msg("Plugin health check failed");
    {
      std::unique_lock lock(mu_);
      // From here on PluginsForLLM leaves the plugin out, so requests do not call it while the
      // restart is under way.
      plugin->IsHealthy = false;
      // Re-checked under the lock: only the instance this monitor watches
      // is restarted, never one a concurrent reload already put in place.
      auto it = loaded_plugins_.find(plugin->ID);
      if (it == loaded_plugins_.end() || it->second != plugin) return;
    }
    // A stop that came during the ping means an unload, a replacement or a shutdown is in
    // progress, and a restart would work against it.
    if (stop.stop_requested()) return;
    logger::Debug().Uint("plugin_id", plugin->ID).Msg("Attempting automatic plugin restart");
    // The unload inside requests a stop on this thread's own token. The reload does not consult
    // that token, so it goes on to load the plugin.
    if (Status r = ReloadPlugin(plugin->ID); !r) {
      logger::Error()
          .Uint("plugin_id", plugin->ID)
          .Str("plugin_name", plugin->Name)
          .Err(r.error())
          .Msg("Failed to restart plugin automatically");
    } else {
      logger::Debug().Uint("plugin_id", plugin->ID).Msg(
          "Plugin restarted successfully after health check failure");
    }
    return;
  }
}

// Keeps one OpenSession call open to the plugin and opens the next when it ends. The loop ends on
// a stop, on an explicit close or if the plugin has no sessions; other failures are retried after
// a delay. On the way out it removes its own entry from plugin_sessions_.
void PluginManager::RunSessionLoop(std::stop_token stop, std::shared_ptr<Session> session,
                                   std::shared_ptr<PontrelPluginClient> client, uint32_t broker_id) {
  const uint64_t id = session->plugin_id;
  logger::Debug().Uint("plugin_id", id).Uint("broker_id", broker_id).Msg(
      "Starting plugin session loop");
  while (!stop.stop_requested()) {
    grpc::ClientContext ctx;
    {
      std::lock_guard lock(session->mu);
      // Checked again under the mutex. Together with the order in Session::Cancel this ensures
      // that no call starts unnoticed after a stop.
      if (stop.stop_requested()) break;
      session->call = &ctx;
    }
    plugin::OpenSessionRequest req;
    req.set_service_broker_id(broker_id);
    req.set_plugin_id(static_cast<uint32_t>(id));
    // Asks the plugin to end the session after 30 seconds. The call itself has no deadline on this
    // side, so if the plugin does not answer, Cancel is what ends it.
    req.set_timeout_ms(30000);
    plugin::OpenSessionResponse resp;
    grpc::Status s = client->Stub().OpenSession(&ctx, req, &resp);
    {
      std::lock_guard lock(session->mu);
      // Cleared before `ctx` is destroyed at the end of this round; otherwise Cancel could reach a
      // dead context.
      session->call = nullptr;
    }
    if (!s.ok()) {
      // A cancelled call also comes back as a failure, so the token is asked before this is
      // treated as an error.
      if (stop.stop_requested()) {
        logger::Debug().Uint("plugin_id", id).Msg("Plugin session loop cancelled during OpenSession");
        break;
      }
      if (s.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
        // A plugin without sessions would otherwise be asked forever.
        logger::Debug().Uint("plugin_id", id).Msg(
            "Plugin does not implement sessions, ending session loop");
        break;
      }
      logger::Error().Uint("plugin_id", id).Err(RpcError(s)).Msg(
          "❌ OpenSession failed, retrying after delay");
      if (WaitOrStop(stop, options_.session_retry_delay)) break;
      continue;
    }
    switch (resp.close_reason()) {
      // The normal end of a session, so the next one is opened at once without a delay.
      case plugin::OpenSessionResponse::TIMEOUT:
        logger::Debug().Uint("plugin_id", id).Str("session_id", resp.session_id()).Msg(
            "Plugin session timed out, renewing");
        continue;
      case plugin::OpenSessionResponse::EXPLICIT_CLOSE:
        logger::Debug().Uint("plugin_id", id).Str("session_id", resp.session_id()).Msg(
            "Plugin session explicitly closed, exiting session loop");
        // A break would leave only the switch and open a new session.
        goto out;
      case plugin::OpenSessionResponse::PLUGIN_ERROR:
        logger::Warn()
            .Uint("plugin_id", id)
            .Str("session_id", resp.session_id())
            .Str("error", resp.error_message())
            .Msg("Plugin session error, retrying after delay");
        if (WaitOrStop(stop, options_.session_retry_delay)) goto out;
        continue;
      default:
        logger::Debug().Uint("plugin_id", id).Int("close_reason", resp.close_reason()).Msg(
            "Plugin session closed with unknown reason, renewing");
        continue;
    }
  }
  if (stop.stop_requested()) logger::Debug().Uint("plugin_id", id).Msg("Plugin session loop cancelled");
out:
  std::unique_lock lock(mu_);
  // A reload may have put a newer session under this id already, and that entry must stay.
  if (auto it = plugin_sessions_.find(id); it != plugin_sessions_.end() && it->second == session) {
    plugin_sessions_.erase(it);
  }
}

// Stops the session loop on this side and then tells the plugin, waiting five seconds at most. A
// failure is only logged, as the session may be over already. The map entry is left for the loop
// to remove. `client` must not be null.
void PluginManager::CloseSession(uint64_t plugin_id,
                                 const std::shared_ptr<PontrelPluginClient>& client) {
  std::shared_ptr<Session> session;
  {
    std::unique_lock lock(mu_);
    if (auto it = plugin_sessions_.find(plugin_id); it != plugin_sessions_.end()) session = it->second;
  }
  if (session) session->Cancel();
  grpc::ClientContext ctx;
  SetDeadline(ctx, std::chrono::seconds(5));
  plugin::CloseSessionRequest req;
  req.set_reason("unload");
  plugin::CloseSessionResponse resp;
  grpc::Status s = client->Stub().CloseSession(&ctx, req, &resp);
  if (s.ok()) {
    logger::Debug().Uint("plugin_id", plugin_id).Msg("Plugin session closed");
  } else {
    logger::Debug().Uint("plugin_id", plugin_id).Err(RpcError(s)).Msg(
        "Failed to close plugin session (may have already ended)");
  }
}

// Can still be true for a moment after CloseSession, until the loop has removed its entry.
bool PluginManager::HasSessionLoop(uint64_t plugin_id) const {
  std::shared_lock lock(mu_);
  return plugin_sessions_.contains(plugin_id);
}

// A snapshot ordered by id. The objects stay valid after an unload, though their processes may
// have stopped by then.
std::vector<std::shared_ptr<LoadedPlugin>> PluginManager::GetLoadedPlugins() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<LoadedPlugin>> out;
  for (const auto& [id, p] : loaded_plugins_) out.push_back(p);
  return out;
}

// Empties the maps, stops the plugins, joins the background threads and closes the OCI client, in
// that order. Because it joins, it must not run on one of the manager's own task threads. The
// destructor calls it too.
Status PluginManager::Shutdown(std::chrono::milliseconds deadline) {
  // Global plugins too: they are the gateway's processes like any other.
  UnloadGlobalPlugins();
  std::map<uint64_t, std::shared_ptr<LoadedPlugin>> plugins;
  {
    std::unique_lock lock(mu_);
    // Emptied in one step, so nobody finds a plugin in the map that is about to be stopped.
    plugins = std::exchange(loaded_plugins_, {});
    reattach_configs_.clear();
    llm_plugin_map_.clear();
    plugin_health_.clear();
    // Only a request; the joining comes later, after mu_ has been released, because the monitors
    // take mu_ themselves.
    for (auto& [id, m] : monitors_) m.request_stop();
    monitors_.clear();
    // The session loops end with their calls; no CloseSession is sent.
    for (auto& [id, session] : plugin_sessions_) session->Cancel();
  }
  endpoints_->Clear();
  Status stopped = StopAll(std::move(plugins), deadline);
  // A monitor that was restarting its plugin may have loaded it again
  // meanwhile: once every task has ended, that one stops too.
  tasks_->StopAll();
  std::map<uint64_t, std::shared_ptr<LoadedPlugin>> late;
  {
    std::unique_lock lock(mu_);
    // Usually empty. An entry here was put in by a load that finished after the first exchange.
    late = std::exchange(loaded_plugins_, {});
    plugin_sessions_.clear();
  }
  if (!late.empty()) {
    (void)StopAll(std::move(late), deadline);
    // A late plugin brought its own monitor and perhaps a session loop, which the first pass could
    // not have seen.
    tasks_->StopAll();
  }
  // Closing ends the OCI client's cache collection, after the plugins it
  // served have stopped.
  if (std::shared_ptr<pkg::ociplugins::OCIPluginClient> oci = GetOCIClient()) {
    logger::Debug().Msg("Shutting down OCI plugin client...");
    (void)oci->Close();
    logger::Debug().Msg("OCI plugin client shutdown completed");
  }
  // The result of the first round; errors from late plugins are not part of it.
  return stopped;
}

// Stops the given plugins in parallel and gathers their shutdown errors into one. Without plugins
// it returns success at once.
Status PluginManager::StopAll(std::map<uint64_t, std::shared_ptr<LoadedPlugin>> plugins,
                              std::chrono::milliseconds deadline) {
  if (plugins.empty()) return {};
  // The smaller limit wins: a deadline of 5 seconds with a stop bound of 15 gives 5.
  std::chrono::milliseconds bound = std::min(deadline, options_.stop_bound);
  // One after another, a few slow plugins would outlast the server's own
  // shutdown time-out; they stop side by side.
  std::vector<Error> errors(plugins.size());
  std::vector<std::thread> stoppers;
  size_t i = 0;
  for (const auto& [id, plugin] : plugins) {
    // Each thread writes only to its own slot, so no lock is needed. The index advances on this
    // thread as the lambda is created, which ties the slots to the map's order, and the vector has
    // its full size already, so the pointers stay valid.
    stoppers.emplace_back([this, plugin, bound, slot = &errors[i++]] { StopPlugin(*plugin, bound, slot); });
  }
  // The slots may be read only after every thread has been joined.
  for (std::thread& t : stoppers) t.join();
  std::string collected;
  // The second walk follows the same map order, so slot i belongs to the same plugin as before.
  i = 0;
  for (const auto& [id, plugin] : plugins) {
    const Error& e = errors[i++];
    if (e.message().empty()) continue;
    if (!collected.empty()) collected += ' ';
    collected += Errorf("failed to shutdown plugin %d: %s", id, e.message()).message();
  }
  // For plugins 3 and 8 the text reads "errors during shutdown: [failed to shutdown plugin 3: ...
  // failed to shutdown plugin 8: ...]", with a space between the entries.
  if (!collected.empty()) return Fail(Errorf("errors during shutdown: [%s]", collected));
  return {};
}

// Stores how to reach the running process, replacing what was saved before. Unloading the plugin
// removes it again, so save while it is loaded.
Status PluginManager::SaveReattachConfig(uint64_t plugin_id) {
  std::unique_lock lock(mu_);
  auto it = loaded_plugins_.find(plugin_id);
  if (it == loaded_plugins_.end() || !it->second->Client) {
    return Fail(Errorf("plugin %d is not loaded", plugin_id));
  }
  std::optional<procplugin::ReattachConfig> config = it->second->Client->ReattachInfo();
  if (!config) return Fail(Errorf("plugin %d does not support reattach", plugin_id));
  reattach_configs_[plugin_id] = std::make_shared<const procplugin::ReattachConfig>(*config);
  logger::Debug().Int("plugin_id", static_cast<int64_t>(plugin_id)).Msg(
      "Reattach config saved for plugin");
  return {};
}

// Connects once, without retries, to a process that is already running and enters it as loaded. It
// is not initialized again and gets no service broker. The config is still read from the row to
// fill the object.
Status PluginManager::ReattachPlugin(uint64_t plugin_id,
                                     const procplugin::ReattachConfig& config) {
  auto already = [&] { return Fail(Errorf("plugin %d is already loaded", plugin_id)); };
  {
    std::shared_lock lock(mu_);
    // An early look that avoids a needless connection. It holds the lock only briefly, so the map
    // is checked again before the entry is made.
    if (loaded_plugins_.contains(plugin_id) || loads_in_flight_.contains(plugin_id)) return already();
  }
  Result<PluginData> row = source_->GetPlugin(plugin_id);
  if (!row) return Fail(Wrap("failed to get plugin from database", row.error()));
  procplugin::ClientConfig client_config;
  // Must match the handshake in CreatePluginClient, as the running process may have been started
  // with that one.
  client_config.handshake = {.protocol_version = 1,
                             .magic_cookie_key = std::string(kMagicCookieKey),
                             .magic_cookie_value = std::string(kMagicCookieValue)};
  client_config.reattach = config;
  auto client = std::make_shared<procplugin::PluginClient>(std::move(client_config));
  if (Status s = client->Connect(Clock::now() + options_.attach_attempt_timeout); !s) {
    client->Kill();
    return Fail(Wrap("failed to connect to plugin", s.error()));
  }
  Result<std::map<std::string, std::string>> parsed = FlattenPluginConfig(row->config);
  if (!parsed) {
    client->Kill();
    return Fail(Wrap("failed to parse plugin config", parsed.error()));
  }
  auto loaded = std::make_shared<LoadedPlugin>();
  loaded->ID = plugin_id;
  loaded->Name = row->name;
  loaded->HookType = row->hook_type;
  loaded->Client = client;
  loaded->GRPCClient = std::make_shared<PontrelPluginClient>(client->Channel(), client->broker());
  loaded->Config = std::move(*parsed);
  loaded->Checksum = row->checksum;
  loaded->IsHealthy = true;
  // Makes StopPlugin skip the shutdown request for this plugin.
  loaded->IsExternal = true;
  {
    std::unique_lock lock(mu_);
    // Another thread may have loaded the plugin while this one was connecting. The entry already
    // there wins and the new client is given up.
    if (loaded_plugins_.contains(plugin_id)) {
      // Released first so that other users of mu_ do not wait for the kill.
      lock.unlock();
      client->Kill();
      return already();
    }
    loaded_plugins_[plugin_id] = loaded;
    reattach_configs_[plugin_id] = std::make_shared<const procplugin::ReattachConfig>(config);
  }
  // Watched like a loaded plugin; the session loop belongs to loading.
  StartInstanceTasks(loaded, 0, false);
  logger::Debug()
      .Int("plugin_id", static_cast<int64_t>(plugin_id))
      .Str("plugin_name", row->name)
      .Msg("Plugin reattached successfully");
  return {};
}

// Null if the plugin is not loaded; this never starts a load.
std::shared_ptr<LoadedPlugin> PluginManager::GetPlugin(uint64_t plugin_id) const {
  std::shared_lock lock(mu_);
  auto it = loaded_plugins_.find(plugin_id);
  return it == loaded_plugins_.end() ? nullptr : it->second;
}

std::vector<uint64_t> PluginManager::LoadedPluginIDs() const {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> ids;
  for (const auto& [id, p] : loaded_plugins_) ids.push_back(id);
  return ids;
}

// Returns a copy, so the caller can read it without a lock while statuses go on changing.
std::map<uint64_t, PluginHealthStatus> PluginManager::GetPluginHealth() const {
  std::shared_lock lock(mu_);
  return plugin_health_;
}


void PluginManager::RefreshIndexIfStale() {
  // Only once an index was built: until then nothing was asked of the
  // stored links, and a record only this manager's callers know of stays.
  const uint64_t index = index_.load(std::memory_order_acquire);
  // All ones marks an index that was never built. Its upper 56 bits do not match an ordinary
  // generation either, so the other readers treat it as stale without a special case.
  if (index == ~uint64_t{0}) return;
  const uint64_t generation = Generation();
  if ((index >> kGenerationShift) != generation) RefreshIndex(generation);
}

// True when there are no records at all. A plugin still loading counts against it just like a
// failed one.
bool PluginManager::IsAllPluginsReady() {
  // A plugin deleted since the last look no longer counts.
  RefreshIndexIfStale();
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : plugin_health_) {
    if (s.Status != PluginStatus::kReady) return false;
  }
  return true;
}

// Counts the health records by status, with the OCI counts running independently of it. One ready,
// cached OCI plugin and one failed local plugin give total 2, ready 1, failed 1, oci 1 and cached
// 1.
std::map<std::string, int64_t> PluginManager::GetPluginHealthSummary() {
  // Every key is set up front, so a count of zero is present in the result and not missing.
  std::map<std::string, int64_t> summary = {
      {"total_plugins", 0},   {"ready_plugins", 0}, {"loading_plugins", 0},
      {"failed_plugins", 0},  {"unknown_plugins", 0}, {"oci_plugins", 0},
      {"cached_oci_plugins", 0}};
  // Has to come before the lock, because a refresh takes mu_ exclusively to prune the records.
  RefreshIndexIfStale();
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : plugin_health_) {
    ++summary["total_plugins"];
    switch (s.Status) {
      case PluginStatus::kReady: ++summary["ready_plugins"]; break;
      case PluginStatus::kLoading: ++summary["loading_plugins"]; break;
      case PluginStatus::kFailed: ++summary["failed_plugins"]; break;
    }
    if (s.IsOCI) ++summary["oci_plugins"];
    if (s.IsCached) ++summary["cached_oci_plugins"];
  }
  return summary;
}

}  // namespace pontrel::plugins
