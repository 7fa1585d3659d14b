#pragma once
// The proxy's JSON error answer, used by every proxy route that answers a
// failure itself (the OpenAI-shaped routes have their own error object).
//
// Body: {"status":<code>,"message":<text>[,"error":<cause>]} and a line
// feed, Content-Type "application/json"; "error" is left out when the
// cause is empty. A 401 with `challenge` also carries a bearer
// "WWW-Authenticate" challenge naming the protected-resource document.
// Each answer is logged once ("api client error") on the plain stderr log.

#include <string_view>

#include "platform/base/error.h"
#include "platform/http/response_writer.h"

namespace pontrel::proxy::core {

void RespondWithError(platform::http::ResponseWriter& w, int status, std::string_view message,
                      std::string_view cause = {}, bool challenge = false);
inline void RespondWithError(platform::http::ResponseWriter& w, int status,
                             std::string_view message, const Error& cause,
                             bool challenge = false) {
  RespondWithError(w, status, message, cause.message(), challenge);
}

// The body RespondWithError writes.
std::string ErrorReplyBody(int status, std::string_view message, std::string_view cause);

}  // namespace pontrel::proxy::core
