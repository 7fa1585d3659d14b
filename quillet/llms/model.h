#pragma once
// Model: the chat-model interface every vendor's chat model implements, and
// the provider error callers may recognise.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "quillet/llms/call_options.h"
#include "quillet/llms/messages.h"

namespace pontrel::quillet::llms {

// A chat model. Calls are independent; a model may serve several at once.
// Streaming callbacks given in the options run on the calling coroutine's
// executor, in stream order.
class Model {
 public:
  virtual ~Model() = default;
  // One prompt as a "human" message; the first choice's content.
  virtual boost::asio::awaitable<Result<std::string>> Call(std::string prompt,
                                                           std::vector<CallOption> options) = 0;
  virtual boost::asio::awaitable<Result<ContentResponse>> GenerateContent(
      std::vector<MessageContent> messages, std::vector<CallOption> options) = 0;
};

// Call() for every chat model: "empty response from model" when the model
// gives no choice; the model's own error unchanged.
boost::asio::awaitable<Result<std::string>> GenerateFromSinglePrompt(
    Model& model, std::string prompt, std::vector<CallOption> options);

// Applies `options` in order to a fresh record.
CallOptions ApplyCallOptions(const std::vector<CallOption>& options);

// The codes of a provider error.
using ErrorCode = std::string;
inline constexpr std::string_view kErrorAuthentication = "authentication";
inline constexpr std::string_view kErrorRateLimit = "rate_limit";
inline constexpr std::string_view kErrorQuotaExceeded = "quota_exceeded";
inline constexpr std::string_view kErrorTokenLimit = "token_limit";
inline constexpr std::string_view kErrorContentFilter = "content_filter";
inline constexpr std::string_view kErrorInvalidRequest = "invalid_request";
inline constexpr std::string_view kErrorNotImplemented = "not_implemented";
inline constexpr std::string_view kErrorResourceNotFound = "resource_not_found";
inline constexpr std::string_view kErrorProviderUnavailable = "provider_unavailable";
inline constexpr std::string_view kErrorTimeout = "timeout";
inline constexpr std::string_view kErrorCanceled = "canceled";

// A provider error. No chat model here creates one; the type exists so that
// callers can recognise one.
struct ProviderError {
  ErrorCode code;
  std::string message;
  std::string provider;  // may be empty
  std::map<std::string, boost::json::value> details;
  std::optional<Error> cause;

  // "provider: code: message", or "code: message" without a provider.
  std::string Text() const;
  // Same code; or "timeout" against a deadline error, "canceled" against a
  // cancellation (anywhere in the target's chain).
  bool Is(const ProviderError& other) const;
  bool Is(const Error& target) const;
  ProviderError& WithCause(Error error);
  ProviderError& WithDetail(std::string key, boost::json::value value);
};

}  // namespace pontrel::quillet::llms
