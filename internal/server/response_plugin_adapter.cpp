/*
 * Turns the proxy's response hooks into synchronous gRPC calls to plugins. Each hook looks up the
 * plugins for the request's LLM, copies the proxy's data into protobuf messages, calls the plugins
 * in list order and folds their replies into one proxy response. The two before-write hooks feed
 * each plugin's result into the next request, while stream completion sends every plugin the same
 * message and merges the replies. The loops run inside RunBlocking because the stub calls block.
 * The adapter keeps nothing between calls except its pointer to the plugin manager.
 */
#include "internal/server/response_plugin_adapter.h"

#include <grpcpp/client_context.h>

#include "logger/logger.h"
#include "platform/async/run_blocking.h"
#include "plugins/plugin_manager.h"
#include "plugins/pontrel_plugin_client.h"

namespace pontrel::internal::server {
namespace {

namespace core = proxy::core;
using platform::async::RunBlocking;
using PluginList = std::vector<std::shared_ptr<plugins::LoadedPlugin>>;

// Takes a reference, so callers test the proxy's context pointer for null first and leave the
// message's context unset when there is none.
plugin::PluginContext ToMessage(const core::PluginContext& c) {
  plugin::PluginContext m;
  m.set_request_id(c.RequestID);
  m.set_llm_id(static_cast<uint32_t>(c.LLMID));
  m.set_llm_slug(c.LLMSlug);
  m.set_app_id(static_cast<uint32_t>(c.AppID));
  m.set_user_id(static_cast<uint32_t>(c.UserID));
  for (const auto& [k, v] : c.Metadata) (*m.mutable_metadata())[k] = v;
  return m;
}

class GRPCResponsePluginAdapter final : public core::ResponseHook {
 public:
  explicit GRPCResponsePluginAdapter(std::shared_ptr<plugins::PluginManager> plugins)
      : plugins_(std::move(plugins)) {
    logger::Debug().Msg(
        "gRPC response plugin adapter initialized - will use plugin manager for caching");
  }

  std::string GetName() const override { return "grpc-response-plugin-adapter"; }

  // Asks about the hook kind in general, not about one LLM. A false result can therefore still
  // lead to a hook call that finds an empty list for its own LLM, which the hooks handle by
  // returning early.
  bool PassesThrough() const override {
    return plugins_ == nullptr || !plugins_->MayHaveHookKind(plugins::interfaces::kOnResponseBit);
  }

  boost::asio::awaitable<Result<core::HeadersResponse>> OnBeforeWriteHeaders(
      const core::HeadersRequest& request) override {
    // Without a context the lookup uses LLM id 0.
    const uint64_t llm_id = request.Context ? request.Context->LLMID : 0;
    logger::Debug().Uint("llm_id", llm_id).Msg("OnBeforeWriteHeaders called via adapter");
    // The lambda captures by reference, so the caller must keep request alive until the co_await
    // has finished; llm_id lives in the coroutine frame. It returns a plain response rather than a
    // Result, so a failed lookup or plugin call never becomes an error for the proxy.
    co_return co_await RunBlocking([&]() -> core::HeadersResponse {
      Result<PluginList> list = Plugins(llm_id, "ℹ️ No response plugins configured for LLM");
      // A failed lookup is handled like an empty list, and must be tested first because list may
      // only be dereferenced when it holds a value. The request's headers are filled in even
      // though nothing was modified.
      if (!list || list->empty()) return {.Modified = false, .Headers = request.Headers};
      logger::Debug()
          .Uint("llm_id", llm_id)
          .Int("plugin_count", static_cast<int64_t>(list->size()))
          .Msg("📝 Executing response plugins (OnBeforeWriteHeaders)");
      core::HeadersResponse out{.Modified = false, .Headers = request.Headers};
      for (const auto& p : *list) {
        plugin::HeadersRequest req;
        // Reading out.Headers instead of request.Headers is what chains the plugins: a header
        // added by the first one is in the message to the second.
        for (const auto& [k, v] : out.Headers) (*req.mutable_headers())[k] = v;
        if (request.Context) *req.mutable_context() = ToMessage(*request.Context);
        // gRPC allows a ClientContext to be used for one call only, so each plugin gets a new one.
        grpc::ClientContext ctx;
        Deadline(ctx);
        plugin::HeadersResponse resp;
        grpc::Status s = p->GRPCClient->Stub().OnBeforeWriteHeaders(&ctx, req, &resp);
        if (!s.ok()) {
          logger::Error().Str("error", s.error_message()).Str("plugin_name", p->Name).Msg(
              "gRPC OnBeforeWriteHeaders failed");
          // Leaves out as the previous plugin left it: if the second of three plugins fails, the
          // third receives the first one's headers.
          continue;
        }
        if (resp.modified()) {
          out.Modified = true;
          // The reply replaces the whole header set instead of merging into it, so a plugin that
          // reports a change must also return the headers it wants to keep.
          out.Headers = core::HeaderMap(resp.headers().begin(), resp.headers().end());
        }
        logger::Debug().Str("plugin_name", p->Name).Bool("modified", resp.modified()).Msg(
            "OnBeforeWriteHeaders executed");
      }
      return out;
    });
  }

