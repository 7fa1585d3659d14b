#pragma once
// Canonical request IDs: "req_" and a decimal number that is the current
// Unix time in nanoseconds, or one more than the last ID handed out when
// the clock has not moved on, so that no two requests of a process share
// an ID.
//
// The middleware gives every request a new ID (an incoming "X-Request-ID"
// is replaced), answers it in the "X-Request-ID" response header and leaves
// it in the request's own "X-Request-ID" header, where the handlers behind
// it read it with RequestIDOf.

#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace pontrel::internal::api {

std::string NewRequestID();
platform::http::Middleware RequestIDMiddleware();
// `path` as it may be logged: the segment after "/api/v1/tokens/" names a
// token and is replaced by "[REDACTED]".
std::string RedactPathForLog(std::string_view path);

// The ID the middleware gave this request (empty before it ran).
std::string_view RequestIDOf(const platform::http::Request& request);

}  // namespace pontrel::internal::api
