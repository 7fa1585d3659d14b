#include "internal/server/response_plugin_adapter.h"

#include "logger/logger.h"

namespace pontrel::internal::server {
namespace {

class GRPCResponsePluginAdapter final : public proxy::core::ResponseHook {
 public:
  explicit GRPCResponsePluginAdapter(std::shared_ptr<services::PluginManagerInterface> plugins)
      : plugins_(std::move(plugins)) {
    logger::Debug().Msg(
        "gRPC response plugin adapter initialized - will use plugin manager for caching");
  }

  std::string GetName() const override { return "grpc-response-plugin-adapter"; }
  // No response plugin is handed answers yet: every call below answers
  // "not modified".
  bool PassesThrough() const override { return true; }

  boost::asio::awaitable<Result<proxy::core::HeadersResponse>> OnBeforeWriteHeaders(
      const proxy::core::HeadersRequest& request) override {
    const uint64_t llm_id = request.Context ? request.Context->LLMID : 0;
    logger::Debug().Uint("llm_id", llm_id).Msg("OnBeforeWriteHeaders called via adapter");
    logger::Debug().Uint("llm_id", llm_id).Msg("ℹ️ No response plugins configured for LLM");
    co_return proxy::core::HeadersResponse{.Modified = false, .Headers = request.Headers};
  }

  boost::asio::awaitable<Result<proxy::core::ResponseWriteResponse>> OnBeforeWrite(
      const proxy::core::ResponseWriteRequest& request) override {
    const uint64_t llm_id = request.Context ? request.Context->LLMID : 0;
    logger::Debug().Uint("llm_id", llm_id).Msg("OnBeforeWrite called via adapter");
    logger::Debug()
        .Uint("llm_id", llm_id)
        .Msg("ℹ️ No response plugins configured for LLM (OnBeforeWrite)");
    co_return proxy::core::ResponseWriteResponse{
        .Modified = false, .Body = request.Body, .Headers = request.Headers};
  }

  boost::asio::awaitable<Result<proxy::core::StreamCompleteResponse>> OnStreamComplete(
      const proxy::core::StreamCompleteRequest& request) override {
    const uint64_t llm_id = request.Context ? request.Context->LLMID : 0;
    logger::Debug().Uint("llm_id", llm_id).Msg("OnStreamComplete called via adapter");
    logger::Debug()
        .Uint("llm_id", llm_id)
        .Msg("ℹ️ No response plugins configured for LLM (OnStreamComplete)");
    co_return proxy::core::StreamCompleteResponse{};
  }

 private:
  std::shared_ptr<services::PluginManagerInterface> plugins_;
};

}  // namespace

std::shared_ptr<proxy::core::ResponseHook> NewGRPCResponsePluginAdapter(
    std::shared_ptr<services::PluginManagerInterface> plugins) {
  return std::make_shared<GRPCResponsePluginAdapter>(std::move(plugins));
}

}  // namespace pontrel::internal::server