  boost::asio::awaitable<Result<core::ResponseWriteResponse>> OnBeforeWrite(
      const core::ResponseWriteRequest& request) override {
    const uint64_t llm_id = request.Context ? request.Context->LLMID : 0;
    logger::Debug().Uint("llm_id", llm_id).Msg("OnBeforeWrite called via adapter");
    co_return co_await RunBlocking([&]() -> core::ResponseWriteResponse {
      Result<PluginList> list =
          Plugins(llm_id, "ℹ️ No response plugins configured for LLM (OnBeforeWrite)");
      if (!list || list->empty()) {
        return {.Modified = false, .Body = request.Body, .Headers = request.Headers};
      }
      logger::Debug()
          .Uint("llm_id", llm_id)
          .Int("plugin_count", static_cast<int64_t>(list->size()))
          .Msg("📝 Executing response plugins (OnBeforeWrite)");
      core::ResponseWriteResponse out{.Modified = false, .Body = request.Body, .Headers = request.Headers};
      for (const auto& p : *list) {
        plugin::ResponseWriteRequest req;
        // Body and headers both come from out, so each plugin works on the answer as the earlier
        // ones changed it.
        req.set_body(out.Body);
        for (const auto& [k, v] : out.Headers) (*req.mutable_headers())[k] = v;
        req.set_is_stream_chunk(false);
        if (request.Context) *req.mutable_context() = ToMessage(*request.Context);
        grpc::ClientContext ctx;
        Deadline(ctx);
        plugin::ResponseWriteResponse resp;
        grpc::Status s = p->GRPCClient->Stub().OnBeforeWrite(&ctx, req, &resp);
        if (!s.ok()) {
          logger::Error().Str("error", s.error_message()).Str("plugin_name", p->Name).Msg(
              "gRPC OnBeforeWrite failed");
          continue;
        }
        // Body and headers are replaced together. A plugin that changes only the body must still
        // send back the headers, and one that changes only a header must send back the body.
        if (resp.modified()) {
          out.Modified = true;
          out.Body = resp.body();
          out.Headers = core::HeaderMap(resp.headers().begin(), resp.headers().end());
        }
        logger::Debug()
            .Str("plugin_name", p->Name)
            .Bool("modified", resp.modified())
            .Int("body_len", static_cast<int64_t>(resp.body().size()))
            .Msg("OnBeforeWrite executed");
      }
      return out;
    });
  }

