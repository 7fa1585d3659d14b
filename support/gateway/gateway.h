#pragma once
// The API gateway module's start-up values. Nothing in the gateway reads
// them; building them has two lasting effects: the level of `log` is read
// from NORQ_LOGLEVEL, and the ten regular-expression caches each register
// a sweep every 300 s on the process's SweepTimer.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "support/gateway/http_client.h"
#include "support/gateway/log.h"
#include "support/gateway/repository.h"
#include "support/gateway/template_funcs.h"

namespace pontrel::support::gateway {

// A regular-expression result cache: a TTL cache and its settings.
struct RegexCache {
  std::unique_ptr<Repository> cache;
  bool isEnabled = true;
  std::chrono::seconds ttl{60};  // default lifetime of an entry
};

inline constexpr int64_t kRegexCacheSweepS = 300;

// The texts of ErrRedisIsDown and ErrStorageConn.
inline constexpr std::string_view kErrRedisIsDownText =
    "storage: Redis is either down or was not configured";

struct Module {
  Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Text format, time stamps "Mar 07 14:05:09", level from NORQ_LOGLEVEL.
  Logger log{LogFormat::kText, LogLevelFromEnv()};
  // Message text only; level info.
  Logger rawLog{LogFormat::kRaw, LogLevel::kInfo};
  std::map<std::string, std::string, std::less<>> translations;  // never filled
  std::array<RegexCache, 10> regex_caches;
  Template tmpl;  // the module's `Template`
  HttpClient httpClient;
  std::map<std::string, std::string, std::less<>> eventMap;
  Error ErrRedisIsDown;
  // ErrRedisIsDown wrapped under "Error trying to get singleton instance: ".
  Error ErrStorageConn;
};

// Builds the module on the first call (thread-safe) and returns it.
Module& Init();

// True when `error` is ErrRedisIsDown or wraps it.
bool IsRedisDown(const Error& error);

}  // namespace pontrel::support::gateway
