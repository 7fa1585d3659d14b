/*
 * Merges an LLM's optional trigger settings with the defaults into one complete set. Codes pass
 * the same filter whether configured or default, and the set removes duplicates.
 */
#include "models/failover.h"

namespace pontrel::models {
namespace {

bool CanTriggerFailover(int code) { return code == 408 || code == 429 || (code >= 500 && code <= 599); }

}  // namespace

ResolvedFailoverTriggers LLMFailover::EffectiveTriggers() const {
  ResolvedFailoverTriggers resolved;
  auto add_codes = [&resolved](const auto& codes) {
    for (int code : codes) {
      if (CanTriggerFailover(code)) resolved.status_codes.insert(code);
    }
  };
  // The choice is made before filtering: {400, 401} is not empty, so it ends with no codes instead
  // of the defaults.
  if (!triggers || triggers->status_codes.empty()) {
    add_codes(DefaultFailoverStatusCodes);
  } else {
    add_codes(triggers->status_codes);
  }
  if (triggers) {
    resolved.on_timeout = triggers->on_timeout.value_or(true);
    resolved.on_connection_error = triggers->on_connection_error.value_or(true);
    if (triggers->attempt_timeout_seconds > 0) {
      resolved.attempt_timeout_seconds = triggers->attempt_timeout_seconds;
    }
  }
  return resolved;
}

}  // namespace pontrel::models
