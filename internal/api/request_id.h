#pragma once
// Canonical request IDs: "req_" and a decimal number that is the current
// Unix time in nanoseconds, or one more than the last ID handed out when
// the clock has not moved on, so that no two requests of a process share
// an ID.
//
// The middleware gives every request that has none yet a new ID, answers it
// in the "X-Request-ID" response header and keeps it in the request's
// context under "request_id", where the handlers behind it read it with
// RequestIDOf. The request's own headers stay as the client sent them: an
// "X-Request-ID" of the client's is neither trusted nor removed.

#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace pontrel::internal::api {

// The request-context key of the ID.
inline constexpr std::string_view kRequestIDKey = "request_id";

std::string NewRequestID();
platform::http::Middleware RequestIDMiddleware();
// `path` as it may be logged: the segment after "/api/v1/tokens/" names a
// token and is replaced by "[REDACTED]".
std::string RedactPathForLog(std::string_view path);

// The ID the middleware gave this request (empty before it ran).
std::string_view RequestIDOf(const platform::http::Request& request);

}  // namespace pontrel::internal::api
