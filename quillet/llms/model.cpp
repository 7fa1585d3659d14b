/*
 * Runs a single prompt through a Model by wrapping it as a one-message chat, folds call options
 * into one record, and gives ProviderError its text, matching and chainable setters.
 */
#include "quillet/llms/model.h"

#include <utility>

#include "platform/text/format.h"

namespace pontrel::quillet::llms {

boost::asio::awaitable<Result<std::string>> GenerateFromSinglePrompt(
    Model& model, std::string prompt, std::vector<CallOption> options) {
  std::vector<MessageContent> messages;
  messages.push_back(TextMessage(std::string(kRoleHuman), std::move(prompt)));
  Result<ContentResponse> response =
      co_await model.GenerateContent(std::move(messages), std::move(options));
  if (!response) co_return Fail(response.error());
  // front() on an empty vector is undefined, so this check has to come before the return below.
  if (response->choices.empty()) co_return Fail("empty response from model");
  co_return std::move(response->choices.front().content);
}

CallOptions ApplyCallOptions(const std::vector<CallOption>& options) {
  CallOptions out;
  for (const CallOption& option : options) {
    // An empty option is skipped instead of being called.
    if (option) option(out);
  }
  return out;
}

std::string ProviderError::Text() const {
  if (!provider.empty()) return platform::text::Sprintf("%s: %s: %s", provider, code, message);
  return platform::text::Sprintf("%s: %s", code, message);
}

bool ProviderError::Is(const ProviderError& other) const { return code == other.code; }

// Only two codes have a counterpart here: a "rate_limit" error, for instance, matches no target.
// The stored cause is not consulted.
bool ProviderError::Is(const Error& target) const {
  if (code == kErrorTimeout) return target.Is(ErrorKind::kDeadlineExceeded);
  if (code == kErrorCanceled) return target.Is(ErrorKind::kCanceled);
  return false;
}

ProviderError& ProviderError::WithCause(Error error) {
  cause = std::move(error);
  return *this;
}

// Setting a key again replaces its earlier value.
ProviderError& ProviderError::WithDetail(std::string key, boost::json::value value) {
  details[std::move(key)] = std::move(value);
  return *this;
}

}  // namespace pontrel::quillet::llms
