/*
 * Runs the response hooks one after another and merges what they return. For headers and body, a
 * running result starts as a copy of the request and feeds the next hook; for stream completion
 * the hooks get the same request and their flags are combined. An error from a hook is logged and
 * left out, so the caller gets a result even when every hook returned one.
 */
#include "proxy/core/response_hooks.h"

#include <algorithm>

#include "logger/logger.h"
#include "proxy/core/with_deadline.h"

namespace pontrel::proxy::core {

// An empty list counts as passing through, because all_of is true for no elements.
bool DefaultResponseHookManager::PassesThrough() const {
  return std::all_of(hooks_.begin(), hooks_.end(),
                     [](const std::shared_ptr<ResponseHook>& h) { return h->PassesThrough(); });
}

boost::asio::awaitable<Result<HeadersResponse>> DefaultResponseHookManager::ExecuteOnBeforeWriteHeaders(
    const HeadersRequest& request) {
  HeadersResponse result{false, request.Headers};
  for (const std::shared_ptr<ResponseHook>& hook : hooks_) {
    if (hook->PassesThrough()) continue;
    // This request stays in the coroutine frame across the await, which matters because the hook
    // takes it by reference.
    HeadersRequest each{result.Headers, request.Context};
    Result<HeadersResponse> answer =
        co_await WithDeadline(hook->OnBeforeWriteHeaders(each), hook_timeout_);
    if (!answer) {
      logger::PrintLinef("Response header hook %s failed: %v", hook->GetName(),
                         answer.error().message());
      continue;
    }
    if (answer->Modified) {
      // Stays true once set, even if later hooks leave the headers alone.
      result.Modified = true;
      result.Headers = std::move(answer->Headers);
    }
  }
  co_return result;
}

boost::asio::awaitable<Result<ResponseWriteResponse>> DefaultResponseHookManager::ExecuteOnBeforeWrite(
    const ResponseWriteRequest& request) {
  ResponseWriteResponse result{false, request.Body, request.Headers};
  for (const std::shared_ptr<ResponseHook>& hook : hooks_) {
    if (hook->PassesThrough()) continue;
    ResponseWriteRequest each{result.Body, result.Headers, request.Context};
    Result<ResponseWriteResponse> answer =
        co_await WithDeadline(hook->OnBeforeWrite(each), hook_timeout_);
    if (!answer) {
      logger::PrintLinef("Response body hook %s failed: %v", hook->GetName(),
                         answer.error().message());
      continue;
    }
    // Body and headers are replaced together, so a hook that changes only the body must return the
    // headers too.
    if (answer->Modified) result = std::move(*answer);
  }
  co_return result;
}

boost::asio::awaitable<Result<StreamCompleteResponse>> DefaultResponseHookManager::ExecuteOnStreamComplete(
    const StreamCompleteRequest& request) {
  StreamCompleteResponse result;
  for (const std::shared_ptr<ResponseHook>& hook : hooks_) {
    if (hook->PassesThrough()) continue;
    Result<StreamCompleteResponse> answer =
        co_await WithDeadline(hook->OnStreamComplete(request), hook_timeout_);
    if (!answer) {
      logger::PrintLinef("Stream complete hook %s failed: %v", hook->GetName(),
                         answer.error().message());
      continue;
    }
    result.Handled = result.Handled || answer->Handled;
    result.Cached = result.Cached || answer->Cached;
    // The first non-empty message is kept and later ones are dropped.
    if (result.ErrorMessage.empty()) result.ErrorMessage = answer->ErrorMessage;
  }
  co_return result;
}

}  // namespace pontrel::proxy::core
