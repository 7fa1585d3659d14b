/*
 * Builds the module's start-up values once per process and recognises its Redis-down error by
 * walking the chain of causes.
 */
#include "support/gateway/gateway.h"

namespace pontrel::support::gateway {

// The initializer of ErrStorageConn reads ErrRedisIsDown, so ErrRedisIsDown must stay declared
// before it.
Module::Module()
    : tmpl(NewTemplate()),
      eventMap{{"RateLimitSmoothingUp", "Rate limit increased with smoothing"},
               {"RateLimitSmoothingDown", "Rate limit decreased with smoothing"}},
      ErrRedisIsDown(std::string(kErrRedisIsDownText), ErrorKind::kUnavailable),
      ErrStorageConn(WrapWithText(
          "Error trying to get singleton instance: " + ErrRedisIsDown.message(), ErrRedisIsDown)) {
  for (RegexCache& c : regex_caches) c.cache = New(c.ttl.count(), kRegexCacheSweepS);
}

Module& Init() {
  static Module module;
  return module;
}

bool IsRedisDown(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    // Only the innermost error is compared, so the same text on an error that has a cause does not
    // match.
    if (e->cause() == nullptr && e->message() == kErrRedisIsDownText) return true;
  }
  return false;
}

}  // namespace pontrel::support::gateway
