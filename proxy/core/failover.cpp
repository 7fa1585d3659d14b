/*
 * Tells the gateway's own fallback hops from other requests and draws a marker, an access decision
 * and log fields from them. ParseFailoverMarker and FailoverGrantsAccess both check the token
 * before they look the origin up, so hop headers without it lead to no lookup. ApplyFailoverMarker
 * works from the request context instead, where the marker must already have been placed.
 */
#include "proxy/core/failover.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <span>

#include "platform/encoding/hex.h"

namespace pontrel::proxy::core {

std::string NewFailoverToken() {
  unsigned char bytes[32];
  // RAND_bytes returns 1 only on success. After a failure the buffer cannot be relied on to hold
  // random bytes, so no token is made from it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::cerr << "failover: cannot generate token: random source failed\n";
    std::abort();
  }
  return platform::encoding::HexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

bool TokenMatches(const platform::http::Request& r, std::string_view token) {
  std::string_view presented = r.headers.Get(kFailoverTokenHeader);
  // Equal sizes are needed before the loop, which indexes both texts with the same i.
  if (presented.empty() || token.empty() || presented.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    // Differences are gathered over the whole length instead of stopping at the first, so the time
    // taken does not show how many leading characters agree.
    diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
  }
  return diff == 0;
}

std::optional<FailoverMarker> ParseFailoverMarker(const platform::http::Request& r,
                                                  std::string_view token, const LLMLookup& llms) {
  if (!TokenMatches(r, token)) return std::nullopt;
  auto origin = llms(r.headers.Get(kFailoverOriginHeader));
  if (origin == nullptr) return std::nullopt;
  std::string_view attempt_text = r.headers.Get(kFailoverAttemptHeader);
  int64_t attempt = 0;
  auto [end, ec] =
      std::from_chars(attempt_text.data(), attempt_text.data() + attempt_text.size(), attempt);
  // The whole text must be the number: "2" gives 2, while "2x" stops early, an empty text or one
  // beyond int64_t sets ec, and "0" or "-1" parses but is not positive.
  if (ec != std::errc() || end != attempt_text.data() + attempt_text.size() || attempt <= 0) {
    return std::nullopt;
  }
  return FailoverMarker{origin->id, attempt};
}

bool FailoverGrantsAccess(const platform::http::Request& r, std::string_view token,
                          const LLMLookup& llms, const models::App* app,
                          const models::LLM* target) {
  if (app == nullptr || target == nullptr || !TokenMatches(r, token)) return false;
  auto origin = llms(r.headers.Get(kFailoverOriginHeader));
  // A hop whose target is its own origin gets no grant from here.
  if (origin == nullptr || origin->id == target->id) return false;
  bool app_has_origin = false;
  for (const models::LLM& l : app->llms) {
    if (l.id == origin->id) {
      app_has_origin = true;
      break;
    }
  }
  if (!app_has_origin) return false;
  for (const models::LLMFailoverTarget& t : origin->failover.targets) {
    if (t.llm_id == target->id) return true;
  }
  return false;
}

bool IsFailoverHeader(std::string_view name) {
  return platform::http::HeaderNameEqual(name, kFailoverOriginHeader) ||
         platform::http::HeaderNameEqual(name, kFailoverAttemptHeader) ||
         platform::http::HeaderNameEqual(name, kFailoverTokenHeader);
}

void ApplyFailoverMarker(models::ProxyLog& log, const platform::http::ContextValues& context) {
  const FailoverMarker* m = context.Get<FailoverMarker>(kFailoverMarkerKey);
  // An attempt of 0 is the marker's default, so such a marker leaves the log's fields untouched.
  if (m == nullptr || m->attempt <= 0) return;
  log.FailoverFromLLMID = m->from_llm_id;
  log.FailoverAttempt = m->attempt;
}

}  // namespace pontrel::proxy::core
