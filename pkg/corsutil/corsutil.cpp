/*
 * Decides which origin a response may name and writes the CORS headers from that decision. The
 * list is walked from left to right and the first entry that settles the matter ends the walk, so
 * the order of entries counts. SetCORSHeadersFor takes the list from the environment through the
 * one-argument AllowOrigin, then fills in the remaining headers.
 */
#include "pkg/corsutil/corsutil.h"

#include <cstdlib>

#include "platform/text/strings.h"

namespace pontrel::pkg::corsutil {

AllowedOrigin AllowOrigin(std::string_view request_origin, std::string_view allowed_list) {
  if (allowed_list.empty()) return {"*", false};
  while (true) {
    size_t comma = allowed_list.find(',');
    // Without a comma the count is npos, which substr cuts to the rest of the text, so the last
    // entry needs no special case.
    std::string_view entry = platform::text::TrimSpace(allowed_list.substr(0, comma));
    if (entry == "*") return {"*", false};
    if (!entry.empty() && !request_origin.empty() &&
        platform::text::EqualFold(entry, request_origin)) {
      return {std::string(request_origin), true};
    }
    if (comma == std::string_view::npos) break;
    allowed_list.remove_prefix(comma + 1);
  }
  // A refusal also depends on the request's origin, so vary is set though no origin is given.
  return {"", true};
}

AllowedOrigin AllowOrigin(std::string_view request_origin) {
  const char* list = std::getenv("CORS_ALLOWED_ORIGINS");
  return AllowOrigin(request_origin, list == nullptr ? std::string_view{} : std::string_view(list));
}

void SetCORSHeadersFor(platform::http::Headers& headers, std::string_view request_origin,
                       std::string_view methods, std::string_view allowed_headers,
                       std::string_view exposed_headers) {
  AllowedOrigin allowed = AllowOrigin(request_origin);
  if (!allowed.origin.empty()) headers.Set("Access-Control-Allow-Origin", allowed.origin);
  // Add instead of Set, so that Vary values written earlier by others remain.
  if (allowed.vary) headers.Add("Vary", "Origin");
  headers.Set("Access-Control-Allow-Methods", methods);
  headers.Set("Access-Control-Allow-Headers",
              allowed_headers.empty() ? "Origin, Content-Type, Accept, Authorization"
                                      : allowed_headers);
  if (!exposed_headers.empty()) headers.Set("Access-Control-Expose-Headers", exposed_headers);
  // In seconds: 12 * 3600 = 43200.
  headers.Set("Access-Control-Max-Age", "43200");
}

}  // namespace pontrel::pkg::corsutil
