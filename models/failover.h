#pragma once
// Failover settings of an LLM: to which other LLMs (and models) a request may
// fail over, and which outcomes of an attempt trigger that.
//
// The JSON form is also the stored form (an LLM row's "failover" column):
//   {"targets":[{"llm_id":2,"model":"gpt-4o"}],
//    "triggers":{"status_codes":[429],"on_timeout":false,...}}
// "triggers" and each of its keys are left out when absent or empty.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/json/fields.h"

namespace pontrel::models {

// The codes that trigger failover when the settings name none.
inline constexpr std::array<int, 6> DefaultFailoverStatusCodes = {408, 429, 500, 502, 503, 504};

struct LLMFailoverTarget {
  uint64_t llm_id = 0;  // the LLM to fail over to
  std::string model;    // the model to ask it for
};
BOOST_DESCRIBE_STRUCT(LLMFailoverTarget, (), (llm_id, model))

struct LLMFailoverTriggers {
  std::vector<int> status_codes;  // empty: the default codes
  std::optional<bool> on_timeout;  // absent: true
  std::optional<bool> on_connection_error;  // absent: true
  int64_t attempt_timeout_seconds = 0;  // 0 or less: no per-attempt limit
};
BOOST_DESCRIBE_STRUCT(LLMFailoverTriggers, (),
                      (status_codes, on_timeout, on_connection_error, attempt_timeout_seconds))
PONTREL_JSON_FIELDS(LLMFailoverTriggers, {"status_codes", kOmitEmpty}, {"on_timeout", kOmitEmpty},
                    {"on_connection_error", kOmitEmpty}, {"attempt_timeout_seconds", kOmitEmpty})

// The triggers in force once the settings' gaps are filled with defaults.
struct ResolvedFailoverTriggers {
  // Only 408, 429 and 500..599 can trigger failover; other configured codes
  // are dropped, so a list of only such codes gives an empty set.
  std::set<int> status_codes;
  bool on_timeout = true;
  bool on_connection_error = true;
  int64_t attempt_timeout_seconds = 0;  // 0: none set

  bool operator==(const ResolvedFailoverTriggers&) const = default;
};

struct LLMFailover {
  std::vector<LLMFailoverTarget> targets;
  std::optional<LLMFailoverTriggers> triggers;

  // True when at least one target is listed; triggers alone enable nothing.
  bool Enabled() const { return !targets.empty(); }
  ResolvedFailoverTriggers EffectiveTriggers() const;
};
BOOST_DESCRIBE_STRUCT(LLMFailover, (), (targets, triggers))
PONTREL_JSON_FIELDS(LLMFailover, {"triggers", kOmitEmpty})

}  // namespace pontrel::models
