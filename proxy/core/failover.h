#pragma once
// Failover hop markers. A fallback attempt of the OpenAI-compatible chat
// route comes back to this gateway over the loopback carrying hop headers
// that name the origin LLM and the attempt, and prove with the process's
// failover token that the gateway itself sent them. Hop headers without the
// right token are ignored, and none of them ever reaches a vendor.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "models/records.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"

namespace pontrel::proxy::core {

inline constexpr std::string_view kFailoverOriginHeader = "X-Norq-Failover-Origin";
inline constexpr std::string_view kFailoverAttemptHeader = "X-Norq-Failover-Attempt";
inline constexpr std::string_view kFailoverTokenHeader = "X-Norq-Failover-Token";

// Where a request came from when it is a fallback attempt. Kept in the
// request context under a key only the proxy uses.
struct FailoverMarker {
  uint64_t from_llm_id = 0;
  int64_t attempt = 0;  // 1 or more
};
inline constexpr std::string_view kFailoverMarkerKey = "\x01proxy.failover_marker";

// 32 bytes from the system's secure random source as 64 lower-case hex
// characters. Ends the process when the source fails.
std::string NewFailoverToken();

// Finds a loaded LLM by slug (the proxy's GetLLM).
using LLMLookup = std::function<std::shared_ptr<const models::LLM>(std::string_view slug)>;

// The request's token header equals `token` (constant-time compare; an
// empty token on either side never matches).
bool TokenMatches(const platform::http::Request& r, std::string_view token);
// The marker a trusted hop carries: the origin names a loaded LLM and the
// attempt is a positive decimal number.
std::optional<FailoverMarker> ParseFailoverMarker(const platform::http::Request& r,
                                                  std::string_view token, const LLMLookup& llms);
// True only when the hop is trusted, its origin is a loaded LLM other than
// `target`, the app may use the origin, and the origin lists `target`
// among its failover targets.
bool FailoverGrantsAccess(const platform::http::Request& r, std::string_view token,
                          const LLMLookup& llms, const models::App* app,
                          const models::LLM* target);
// True for the name of one of the three hop headers, in any case.
bool IsFailoverHeader(std::string_view name);
// Copies a marker with an attempt above 0 into the proxy log.
void ApplyFailoverMarker(models::ProxyLog& log, const platform::http::ContextValues& context);

}  // namespace pontrel::proxy::core
