/*
 * Derives an HTTP status from a failed vendor call in three independent ways: from a provider
 * error code by table, from the error's text by pattern, or from a status already at hand. The
 * last two accept only 400 to 599 and otherwise return the caller's fallback.
 */
#include "proxy/openai/upstream_status.h"

#include <array>
#include <string>

#include "platform/regex/regex.h"

namespace pontrel::proxy::openai {
namespace {

// Compiled once; shared read-only by every request.
const std::array<platform::regex::Regex, 2>& UpstreamStatusPatterns() {
  static const std::array<platform::regex::Regex, 2> patterns = {
      platform::regex::Regex::MustCompile(R"(status(?: code)?:?\s*(\d{3}))"),
      platform::regex::Regex::MustCompile(R"(\bError (\d{3})\b)"),
  };
  return patterns;
}

}  // namespace

std::optional<int> StatusOfProviderErrorCode(std::string_view code) {
  struct Row {
    std::string_view code;
    int status;
  };
  static constexpr Row kTable[] = {
      {"timeout", 504},         {"rate_limit", 429},         {"token_limit", 400},
      {"authentication", 401},  {"content_filter", 400},     {"quota_exceeded", 429},
      {"invalid_request", 400}, {"not_implemented", 501},    {"resource_not_found", 404},
      {"provider_unavailable", 503},
  };
  // The match is exact and case-sensitive.
  for (const Row& r : kTable) {
    if (r.code == code) return r.status;
  }
  return std::nullopt;
}

UpstreamStatus UpstreamStatusFromError(const Error* error, int fallback) {
  if (error == nullptr) return {fallback, false};
  const std::string& text = error->message();
  for (const platform::regex::Regex& re : UpstreamStatusPatterns()) {
    std::vector<std::string> m = re.FindStringSubmatch(text);
    // A match yields the whole text and the captured digits, so fewer than two entries means no
    // match.
    if (m.size() < 2) continue;
    // Cannot throw, as the patterns capture exactly three digits. An out-of-range value moves on
    // to the next pattern: "status: 200, Error 503" gives 503.
    int status = std::stoi(m[1]);
    if (status >= 400 && status <= 599) return {status, true};
  }
  return {fallback, false};
}

int BedrockErrorStatus(int http_status, int fallback) {
  return http_status >= 400 && http_status <= 599 ? http_status : fallback;
}

}  // namespace pontrel::proxy::openai
