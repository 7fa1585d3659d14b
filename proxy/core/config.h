#pragma once
// The proxy's settings, fixed when the proxy is built.

#include <chrono>
#include <cstdint>
#include <string>

namespace pontrel::proxy::core {

struct Config {
  // Port of the listener that serves the proxy: the target of the loopback
  // calls of the OpenAI-compatible routes.
  int Port = 8080;
  // Whether that listener speaks TLS (the loopback calls' scheme).
  bool TLSEnabled = false;
  // Limit of one vendor call, body included; zero or less means 300 s.
  std::chrono::nanoseconds LLMTimeout{0};
  std::chrono::nanoseconds ServerReadTimeout{0};
  std::chrono::nanoseconds ServerWriteTimeout{0};
  std::chrono::nanoseconds ServerIdleTimeout{0};
  int64_t DatasourceMaxBodyBytes = 0;
  int DatasourceMaxResults = 0;
  int DatasourceMaxEmbedTexts = 0;
  // Base path of the unified OpenAI-compatible router; normalised, "/v1"
  // when empty or invalid.
  std::string UnifiedRouterBasePath;
  bool DisableUnifiedRouter = false;
  // Largest request body the /llm routes accept; zero or less means 10 MiB.
  // Unified-router requests reach /llm/call over the loopback, so this
  // must not be below that router's own limit.
  int64_t LLMMaxBodyBytes = 0;
  // Longest a response hook may take per call before it is skipped, and
  // the bound of an end-of-stream task.
  std::chrono::milliseconds ResponseHookTimeout{30'000};
  // How long an API token let in stays let in without a database lookup
  // (changes made in this process end it at once); zero looks every
  // token up on every request.
  std::chrono::milliseconds CredentialCacheTTL{5'000};
};

// The vendor-call limit in effect for `config`.
inline std::chrono::nanoseconds EffectiveLLMTimeout(const Config& config) {
  return config.LLMTimeout >= std::chrono::nanoseconds(1) ? config.LLMTimeout
                                                           : std::chrono::seconds(300);
}
inline int64_t EffectiveLLMMaxBodyBytes(const Config& config) {
  return config.LLMMaxBodyBytes > 0 ? config.LLMMaxBodyBytes : int64_t{10} << 20;
}

}  // namespace pontrel::proxy::core
