#pragma once
// CORS response headers for browser clients of the tool endpoints and the
// OAuth protected-resource document.
//
// The allowed origins come from CORS_ALLOWED_ORIGINS (comma-separated,
// entries trimmed), read at every call so that a change takes effect at
// once. No header that allows credentials is ever written.

#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace pontrel::pkg::corsutil {

struct AllowedOrigin {
  std::string origin;  // the Access-Control-Allow-Origin value; empty: none
  bool vary = false;   // the answer depends on the request's Origin
};

// The origin to allow for a request's Origin under the given list: "*"
// without vary when the list is empty or a "*" entry comes first; the
// request's origin as written, with vary, when an entry equals it ignoring
// case; nothing, with vary, otherwise.
AllowedOrigin AllowOrigin(std::string_view request_origin, std::string_view allowed_list);
// The same under CORS_ALLOWED_ORIGINS.
AllowedOrigin AllowOrigin(std::string_view request_origin);

// Sets the CORS headers of an answer: the allowed origin (when any), "Vary:
// Origin" added when the answer varies, the methods, the allowed request
// headers ("Origin, Content-Type, Accept, Authorization" when empty), the
// exposed headers (when given) and a max age of 12 hours.
void SetCORSHeadersFor(platform::http::Headers& headers, std::string_view request_origin,
                       std::string_view methods, std::string_view allowed_headers,
                       std::string_view exposed_headers);

}  // namespace pontrel::pkg::corsutil
