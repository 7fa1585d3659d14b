#pragma once
// Reading an upstream HTTP status out of a failed vendor call, for the
// failover classification.

#include <optional>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::proxy::openai {

// The status a provider error code stands for ("rate_limit" is 429,
// "timeout" 504, ...); nullopt for a code without one.
std::optional<int> StatusOfProviderErrorCode(std::string_view code);

struct UpstreamStatus {
  int status = 0;
  bool found = false;
};

// The status named in the error's text ("status code: 503", "Error 404"),
// when it lies in 400..599; otherwise `fallback`, not found.
UpstreamStatus UpstreamStatusFromError(const Error* error, int fallback);

// A Bedrock call's HTTP status when it lies in 400..599, else `fallback`.
int BedrockErrorStatus(int http_status, int fallback);

}  // namespace pontrel::proxy::openai
