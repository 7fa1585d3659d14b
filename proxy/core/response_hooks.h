#pragma once
// Response hooks: code that sees a vendor's whole answer before the client
// does (and may change its headers and body), and is told when a stream
// has ended. The plugin runtime's "on_response" plugins reach the proxy
// through one such hook.
//
// The manager runs its hooks in order; a failing hook is logged and
// skipped and changes nothing, and each later hook sees what the earlier
// ones produced. Every hook call is bounded by the manager's deadline, so a
// hook that never answers cannot hold an answer forever.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"

namespace pontrel::proxy::core {

using HeaderMap = std::map<std::string, std::string>;

// Who an answer belongs to.
struct PluginContext {
  std::string RequestID;
  std::string LLMSlug;  // the LLM's name
  uint64_t LLMID = 0;
  uint64_t AppID = 0;
  uint64_t UserID = 0;
  std::map<std::string, std::string> Metadata;
};

struct HeadersRequest {
  HeaderMap Headers;
  std::shared_ptr<const PluginContext> Context;
};
struct HeadersResponse {
  bool Modified = false;
  HeaderMap Headers;
};
struct ResponseWriteRequest {
  std::string Body;
  HeaderMap Headers;
  std::shared_ptr<const PluginContext> Context;
};
struct ResponseWriteResponse {
  bool Modified = false;
  std::string Body;
  HeaderMap Headers;
};
struct StreamCompleteRequest {
  std::string AccumulatedResponse;
  HeaderMap Headers;
  int StatusCode = 0;
  std::shared_ptr<const PluginContext> Context;
  int ChunkCount = 0;
  std::string RequestBody;
};
struct StreamCompleteResponse {
  bool Handled = false;
  bool Cached = false;
  std::string ErrorMessage;
};

class ResponseHook {
 public:
  virtual ~ResponseHook() = default;
  virtual std::string GetName() const = 0;
  virtual boost::asio::awaitable<Result<ResponseWriteResponse>> OnBeforeWrite(
      const ResponseWriteRequest& request) = 0;
  virtual boost::asio::awaitable<Result<HeadersResponse>> OnBeforeWriteHeaders(
      const HeadersRequest& request) = 0;
  virtual boost::asio::awaitable<Result<StreamCompleteResponse>> OnStreamComplete(
      const StreamCompleteRequest& request) = 0;
  // True for a hook that leaves every answer as it is (each call answers
  // "not modified" at once): the manager then does not call it.
  virtual bool PassesThrough() const { return false; }
};

class ResponseHookManager {
 public:
  virtual ~ResponseHookManager() = default;
  virtual boost::asio::awaitable<Result<ResponseWriteResponse>> ExecuteOnBeforeWrite(
      const ResponseWriteRequest& request) = 0;
  virtual boost::asio::awaitable<Result<HeadersResponse>> ExecuteOnBeforeWriteHeaders(
      const HeadersRequest& request) = 0;
  virtual boost::asio::awaitable<Result<StreamCompleteResponse>> ExecuteOnStreamComplete(
      const StreamCompleteRequest& request) = 0;
  // True when no hook would change an answer: running them can be skipped.
  virtual bool PassesThrough() const { return false; }
};

// The manager the proxy installs. Hooks are added before serving and only
// read afterwards.
class DefaultResponseHookManager final : public ResponseHookManager {
 public:
  explicit DefaultResponseHookManager(
      std::chrono::milliseconds hook_timeout = std::chrono::seconds(30))
      : hook_timeout_(hook_timeout) {}

  void AddHook(std::shared_ptr<ResponseHook> hook) { hooks_.push_back(std::move(hook)); }
  bool HasHooks() const { return !hooks_.empty(); }

  boost::asio::awaitable<Result<ResponseWriteResponse>> ExecuteOnBeforeWrite(
      const ResponseWriteRequest& request) override;
  boost::asio::awaitable<Result<HeadersResponse>> ExecuteOnBeforeWriteHeaders(
      const HeadersRequest& request) override;
  boost::asio::awaitable<Result<StreamCompleteResponse>> ExecuteOnStreamComplete(
      const StreamCompleteRequest& request) override;
  bool PassesThrough() const override;

 private:
  std::chrono::milliseconds hook_timeout_;
  std::vector<std::shared_ptr<ResponseHook>> hooks_;
};

}  // namespace pontrel::proxy::core