  boost::asio::awaitable<Result<core::StreamCompleteResponse>> OnStreamComplete(
      const core::StreamCompleteRequest& request) override {
    const uint64_t llm_id = request.Context ? request.Context->LLMID : 0;
    logger::Debug().Uint("llm_id", llm_id).Int("chunk_count", request.ChunkCount).Msg(
        "OnStreamComplete called via adapter");
    co_return co_await RunBlocking([&]() -> core::StreamCompleteResponse {
      Result<PluginList> list =
          Plugins(llm_id, "ℹ️ No response plugins configured for LLM (OnStreamComplete)");
      core::StreamCompleteResponse out;
      if (!list || list->empty()) return out;
      logger::Debug()
          .Uint("llm_id", llm_id)
          .Int("plugin_count", static_cast<int64_t>(list->size()))
          .Int("response_size", static_cast<int64_t>(request.AccumulatedResponse.size()))
          .Msg("📝 Executing response plugins (OnStreamComplete)");
      // Built once, before the loop, because no reply here changes what the next plugin is sent;
      // the accumulated response is thus copied into a message a single time.
      plugin::StreamCompleteRequest req;
      req.set_accumulated_response(request.AccumulatedResponse);
      for (const auto& [k, v] : request.Headers) (*req.mutable_headers())[k] = v;
      req.set_status_code(request.StatusCode);
      req.set_chunk_count(request.ChunkCount);
      req.set_request_body(request.RequestBody);
      if (request.Context) *req.mutable_context() = ToMessage(*request.Context);
      for (const auto& p : *list) {
        grpc::ClientContext ctx;
        Deadline(ctx);
        plugin::StreamCompleteResponse resp;
        grpc::Status s = p->GRPCClient->Stub().OnStreamComplete(&ctx, req, &resp);
        if (!s.ok()) {
          logger::Error().Str("error", s.error_message()).Str("plugin_name", p->Name).Msg(
              "gRPC OnStreamComplete failed");
          continue;
        }
        // Flags add up over the plugins and the first non-empty error message is kept. If one
        // plugin replies handled, a second replies cached with error "a" and a third replies with
        // error "b", the result is handled, cached and "a". A failed gRPC call adds nothing to it.
        if (resp.handled()) out.Handled = true;
        if (resp.cached()) out.Cached = true;
        if (out.ErrorMessage.empty()) out.ErrorMessage = resp.error_message();
        logger::Debug()
            .Str("plugin_name", p->Name)
            .Bool("handled", resp.handled())
            .Bool("cached", resp.cached())
            .Msg("OnStreamComplete executed");
      }
      return out;
    });
  }

 private:
  // The LLM's response plugins; one that cannot be loaded is left out
  // (logged by the manager) rather than silencing the others.
  Result<PluginList> Plugins(uint64_t llm_id, std::string_view none_message) const {
    // Having no manager gives an empty list without a log line; none_message is kept for an LLM
    // that was looked up and has no plugins.
    if (plugins_ == nullptr) return PluginList{};
    Result<PluginList> list =
        plugins_->GetAvailablePluginsForLLM(llm_id, plugins::interfaces::kHookOnResponse);
    if (!list) {
      logger::Error().Err(list.error()).Uint("llm_id", llm_id).Msg(
          "Failed to get response plugins for LLM");
    } else if (list->empty()) {
      logger::Debug().Uint("llm_id", llm_id).Msg(none_message);
    }
    return list;
  }

  // Needs a manager, which holds because it is called only while looping over a non-empty list,
  // and Plugins returns an empty one when there is no manager. The deadline is a fixed point in
  // time computed for each call, so a slow plugin does not shorten the next one's share: with a
  // timeout of 5 seconds, three plugins may take about 15.
  void Deadline(grpc::ClientContext& ctx) const {
    ctx.set_deadline(std::chrono::system_clock::now() + plugins_->CallTimeout());
  }

  std::shared_ptr<plugins::PluginManager> plugins_;
};

}  // namespace

std::shared_ptr<core::ResponseHook> NewGRPCResponsePluginAdapter(
    std::shared_ptr<plugins::PluginManager> plugins) {
  return std::make_shared<GRPCResponsePluginAdapter>(std::move(plugins));
}

}  // namespace pontrel::internal::server
